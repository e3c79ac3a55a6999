// One person's notebook: every page in memory, each written through to its own sealed file.
//
// A Store owns its page records; everything it hands out is a copy. Its state is guarded by
// `mu_`: the queries hold it shared (the export only while it copies the pages), every change
// holds it exclusively while it changes memory. A save or a new page seals, writes and flushes
// its file without holding it exclusively, and takes it so only to check the page again, rename
// the file into place and update memory (see Update); a title's rename, a journal day and the
// trash's operations hold it exclusively throughout, file writes included. Different notebooks
// share nothing.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/files.h"
#include "internal/platform/time.h"
#include "internal/store/events.h"
#include "internal/store/feeds.h"
#include "internal/store/index.h"
#include "internal/store/merge.h"
#include "internal/store/note.h"
#include "internal/store/sealed_file.h"
#include "internal/vault/vault.h"

namespace tarn::store {

// The store's errors, compared by identity; their messages are shown to the person.
extern const platform::Error ErrNotFound;      // "page not found"
extern const platform::Error ErrEmpty;         // "a page needs a title or some text"
extern const platform::Error ErrTooLong;       // "that page is too long"
extern const platform::Error ErrConflict;      // "this page changed somewhere else"
extern const platform::Error ErrBadDate;       // "the date must look like 2026-10-31"
extern const platform::Error ErrNotInTrash;    // "only a page in the trash can be deleted..."
extern const platform::Error ErrTitleTaken;    // "another page already has that title"
extern const platform::Error ErrJournalTitle;  // "a journal day is named by its date"
extern const platform::Error ErrBadParent;     // "a page can only go inside another page..."
// A rename refused because rewriting the links to the page would make others too long; the
// error that wraps it says how many.
extern const platform::Error ErrRenameTooLong;
extern const platform::Error ErrFull;  // "this notebook is full", with the limit after

// The longest body a page may have, in bytes as received.
inline constexpr size_t kMaxBody = 262144;
// The most bytes of titles and bodies one window of List holds: a window that would hold more
// ends before the page that passes it, and always holds at least one page.
inline constexpr size_t kMaxListBytes = 4 << 20;

// The most pages (trash included) and bytes a notebook may hold, 0 for no limit. The bytes are
// everything a person keeps: the pages' titles and bodies, their kept versions and the
// attachments' content, the trash of each included.
struct Limits {
  int64_t pages = 0;
  int64_t bytes = 0;
};

// What a notebook holds, counted as Limits counts it, and what takes its bytes.
struct Usage {
  int64_t pages = 0;
  int64_t bytes = 0;         // what Limits counts: the four below together
  int64_t pageBytes = 0;     // text of the pages not in the trash
  int64_t versionBytes = 0;  // the kept versions' files
  int64_t fileBytes = 0;     // content of the attachments not in the files' trash
  int64_t trashBytes = 0;    // text of the trashed pages and content of the files' trash
  int64_t files = 0;         // attachments not in the files' trash
  int64_t trashedFiles = 0;  // attachments in the files' trash
};

// The changes of one Update; an absent field is left alone, an empty string is a value.
struct Change {
  std::optional<std::string> Title;
  std::optional<std::string> Body;
  std::optional<std::string> Parent;
  std::optional<bool> Pinned;
  platform::Time Base{};  // the updated time the change started from; zero for no check
  // The title and body the change started from (the page as it was at Base): with them, a
  // change whose base is stale is merged with what was saved meanwhile instead of refused.
  std::optional<std::string> BaseTitle;
  std::optional<std::string> BaseBody;
  std::string Request;  // the request key of this save; empty for none
  bool Keep = false;    // keep the text being replaced as a version whatever its age
};

// What Update gives back: the changed page, or on ErrConflict the page as stored; when the
// page was saved but rewriting links in other pages failed, the page and that error.
struct UpdateResult {
  UpdateResult(std::optional<Note> n = std::nullopt, platform::Error e = {}, bool m = false,
               std::vector<MergeConflict> c = {})
      : note(std::move(n)), err(std::move(e)), merged(m), conflicts(std::move(c)) {}
  std::optional<Note> note;
  platform::Error err;
  // The change was merged with what another save wrote since its base.
  bool merged = false;
  // On ErrConflict after a merge was tried: where both changed the same lines (line 0 for the
  // title).
  std::vector<MergeConflict> conflicts;
};

// One window of the page list and the number of matching pages before paging. A search that
// ran out of its budget counts only the pages it got to, and says so in partial.
struct ListResult {
  std::vector<Note> notes;
  int64_t total = 0;
  bool partial = false;
};

// What a search found: the hits, best first; a notice for the person when the hits are close
// matches because nothing matched exactly; or why the query cannot be answered.
struct FindResult {
  std::vector<Hit> hits;
  std::string notice;
  std::string error;
};

// The sidebar's counts and its tag list.
struct SummaryResult {
  Counts counts;
  std::vector<TagCount> tags;
};

// How many trashed pages EmptyTrash deleted, and the error that stopped it, if any.
struct EmptyResult {
  int64_t count = 0;
  platform::Error err;
};

// A file that lay where a page file does but did not open although the key is right (the
// key opened other files), moved aside untouched when the notebook was opened.
struct DamagedFile {
  std::string From;  // the path it had in notes or trash
  std::string To;    // the path it has now, in the damaged folder beside notes
  std::string What;  // what is wrong with it: "cut short" or "altered"
};

// One kept earlier version of a page, as History lists it.
struct Version {
  platform::Time Time{};  // the version's updated time, which names it
  std::string Title;
  int64_t Chars = 0;        // characters of its body
  int64_t Added = 0;        // lines the next newer version (or the page) has that it lacks
  int64_t Removed = 0;      // lines it has that the next newer version lacks
  bool Unreadable = false;  // its file does not open; the others still list
};

// At most this many versions are kept per page.
inline constexpr size_t kMaxVersions = 200;
// While someone keeps typing, a version is kept at most this often.
inline constexpr std::chrono::minutes kVersionEvery{10};
// Reported for a version whose file does not open (damaged, or not this page's).
extern const platform::Error ErrVersionUnreadable;  // "that version could not be read"

// Returns the times, as RFC 3339 text, of the versions thinning removes, given all of a page's
// versions: every version of the last day, then the newest of each hour for a week, of each
// day for ninety days, of each week after that; at most kMaxVersions; never the newest.
std::vector<std::string> ThinVersions(std::vector<platform::Time> times, platform::Time now);

// A page to make. The notes routes give a title, body, parent and request key; an import also
// brings the page's times, pin, journal day and an ID that keeps its order among pages made in
// the same second, and takes a free title for one already taken.
struct NewPage {
  std::string_view Title;
  std::string_view Body;
  std::string_view Parent;
  std::string_view Request;
  platform::Time Created{};  // zero: now
  platform::Time Updated{};  // zero: the creation time
  bool Pinned = false;
  // A journal day, YYYY-MM-DD: the page is that day's, titled by it, never nested; a day the
  // notebook holds already (in the trash too) gives ErrTitleTaken.
  std::string_view Daily;
  // The ID to give the page when it is well formed, no journal page's and free; else a new one.
  std::string_view ID;
  // A taken title becomes the first free "title N", as a restore does, instead of ErrTitleTaken.
  bool Renumber = false;
  // The import key the page keeps (see Note::Import); one of another shape counts as none.
  std::string_view Import;
};

// The attachments' errors; their messages are shown to the person.
extern const platform::Error ErrFileNotFound;    // "file not found"
extern const platform::Error ErrBadFileName;     // "a file name needs ... "
extern const platform::Error ErrBlankFileName;   // "a file needs a name that shows ..."
extern const platform::Error ErrEmptyFile;       // "the file is empty"
extern const platform::Error ErrFileTooLarge;    // "that file is too large"
extern const platform::Error ErrFileInUse;       // "this file is used in a page"
extern const platform::Error ErrFileNotInTrash;  // "only a file in the trash can be deleted..."

// An attachment uploaded from a page's editor that the page never came to refer to goes to the
// files' trash this long after its upload.
inline constexpr std::chrono::hours kFileGrace{24};

// Fills its buffer with the next bytes of an attachment's content: how many, 0 at the end.
using FileSource = std::function<platform::Result<size_t>(std::span<char>)>;

// An attachment open for reading: what it is, and its content read as a stream.
struct StoredFile {
  FileMeta meta;
  FileOpener opener;
  // Hands the content bytes [from, from + length) to sink; see FileOpener::Read.
  [[nodiscard]] platform::Error Read(uint64_t from, uint64_t length,
                                     const ContentSink& sink) const {
    return opener.Read(from, length, sink);
  }
};

// Takes bytes of an export archive; returns an error to stop the export.
using Sink = std::function<platform::Error(std::string_view)>;

// Returns a new page ID for a creation time: YYYYMMDD-HHMMSS-xxxxxx (six random hex digits).
std::string NewID(platform::Time t);
// Returns the update time for a change made now: now, or just after prev if the clock lags.
platform::Time Moved(platform::Time prev);

class Store {
 public:
  // Opens the notebook folder, loading every page. A file that does not open fails the whole
  // opening when the key opens no sealed file at all (the key is wrong); otherwise it is moved
  // to the damaged folder, logged, and listed by Damaged.
  [[nodiscard]] static platform::Result<std::unique_ptr<Store>> Open(
      const std::string& dir, std::shared_ptr<const vault::Cipher> box);

  // Page operations (each changes memory holding mu_ for writing; Get holds it shared).

  // Makes a page. A request key that made a page already gives that page back unchanged.
  [[nodiscard]] platform::Result<Note> Create(std::string_view title, std::string_view body,
                                              std::string_view parent,
                                              std::string_view request = {});
  // Makes a page as described; Create above is this with only its four fields.
  [[nodiscard]] platform::Result<Note> Create(const NewPage& p);
  // Returns the journal page of a day, making it or bringing it back from the trash.
  [[nodiscard]] platform::Result<Note> Daily(std::string_view date);
  // Returns a page, live or trashed.
  [[nodiscard]] platform::Result<Note> Get(std::string_view id) const;
  // Changes a page's title, body, parent or pin, with conflict detection against c.Base. The
  // request key of the page's last save, or a stale base with the text the page already
  // holds, gives the page back as it is.
  [[nodiscard]] UpdateResult Update(std::string_view id, const Change& c);
  // Moves a page to the trash; its live children move up to its parent.
  [[nodiscard]] platform::Result<Note> Trash(std::string_view id);
  // Brings a page back from the trash.
  [[nodiscard]] platform::Result<Note> Restore(std::string_view id);
  // Deletes a trashed page for good.
  [[nodiscard]] platform::Error Purge(std::string_view id);
  // Deletes every trashed page for good.
  [[nodiscard]] EmptyResult EmptyTrash();
  // Adds text at the end of a live page as a paragraph of its own, through Update, planned
  // again when another save lands meanwhile (append.cpp). ErrEmpty for blank text. A request
  // key one of the last appends to that page had gives the page back unchanged.
  [[nodiscard]] platform::Result<Note> Append(std::string_view id, std::string_view text,
                                              std::string_view request = {});
  // Returns the live pages titled by each of titles (lower-cased, as link targets are), by
  // title; a title no live page has is left out (append.cpp).
  std::map<std::string, Ref, std::less<>> Titled(const std::vector<std::string>& titles) const;

  // Attachments (files.cpp). They are written and read without mu_, under filesMu_ only for
  // their list, so a long upload or download never holds up the pages.

  // Stores an attachment whose content comes from next: named name (ErrBadFileName for an empty
  // one, one with a slash, a backslash or a control character, or past 255 bytes; ErrBlankFileName
  // for one that shows nothing; a character that reorders text is kept as U+FFFD, see
  // platform::ShownName), of media type type, not empty (ErrEmptyFile) and at most maxBytes long
  // (ErrFileTooLarge; 0 for no limit). It is written under a temporary name and put in place only
  // when whole; an error from next or the disk leaves nothing behind. The same content uploaded
  // twice is stored twice. Its created time is created when given (an import keeps the archive's),
  // else now. A page (page: its ID) the file is uploaded from is kept in its record, for
  // SweepFiles. Past the byte quota it fails with ErrFull.
  [[nodiscard]] platform::Result<FileMeta> AddFile(std::string_view name, std::string_view type,
                                                   const FileSource& next, int64_t maxBytes,
                                                   platform::Time created = {},
                                                   std::string_view page = {});
  // Returns every attachment, the files' trash included, oldest first (by created time, then
  // by when it was stored).
  std::vector<FileMeta> Files() const;
  // Returns the pages (live and trashed) whose text refers to each attachment, by its ID.
  std::map<std::string, std::vector<Ref>, std::less<>> FileRefs() const;
  // Returns, for each of the attachments ids, the pages whose kept versions refer to it: live,
  // trashed, and those whose file is damaged (by the ID and the title of their newest version),
  // which also count as referring to what was uploaded from their editor.
  std::map<std::string, std::vector<Ref>, std::less<>> KeptFileRefs(
      const std::vector<std::string>& ids) const;
  // Opens an attachment, in the files' trash too; ErrFileNotFound for an ID the notebook has
  // no attachment under.
  [[nodiscard]] platform::Result<StoredFile> OpenFile(std::string_view id) const;
  // Moves an attachment into the files' trash; ErrFileInUse while a page, live, trashed or
  // damaged, or a kept version of one refers to it. Deleting is the person's decision.
  [[nodiscard]] platform::Error TrashFile(std::string_view id);
  // Brings an attachment back from the files' trash.
  [[nodiscard]] platform::Error RestoreFile(std::string_view id);
  // Deletes an attachment of the files' trash for good (ErrFileNotInTrash for another,
  // ErrFileInUse while a page or a kept version has come to refer to it again).
  [[nodiscard]] platform::Error PurgeFile(std::string_view id);
  // Deletes every attachment of the files' trash for good that nothing refers to, and moves
  // those a page refers to again out of the trash; how many were deleted, and what stopped it.
  [[nodiscard]] EmptyResult EmptyFileTrash();
  // Moves to the files' trash each attachment uploaded from a page's editor more than
  // kFileGrace before now that nothing refers to (the page went on without it); returns how
  // many. Nothing moves while a page's file is damaged, since what it referred to is unknown.
  int64_t SweepFiles(platform::Time now);

  // Page history (history.cpp).

  // Returns the kept versions of a page, newest first; also of a page whose file is damaged.
  [[nodiscard]] platform::Result<std::vector<Version>> History(std::string_view id) const;
  // Returns one kept version as a page (title and body), by its time as History gives it.
  [[nodiscard]] platform::Result<Note> VersionOf(std::string_view id, std::string_view time) const;
  // Makes a kept version the page's text through Update, with the base check; the text it
  // replaces is kept as a version itself. A version of a page whose file is damaged becomes a
  // new page (a free title, at the top when its parent is gone), given back as the note.
  [[nodiscard]] UpdateResult RestoreVersion(std::string_view id, std::string_view time,
                                            platform::Time base);
  // Keeps a text that never became the page's, such as the one set aside when a conflict is
  // settled for the other device's text, as a version of the page at the present time; the
  // page itself is left as it is. Gives the version's time; ErrFull past the byte quota.
  [[nodiscard]] platform::Result<platform::Time> KeepText(std::string_view id,
                                                          std::string_view title,
                                                          std::string_view body);

  // Calls fn while no change of the pages can land (mu_ held for writing), so that a copy of the
  // folder fn makes is of one moment; gives fn's error.
  [[nodiscard]] platform::Error Still(const std::function<platform::Error()>& fn);

  // Queries (each holds mu_ shared).

  // Returns one window of the matching pages of a view, and their total.
  ListResult List(std::string_view query, std::string_view tag, std::string_view view,
                  int64_t offset, int64_t limit) const;
  // Returns the pages that belong in the sidebar tree.
  std::vector<Ref> Pages() const;
  // Returns the import key of every page that has one, live or trashed, with the page's ID.
  std::map<std::string, std::string> Imported() const;
  // Returns the sidebar's counts and tags.
  SummaryResult Summary() const;
  // Returns the live pages that link to a page's title.
  std::vector<Ref> Backlinks(std::string_view id) const;
  // Says, for each alias of a page that names no link to it, why: it is another live page's
  // title (the title wins) or another live page's alias too (it names neither).
  std::vector<std::string> AliasNotices(std::string_view id) const;
  // Returns the ranked search hits for a query (see ParseQuery in search.h for its syntax); when
  // nothing matches exactly, the close matches with a notice that says so.
  FindResult Search(std::string_view query, int64_t limit) const;
  // The hits of Search alone.
  std::vector<Hit> Find(std::string_view query, int64_t limit) const {
    return Search(query, limit).hits;
  }
  // Writes every live page as Markdown into a ZIP archive on out: as a vault by default (pages
  // nested in folders mirroring the tree, days under Journal/, files under Attachments/), or
  // flat (every page at the top, its nesting in parent: front matter, files under files/).
  enum class Layout { Vault, Flat };
  [[nodiscard]] platform::Error WriteZip(const Sink& out, Layout layout = Layout::Vault) const;

  // Returns how many changes have begun so far. When two readings taken around some queries
  // are equal, no change fell between them, and their results stay the notebook's state for
  // as long as the count stays the same (replies built from them can be kept till then).
  uint64_t Generation() const { return generation_.load(); }

  // The notebook's recent changes, which every change of a page or an attachment adds to (the
  // web layer adds the preferences'), for the event streams.
  EventLog& Events() const { return events_; }

  // The files set aside as damaged when the notebook was opened, in the order they were read.
  const std::vector<DamagedFile>& Damaged() const { return damaged_; }
  // Whether id is a page whose file lies in the damaged folder (set aside at this opening or an
  // earlier one).
  bool IsDamaged(std::string_view id) const { return damagedIDs_.contains(id); }
  // Returns the pages whose file lies in the damaged folder and that have kept versions, each
  // named by its newest version (history.cpp).
  std::vector<Ref> DamagedPages() const;

  // Sets the quotas that changes adding pages or text are held to (ErrFull past them).
  void SetLimits(Limits l);
  // Returns the quotas SetLimits set.
  Limits Quota() const;
  // Returns what the notebook holds now.
  Usage Used() const;

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

 private:
  // Lets the unit tests call the helpers below directly.
  friend struct StoreAccess;

  Store(std::string dir, std::shared_ptr<const vault::Cipher> box)
      : dir_(std::move(dir)),
        box_(std::move(box)),
        notesSync_(platform::JoinPath(dir_, "notes")),
        trashSync_(platform::JoinPath(dir_, "trash")),
        filesSync_(platform::JoinPath(dir_, "files")) {}

  // How often a save is planned again because its page changed meanwhile before it is done
  // holding the lock throughout.
  static constexpr int kSaveAttempts = 4;
  // The request keys of the last kAppendKeys appends, with their pages; guarded by appendMu_,
  // which an append holds throughout (taken before mu_).
  static constexpr size_t kAppendKeys = 256;
  std::mutex appendMu_;
  std::deque<std::pair<std::string, std::string>> appended_;

  // Returns the full path of a page's file. Caller holds mu_.
  std::string path(const Note& n) const;
  // Seals and stores a page in the folder its Trashed flag names. Caller holds mu_ for writing.
  [[nodiscard]] platform::Error write(const Note& n) const;
  // Seals a page and writes it under a temporary name beside its file, flushed, for Commit.
  // Needs no lock: it reads only n, dir_ and box_.
  [[nodiscard]] platform::Result<platform::PendingFile> prepare(const Note& n) const;
  // Repairs page nesting in memory after loading: missing or trashed parents and loops.
  void mend();
  // Returns the title, or the first "title N" that no other live page bears. Caller holds mu_.
  std::string availableTitle(std::string_view title, std::string_view id) const;
  // Reports whether a title is unavailable for the page id. Caller holds mu_.
  bool titleTaken(std::string_view title, std::string_view id) const;
  // Refuses a body longer than kMaxBody with ErrTooLong.
  [[nodiscard]] static platform::Error checkBody(std::string_view body);
  // Refuses a parent that is missing, trashed, a journal page, or the page or below it.
  [[nodiscard]] platform::Error checkParent(std::string_view id, std::string_view parent) const;
  // Reports whether walking up from start reaches id (at most one step per page).
  bool underneath(std::string_view start, std::string_view id) const;
  // The pages whose links a rename rewrites: their IDs and new bodies.
  using Relinks = std::vector<std::pair<std::string, std::string>>;
  // Returns the rewritten bodies of the other live pages that link to oldTitle, for page id
  // taking newTitle; ErrRenameTooLong when any would pass kMaxBody. Caller holds mu_.
  [[nodiscard]] platform::Result<Relinks> relinks(std::string_view oldTitle,
                                                  std::string_view newTitle,
                                                  std::string_view id) const;
  // Writes the pages of a plan from relinks. Caller holds mu_ for writing.
  [[nodiscard]] platform::Error relink(const Relinks& plan);
  using PageMap = std::map<std::string, Note, std::less<>>;
  // Every change of by_ goes through addPage, replace and erasePage, which keep bytes_,
  // feeds_ and index_ in step with it. Caller holds mu_ for writing.
  // Adds a new page and returns it.
  Note& addPage(Note n);
  // Removes the page at it and returns the one after it.
  PageMap::iterator erasePage(PageMap::iterator it);
  // Counts n's title among the live titles (by -1 to uncount it). Caller holds mu_ for writing.
  void countTitle(const Note& n, int64_t by);
  // Takes mu_ for a change and counts the change in generation_.
  std::unique_lock<std::shared_mutex> change();
  // Gives back the page a request key made or last saved, if it still is that page's last save.
  // Caller holds mu_.
  std::optional<Note> repeated(std::string_view request) const;
  // What an Update would do to a page as it is now: an answer that ends it there (a refusal,
  // a conflict, a repeat, which needs the folder flushed first), or the page to write.
  struct Plan {
    std::optional<UpdateResult> answer;
    bool flush = false;    // the answer holds once the page's folder is flushed
    Note n;                // the page to write, when there is no answer
    bool renames = false;  // the title changes, so links in other pages follow
    bool merged = false;   // the change was merged with a save made since its base
  };
  // Caller holds mu_ (shared is enough).
  Plan plan(const Note& stored, const Change& c) const;
  // Update done wholly holding mu_ exclusively: renames, and saves that lost every race.
  UpdateResult updateLocked(std::string_view id, const Change& c);
  // Puts n in stored's place (a page of by_, the same ID), keeping the request keys, the byte
  // count and the feeds in step. Caller holds mu_ for writing.
  void replace(Note& stored, Note n);
  // The shared folder flush of notes or trash.
  platform::FolderSync& folderSync(bool trashed) const;
  // history/<id> in the notebook folder.
  std::string historyDir(std::string_view id) const;
  // Whether the last version kept of a page (in this run) is older than kVersionEvery.
  bool versionDue(std::string_view id) const;
  // Keeps a page's text as a version, written and flushed, then thins the page's versions.
  [[nodiscard]] platform::Error keepVersion(const Note& old) const;
  // Writes a version's file unless one of that time is there, flushed, and thins the folder.
  [[nodiscard]] platform::Error writeVersion(const Note& v) const;
  // Removes a page's versions, as the page goes for good: an error when one stays, since it
  // holds the page's text.
  [[nodiscard]] platform::Error dropHistory(std::string_view id) const;
  // Reads one version file.
  [[nodiscard]] platform::Result<Note> readVersion(std::string_view id,
                                                   std::string_view time) const;
  // Flushes the folder of a page's file; the error is marked platform::ErrNotDurable.
  [[nodiscard]] platform::Error flushFolder(const Note& n) const;
  // Writes back, a copy of the trashed page out of the trash, then removes the trash copy;
  // page takes back's place once both are done. Caller holds mu_ for writing.
  [[nodiscard]] platform::Error untrash(Note& page, Note& back);
  // Moves a page into the trash (toTrash) or back out of it.
  [[nodiscard]] platform::Result<Note> setTrashed(std::string_view id, bool toTrash);

  std::string dir_;
  std::shared_ptr<const vault::Cipher> box_;
  // Saves of one page take the lock its ID hashes to, for their whole write (see Update).
  std::array<std::mutex, 64> saving_;
  // Flushes of notes and trash, shared by the saves renamed while one is under way.
  mutable platform::FolderSync notesSync_, trashSync_;
  // Makes the IDs of new pages; NewID, swapped only by tests that need two IDs to meet.
  std::function<std::string(platform::Time)> makeID_ = NewID;
  // Searches read every page's words instead of the index: the tests compare the two.
  bool scanSearch_ = false;
  mutable std::shared_mutex mu_;
  // Changes begun, counted under mu_ held exclusively before anything changes.
  std::atomic<uint64_t> generation_{0};
  PageMap by_;
  mutable EventLog events_;
  // Adds the change from was (nothing: a new page) to now to the events. Caller holds mu_ for
  // writing.
  void publish(const Note* was, const Note& now);
  // The orders of the feeds over the pages of by_, and the words of its pages.
  Feeds feeds_;
  Index index_;
  // Request keys of the pages' last saves, to the page each one wrote. Entries whose page has
  // since moved on are dropped when met.
  std::map<std::string, std::string, std::less<>> requests_;
  // How many live pages bear each title, lower-cased, so that a title is checked without a walk
  // over every page (an import checks one per page it makes).
  std::unordered_map<std::string, int64_t> titles_;
  // When a version of each page was last kept in this run.
  mutable std::mutex keptMu_;
  mutable std::map<std::string, platform::Time, std::less<>> lastKept_;  // guarded by keptMu_
  // Set by Open before the store is shared, never changed after.
  std::vector<DamagedFile> damaged_;
  std::set<std::string, std::less<>> damagedIDs_;

  // files/ in the notebook folder, its shared flush, and every attachment in it; the files'
  // trash is files/trash.
  std::string filesDir() const { return platform::JoinPath(dir_, "files"); }
  std::string fileTrashDir() const { return platform::JoinPath(filesDir(), "trash"); }
  std::string filePath(const FileMeta& m) const {
    return platform::JoinPath(m.Trashed ? fileTrashDir() : filesDir(), m.ID);
  }
  // Loads the attachments' records at opening, removing what an upload left half written.
  [[nodiscard]] platform::Error loadFiles();
  // Removes from ids those a page's text, or a kept version of a page, refers to. Caller holds
  // mu_.
  void dropReferred(std::set<std::string, std::less<>>& ids) const;
  // The pages that may have kept versions: every page, and those whose file is damaged. Caller
  // holds mu_.
  std::vector<std::string> versionedPages() const;
  // Calls fn with each version that opens of each of pages: the page's ID and the version.
  // Needs no lock: it reads only the history folder.
  void eachVersion(const std::vector<std::string>& pages,
                   const std::function<void(const std::string&, const Note&)>& fn) const;
  // Moves an attachment between files/ and the files' trash. Caller holds mu_.
  [[nodiscard]] platform::Error moveFile(std::string_view id, bool toTrash);
  // Removes an attachment of the files' trash from disk and memory. Caller holds mu_.
  [[nodiscard]] platform::Error removeTrashed(std::string_view id);
  mutable platform::FolderSync filesSync_;
  mutable std::mutex filesMu_;
  std::map<std::string, FileMeta, std::less<>> files_;  // guarded by filesMu_
  // The bytes of the attachments' content and of the kept versions' files.
  std::atomic<int64_t> fileBytes_{0};
  mutable std::atomic<int64_t> versionBytes_{0};

  // The quotas, and the bytes of text of the pages in by (guarded by mu_).
  std::atomic<int64_t> maxPages_{0}, maxBytes_{0};
  int64_t bytes_ = 0;
  // Refuses a change that adds pages or bytes past the quotas, bytes counted with the versions
  // and attachments. Caller holds mu_.
  [[nodiscard]] platform::Error checkRoom(int64_t pages, int64_t bytes) const;
  // The bytes of a page that the byte quota counts.
  static int64_t weight(const Note& n) {
    return static_cast<int64_t>(n.Title.size() + n.Body.size());
  }
};

}  // namespace tarn::store
