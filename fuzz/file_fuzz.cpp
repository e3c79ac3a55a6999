// The chunked sealed attachment reader: any bytes as a file fail to open as damaged; any content
// sealed opens again to the same bytes, whole and in a range; and a sealed file with one byte
// changed or cut short never gives back bytes that differ from what was sealed.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/store/sealed_file.h"

using namespace tarn;

namespace {

const char* const kTarget = "file_fuzz";
const std::string kID = "0123456789abcdef01234567";

std::shared_ptr<const vault::Cipher> cipher() {
  static const auto c = std::make_shared<const vault::Cipher>(
      *vault::Cipher::New(std::string(32, 'k'), "iss", "sub"));
  return c;
}

store::ReadAt reader(const std::string& file) {
  return [&file](uint64_t offset, std::span<char> into) -> platform::Result<size_t> {
    if (offset >= file.size()) return size_t{0};
    size_t n = std::min<size_t>(into.size(), file.size() - offset);
    std::copy_n(file.data() + offset, n, into.data());
    return n;
  };
}

// Opens file and reads [from, from + length) of it; the error, with the bytes that came.
platform::Error readBack(const std::string& file, uint64_t from, uint64_t length, std::string& got,
                         const store::FileMeta** meta = nullptr) {
  static store::FileMeta kept;
  auto f = store::FileOpener::Open(cipher(), kID, file.size(), reader(file));
  if (!f) return f.error();
  kept = f->meta();
  if (meta != nullptr) *meta = &kept;
  if (from > static_cast<uint64_t>(kept.Size)) return platform::Error();
  length = std::min<uint64_t>(length, static_cast<uint64_t>(kept.Size) - from);
  return f->Read(from, length, [&](std::string_view b) {
    got.append(b);
    return platform::Error();
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  {
    std::string got;
    platform::Error e = readBack(std::string(bytes), 0, UINT64_MAX, got);
    fuzz::Check(e.is(store::ErrFileDamaged), kTarget, "foreign bytes opened");
  }
  if (size == 0) return 0;

  // The content: the input up to four times over, so that it spans several chunks, sealed in
  // pieces whose size the input picks.
  std::string content;
  for (int i = 0; i <= data[0] % 4; i++) content.append(bytes);
  size_t step = 1 + (size > 1 ? data[1] * 257u : 4096u);
  store::FileSealer sealer(cipher(), kID);
  std::string file;
  for (size_t at = 0; at < content.size(); at += step) {
    file += sealer.Add(std::string_view(content).substr(at, step));
  }
  store::FileMeta meta;
  meta.Name = "f";
  meta.Type = "application/octet-stream";
  file += sealer.Finish(meta);

  std::string got;
  const store::FileMeta* opened = nullptr;
  platform::Error e = readBack(file, 0, content.size(), got, &opened);
  fuzz::Check(!e && got == content, kTarget, "sealed content did not come back");
  fuzz::Check(opened->Size == static_cast<int64_t>(content.size()) && opened->Name == "f", kTarget,
              "the record changed");
  uint64_t from = (size > 2 ? data[2] * 521u : 0) % (content.size() + 1);
  uint64_t length = size > 3 ? data[3] * 1031u : content.size();
  got.clear();
  e = readBack(file, from, length, got);
  fuzz::Check(!e && got == content.substr(from, length), kTarget, "a range came back wrong");

  // One byte changed, or the file cut short: an error, and never other bytes than sealed.
  size_t at = (size > 4 ? data[4] * 65537u + data[size - 1] : 0) % file.size();
  std::string damaged = file;
  damaged[at] ^= static_cast<char>(data[size - 1] | 1);
  for (const std::string& bad : {damaged, file.substr(0, at)}) {
    got.clear();
    e = readBack(bad, 0, UINT64_MAX, got);
    fuzz::Check(e.is(store::ErrFileDamaged), kTarget, "a damaged file read without error");
    fuzz::Check(content.starts_with(got), kTarget, "a damaged file gave other bytes");
  }
  return 0;
}
