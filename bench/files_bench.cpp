// Attachments: the upload and download of one 50 MB file, beside a bare AES-256-GCM pass over the
// same bytes in the same 64 KiB pieces. Three layers: the cipher alone, the store (sealing, the
// write with its fsync, reading back and opening every chunk), and HTTP over 127.0.0.1 through
// the real site handler (POST /api/files streamed, GET /api/files/{id} streamed back). Prints MB/s
// and the ratio to the cipher pass; the machine is shared, so the ratio is the figure to compare.
//
//   files_bench [folder on the disk to measure (default: the system's temporary folder)]
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "internal/platform/encoding.h"
#include "internal/platform/format.h"
#include "internal/platform/http.h"
#include "internal/platform/test_client.h"
#include "internal/store/store.h"
#include "internal/vault/vault.h"
#include "internal/web/web_testing.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tarn::platform::Format;

constexpr size_t kSize = 50'000'000;
constexpr size_t kPiece = 64 << 10;
constexpr int kRounds = 3;

double mbps(size_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

// The best of kRounds runs of f, in MB/s over kSize bytes.
template <class F>
double best(F&& f) {
  double top = 0;
  for (int i = 0; i < kRounds; i++) {
    auto t0 = Clock::now();
    f();
    top = std::max(top, mbps(kSize, Clock::now() - t0));
  }
  return top;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "files_bench: %s\n", what.c_str());
  std::exit(1);
}

// A blocking loopback client: connects, sends all, reads until the server closes or the reply
// is whole.
class Client {
 public:
  explicit Client(const std::string& addr) {
    auto [fd, ok] = tarn::platform::testing::ConnectLoopback(addr);
    fd_ = fd;
    if (!ok) die("connect");
  }
  ~Client() { ::close(fd_); }
  void send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) die("send");
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Reads until the bytes end with end, or with none until the server closes; returns how many
  // came.
  size_t readUntil(std::string_view end) {
    std::string tail;
    size_t total = 0;
    std::vector<char> buf(1 << 20);
    while (true) {
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n == 0 && end.empty()) return total;
      if (n <= 0) die("the reply ended early");
      total += static_cast<size_t>(n);
      tail.append(buf.data(), static_cast<size_t>(n));
      if (tail.size() > 4096) tail.erase(0, tail.size() - 4096);
      if (!end.empty() && tail.ends_with(end)) return total;
    }
  }

 private:
  int fd_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  std::string base = argc > 1 ? argv[1] : fs::temp_directory_path().string();
  std::string dir = base + "/files-bench-" + std::to_string(::getpid());
  fs::create_directories(dir);
  std::string content = tarn::platform::RandomBytes(kSize);

  // The cipher alone: seal and open every 64 KiB piece with a fresh nonce.
  std::string key = tarn::platform::RandomBytes(32), nonce = tarn::platform::RandomBytes(12);
  std::vector<std::string> sealed;
  double gcmSeal = best([&] {
    sealed.clear();
    for (size_t at = 0; at < kSize; at += kPiece) {
      auto s = tarn::platform::AesGcmSeal(key, nonce, std::string_view(content).substr(at, kPiece),
                                          "aad");
      if (!s) die("seal");
      sealed.push_back(std::move(*s));
    }
  });
  double gcmOpen = best([&] {
    for (const std::string& s : sealed) {
      if (!tarn::platform::AesGcmOpen(key, nonce, s, "aad")) die("open");
    }
  });
  sealed.clear();

  // The store.
  auto box = tarn::vault::Cipher::New("0123456789abcdef0123456789abcdef", "https://b", "bench");
  if (!box) die("cipher");
  auto st = tarn::store::Store::Open(dir + "/store", std::make_shared<tarn::vault::Cipher>(*box));
  if (!st) die(st.error().message());
  std::string id;
  double storeUp = best([&] {
    size_t at = 0;
    auto m = (*st)->AddFile(
        "bench.bin", "application/octet-stream",
        [&](std::span<char> buf) -> tarn::platform::Result<size_t> {
          size_t n = std::min(buf.size(), kSize - at);
          std::copy_n(content.data() + at, n, buf.data());
          at += n;
          return n;
        },
        0);
    if (!m) die(m.error().message());
    id = m->ID;
  });
  double storeDown = best([&] {
    auto f = (*st)->OpenFile(id);
    if (!f) die(f.error().message());
    size_t got = 0;
    auto e = f->Read(0, kSize, [&](std::string_view b) {
      got += b.size();
      return tarn::platform::Error();
    });
    if (e || got != kSize) die("read back");
  });
  st->reset();

  // HTTP over loopback through the site handler, as a browser would upload and download.
  auto cfg = tarn::web::testing::testConfig(dir + "/data");
  cfg.MaxFileMB = 100;
  auto srv = tarn::web::testing::testServer(cfg);
  std::string cookie = tarn::web::testing::sessionCookie(cfg);
  tarn::platform::ServerOptions o;
  o.addr = "127.0.0.1:0";
  o.handler = srv->Handler();
  tarn::platform::HttpServer http(std::move(o));
  if (auto e = http.Listen()) die(e.message());
  std::thread serving([&] { http.Serve().IgnoreError(); });
  std::string addr = http.Addr();
  std::string lastID;
  double httpUp = best([&] {
    Client c(addr);
    c.send(
        Format("POST /api/files HTTP/1.1\r\nHost: a\r\nCookie: %s\r\nX-Tarn: 1\r\n"
               "X-Tarn-Name: bench.bin\r\nContent-Type: application/octet-stream\r\n"
               "Content-Length: %d\r\nConnection: close\r\n\r\n",
               cookie, kSize));
    c.send(content);
    c.readUntil("}\n");
  });
  auto list = tarn::web::testing::call(srv->Handler(), "GET", "/api/files",
                                       tarn::web::testing::signedIn(cookie));
  size_t at = list.body.rfind("\"id\":\"");
  if (at == std::string::npos) die("no file listed: " + list.body.substr(0, 200));
  lastID = list.body.substr(at + 6, 24);
  double httpDown = best([&] {
    Client c(addr);
    c.send(
        Format("GET /api/files/%s HTTP/1.1\r\nHost: a\r\nCookie: %s\r\nConnection: close\r\n\r\n",
               lastID, cookie));
    size_t got = c.readUntil("");
    if (got < kSize) die(Format("short download: %d bytes", got));
  });
  http.Shutdown(std::chrono::seconds(5)).IgnoreError();
  serving.join();
  fs::remove_all(dir);

  std::printf("attachments, one file of %zu MB, best of %d (MB/s; ratio to the bare pass)\n",
              kSize / 1'000'000, kRounds);
  std::printf("  bare AES-256-GCM seal, 64 KiB pieces   %8.0f\n", gcmSeal);
  std::printf("  bare AES-256-GCM open, 64 KiB pieces   %8.0f\n", gcmOpen);
  std::printf("  store upload (AddFile, with fsync)     %8.0f  %.2f of seal\n", storeUp,
              storeUp / gcmSeal);
  std::printf("  store download (OpenFile, Read)        %8.0f  %.2f of open\n", storeDown,
              storeDown / gcmOpen);
  std::printf("  HTTP upload (POST /api/files)          %8.0f  %.2f of seal\n", httpUp,
              httpUp / gcmSeal);
  std::printf("  HTTP download (GET /api/files/{id})    %8.0f  %.2f of open\n", httpDown,
              httpDown / gcmOpen);
  return 0;
}
