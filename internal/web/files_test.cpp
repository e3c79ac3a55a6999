// Tests of the attachment routes through the site handler: upload, list, download with its
// types, names and ranges, the guard, and bad input.
#include "internal/platform/files.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "internal/platform/format.h"
#include "internal/web/web_testing.h"

namespace tarn::web {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::call;
using testing::Reply;
using testing::signedIn;

// The eight bytes isPNG looks for at the start of a file. A body made of these plus anything else
// passes as image/png, so the tests can append short text and still get an inline picture.
const std::string kPNG = "\x89PNG\r\n\x1a\n";

// Fills n bytes so that misplaced pieces show up in a comparison. The step of 13 modulo 251 does
// not line up with 65536, and i / 65536 shifts the pattern once more in each such piece: byte 0 is
// 0, byte 20 is 9 (260 % 251), byte 65536 is 75. The result is binary, NUL bytes included.
std::string patterned(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; i++) out[i] = static_cast<char>((i * 13 + i / 65536) % 251);
  return out;
}

// Returned by value, since the parsed document is a temporary that ends with this statement. A
// body that is not a JSON object throws, which gtest reports as a failure of the running test.
json::object parse(const Reply& r) { return json::parse(r.body).as_object(); }
std::string str(const json::object& o, std::string_view k) {
  return std::string(o.at(k).as_string());
}

// A connection that gives part of an upload and then reports it cut off.
class CutConnection : public platform::detail::Exchange {
 public:
  platform::Error sendHead(int, const platform::Headers&) override { return {}; }
  platform::Error sendChunk(std::string_view) override { return {}; }
  // Hands out at most 50000 bytes a call and fails once 200000 have gone out: with a buffer of
  // 65536 that is four good reads and an error on the fifth. The total stays well under the
  // fixture's limit of 1 MB, so the error the upload meets is ErrBodyCut and not the one for size.
  platform::Result<size_t> readBody(std::span<char> buf, size_t) override {
    if (sent_ >= 200000) return platform::Fail(platform::ErrBodyCut);
    size_t n = std::min<size_t>(buf.size(), 50000);
    std::fill_n(buf.data(), n, 'x');
    sent_ += n;
    return n;
  }

 private:
  size_t sent_ = 0;
};

// A connection whose client goes away after the reply's head and a few pieces.
class LeavingClient : public platform::detail::Exchange {
 public:
  platform::Error sendHead(int, const platform::Headers&) override { return {}; }
  // Takes three pieces and refuses the fourth before adding it, so got holds exactly what was
  // accepted. The count keeps rising, so later calls fail too.
  platform::Error sendChunk(std::string_view data) override {
    if (++pieces_ > 3) return platform::Error::New("write: broken pipe");
    got += data;
    return {};
  }
  // Public because the test compares it with the file's content after the handler has returned.
  std::string got;

 private:
  int pieces_ = 0;
};

// gtest builds a new fixture for each test, so every test starts with its own directory and
// server, and a count of files on disk or in the list covers that test's uploads alone.
class FilesAPI : public ::testing::Test {
 protected:
  FilesAPI() : cfg(testing::testConfig(tmp.path())) {
    // Set before the server is made from cfg. One MB here is 1,000,000 bytes, small enough for a
    // test to send a body of exactly the limit and one a byte past it.
    cfg.MaxFileMB = 1;
    srv = testing::testServer(cfg);
    h = srv->Handler();
    ann = testing::sessionCookie(cfg);
    // A second person on the same server, for the tests that check what one may see or use of
    // another's.
    bob = testing::sessionCookie(cfg, "bob-sub", "Bob", "bob@example.com", "bob");
  }
  // The name goes into X-Tarn-Name as given, so callers must percent-encode it themselves. An
  // empty name or type leaves its header out altogether, which is how the cases without a name or
  // type are made; an empty who means Ann.
  Reply upload(const std::string& body, const std::string& name, const std::string& type,
               const std::string& who = "") {
    platform::Headers hd = signedIn(who.empty() ? ann : who);
    if (!name.empty()) hd.Add("X-Tarn-Name", name);
    if (!type.empty()) hd.Add("Content-Type", type);
    return call(h, "POST", "/api/files", hd, body);
  }
  // Uploads and returns the new file's ID.
  std::string uploaded(const std::string& body, const std::string& name = "a.png",
                       const std::string& type = "image/png") {
    // EXPECT and not ASSERT, since gtest's ASSERT macros work only in functions that return void.
    // After a failed upload the caller gets an empty ID and goes on, with the failure already
    // recorded.
    Reply r = upload(body, name, type);
    EXPECT_EQ(r.status, 201) << r.body;
    return r.status == 201 ? str(parse(r), "id") : "";
  }
  // An empty range sends no Range header at all, which serveFile answers with the whole file.
  Reply get(const std::string& target, const std::string& who = "", const std::string& range = "") {
    platform::Headers hd = signedIn(who.empty() ? ann : who);
    if (!range.empty()) hd.Add("Range", range);
    return call(h, "GET", target, hd);
  }
  // Collects each regular file that lies directly in a directory called files, whatever its name,
  // so a half-written one left there by a failed upload would be counted as well. The walk throws
  // if the users directory does not exist yet.
  std::vector<std::string> filesOnDisk() {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(tmp.path() + "/users")) {
      if (e.is_regular_file() && e.path().parent_path().filename() == "files") {
        out.push_back(e.path().filename());
      }
    }
    return out;
  }

  // The order of these members matters. cfg is initialised from tmp.path(), so tmp must come
  // first; and as members are destroyed in reverse, the handler and the server are gone before the
  // directory is.
  testing::TempDir tmp;
  config::Config cfg;
  std::unique_ptr<Server> srv;
  // Taken from srv, so a test that replaces the server must fetch it again before the next call.
  platform::Handler h;
  std::string ann, bob;
};

// Follows one file through the whole path: upload, download, a repeated download with its tag,
// then the list and the usage figures once a page refers to it.
TEST_F(FilesAPI, AnUploadComesBackWithItsNameTypeAndPages) {
  // 200008 bytes, a little more than three pieces of 65536, so the comparison below also covers
  // how the pieces are joined.
  std::string content = kPNG + patterned(200000);
  // mediaType lowers the case and drops the parameter, so this arrives as image/png. Stored as
  // sent, it would match no entry of kInline and come back as a download.
  Reply r = upload(content, "Reise%20nach%20K%C3%B6ln.png", "image/PNG; charset=binary");
  ASSERT_EQ(r.status, 201) << r.body;
  json::object made = parse(r);
  std::string id = str(made, "id");
  EXPECT_EQ(id.size(), 24u);
  EXPECT_EQ(str(made, "name"), "Reise nach Köln.png");
  EXPECT_EQ(str(made, "type"), "image/png");
  EXPECT_EQ(made.at("size").as_int64(), static_cast<int64_t>(content.size()));
  EXPECT_EQ(str(made, "url"), "/api/files/" + id);

  Reply got = get("/api/files/" + id);
  ASSERT_EQ(got.status, 200) << got.body;
  // Compared inside EXPECT_TRUE, so a mismatch does not print two hundred thousand bytes of
  // binary.
  EXPECT_TRUE(got.body == content);
  EXPECT_EQ(got.headers.Get("Content-Type"), "image/png");
  // The ö is the two bytes C3 B6. Both lie outside printable ASCII, so the plain name gets two
  // underscores and the coded one %C3%B6. The space is kept in the plain name and becomes %20 in
  // the coded one.
  EXPECT_EQ(got.headers.Get("Content-Disposition"),
            "inline; filename=\"Reise nach K__ln.png\"; "
            "filename*=UTF-8''Reise%20nach%20K%C3%B6ln.png");
  EXPECT_EQ(got.headers.Get("Cache-Control"), "private, no-cache");
  EXPECT_EQ(got.headers.Get("X-Content-Type-Options"), "nosniff");
  // Its own policy when opened as the document: pictures and media of this site, no script,
  // no framing.
  EXPECT_EQ(got.headers.Get("Content-Security-Policy"),
            "default-src 'none'; img-src 'self'; media-src 'self'; base-uri 'none'; "
            "form-action 'none'; frame-ancestors 'none'");
  // serveFile sets this header for a PDF alone, so for a picture the value comes from the code
  // around the route.
  EXPECT_EQ(got.headers.Get("X-Frame-Options"), "DENY");
  std::string etag(got.headers.Get("ETag"));
  // 32 characters of the content's SHA-256 and the two quotes. The tag of an SVG served as a
  // picture is longer by the eight characters of its suffix.
  EXPECT_EQ(etag.size(), 34u) << etag;
  platform::Headers again = signedIn(ann);
  again.Add("If-None-Match", etag);
  Reply unchanged = call(h, "GET", "/api/files/" + id, again);
  // The tag is checked after the headers are set but before any content is read out, so the reply
  // has its headers and no body.
  EXPECT_EQ(unchanged.status, 304);
  EXPECT_EQ(unchanged.body, "");

  // The list says which pages refer to the file; the usage counts its bytes.
  Reply page = call(h, "POST", "/api/notes", signedIn(ann),
                    "{\"title\":\"Trip\",\"body\":\"![Köln](/api/files/" + id + ")\"}");
  ASSERT_EQ(page.status, 201) << page.body;
  json::object list = parse(get("/api/files"));
  json::array files = list.at("files").as_array();
  ASSERT_EQ(files.size(), 1u);
  json::object f = files[0].as_object();
  EXPECT_EQ(str(f, "id"), id);
  EXPECT_EQ(str(f, "name"), "Reise nach Köln.png");
  ASSERT_EQ(f.at("pages").as_array().size(), 1u);
  EXPECT_EQ(str(f.at("pages").as_array()[0].as_object(), "title"), "Trip");
  json::object used = parse(get("/api/usage"));
  EXPECT_EQ(used.at("files").as_int64(), 1);
  EXPECT_EQ(used.at("file_bytes").as_int64(), static_cast<int64_t>(content.size()));
  // MaxFileMB counts in millions of bytes, not in units of 1048576.
  EXPECT_EQ(used.at("max_file_bytes").as_int64(), 1000000);
  EXPECT_EQ(used.at("pages").as_int64(), 1);
}

// Uploads each content under its claimed type and checks how it is served. The stored type picks
// the entry of kInline and the first 64 bytes must then agree with it; when either fails, the same
// bytes go out as a download.
TEST_F(FilesAPI, OnlyTrustedTypesWhoseBytesMatchAreShownInThePage) {
  struct Case {
    const char* what;
    std::string type, content, name;
    // disposition is only the first word of the header; the loop adds both forms of the name.
    std::string served, disposition;
  } cases[] = {
      {"a PNG", "image/png", kPNG + "rest", "a.png", "image/png", "inline"},
      {"a JPEG", "image/jpeg", "\xff\xd8\xff\xe0rest", "a.jpg", "image/jpeg", "inline"},
      {"a GIF", "image/gif", "GIF89arest", "a.gif", "image/gif", "inline"},
      {"a WebP", "image/webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "a.webp", "image/webp",
       "inline"},
      {"a PDF", "application/pdf", "%PDF-1.7\n", "a.pdf", "application/pdf", "inline"},
      {"plain text", "text/plain", "hello wörld", "a.txt", "text/plain; charset=utf-8", "inline"},
      {"an MP4 video", "video/mp4",
       std::string("\0\0\0\x18"
                   "ftypmp42",
                   12),
       "a.mp4", "video/mp4", "inline"},
      {"an MP3", "audio/mpeg", "ID3\x04rest", "a.mp3", "audio/mpeg", "inline"},
      {"HTML called a PNG", "image/png", "<html><script>alert(1)</script>", "a.png",
       "application/octet-stream", "attachment"},
      {"HTML", "text/html", "<html><script>alert(1)</script>", "a.html", "application/octet-stream",
       "attachment"},
      {"SVG", "image/svg+xml", "<svg xmlns='http://www.w3.org/2000/svg'><script/></svg>", "a.svg",
       "application/octet-stream", "attachment"},
      // Both RIFF: the form type after the length tells a sound from a picture.
      {"a WAV called a WebP", "image/webp", std::string("RIFF\x24\0\0\0WAVEfmt ", 16), "a.webp",
       "application/octet-stream", "attachment"},
      {"a ZIP", "application/zip", "PK\x03\x04", "a.zip", "application/octet-stream", "attachment"},
      {"no type at all", "", kPNG, "a.png", "application/octet-stream", "attachment"},
      {"binary called text", "text/plain", std::string("a\0b", 3), "a.txt",
       "application/octet-stream", "attachment"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string id = uploaded(c.content, c.name, c.type);
    Reply got = get("/api/files/" + id);
    // An ASSERT ends the whole test and not just this case, so the cases after a failed one are
    // not run.
    ASSERT_EQ(got.status, 200);
    EXPECT_EQ(got.headers.Get("Content-Type"), c.served);
    // The names in the table consist of letters and dots, which neither form of the name changes,
    // so c.name can stand in both places.
    EXPECT_EQ(got.headers.Get("Content-Disposition"),
              c.disposition + "; filename=\"" + c.name + "\"; filename*=UTF-8''" + c.name);
    // Refusing to show a type changes the headers alone: the content of a download is the uploaded
    // bytes, HTML included.
    EXPECT_TRUE(got.body == c.content);
  }
  // Quotes, backslashes are not allowed in names; quotes and other bytes are spelled out.
  std::string id = uploaded("x", "say%20%22hi%22%3B.txt", "text/plain");
  // The quotes become underscores in the plain name, where they would end the quoted string. The
  // semicolon may stay there, being inside the quotes, but is %3B in the coded form, which has
  // none.
  EXPECT_EQ(get("/api/files/" + id).headers.Get("Content-Disposition"),
            "inline; filename=\"say _hi_;.txt\"; filename*=UTF-8''say%20%22hi%22%3B.txt");
}

// The same stored file gets two different answers, chosen by Sec-Fetch-Dest: a picture under a
// sandboxing policy, or a download. The second half checks that the tags keep a browser's cache
// from mixing them up.
TEST_F(FilesAPI, AnSVGIsAPictureOnlyWhereItIsFetchedAsOne) {
  // It opens with an XML declaration and not with the svg element, which isSVG accepts because it
  // asks only for text whose first mark is an angle bracket.
  const std::string svg =
      "<?xml version='1.0'?>\n<svg xmlns='http://www.w3.org/2000/svg'><script>alert(1)</script>"
      "<circle r='4'/></svg>";
  std::string id = uploaded(svg, "icon.svg", "image/svg+xml");
  // Claims to be an SVG but starts with a NUL byte, so isText and with it isSVG refuse it, even
  // when it is fetched as an image.
  std::string notSVG = uploaded(std::string("\0\x01binary", 8), "odd.svg", "image/svg+xml");
  struct Case {
    const char* what;
    // An empty dest sends no Sec-Fetch-Dest at all, as a tool that is no browser would.
    std::string id, dest;
    std::string type, disposition, policy;
  } cases[] = {
      {"a picture in a page", id, "image", "image/svg+xml", "inline",
       "default-src 'none'; style-src 'unsafe-inline'; sandbox"},
      {"the picture, however the header is spelt", id, "Image", "image/svg+xml", "inline",
       "default-src 'none'; style-src 'unsafe-inline'; sandbox"},
      {"opened as a document", id, "document", "application/octet-stream", "attachment",
       "default-src 'none'; img-src 'self'; media-src 'self'; base-uri 'none'; "
       "form-action 'none'; frame-ancestors 'none'"},
      {"framed", id, "iframe", "application/octet-stream", "attachment", ""},
      {"fetched by a script or a tool", id, "", "application/octet-stream", "attachment", ""},
      {"bytes that are no SVG, as a picture", notSVG, "image", "application/octet-stream",
       "attachment", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::Headers hs = signedIn(ann);
    if (!c.dest.empty()) hs.Add("Sec-Fetch-Dest", c.dest);
    Reply got = call(h, "GET", "/api/files/" + c.id, hs);
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(got.headers.Get("Content-Type"), c.type);
    EXPECT_TRUE(got.headers.Get("Content-Disposition").starts_with(c.disposition + ";"))
        << got.headers.Get("Content-Disposition");
    // The rows without a policy get the same one as the document row, so it is compared once there
    // and not repeated.
    if (!c.policy.empty()) {
      EXPECT_EQ(got.headers.Get("Content-Security-Policy"), c.policy);
    }
    // Expected on the downloads too, and on the file that is no SVG: the header depends on the
    // stored type, not on which answer was chosen. A cache that saw it on one answer alone could
    // hand that one out for the other.
    EXPECT_EQ(got.headers.Get("Vary"), "Sec-Fetch-Dest");
    EXPECT_EQ(got.headers.Get("X-Content-Type-Options"), "nosniff");
  }
  // A browser that holds the picture and opens the file as a document is not told that what it
  // holds is still good: it gets the download.
  platform::Headers asPicture = signedIn(ann);
  asPicture.Add("Sec-Fetch-Dest", "image");
  Reply picture = call(h, "GET", "/api/files/" + id, asPicture);
  platform::Headers asDocument = signedIn(ann);
  asDocument.Add("Sec-Fetch-Dest", "document");
  // The picture's tag ends in -picture and the document's does not, so the comparison fails and
  // the content is sent.
  asDocument.Add("If-None-Match", std::string(picture.headers.Get("ETag")));
  Reply opened = call(h, "GET", "/api/files/" + id, asDocument);
  EXPECT_EQ(opened.status, 200);
  EXPECT_EQ(opened.headers.Get("Content-Type"), "application/octet-stream");
  // The same tag sent with the same destination matches, which shows that the 200 above comes from
  // the change of destination and not from a tag that never matches.
  asPicture.Add("If-None-Match", std::string(picture.headers.Get("ETag")));
  EXPECT_EQ(call(h, "GET", "/api/files/" + id, asPicture).status, 304);
}

// Runs the Range header's forms through byteRange by way of a real download, then the two headers
// that decide whether a range or any body is sent at all, and ends with a type that has no ranges.
TEST_F(FilesAPI, AudioVideoAndPDFAreServedInRanges) {
  // 150009 bytes. The case 65530-65545 crosses the mark at 65536, with 6 bytes before it and 10
  // after, so a range that spans two pieces is covered.
  std::string pdf = "%PDF-1.7\n" + patterned(150000);
  std::string id = uploaded(pdf, "doc.pdf", "application/pdf");
  const std::string n = std::to_string(pdf.size());
  // The client's own pages may frame a PDF, to show it in the browser's viewer; nothing else.
  Reply framed = get("/api/files/" + id);
  EXPECT_EQ(framed.headers.Get("Content-Security-Policy"),
            "default-src 'none'; img-src 'self'; media-src 'self'; base-uri 'none'; "
            "form-action 'none'; frame-ancestors 'self'");
  EXPECT_EQ(framed.headers.Get("X-Frame-Options"), "SAMEORIGIN");
  // from and length say which part of pdf the body must be. For a 416 they are not used, since the
  // body is then an error in JSON.
  struct Case {
    std::string range;
    int status;
    std::string contentRange;
    size_t from, length;
  } cases[] = {
      {"", 200, "", 0, pdf.size()},
      {"bytes=0-99", 206, "bytes 0-99/" + n, 0, 100},
      {"bytes=65530-65545", 206, "bytes 65530-65545/" + n, 65530, 16},
      {"bytes=70000-", 206, "bytes 70000-" + std::to_string(pdf.size() - 1) + "/" + n, 70000,
       pdf.size() - 70000},
      {"bytes=-10", 206,
       "bytes " + std::to_string(pdf.size() - 10) + "-" + std::to_string(pdf.size() - 1) + "/" + n,
       pdf.size() - 10, 10},
      {"bytes=100-999999999", 206, "bytes 100-" + std::to_string(pdf.size() - 1) + "/" + n, 100,
       pdf.size() - 100},
      {"bytes=0-1,5-6", 200, "", 0, pdf.size()},
      {"bytes=" + n + "-", 416, "bytes */" + n, 0, 0},
      {"bytes=9-2", 416, "bytes */" + n, 0, 0},
      // A unit the server does not count in is ignored (RFC 9110, 14.2).
      {"pages=1", 200, "", 0, pdf.size()},
      {"BYTES=0-3", 206, "bytes 0-3/" + n, 0, 4},
      {"bytes= 0-1 ", 206, "bytes 0-1/" + n, 0, 2},
      // Malformed first or last parts are no suffix or open range.
      {"bytes=x0-1", 416, "bytes */" + n, 0, 0},
      {"bytes=1-2-3", 416, "bytes */" + n, 0, 0},
      {"bytes=1-+5", 416, "bytes */" + n, 0, 0},
      {"bytes=-", 416, "bytes */" + n, 0, 0},
      {"bytes=-0", 416, "bytes */" + n, 0, 0},
      {"bytes=-99999999", 206, "bytes 0-" + std::to_string(pdf.size() - 1) + "/" + n, 0,
       pdf.size()},
      // Past 64 bits: the last byte is as good as the end, the first is past it.
      {"bytes=5-18446744073709551616", 206, "bytes 5-" + std::to_string(pdf.size() - 1) + "/" + n,
       5, pdf.size() - 5},
      {"bytes=18446744073709551616-", 416, "bytes */" + n, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    // Worked through for this size: "bytes=-10" starts at 149999 and ends at 150008;
    // "bytes=-99999999" is cut to the whole file but stays a 206. A number of 20 digits is taken
    // as the largest 64-bit value, so as the last byte it is cut to 150008, and as the first it
    // lies past the end and gives 416.
    Reply got = get("/api/files/" + id, "", c.range);
    EXPECT_EQ(got.status, c.status) << got.body;
    // Set before the range is looked at, so a 416 carries it as well as a 200.
    EXPECT_EQ(got.headers.Get("Accept-Ranges"), "bytes");
    // A full reply must have no Content-Range, hence the empty string in the rows with 200.
    EXPECT_EQ(got.headers.Get("Content-Range"), c.contentRange);
    if (c.status != 416) {
      EXPECT_TRUE(got.body == pdf.substr(c.from, c.length));
    }
  }
  // If-Range: the range only when it names this file's tag; a date or another tag gets it all.
  std::string etag(get("/api/files/" + id).headers.Get("ETag"));
  for (const std::string& ifRange :
       {etag, std::string("\"0123\""), std::string("Sun, 20 Dec 2026 10:00:00 GMT")}) {
    SCOPED_TRACE(ifRange);
    platform::Headers hd = signedIn(ann);
    hd.Add("Range", "bytes=0-9");
    hd.Add("If-Range", ifRange);
    Reply got = call(h, "GET", "/api/files/" + id, hd);
    // serveFile compares If-Range with the tag as plain text, so a date never equals it, however
    // recent, and the Range header is then not read.
    bool same = ifRange == etag;
    EXPECT_EQ(got.status, same ? 206 : 200);
    EXPECT_TRUE(got.body == pdf.substr(0, same ? 10 : pdf.size()));
  }
  // If-None-Match as browsers and caches send it: a list, weak tags, "*".
  for (const std::string& inm :
       {"\"0123\", " + etag, "W/" + etag, std::string("*"), std::string("\"0123\"")}) {
    SCOPED_TRACE(inm);
    platform::Headers hd = signedIn(ann);
    hd.Add("If-None-Match", inm);
    // namesTag splits the list at its commas and drops W/ before comparing, so the tag is found
    // second in a list and in its weak form. The lone "0123" names another file and gets the
    // content.
    EXPECT_EQ(call(h, "GET", "/api/files/" + id, hd).status, inm == "\"0123\"" ? 200 : 304);
  }
  // An image is not read in ranges: the header is left unanswered.
  std::string png = uploaded(kPNG + "image");
  // The entry for image/png has ranges off, so the Range header is not parsed and even a malformed
  // one could not lead to a 416.
  Reply got = get("/api/files/" + png, "", "bytes=0-3");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, kPNG + "image");
  EXPECT_FALSE(got.headers.Has("Accept-Ranges"));
}

// When too many uploads run at once the connection refuses the next with the site's reply: an
// error in the API's form, which the client shows as it shows the others, with the headers of
// every reply.
TEST_F(FilesAPI, TooManyUploadsAtOnceAreRefusedAsTheAPIRefuses) {
  // ASSERT, since the call below needs the function to be there.
  ASSERT_TRUE(h.busy);
  platform::Headers hd = signedIn(ann);
  hd.Add("X-Tarn-Name", "a.png");
  platform::Request r("POST", "/api/files", hd, kPNG + "image");
  platform::Response w;
  // Called directly, so the refusal can be checked without keeping real uploads open to use up the
  // slots.
  h.busy(w, r);
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(w.header().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.header().Get("Retry-After"), "5");
  EXPECT_EQ(w.header().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.header().Get("Cache-Control"), "no-store");
  // The reply did not come through call, so it is put together from the Response for parse to
  // read.
  EXPECT_EQ(str(parse(Reply{w.status(), w.header(), w.body(), w.aborted()}), "error"),
            "The server is busy with other uploads; try again in a moment");
}

// Uploads count against their person's share of the upload slots: the same for a person's
// session and their token, another for someone else, none for a request that is neither.
TEST_F(FilesAPI, UploadsCountAgainstTheirPersonsShare) {
  ASSERT_TRUE(h.streamKey);
  Reply t = call(h, "POST", "/api/tokens", signedIn(ann), R"({"name":"up","scope":"read-write"})");
  ASSERT_EQ(t.status, 201) << t.body;
  platform::Headers token;
  token.Add("Authorization", "Bearer " + str(parse(t), "token"));
  // The method, the path and the empty body are the same for every key, so any difference between
  // two keys comes from the headers.
  auto key = [&](const platform::Headers& hd) {
    return h.streamKey(platform::Request("POST", "/api/files", hd, ""));
  };
  std::string annKey = key(signedIn(ann));
  EXPECT_FALSE(annKey.empty());
  EXPECT_EQ(key(token), annKey);
  EXPECT_NE(key(signedIn(bob)), annKey);
  EXPECT_FALSE(key(signedIn(bob)).empty());
  EXPECT_EQ(key({}), "");
  platform::Headers forged;
  // A cookie of the right name with a value the server did not issue must count as no person at
  // all; a key made from the raw cookie would give each made-up value a share of its own.
  forged.Add("Cookie", "tarn_session=x.y");
  EXPECT_EQ(key(forged), "");
}

// Checks who may reach a file: another person, a caller with no session, and a token that may read
// but not write.
TEST_F(FilesAPI, APersonSeesOnlyTheirOwnFilesBehindTheGuard) {
  std::string id = uploaded(kPNG + "ann's");
  // Bob gets the same answer for Ann's file as for one that never was.
  for (std::string target : {"/api/files/" + id, std::string("/api/files/0123456789abcdef01234567"),
                             std::string("/api/files/..%2Fnotes"), std::string("/api/files/x")}) {
    SCOPED_TRACE(target);
    Reply r = get(target, bob);
    EXPECT_EQ(r.status, 404);
    // The whole body is compared, so the answers cannot differ in a detail that tells an existing
    // ID from an unknown one. The route passes its message in lower case; the reply starts it with
    // a capital.
    EXPECT_EQ(r.body, "{\"code\":\"\",\"error\":\"File not found\"}\n");
  }
  EXPECT_EQ(parse(get("/api/files", bob)).at("files").as_array().size(), 0u);
  // Ann still gets the file, so the 404s above are about who asked and not about a file that
  // failed to be stored.
  EXPECT_EQ(get("/api/files/" + id).status, 200);

  EXPECT_EQ(call(h, "GET", "/api/files/" + id).status, 401);
  EXPECT_EQ(call(h, "POST", "/api/files?name=a.png", signedIn(ann, false), kPNG).status, 403);
  // A read token may download and list, not upload.
  Reply t = call(h, "POST", "/api/tokens", signedIn(ann),
                 R"({"name":"script","scope":"read","expires_days":1})");
  ASSERT_EQ(t.status, 201) << t.body;
  platform::Headers token;
  token.Add("Authorization", "Bearer " + str(parse(t), "token"));
  EXPECT_EQ(call(h, "GET", "/api/files/" + id, token).status, 200);
  EXPECT_EQ(call(h, "GET", "/api/files", token).status, 200);
  EXPECT_EQ(call(h, "POST", "/api/files?name=a.png", token, kPNG).status, 403);
}

// Goes through the ways an upload is refused, with the exact message for each, and checks the disk
// afterwards: a refused or broken upload must leave no file behind.
TEST_F(FilesAPI, BadUploadsAreRefusedClearlyAndLeaveNothing) {
  struct Case {
    const char* what;
    std::string body, name, query;
    int status;
    std::string error;
  } cases[] = {
      {"an empty body", "", "a.png", "", 400, "The file is empty"},
      {"no name", kPNG, "", "", 400, "A file needs a name: send it as X-Tarn-Name or ?name="},
      {"a slash in the name", kPNG, "..%2Fnotes%2Fx.md", "", 400,
       "A file needs a name of at most 255 bytes without slashes, backslashes or control "
       "characters"},
      {"a control character", kPNG, "a%0Ab.png", "", 400,
       "A file needs a name of at most 255 bytes without slashes, backslashes or control "
       "characters"},
      {"only white space and a zero-width space", kPNG, "%20%E2%80%8B%C2%A0", "", 400,
       "A file needs a name that shows: this one is only white space or invisible characters"},
      {"a broken escape", kPNG, "a%zz.png", "", 400,
       "The X-Tarn-Name header must be percent-encoded UTF-8"},
      {"past max_file_mb", std::string(1000001, 'x'), "big.bin", "", 413,
       "This file is larger than 1 MB, the most a file may have"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases claim image/png, and those about names carry a valid PNG signature, so the name is
    // the one thing wrong with them.
    Reply r = upload(c.body, c.name, "image/png");
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(str(parse(r), "error"), c.error);
  }
  // The name may come in the query, and exactly the limit goes through.
  Reply r =
      call(h, "POST", "/api/files?name=big%20one.bin", signedIn(ann), std::string(1000000, 'x'));
  // 1000000 bytes pass where 1000001 were refused above, so the limit itself is allowed. The name
  // comes from the query because no X-Tarn-Name is sent.
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(str(parse(r), "name"), "big one.bin");
  // The one file is the upload just accepted; every refused case before it has left nothing.
  EXPECT_EQ(filesOnDisk().size(), 1u);

  // An upload cut off half way.
  CutConnection cut;
  platform::Headers hd = signedIn(ann);
  hd.Add("X-Tarn-Name", "cut.bin");
  platform::Request req("POST", "/api/files", hd);
  // Attached before the handler runs, so that uploadFile's reads through ReadSome get their bytes
  // and then the error from cut.
  req.attachStream(&cut);
  platform::Response w;
  h(w, req);
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "{\"code\":\"\",\"error\":\"The upload was cut off before its end\"}\n");
  // Still the one file from before, although 200000 bytes of the second had arrived when it broke
  // off.
  EXPECT_EQ(filesOnDisk().size(), 1u);
}

TEST_F(FilesAPI, ADownloadBrokenOffDropsTheConnectionAndBlamesNoFile) {
  // Ten pieces of 65536 bytes, 655360 in all: under the size limit and well past the three pieces
  // LeavingClient takes, so the break falls in the middle of the download.
  std::string content = patterned(10 * 65536);
  std::string id = uploaded(content, "big.bin", "application/octet-stream");
  // Made before the request runs, so that it catches what the download logs.
  testing::LogCapture log;
  LeavingClient conn;
  platform::Request req("GET", "/api/files/" + id, signedIn(ann));
  platform::Response w;
  w.attach(&conn);
  h(w, req);
  // The error from the connection's fourth piece comes back out of StoredFile's Read, and
  // serveFile answers it by aborting, as the head with its 200 has already gone out.
  EXPECT_TRUE(w.aborted());
  EXPECT_TRUE(content.starts_with(conn.got));
  // Content leaves in pieces of 65536 bytes, and the refused fourth is not in got.
  EXPECT_EQ(conn.got.size(), 3u * 65536);
  for (const std::string& line : log.lines()) {
    // serveFile must tell a client that left from content that does not open: both end the same
    // Read, but only ErrFileDamaged is logged as damage.
    EXPECT_EQ(line.find("damaged"), std::string::npos) << line;
  }
  EXPECT_TRUE(get("/api/files/" + id).body == content);
}

// Makes writing an attachment fail in three ways and checks that the reply names the cause where
// it is a lack of room, that nothing is left on disk, and that the page stored before is
// untouched.
TEST_F(FilesAPI, AFullDiskIsSaidSoAndLeavesThePagesAlone) {
  Reply page = call(h, "POST", "/api/notes", signedIn(ann), R"({"title":"Trip","body":"kept"})");
  ASSERT_EQ(page.status, 201);
  std::string pageID = str(parse(page), "id");
  // ENOSPC is a full disk and EDQUOT a used-up quota; both are answered as a lack of room, with
  // 507. EIO is an ordinary failed write and takes the general path to a 500.
  for (int err : {ENOSPC, EDQUOT, EIO}) {
    SCOPED_TRACE(err);
    platform::SetFileSeamForTest([err](platform::FileStep s, const std::string& path) {
      // Fails writes under a files directory alone. All other steps and paths report no error
      // here, so what the test sees comes from the attachment's own write.
      if (s == platform::FileStep::kWrite && path.find("/files/") != std::string::npos) {
        return platform::ErrnoError("write", path, err);
      }
      return platform::Error();
    });
    Reply r = upload(kPNG + patterned(300000), "a.png", "image/png");
    // Taken out before anything else is done, as it would go on failing later uploads, the last
    // one of this test included.
    platform::SetFileSeamForTest(nullptr);
    if (err == EIO) {
      EXPECT_EQ(r.status, 500) << r.body;
      EXPECT_EQ(r.body, "{\"code\":\"\",\"error\":\"Could not store the file\"}\n");
    } else {
      EXPECT_EQ(r.status, 507) << r.body;
      EXPECT_EQ(r.body, "{\"code\":\"disk_full\",\"error\":\"The server's disk is full\"}\n");
    }
    // The upload is larger than one piece, and still no part of it may stay behind.
    EXPECT_TRUE(filesOnDisk().empty());
  }
  EXPECT_EQ(str(parse(get("/api/notes/" + pageID)), "body"), "kept");
  // The length also stands for success, since uploaded returns an empty string when the upload
  // fails.
  EXPECT_EQ(uploaded(kPNG).size(), 24u) << "the disk has room again";
}

// The list tells a file no page uses from one a page or a kept version uses; deleting one is a
// step into the files' trash, which only the person empties.
TEST_F(FilesAPI, FilesGoToTheirTrashByThePersonsHandAndStayListedWhileAnythingUsesThem) {
  auto send = [&](const std::string& method, const std::string& target,
                  const std::string& body = "") {
    return call(h, method, target, signedIn(ann), body);
  };
  // The page comes first because the upload below names it by its ID.
  Reply made = send("POST", "/api/notes", R"({"title":"Trip"})");
  ASSERT_EQ(made.status, 201) << made.body;
  std::string page = str(parse(made), "id");
  platform::Headers up = signedIn(ann);
  up.Add("Content-Type", "image/png");
  Reply r = call(h, "POST", "/api/files?name=a.png&page=" + page, up, kPNG + "a");
  ASSERT_EQ(r.status, 201) << r.body;
  std::string used = str(parse(r), "id");
  // Each of the three files has its own content after the signature, so no two of them hold the
  // same bytes.
  std::string loose = uploaded(kPNG + "loose", "loose.png");
  std::string old = uploaded(kPNG + "old", "old.png");
  // The page's text refers to one file, a version kept of it (as a conflict sets one aside) to
  // another, and a second page keeps the notebook's key known when the first is damaged.
  ASSERT_EQ(send("PUT", "/api/notes/" + page, "{\"body\":\"![](/api/files/" + used + ")\"}").status,
            200);
  ASSERT_EQ(send("POST", "/api/notes/" + page + "/history",
                 "{\"title\":\"Trip\",\"body\":\"![](/api/files/" + old + ")\"}")
                .status,
            201);
  ASSERT_EQ(send("POST", "/api/notes", R"({"title":"Other"})").status, 201);
  // Sums up the list as one short line per file, fetched anew at every call, so a single
  // comparison covers the trashed mark, the pages and the versions, and a file too many or too few
  // shows as well.
  auto listed = [&] {
    std::map<std::string, std::string> out;  // id: trashed, the pages, the versions' pages
    json::object list = parse(get("/api/files"));
    for (const auto& v : list.at("files").as_array()) {
      const json::object& f = v.as_object();
      std::string d = f.at("trashed").as_bool() ? "trashed" : "-";
      for (const char* key : {"pages", "versions"}) {
        d += std::string(" ") + key + ":";
        for (const auto& p : f.at(key).as_array()) d += str(p.as_object(), "title");
      }
      out[str(f, "id")] = d;
    }
    return out;
  };
  // listFiles searches the kept versions just for files that no page's text refers to, so the
  // versions of "used" are empty here whatever the history holds.
  EXPECT_EQ(listed(), (std::map<std::string, std::string>{
                          {used, "- pages:Trip versions:"},
                          {loose, "- pages: versions:"},
                          {old, "- pages: versions:Trip"},
                      }));

  // No page's text refers to this file any more, only a kept version does, and that is enough to
  // refuse: a restored version would otherwise show a broken picture.
  r = send("DELETE", "/api/files/" + old);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "{\"code\":\"in_use\",\"error\":\"This file is used in a page\"}\n");
  // Deleting for good works only from the trash, so a file must be moved there first; the purge is
  // refused and the file stays where it was.
  EXPECT_EQ(send("DELETE", "/api/files/" + loose + "?purge=1").status, 400);
  EXPECT_EQ(send("DELETE", "/api/files/0123456789abcdef01234567").status, 404);
  ASSERT_EQ(send("DELETE", "/api/files/" + loose).status, 200);
  EXPECT_EQ(listed()[loose], "trashed pages: versions:");
  EXPECT_EQ(get("/api/files/" + loose).status, 200) << "still served from the trash";
  // The trashed file is counted on its own in the usage.
  EXPECT_EQ(parse(get("/api/usage")).at("trashed_files").as_int64(), 1);
  ASSERT_EQ(send("POST", "/api/files/" + loose + "/restore").status, 200);
  EXPECT_EQ(listed()[loose], "- pages: versions:");
  // Moved to the trash again, because the restore above left the trash empty.
  ASSERT_EQ(send("DELETE", "/api/files/" + loose).status, 200);
  r = send("DELETE", "/api/files/trash");
  ASSERT_EQ(r.status, 200) << r.body;
  // The count shows that the request reached the route for the whole trash and was not taken as a
  // file whose ID is "trash".
  EXPECT_EQ(r.body, "{\"deleted\":1}\n");
  EXPECT_EQ(get("/api/files/" + loose).status, 404);
  // "used" and "old" remain; emptying the trash removed the loose file from the disk and not just
  // from the list.
  EXPECT_EQ(filesOnDisk().size(), 2u);

  // The page's file damaged: after the restart its history still reads, its version still
  // counts as using "old", and it comes back as a page of its own.
  std::string path;
  for (const auto& e : fs::recursive_directory_iterator(tmp.path() + "/users")) {
    // The folder is checked as well as the name, so that it is the page itself that gets damaged
    // and not a file of the same name elsewhere.
    if (e.path().filename() == page + ".md" && e.path().parent_path().filename() == "notes") {
      path = e.path();
    }
  }
  ASSERT_FALSE(path.empty());
  // The old server is gone before its file is changed, so the new one has to read the damaged page
  // from the disk.
  srv.reset();
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    // Overwrites one byte near the end in place. The file keeps its length, so the damage lies in
    // the content and not in a missing piece.
    f.seekp(-5, std::ios::end);
    f.put('\x55');
  }
  srv = testing::testServer(cfg);
  // The earlier handler belongs to the server that was just destroyed. Ann's cookie goes on
  // working, as the new server is made from the same cfg.
  h = srv->Handler();
  EXPECT_EQ(parse(get("/api/usage")).at("damaged_pages"),
            json::parse("[{\"id\":\"" + page + "\",\"title\":\"Trip\"}]"));
  r = get("/api/notes/" + page + "/history");
  ASSERT_EQ(r.status, 200) << r.body;
  json::array versions = parse(r).at("versions").as_array();
  ASSERT_EQ(versions.size(), 2u);
  // "used" has moved from pages to versions: the damaged page's text no longer counts as a
  // reference, so listFiles now looks for the file in the kept versions and finds it there. The
  // title is still known, and the loose file is gone for good.
  EXPECT_EQ(listed(), (std::map<std::string, std::string>{
                          {used, "- pages: versions:Trip"},
                          {old, "- pages: versions:Trip"},
                      }));
  // Damage to the page must not free its files: the version that can still be restored needs this
  // one.
  EXPECT_EQ(send("DELETE", "/api/files/" + old).status, 409);
  // The first version listed is the one that shows "old", as the restored body below confirms. Its
  // time is what names it in the restore route.
  std::string time = str(versions[0].as_object(), "time");
  r = send("POST", "/api/notes/" + page + "/history/" + time + "/restore",
           R"({"base":"2000-01-01T00:00:00Z"})");
  ASSERT_EQ(r.status, 200) << r.body;
  json::object back = parse(r);
  EXPECT_NE(str(back, "id"), page);
  EXPECT_EQ(str(back, "title"), "Trip");
  // The link still names the same file, which is why the deletion had to be refused above.
  EXPECT_EQ(str(back, "body"), "![](/api/files/" + old + ")");
}

}  // namespace
}  // namespace tarn::web
