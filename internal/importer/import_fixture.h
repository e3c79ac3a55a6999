// The fixture of the importer's tests: archives made with libarchive, a notebook in a folder of
// its own, and an import into it at a fixed time.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/importer/reader.h"
#include "internal/platform/format.h"
#include "internal/platform/test_dir.h"
#include "internal/platform/time.h"
#include "internal/store/store.h"
#include "internal/vault/vault.h"

namespace tarn::importer::testing {

namespace fs = std::filesystem;
using platform::Time;

inline Time T(std::string_view s) { return *platform::ParseRFC3339(s); }

// One entry of an archive a test makes.
struct File {
  std::string name;
  std::string content;
  Time modified = T("2025-06-01T10:00:00Z");
  mode_t type = AE_IFREG;
  std::string link;  // a symbolic link's target
};

inline la_ssize_t collect(struct archive*, void* ctx, const void* buf, size_t n) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

// Makes a ZIP archive of the files, deflated (stored when store is set).
inline std::string zip(const std::vector<File>& files, bool store = false) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  if (store) {
    archive_write_zip_set_compression_store(a);
  } else {
    archive_write_zip_set_compression_deflate(a);
  }
  archive_write_set_format_option(a, "zip", "hdrcharset", "UTF-8");
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open2(a, &out, nullptr, collect, nullptr, nullptr);
  for (const File& f : files) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname_utf8(e, f.name.c_str());
    archive_entry_set_filetype(e, f.type);
    archive_entry_set_perm(e, 0644);
    if (!f.link.empty()) archive_entry_set_symlink(e, f.link.c_str());
    archive_entry_set_size(e, static_cast<la_int64_t>(f.content.size()));
    archive_entry_set_mtime(e, platform::UnixSeconds(f.modified), 0);
    archive_write_header(a, e);
    if (!f.content.empty()) archive_write_data(a, f.content.data(), f.content.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// A notebook in a folder of its own.
class Book {
 public:
  Book() {
    auto c = vault::Cipher::New("0123456789abcdef0123456789abcdef", "https://id.example", "ann");
    box_ = std::make_shared<const vault::Cipher>(*c);
    reopen();
  }
  void reopen() {
    st_.reset();
    auto s = store::Store::Open(tmp_.path() + "/notebook", box_);
    EXPECT_TRUE(s.has_value()) << s.error().message();
    st_ = std::move(*s);
  }
  store::Store& st() { return *st_; }
  const std::string& dir() const { return tmp_.path(); }
  std::string exported(store::Store::Layout layout = store::Store::Layout::Flat) {
    std::string out;
    platform::Error e = st_->WriteZip(
        [&](std::string_view b) {
          out.append(b);
          return platform::Error();
        },
        layout);
    EXPECT_FALSE(e) << e.message();
    return out;
  }
  // Every page, live or trashed, by ID.
  std::vector<store::Note> all() {
    std::vector<store::Note> out;
    for (const store::Ref& r : st_->Pages()) out.push_back(*st_->Get(r.ID));
    store::ListResult l = st_->List("", "", "", 0, 100000);
    for (const store::Note& n : l.notes) {
      if (std::none_of(out.begin(), out.end(),
                       [&](const store::Note& o) { return o.ID == n.ID; })) {
        out.push_back(*st_->Get(n.ID));
      }
    }
    return out;
  }
  // The live page titled so (a journal day by its date).
  store::Note byTitle(std::string_view title) {
    for (const store::Note& n : all()) {
      if (n.Title == title) return n;
    }
    ADD_FAILURE() << "no page titled " << title;
    return {};
  }
  std::string titleOf(std::string_view id) {
    auto n = st_->Get(id);
    return n ? n->Title : "(none)";
  }

 private:
  platform::testing::TempDir tmp_;
  std::shared_ptr<const vault::Cipher> box_;
  std::unique_ptr<store::Store> st_;
};

inline Outcome run(Book& b, std::string archive, Options o = {}) {
  StringSource src(std::move(archive));
  if (o.now == Time{}) o.now = T("2026-12-20T12:00:00Z");
  return Import(src, b.st(), o);
}

}  // namespace tarn::importer::testing
