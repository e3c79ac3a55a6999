// Whether a text holds a run of words one after the other, as a search's phrase asks. A pure
// function; safe on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarn::store {

// Whether the folded words ws follow one another in text, each beginning a word of it (the
// words as words.h reads them).
bool HoldsRun(std::string_view text, const std::vector<std::string>& ws);

}  // namespace tarn::store
