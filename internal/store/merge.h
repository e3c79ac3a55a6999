// Three-way merging of a page's text, line by line: what one device saved from a base is put
// together with what another device saved from the same base meanwhile. Changes to different
// lines both apply; changes to the same lines (or an insertion where the other side changed the
// lines around it) are conflicts, unless both sides made the same change.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarn::store {

// One place where both sides changed the same lines: the base's lines there and each side's,
// each joined with line feeds; line is where it starts in theirs, counted from 1.
struct MergeConflict {
  std::string base, ours, theirs;
  size_t line = 0;
};

// The merged text when there are no conflicts; otherwise the conflicts, in order.
struct Merged {
  std::string text;
  std::vector<MergeConflict> conflicts;
  bool clean() const { return conflicts.empty(); }
};

// Merges ours and theirs, both changed from base.
Merged Merge3(std::string_view base, std::string_view ours, std::string_view theirs);

}  // namespace tarn::store
