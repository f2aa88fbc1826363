/*
 * Encodes listing blocks and cache files through the moMemWrite archive and decodes them with a
 * local bounds-checked cursor, so each decoder must read fields in exactly the order its writer
 * puts them. ReadRecord mirrors WriteListingRecord, and DecodeListingCacheHeader mirrors
 * EncodeListingCache and PutStamp. A decoder fails as a whole as soon as any field would run past
 * the data.
 */
#include "listing_format.h"

#include <algorithm>
#include <cstring>

namespace morvane {
namespace {

// Writers go through the archive; these take const values because the
// storing archive only reads them.
void PutI32(moMemWrite& out, int32_t value) {
  int v = value;
  out.Serialize(v);
}
void PutU32(moMemWrite& out, uint32_t value) { WriteU32(out, value); }
void PutI64(moMemWrite& out, int64_t value) {
  long long v = value;
  out.Serialize(v);
}
void PutString(moMemWrite& out, const std::string& value) { SerializeString(out, const_cast<std::string&>(value)); }

// Decoding reads the same encoding through a bounds-checked cursor instead of
// moMemRead: the archive reader leaves a field as it was when the data runs
// out, so a damaged record would be taken with stale fields. Here any field
// that does not fit fails the whole decode.
class CheckedReader {
 public:
  CheckedReader(const uint8_t* data, size_t length) : data_(data), left_(length) {}

  template <typename T>
  bool Pod(T& value) {
    if (left_ < sizeof(T)) return false;
    std::memcpy(&value, data_, sizeof(T));
    Skip(sizeof(T));
    return true;
  }
  bool String(std::string& value) {
    uint64_t count = 0;
    // The count is checked against the bytes left before assigning, so a damaged huge count fails
    // without allocating.
    if (!Pod(count) || count > left_) return false;
    value.assign(reinterpret_cast<const char*>(data_), static_cast<size_t>(count));
    Skip(static_cast<size_t>(count));
    return true;
  }
  bool IntVector(std::vector<int32_t>& value) {
    uint64_t count = 0;
    // Dividing left_ by 4, rather than multiplying count, keeps a huge count from overflowing the
    // comparison.
    if (!Pod(count) || count > left_ / sizeof(int32_t)) return false;
    value.resize(static_cast<size_t>(count));
    if (count > 0) std::memcpy(value.data(), data_, static_cast<size_t>(count) * sizeof(int32_t));
    Skip(static_cast<size_t>(count) * sizeof(int32_t));
    return true;
  }
  // Used by DecodeListingCacheHeader to report where the listing starts.
  size_t Consumed(const uint8_t* start) const { return static_cast<size_t>(data_ - start); }

 private:
  void Skip(size_t n) {
    data_ += n;
    left_ -= n;
  }
  const uint8_t* data_;
  size_t left_;
};

static_assert(sizeof(int32_t) == 4 && sizeof(int64_t) == 8, "the listing encoding assumes these widths");

bool ReadRecord(CheckedReader& in, ListingRecord& r) {
  // The same order as WriteListingRecord; the first field that does not fit stops the chain
  // through short-circuit evaluation.
  return in.Pod(r.id) && in.String(r.path) && in.String(r.name) && in.String(r.ext) && in.Pod(r.atime) &&
         in.Pod(r.ctime) && in.Pod(r.mtime) && in.Pod(r.size) && in.Pod(r.isDir) && in.Pod(r.parentId) &&
         in.IntVector(r.childIds);
}

void PutStamp(moMemWrite& out, const FolderStamp& s) {
  PutI64(out, s.ctime);
  PutI64(out, s.atime);
  PutI64(out, s.mtime);
  PutI64(out, s.size);
  PutU32(out, s.mode);
  PutI32(out, s.entryCount);
}

}  // namespace

void WriteListingRecord(moMemWrite& out, const ListingRecord& r) {
  PutI32(out, r.id);
  PutString(out, r.path);
  PutString(out, r.name);
  PutString(out, r.ext);
  PutI64(out, r.atime);
  PutI64(out, r.ctime);
  PutI64(out, r.mtime);
  PutI64(out, r.size);
  PutI32(out, r.isDir);
  PutI32(out, r.parentId);
  SerializeIntVector(out, const_cast<std::vector<int32_t>&>(r.childIds));
}

void WriteListing(moMemWrite& out, const std::vector<ListingRecord>& records) {
  PutI32(out, static_cast<int32_t>(records.size()));
  for (const ListingRecord& r : records) WriteListingRecord(out, r);
}

bool DecodeListing(const uint8_t* data, size_t length, std::vector<ListingRecord>& records) {
  records.clear();
  // kListingMinBytes guarantees the 4-byte count is present, so the length - 4 below cannot wrap.
  if (data == nullptr || length < static_cast<size_t>(kListingMinBytes)) return false;
  CheckedReader in(data, length);
  uint32_t count = 0;
  if (!in.Pod(count) || count > kListingMaxCachedNodes) return false;
  // Every record takes at least 76 bytes, so a count the data cannot hold is
  // refused before anything is reserved for it.
  constexpr size_t kMinRecordBytes = 4 + 8 * 3 + 8 * 4 + 4 + 4 + 8;
  // 76 is the id, three string counts, four int64 times and sizes, isDir, parent and the vector
  // count. For example, a block of 80 bytes can hold at most (80 - 4) / 76 = 1 record.
  if (count > (length - 4) / kMinRecordBytes) return false;
  records.resize(count);
  for (ListingRecord& r : records) {
    if (!ReadRecord(in, r)) {
      // Cleared so that a failed decode never leaves partly filled records behind.
      records.clear();
      return false;
    }
  }
  return true;
}

// atime is left out, so a stamp that differs only in access time still matches.
bool StampStillValid(const FolderStamp& stored, const FolderStamp& fresh) {
  return stored.ctime == fresh.ctime && stored.mtime == fresh.mtime && stored.size == fresh.size &&
         stored.mode == fresh.mode && stored.entryCount == fresh.entryCount;
}

std::vector<uint8_t> EncodeListingCache(const ListingCacheHeader& header, const uint8_t* listing,
                                        int32_t listingLength) {
  moMemWrite out;
  PutU32(out, header.magic);
  PutI32(out, header.version);
  PutI32(out, header.format);
  PutString(out, header.path);
  PutString(out, header.signature);
  PutStamp(out, header.stamp);
  // The listingLength argument is written, not header.listingLength, so the stored length always
  // matches the bytes that follow.
  PutI32(out, listingLength);
  out.SerializeBytes(const_cast<uint8_t*>(listing), listingLength);
  return out.Data();
}

bool DecodeListingCacheHeader(const uint8_t* data, size_t length, ListingCacheHeader& h, size_t* listingOffset) {
  CheckedReader in(data, length);
  const bool ok = in.Pod(h.magic) && in.Pod(h.version) && in.Pod(h.format) && in.String(h.path) &&
                  in.String(h.signature) && in.Pod(h.stamp.ctime) && in.Pod(h.stamp.atime) &&
                  in.Pod(h.stamp.mtime) && in.Pod(h.stamp.size) && in.Pod(h.stamp.mode) &&
                  in.Pod(h.stamp.entryCount) && in.Pod(h.listingLength);
  // The offset is set only on success; on failure the header fields may be partly filled.
  if (ok && listingOffset != nullptr) *listingOffset = in.Consumed(data);
  return ok;
}

}  // namespace morvane
