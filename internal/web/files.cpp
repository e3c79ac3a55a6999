// The attachment routes: upload a file as the request's raw body, list the notebook's files,
// download one, streamed from its sealed chunks with the headers that keep a browser from
// running what it holds, and the files' trash.
#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>
#include <cctype>
#include <cstring>

#include "internal/config/config.h"
#include "internal/platform/format.h"
#include "internal/platform/json.h"
#include "internal/platform/log.h"
#include "internal/platform/time.h"
#include "internal/platform/unicode.h"
#include "internal/store/store.h"
#include "internal/web/internal.h"
#include "internal/web/server.h"

namespace tarn::web {

namespace {

using platform::JsonWriter;
using platform::Request;
using platform::Response;

// The types a browser may show in the page, each with the first bytes its content must begin
// with (empty: any). A file of another type, or whose bytes do not match the type it was
// uploaded as, is served as application/octet-stream, to be saved; HTML is never shown, since
// it can carry script. SVG can too, so it is shown only as a picture (below).
struct Inline {
  std::string_view type;
  bool ranges;  // audio, video and PDF are read in ranges by the browser's player or viewer
  bool (*matches)(std::string_view head);
};

bool startsWith(std::string_view head, std::string_view magic) { return head.starts_with(magic); }
bool isPNG(std::string_view h) { return startsWith(h, "\x89PNG\r\n\x1a\n"); }
bool isJPEG(std::string_view h) { return startsWith(h, "\xff\xd8\xff"); }
bool isGIF(std::string_view h) { return startsWith(h, "GIF87a") || startsWith(h, "GIF89a"); }
bool isWebP(std::string_view h) { return startsWith(h, "RIFF") && h.substr(8, 4) == "WEBP"; }
// ISO base media files (MP4, AVIF) begin with a box of type ftyp.
bool isFtyp(std::string_view h) { return h.substr(4, 4) == "ftyp"; }
bool isAVIF(std::string_view h) {
  return isFtyp(h) && (h.substr(8, 4) == "avif" || h.substr(8, 4) == "avis");
}
bool isPDF(std::string_view h) { return startsWith(h, "%PDF-"); }
bool isMP3(std::string_view h) {
  return startsWith(h, "ID3") || (h.size() >= 2 && static_cast<unsigned char>(h[0]) == 0xff &&
                                  (static_cast<unsigned char>(h[1]) & 0xe0) == 0xe0);
}
bool isWebM(std::string_view h) { return startsWith(h, "\x1a\x45\xdf\xa3"); }
// Text: UTF-8 without NUL bytes; the head may end inside a character.
bool isText(std::string_view h) {
  if (h.find('\0') != std::string_view::npos) return false;
  for (size_t cut = 0; cut < 4 && cut <= h.size(); cut++) {
    if (platform::IsValidUTF8(h.substr(0, h.size() - cut))) return true;
  }
  return false;
}

// An SVG picture: text whose first mark, after any white space, opens an element, a declaration
// or a comment.
bool isSVG(std::string_view h) {
  size_t at = h.find_first_not_of(" \t\r\n");
  return isText(h) && at != std::string_view::npos && h[at] == '<';
}

constexpr Inline kInline[] = {
    {"image/png", false, isPNG},   {"image/jpeg", false, isJPEG}, {"image/gif", false, isGIF},
    {"image/webp", false, isWebP}, {"image/avif", false, isAVIF}, {"application/pdf", true, isPDF},
    {"text/plain", false, isText}, {"audio/mpeg", true, isMP3},   {"audio/mp4", true, isFtyp},
    {"video/mp4", true, isFtyp},   {"audio/webm", true, isWebM},  {"video/webm", true, isWebM},
};

// How many first bytes the type checks look at.
constexpr size_t kHead = 64;

// The media type of a Content-Type value: lower case, without parameters; empty when it is not
// of the form type/subtype.
std::string mediaType(std::string_view v) {
  std::string t = platform::ASCIILower(platform::TrimSpace(v.substr(0, v.find(';'))));
  size_t slash = t.find('/');
  if (slash == 0 || slash == std::string::npos || slash + 1 == t.size() ||
      t.find('/', slash + 1) != std::string::npos || t.size() > 100) {
    return "";
  }
  for (char c : t) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && !std::strchr("/!#$&^_.+-", c)) return "";
  }
  return t;
}

std::optional<std::string> percentDecoded(std::string_view s) {
  auto pct = boost::urls::make_pct_string_view(s);
  if (!pct) return std::nullopt;
  std::string out;
  pct->decode({}, boost::urls::string_token::assign_to(out));
  return out;
}

// Content-Disposition with the file's name: filename* in UTF-8 (RFC 6266, RFC 8187), and a
// plain filename with every byte outside printable ASCII, and the quote and backslash, as "_"
// for clients that know only that one.
std::string disposition(std::string_view kind, std::string_view name) {
  std::string plain, coded;
  for (unsigned char c : name) {
    plain += (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') ? '_' : static_cast<char>(c);
    if (std::isalnum(c) || std::strchr("!#$&+-.^_`|~", c) != nullptr) {
      coded += static_cast<char>(c);
    } else {
      coded += '%';
      coded += "0123456789ABCDEF"[c >> 4];
      coded += "0123456789ABCDEF"[c & 15];
    }
  }
  return platform::Format("%s; filename=\"%s\"; filename*=UTF-8''%s", kind, plain, coded);
}

void writeMeta(JsonWriter& j, const store::FileMeta& m) {
  j.Field("id", m.ID)
      .Field("name", m.Name)
      .Field("type", m.Type)
      .Field("size", m.Size)
      .Field("created", platform::FormatRFC3339(m.Created))
      .Field("url", "/api/files/" + m.ID)
      .Field("trashed", m.Trashed);
}

// A single byte range of "bytes=a-b", "bytes=a-" or "bytes=-n" within size; nothing when the
// header names none that fits or is malformed (the caller answers 416) and all when there is no
// header or it counts in a unit other than bytes (such a header is ignored).
constexpr std::string_view kFileCSP =
    "default-src 'none'; img-src 'self'; media-src 'self'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";
// An SVG loaded by a page as a picture: its own styles, nothing else, sandboxed. A browser runs
// no script of a picture anyway; the policy holds should it ever be read another way.
constexpr std::string_view kPictureCSP = "default-src 'none'; style-src 'unsafe-inline'; sandbox";
constexpr std::string_view kSVG = "image/svg+xml";
// A PDF may be framed by the client's own pages, which show it in the browser's viewer.
constexpr std::string_view kFramedCSP =
    "default-src 'none'; img-src 'self'; media-src 'self'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'self'";

struct Range {
  uint64_t from = 0, length = 0;
  bool partial = false;
};
std::optional<Range> byteRange(std::string_view h, uint64_t size) {
  Range all{0, size, false};
  constexpr std::string_view unit = "bytes=";
  if (h.size() < unit.size() || !platform::EqualFoldASCII(h.substr(0, unit.size()), unit))
    return all;
  h.remove_prefix(unit.size());
  // Several ranges at once are answered with the whole file, as a server may.
  if (h.find(',') != std::string_view::npos) return all;
  h = platform::TrimSpace(h);
  size_t dash = h.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  // Digits only; a number past what 64 bits hold is as good as the largest.
  auto num = [](std::string_view s) -> std::optional<uint64_t> {
    if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    if (s.size() > 19) return UINT64_MAX;
    return std::stoull(std::string(s));
  };
  std::string_view first = h.substr(0, dash), last = h.substr(dash + 1);
  std::optional<uint64_t> a = num(first), b = num(last);
  // A part that is there must be a number: " 0-1" is no "-1", "1-2-3" no "1-".
  if ((!first.empty() && !a) || (!last.empty() && !b) || (!a && !b)) return std::nullopt;
  if (!a) {  // the last n bytes
    if (*b == 0 || size == 0) return std::nullopt;
    uint64_t n = std::min(*b, size);
    return Range{size - n, n, true};
  }
  if (*a >= size || (b && *b < *a)) return std::nullopt;
  uint64_t end = b ? std::min(*b, size - 1) : size - 1;
  return Range{*a, end - *a + 1, true};
}

// Whether an If-None-Match header names etag: "*", or a list of tags compared weakly.
bool namesTag(std::string_view header, std::string_view etag) {
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view t = platform::TrimSpace(header.substr(0, comma));
    header.remove_prefix(comma == std::string_view::npos ? header.size() : comma + 1);
    if (t.starts_with("W/")) t.remove_prefix(2);
    if (t == "*" || t == etag) return true;
  }
  return false;
}

void uploadFile(Response& w, Request& r, const Principal& p, int64_t limit) {
  r.SetBodyLimit(static_cast<size_t>(limit));
  std::string name;
  if (std::string_view h = r.Header("X-Tarn-Name"); !h.empty()) {
    std::optional<std::string> decoded = percentDecoded(h);
    if (!decoded) return fail(w, 400, "the X-Tarn-Name header must be percent-encoded UTF-8");
    name = std::move(*decoded);
  } else {
    name = r.Query("name");
  }
  if (name.empty()) {
    return fail(w, 400, "a file needs a name: send it as X-Tarn-Name or ?name=");
  }
  std::string type = mediaType(r.Header("Content-Type"));
  if (type.empty()) type = "application/octet-stream";
  // From a page's editor the upload names its page: should the page go on without it, it goes
  // to the files' trash after a day.
  auto made = p.st->AddFile(
      name, type, [&r](std::span<char> buf) { return r.ReadSome(buf); }, limit, {},
      r.Query("page"));
  if (made) {
    return replyJSON(w, 201, [&](JsonWriter& j) {
      j.BeginObject();
      writeMeta(j, *made);
      j.EndObject();
    });
  }
  const platform::Error& e = made.error();
  if (is(e, platform::ErrTooLarge) || is(e, store::ErrFileTooLarge)) {
    return failCode(w, 413,
                    platform::Format("this file is larger than %d MB, the most a file may have",
                                     limit / 1'000'000),
                    "too_large");
  }
  if (is(e, store::ErrBadFileName) || is(e, store::ErrBlankFileName) || is(e, store::ErrEmptyFile))
    return fail(w, 400, e.message());
  if (is(e, store::ErrFull)) return storeFail(w, e, p, "could not store the file");
  if (is(e, platform::ErrBodyCut)) return fail(w, 400, "the upload was cut off before its end");
  platform::Logf("could not store a file of %s <%s>: %v", p.Name, p.Email, e);
  failServer(w, e, "could not store the file");
}

void listFiles(Response& w, Request&, const Principal& p) {
  std::vector<store::FileMeta> files = p.st->Files();
  auto refs = p.st->FileRefs();
  // Only the files no page's text refers to are looked for in the kept versions, which are
  // read from the disk.
  std::vector<std::string> loose;
  for (const store::FileMeta& m : files) {
    if (!refs.contains(m.ID)) loose.push_back(m.ID);
  }
  auto kept = loose.empty() ? decltype(refs)() : p.st->KeptFileRefs(loose);
  replyJSON(w, 200, [&](JsonWriter& j) {
    auto list = [&](std::string_view key, const decltype(refs)& in, const std::string& id) {
      j.Key(key).BeginArray();
      if (auto it = in.find(id); it != in.end()) {
        for (const store::Ref& ref : it->second) {
          j.BeginObject().Field("id", ref.ID).Field("title", ref.Title);
          if (p.st->IsDamaged(ref.ID)) j.Field("damaged", true);
          j.EndObject();
        }
      }
      j.EndArray();
    };
    j.BeginObject().Key("files").BeginArray();
    for (const store::FileMeta& m : files) {
      j.BeginObject();
      writeMeta(j, m);
      list("pages", refs, m.ID);
      list("versions", kept, m.ID);
      j.EndObject();
    }
    j.EndArray().EndObject();
  });
}

// DELETE /api/files/{id}: to the files' trash, or with ?purge=1 from it for good.
void deleteFile(Response& w, Request& r, const Principal& p) {
  std::string_view id = r.PathValue("id");
  bool purge = r.Query("purge") == "1";
  platform::Error e = purge ? p.st->PurgeFile(id) : p.st->TrashFile(id);
  if (is(e, store::ErrFileNotFound)) return fail(w, 404, "file not found");
  if (is(e, store::ErrFileInUse)) return failCode(w, 409, e.message(), "in_use");
  if (is(e, store::ErrFileNotInTrash)) return fail(w, 400, e.message());
  if (e) return storeFail(w, e, p, purge ? "could not delete the file" : "could not move the file");
  replyOK(w);
}

// POST /api/files/{id}/restore: back from the files' trash.
void restoreFile(Response& w, Request& r, const Principal& p) {
  platform::Error e = p.st->RestoreFile(r.PathValue("id"));
  if (is(e, store::ErrFileNotFound)) return fail(w, 404, "file not found");
  if (e) return storeFail(w, e, p, "could not restore the file");
  replyOK(w);
}

// DELETE /api/files/trash: every file of the files' trash deleted for good.
void emptyFileTrash(Response& w, Request&, const Principal& p) {
  store::EmptyResult res = p.st->EmptyFileTrash();
  if (res.err) return storeFail(w, res.err, p, "could not empty the files' trash");
  replyJSON(w, 200,
            [&](JsonWriter& j) { j.BeginObject().Field("deleted", res.count).EndObject(); });
}

void downloadFile(Response& w, Request& r, const Principal& p) {
  std::string_view id = r.PathValue("id");
  // Another notebook's ID is as unknown here as one that never was.
  auto f = store::ValidFileID(id)
               ? p.st->OpenFile(id)
               : platform::Result<store::StoredFile>(platform::Fail(store::ErrFileNotFound));
  if (!f && is(f.error(), store::ErrFileNotFound)) return fail(w, 404, "file not found");
  if (!f) {
    platform::Logf("could not read file %s of %s <%s>: %v", id, p.Name, p.Email, f.error());
    return failCode(w, 422, store::ErrFileDamaged.message(), "unreadable");
  }
  // Kept by the browser alone, and asked again each time, so signing out leaves nothing that
  // opens without the server's leave.
  serveFile(w, r, *f, platform::Format("%s <%s>", p.Name, p.Email), "private, no-cache");
}

}  // namespace

void serveFile(Response& w, Request& r, const store::StoredFile& file, std::string_view whose,
               std::string_view cacheControl) {
  const store::StoredFile* f = &file;
  const std::string& id = f->meta.ID;
  const store::FileMeta& m = f->meta;
  auto size = static_cast<uint64_t>(m.Size);
  std::string head;
  platform::Error err = f->Read(0, std::min<uint64_t>(kHead, size), [&](std::string_view b) {
    head.append(b);
    return platform::Error();
  });
  if (err) {
    platform::Logf("could not read file %s of %s: %v", id, whose, err);
    return failCode(w, 422, store::ErrFileDamaged.message(), "unreadable");
  }
  const Inline* shown = nullptr;
  for (const Inline& t : kInline) {
    if (t.type == m.Type && t.matches(head)) shown = &t;
  }
  // An SVG is a picture only where the browser fetches it as one (an <img>); opened as a
  // document it could run its script on this site, so there it stays a download.
  static constexpr Inline kPicture{kSVG, false, isSVG};
  bool picture = m.Type == kSVG && isSVG(head) &&
                 platform::EqualFoldASCII(r.Header("Sec-Fetch-Dest"), "image");
  if (picture) shown = &kPicture;
  platform::Headers& h = w.header();
  // Opened on its own (a link to it in a new tab) the file is the document: the pages' policy
  // would keep a video or a sound from playing (media-src falls back to default-src 'none').
  // Nothing served here runs script, nothing may frame it.
  bool framed = shown != nullptr && shown->type == "application/pdf";
  h.Set("Content-Security-Policy", picture ? kPictureCSP : framed ? kFramedCSP : kFileCSP);
  if (framed) h.Set("X-Frame-Options", "SAMEORIGIN");
  // The two answers differ by where the file is fetched for, and a cache must keep them apart.
  if (m.Type == kSVG) h.Set("Vary", "Sec-Fetch-Dest");
  // The picture of an SVG has a tag of its own, so that a browser holding it asks for the file
  // anew when it is opened as a document, instead of being told its picture is still good.
  std::string etag = "\"" + m.Sha256.substr(0, 32) + (picture ? "-picture" : "") + "\"";
  h.Set("ETag", etag);
  h.Set("Cache-Control", cacheControl);
  if (shown != nullptr) {
    h.Set("Content-Type", shown->type == "text/plain" ? "text/plain; charset=utf-8" : shown->type);
    h.Set("Content-Disposition", disposition("inline", m.Name));
  } else {
    h.Set("Content-Type", "application/octet-stream");
    h.Set("Content-Disposition", disposition("attachment", m.Name));
  }
  if (namesTag(r.Header("If-None-Match"), etag)) {
    w.SetStatus(304);
    return;
  }
  Range range{0, size, false};
  if (shown != nullptr && shown->ranges) {
    h.Set("Accept-Ranges", "bytes");
    // A range of another version of the file (an If-Range that is not this one's tag, or a
    // date, which is never exact enough here) gets the whole file.
    std::string_view ifRange = r.Header("If-Range");
    std::optional<Range> asked = ifRange.empty() || ifRange == etag
                                     ? byteRange(r.Header("Range"), size)
                                     : Range{0, size, false};
    if (!asked) {
      h.Set("Content-Range", platform::Format("bytes */%d", size));
      return fail(w, 416, "that range is not in the file");
    }
    range = *asked;
  }
  if (range.partial) {
    w.SetStatus(206);
    h.Set("Content-Range",
          platform::Format("bytes %d-%d/%d", range.from, range.from + range.length - 1, size));
  }
  // The content goes out chunk by chunk as it is opened, with its length known beforehand; past
  // the first bytes no error reply can follow, so a failure drops the connection.
  w.SetStreamLength(range.length);
  if (w.Flush()) return w.Abort();
  if (r.method() == "HEAD") return;
  err = f->Read(range.from, range.length, [&](std::string_view b) { return w.Write(b); });
  if (err) {
    if (is(err, store::ErrFileDamaged)) {
      platform::Logf("file %s of %s is damaged: %v", id, whose, err);
    }
    w.Abort();
  }
}

void Server::registerFiles(platform::Router& r) {
  r.Handle("POST /api/files", api([this](Response& w, Request& req, const Principal& p) {
             uploadFile(w, req, p, cfg_->Get().FileLimit());
           }),
           platform::Run::Stream);
  r.Handle("GET /api/files", api(listFiles));
  r.Handle("GET /api/files/{id}", api(downloadFile));
  r.Handle("DELETE /api/files/{id}", api(deleteFile));
  r.Handle("POST /api/files/{id}/restore", api(restoreFile));
  r.Handle("DELETE /api/files/trash", api(emptyFileTrash));
}

}  // namespace tarn::web
