/*
 * Seals an attachment's content into a stream of encrypted chunks followed by a sealed record, and
 * reads it back whole or by range. FileSealer keeps back the newest content in pending_, since
 * only Finish knows which chunk is the last, so Add may be called repeatedly and Finish once after
 * it. FileOpener works from the end of the file: the length leads to the record, and the record's
 * size to the chunks, whose offsets Read then computes. Both sides build the associated data with
 * the same helpers, so a change there makes existing files unreadable.
 */
#include "internal/store/sealed_file.h"

#include <algorithm>
#include <vector>

#include "internal/platform/json.h"

namespace tarn::store {

using platform::Error;
using platform::Fail;
using platform::Result;

const Error ErrFileDamaged = Error::Fixed("this file is damaged");

namespace {

// The distance between the starts of two neighbouring chunks; Read can multiply by it because
// every chunk before the last is full.
constexpr size_t kSealedChunk = kChunkSize + vault::kPartOverhead;
constexpr size_t kLengthBytes = 4;
constexpr size_t kIDHex = 24;
// No record is larger: a name of 255 bytes, escaped, and the rest.
constexpr uint32_t kMaxRecord = 8192;

std::string chunkAAD(std::string_view id, uint64_t index, bool last) {
  std::string aad = "tarn file chunk";
  aad.push_back('\0');
  aad.append(id);
  aad.push_back('\0');
  // The cast keeps the low byte of each shift, so index 258 ends in the bytes 1 and 2.
  for (int shift = 56; shift >= 0; shift -= 8) aad.push_back(static_cast<char>(index >> shift));
  aad.push_back(last ? '\1' : '\0');
  return aad;
}

std::string recordAAD(std::string_view id) {
  std::string aad = "tarn file record";
  aad.push_back('\0');
  aad.append(id);
  return aad;
}

// How many chunks hold size bytes of content.
uint64_t chunksFor(int64_t size) {
  // Rounds up: 65536 bytes take one chunk, 65537 take two. Zero is set apart because Finish seals
  // a chunk even for empty content.
  return size == 0 ? 1 : (static_cast<uint64_t>(size) + kChunkSize - 1) / kChunkSize;
}

std::string recordJSON(const FileMeta& m) {
  std::string out;
  platform::JsonWriter j(out);
  j.BeginObject()
      .Field("name", m.Name)
      .Field("type", m.Type)
      .Field("size", m.Size)
      .Field("created", platform::FormatRFC3339(m.Created))
      .Field("sha256", m.Sha256);
  if (!m.Page.empty()) j.Field("page", m.Page);
  j.EndObject();
  return out;
}

Result<FileMeta> parseRecord(std::string_view text, std::string id) {
  Result<boost::json::value> v = platform::ParseJson(text);
  if (!v) return Fail(ErrFileDamaged);
  FileMeta m;
  // The ID comes from the caller, as the JSON does not hold it; the record's associated data has
  // already tied the two together.
  m.ID = std::move(id);
  std::string created;
  platform::JsonFields f(*v, "file record");
  f.Str("name", m.Name).Str("type", m.Type).Int("size", m.Size).Str("created", created);
  f.Str("sha256", m.Sha256).Str("page", m.Page);
  // A negative size would turn into a huge one in the unsigned arithmetic of Open and Read.
  if (f.error() || m.Size < 0 || m.Sha256.size() != 64) return Fail(ErrFileDamaged);
  Result<platform::Time> t = platform::ParseRFC3339(created);
  if (!t) return Fail(ErrFileDamaged);
  m.Created = *t;
  return m;
}

// Reads exactly into.size() bytes at offset, or fails with ErrFileDamaged (a file cut short).
Error readExactly(const ReadAt& read, uint64_t offset, std::span<char> into) {
  // One read may give fewer bytes than asked for, so it goes on from where the last one stopped;
  // zero bytes means the file has ended.
  while (!into.empty()) {
    Result<size_t> n = read(offset, into);
    if (!n) return n.error();
    if (*n == 0) return ErrFileDamaged;
    offset += *n;
    into = into.subspan(*n);
  }
  return Error();
}

}  // namespace

FileSealer::FileSealer(std::shared_ptr<const vault::Cipher> box, std::string id)
    : box_(std::move(box)), id_(std::move(id)) {}

std::string FileSealer::chunk(std::string_view plain, bool last) {
  // The index moves on with each sealed chunk, so chunks must be sealed in the order they are
  // written out.
  return box_->SealPart(plain, chunkAAD(id_, index_++, last));
}

std::string FileSealer::Add(std::string_view data) {
  std::string out;
  if (!started_) {
    out.append(kFileMagic);
    started_ = true;
  }
  hash_.Add(data);
  size_ += static_cast<int64_t>(data.size());
  // A full chunk is sealed only once more content follows it: the last chunk is marked, and
  // until the end comes any chunk may be the last.
  while (pending_.size() + data.size() > kChunkSize) {
    // With 60000 bytes pending and 10000 arriving, 5536 complete the chunk and the other 4464 wait
    // in pending_.
    size_t take = kChunkSize - pending_.size();
    // With nothing pending, a full chunk is sealed straight from the caller's bytes, without
    // copying them into pending_.
    if (pending_.empty()) {
      out.append(chunk(data.substr(0, take), false));
    } else {
      pending_.append(data.substr(0, take));
      out.append(chunk(pending_, false));
      pending_.clear();
    }
    data.remove_prefix(take);
  }
  pending_.append(data);
  return out;
}

std::string FileSealer::Finish(FileMeta& meta) {
  std::string out = started_ ? std::string() : std::string(kFileMagic);
  started_ = true;
  // pending_ is empty here only when there was no content: content of exactly 65536 bytes is still
  // waiting whole, which agrees with chunksFor.
  out.append(chunk(pending_, true));
  pending_.clear();
  meta.ID = id_;
  meta.Size = size_;
  meta.Sha256 = platform::Hex(hash_.Sum());
  // Sealed after the size and hash are set, as both go into the record; Name, Type, Created and
  // Page are the caller's to fill in before.
  std::string record = box_->SealPart(recordJSON(meta), recordAAD(id_));
  out.append(record);
  auto n = static_cast<uint32_t>(record.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(n >> shift));
  return out;
}

Result<FileOpener> FileOpener::Open(std::shared_ptr<const vault::Cipher> box, std::string id,
                                    uint64_t fileSize, ReadAt read) {
  // Keeps the subtraction that finds the length from wrapping below zero.
  if (fileSize < kFileMagic.size() + kLengthBytes) return Fail(ErrFileDamaged);
  std::array<char, 7> magic;
  static_assert(magic.size() == kFileMagic.size());
  if (Error e = readExactly(read, 0, magic)) return Fail(e);
  if (std::string_view(magic.data(), magic.size()) != kFileMagic) return Fail(ErrFileDamaged);
  std::array<char, kLengthBytes> len;
  if (Error e = readExactly(read, fileSize - kLengthBytes, len)) return Fail(e);
  uint32_t recordSize = 0;
  for (char c : len) recordSize = recordSize << 8 | static_cast<unsigned char>(c);
  // The length is read before anything has been authenticated, so it is bounded before it sizes a
  // buffer or an offset.
  if (recordSize > kMaxRecord || recordSize + kLengthBytes + kFileMagic.size() > fileSize) {
    return Fail(ErrFileDamaged);
  }
  uint64_t recordAt = fileSize - kLengthBytes - recordSize;
  std::string sealed(recordSize, '\0');
  if (Error e = readExactly(read, recordAt, sealed)) return Fail(e);
  Result<std::string> plain = box->OpenPart(sealed, recordAAD(id));
  if (!plain) return Fail(ErrFileDamaged);
  Result<FileMeta> meta = parseRecord(*plain, id);
  if (!meta) return Fail(meta.error());
  // The chunks fill exactly the space between the magic and the record.
  uint64_t chunks = chunksFor(meta->Size);
  // For 70000 bytes of content that is two chunks, so 70000 plus twice the overhead.
  if (recordAt - kFileMagic.size() !=
      static_cast<uint64_t>(meta->Size) + chunks * vault::kPartOverhead) {
    return Fail(ErrFileDamaged);
  }
  FileOpener out;
  out.box_ = std::move(box);
  out.read_ = std::move(read);
  out.meta_ = std::move(*meta);
  return out;
}

Error FileOpener::Read(uint64_t from, uint64_t length, const ContentSink& sink) const {
  auto size = static_cast<uint64_t>(meta_.Size);
  // Written as a subtraction because from + length could overflow.
  if (from > size || length > size - from) return Error::New("read past the end of the file");
  bool whole = from == 0 && length == size;
  platform::Sha256Hash hash;
  uint64_t chunks = chunksFor(meta_.Size);
  std::string sealed;
  // Stops once length has run down to zero, except in a whole read: that way an empty file still
  // has its one chunk opened and its hash checked.
  for (uint64_t i = from / kChunkSize; i < chunks && (length > 0 || whole); i++) {
    bool last = i + 1 == chunks;
    size_t plainSize = last ? static_cast<size_t>(size - i * kChunkSize) : kChunkSize;
    sealed.resize(plainSize + vault::kPartOverhead);
    if (Error e = readExactly(read_, kFileMagic.size() + i * kSealedChunk, sealed)) {
      return e.is(ErrFileDamaged) ? e : Error::Wrap("reading " + meta_.ID, e);
    }
    Result<std::string> plain = box_->OpenPart(sealed, chunkAAD(meta_.ID, i, last));
    if (!plain) return ErrFileDamaged;
    if (whole) hash.Add(*plain);
    // Only the first chunk has bytes to skip: from 70000 starts in chunk 1, 4464 bytes in. Later
    // chunks start at their first byte.
    uint64_t skip = from > i * kChunkSize ? from - i * kChunkSize : 0;
    size_t take = static_cast<size_t>(std::min<uint64_t>(plain->size() - skip, length));
    if (take > 0) {
      if (Error e = sink(std::string_view(*plain).substr(skip, take))) return e;
    }
    length -= take;
  }
  // A partial read has not seen all the content, so it relies on the chunks' own tags alone.
  if (whole && platform::Hex(hash.Sum()) != meta_.Sha256) return ErrFileDamaged;
  return Error();
}

void EachFileRef(std::string_view text, const std::function<void(std::string_view)>& fn) {
  constexpr std::string_view kURL = "/api/files/";
  for (size_t at = text.find(kURL); at != std::string_view::npos; at = text.find(kURL, at + 1)) {
    // Near the end of the text substr gives fewer characters, which ValidFileID then turns down.
    // An ID referred to twice is passed to fn twice.
    std::string_view id = text.substr(at + kURL.size(), kIDHex);
    if (ValidFileID(id)) fn(id);
  }
}

// Each random byte becomes two hex digits, so 12 bytes give the 24 that ValidFileID asks for.
std::string NewFileID() { return platform::Hex(platform::RandomBytes(kIDHex / 2)); }

bool ValidFileID(std::string_view text) {
  return text.size() == kIDHex &&
         text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace tarn::store
