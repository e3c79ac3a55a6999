/*
 * Tries to decrypt the sealed files of the notebooks under the data folder and gathers counts and
 * failures in one Opened. OpenEverything lists the users folder and hands each notebook folder to
 * Opener, which finds the owner first, because the ciphers for everything else depend on the
 * owner. A file that does not open is recorded and the walk goes on; only failing to list the
 * users folder ends the call with an error.
 */
#include "internal/web/verify.h"

#include <memory>

#include "internal/config/config.h"
#include "internal/platform/files.h"
#include "internal/store/sealed_file.h"
#include "internal/vault/vault.h"
#include "internal/web/internal.h"

namespace tarn::web {

namespace {

// Holds references only, so the settings and the result must both outlive it.
class Opener {
 public:
  Opener(const config::Config& cfg, Opened& out) : cfg_(cfg), out_(out) {}

  void notebook(const std::string& rel) {
    std::string dir = platform::JoinPath(cfg_.DataDir, rel);
    // Counted before the owner is known, so the total includes notebooks that end up in unknown or
    // failed.
    out_.notebooks++;
    auto who = whoseFolder(cfg_, dir);
    // Only the person file says whose key the pages are sealed with.
    if (!who) return fail(rel + "/person", who.error().message());
    if (!*who) {
      out_.unknown.push_back(rel);
      return;
    }
    // This one is the person file, which has just given the owner.
    out_.files++;
    auto box = cipherOf(cfg_, (*who)->Sub);
    if (!box) return fail(rel, box.error().message());
    auto shared = std::make_shared<const vault::Cipher>(*box);
    for (const char* folder : {"notes", "trash"}) {
      for (const std::string& name : names(dir + "/" + folder)) {
        if (name.ends_with(".md")) page(rel + "/" + folder + "/" + name, *box, stem(name));
      }
    }
    for (const std::string& id : names(dir + "/history")) {
      for (const std::string& name : names(dir + "/history/" + id)) {
        if (name.ends_with(".md")) {
          // A kept version is bound to its page as well as to its own name: history/ab/7.md opens
          // only for "ab@7".
          page(rel + "/history/" + id + "/" + name, *box, id + "@" + stem(name));
        }
      }
    }
    for (const char* folder : {"files", "files/trash"}) {
      for (const std::string& id : names(dir + "/" + folder)) {
        if (store::ValidFileID(id)) attachment(rel + "/" + folder + "/" + id, shared, id);
      }
    }
    small(rel + "/preferences", *box, "preferences");
    for (const std::string& job : names(dir + "/imports")) {
      small(rel + "/imports/" + job, *box, "imports/" + job);
    }
    // A missing tokens file counts as opening, so the second try happens only for a file that is
    // there and refused the first cipher. At most one failure is recorded for it.
    if (auto tokens = folderCipher(cfg_, dir, "tokens")) {
      // An older tokens file is sealed with the owner's own key.
      if (!opens(rel + "/tokens", *tokens, "tokens")) small(rel + "/tokens", *box, "tokens");
    }
    if (auto shares = folderCipher(cfg_, dir, "shares")) small(rel + "/shares", *shares, "shares");
  }

 private:
  // Drops the last three characters, so callers must have checked for ".md" first: "plan.md" gives
  // "plan".
  static std::string stem(const std::string& name) { return name.substr(0, name.size() - 3); }
  // A missing folder gives an empty list, so a notebook without trash, history or imports needs no
  // special case.
  std::vector<std::string> names(const std::string& dir) {
    std::vector<std::string> out;
    for (std::string& n : platform::ListDir(dir).value_or(std::vector<std::string>{})) {
      if (!platform::IsTempName(n)) out.push_back(std::move(n));
    }
    return out;
  }
  void fail(std::string path, std::string what) {
    out_.failed.push_back({std::move(path), std::move(what)});
  }
  // Whether the file at rel opens with box for aad; a missing file counts as opening.
  bool opens(const std::string& rel, const vault::Cipher& box, const std::string& aad) {
    auto data = platform::ReadFile(platform::JoinPath(cfg_.DataDir, rel));
    if (!data) return platform::is(data.error(), platform::ErrNotExist);
    if (!box.Open(*data, aad)) return false;
    out_.files++;
    return true;
  }
  void small(const std::string& rel, const vault::Cipher& box, const std::string& aad) {
    if (!opens(rel, box, aad)) fail(rel, vault::ErrWrongKey.message());
  }
  // Unlike small, a missing file is a failure here, since the name has just come from a folder
  // listing.
  void page(const std::string& rel, const vault::Cipher& box, const std::string& id) {
    auto data = platform::ReadFile(platform::JoinPath(cfg_.DataDir, rel));
    if (!data) return fail(rel, data.error().message());
    // A Markdown file put into the folder by hand is sealed when the notebook next opens.
    if (!vault::IsSealed(*data) && data->size() > vault::kMagic.size()) return;
    // A file no longer than the magic also gets here, so a page cut down to a few bytes is tried
    // as sealed and not passed over as plain Markdown.
    if (!box.Open(*data, id)) return fail(rel, vault::ErrWrongKey.message());
    out_.files++;
  }
  void attachment(const std::string& rel, std::shared_ptr<const vault::Cipher> box,
                  const std::string& id) {
    auto f = platform::FileAt::Open(platform::JoinPath(cfg_.DataDir, rel));
    if (!f) return fail(rel, f.error().message());
    // Taken before the handle is moved into the read callback below, after which f is no longer
    // usable.
    uint64_t size = f->size();
    auto opener = store::FileOpener::Open(
        std::move(box), id, size, [file = std::move(*f)](uint64_t at, std::span<char> into) {
          return file.ReadAt(at, into);
        });
    if (!opener) return fail(rel, opener.error().message());
    // The whole content, so that every chunk and the SHA-256 of the record are checked.
    platform::Error e =
        opener->Read(0, opener->meta().Size, [](std::string_view) { return platform::Error(); });
    if (e) return fail(rel, e.message());
    out_.files++;
  }

  const config::Config& cfg_;
  Opened& out_;
};

}  // namespace

platform::Result<Opened> OpenEverything(const config::Config& cfg) {
  Opened out;
  Opener opener(cfg, out);
  auto folders = platform::ListDir(platform::JoinPath(cfg.DataDir, "users"));
  // A data folder without a users folder holds no notebooks yet, which gives an empty result and
  // not an error.
  if (!folders && !platform::is(folders.error(), platform::ErrNotExist)) {
    return platform::Fail(folders.error());
  }
  for (const std::string& name : folders.value_or(std::vector<std::string>{})) {
    std::string rel = "users/" + name;
    if (platform::IsRegularFile(platform::JoinPath(cfg.DataDir, rel))) continue;  // the index
    opener.notebook(rel);
  }
  return out;
}

}  // namespace tarn::web
