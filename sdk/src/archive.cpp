/*
 * Implements the archive types: each fixed-width Serialize copies the value's in-memory bytes
 * through SerializeBytes; moFileRead reads a FILE* bounded by the size stat gave at open;
 * moMemRead reads its own copy of the bytes; and moMemWrite grows a vector up to its write
 * high-water mark. SerializeString and SerializeIntVector use one body for both directions, chosen
 * by IsStoring, and on load they treat the archive as an iLoadArc, so any archive that does not
 * store must be one.
 */
#include "archive.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

namespace morvane {

// Widths are fixed per type, and the static_assert below ties them to the platform's sizes so that
// files and wire bytes match across builds.
iArc& iArc::Serialize(bool& v) { return SerializeBytes(&v, 1); }
iArc& iArc::Serialize(int& v) { return SerializeBytes(&v, 4); }
iArc& iArc::Serialize(unsigned int& v) { return SerializeBytes(&v, 4); }
iArc& iArc::Serialize(long long& v) { return SerializeBytes(&v, 8); }
iArc& iArc::Serialize(unsigned long long& v) { return SerializeBytes(&v, 8); }
iArc& iArc::Serialize(char& v) { return SerializeBytes(&v, 1); }
iArc& iArc::Serialize(unsigned char& v) { return SerializeBytes(&v, 1); }
iArc& iArc::Serialize(short& v) { return SerializeBytes(&v, 2); }
iArc& iArc::Serialize(unsigned short& v) { return SerializeBytes(&v, 2); }
iArc& iArc::Serialize(float& v) { return SerializeBytes(&v, 4); }
iArc& iArc::Serialize(double& v) { return SerializeBytes(&v, 8); }

static_assert(sizeof(int) == 4 && sizeof(long long) == 8 && sizeof(short) == 2 && sizeof(float) == 4 &&
                  sizeof(double) == 8 && sizeof(bool) == 1,
              "the archive encoding assumes these widths");

// ---- moFileRead --------------------------------------------------------------

moFileRead::moFileRead(const std::string& path) {
  struct stat st {};
  // If stat fails, size_ stays 0 and file_ stays null, so every read copies nothing and IsEnd
  // holds at once.
  if (::stat(path.c_str(), &st) == 0) {
    size_ = static_cast<long long>(st.st_size);
    file_ = std::fopen(path.c_str(), "rbe");
  }
}

moFileRead::~moFileRead() {
  if (file_ != nullptr) std::fclose(file_);
}

iArc& moFileRead::SerializeBytes(void* data, long long count) {
  if (data == nullptr || file_ == nullptr || count < 1) return *this;
  // Bounded by the size taken at open, so bytes appended to the file afterwards are never read.
  // With size 10, position 8 and count 4, only 2 bytes are read.
  const long long n = std::min(count, size_ - GetPosition());
  if (n > 0) {
    const size_t got = std::fread(data, 1, static_cast<size_t>(n), file_);
    (void)got;  // a short read leaves the rest of the destination untouched
  }
  return *this;
}

long long moFileRead::GetPosition() {
  if (file_ == nullptr) return 0;
  const off_t pos = ftello(file_);
  return pos < 0 ? 0 : static_cast<long long>(pos);
}

bool moFileRead::Seek(long long offset, int whence) {
  if (file_ == nullptr) return false;
  // Another whence is handed to the platform as an invalid one, so it fails
  // there and the position stays where it was.
  const int w = whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : whence == 2 ? SEEK_END : -1;
  (void)fseeko(file_, static_cast<off_t>(offset), w);
  // Reports true whenever a file is open, whatever fseeko did.
  return true;
}

// ---- moMemRead ---------------------------------------------------------------

moMemRead::moMemRead(const void* bytes, long long count) {
  if (bytes != nullptr && count > 0) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    data_.assign(p, p + count);
  }
}

iArc& moMemRead::SerializeBytes(void* data, long long count) {
  if (data == nullptr) return *this;
  // With length 6, position 4 and count 8, it copies 2 bytes and the position becomes 6; a count
  // of zero or less copies nothing.
  const long long n = std::min(count, GetLength() - position_);
  if (n > 0) {
    std::memcpy(data, data_.data() + position_, static_cast<size_t>(n));
    position_ += n;
  }
  return *this;
}

bool moMemRead::Seek(long long offset, int whence) {
  long long target;
  switch (whence) {
    case 0:
      target = offset;
      break;
    case 1:
      target = position_ + offset;
      break;
    case 2:
      target = GetLength() + offset;
      break;
    default:
      // An unknown whence leaves the position unchanged.
      return true;
  }
  // An out-of-range target is ignored. With length 10, Seek(-3, 2) moves to 7, while Seek(-3, 0)
  // stays put.
  if (target >= 0 && target <= GetLength()) position_ = target;
  return true;
}

// ---- moMemWrite --------------------------------------------------------------

moMemWrite::moMemWrite() { data_.reserve(32); }

iArc& moMemWrite::SerializeBytes(void* data, long long count) {
  if (data == nullptr || count < 1) return *this;
  // Writing starts at position_, so the buffer only grows to position plus count. At position 30
  // with count 8, end is 38, which exceeds capacity 32, so it reserves max(38, 64) = 64; doubling
  // keeps growth amortised.
  const size_t end = static_cast<size_t>(position_ + count);
  if (end > data_.size()) {
    if (end > data_.capacity()) data_.reserve(std::max(end, data_.capacity() * 2));
    data_.resize(end, 0);
  }
  std::memcpy(data_.data() + position_, data, static_cast<size_t>(count));
  position_ += count;
  return *this;
}

void moMemWrite::Clear() {
  // clear keeps the vector's capacity for reuse.
  data_.clear();
  position_ = 0;
}

// ---- composite values --------------------------------------------------------

void SerializeString(iArc& ar, std::string& value) {
  if (ar.IsStoring()) {
    // The stored count equals the bytes written, so a 20000-byte string stores as its first 16384
    // bytes and reads back as exactly those.
    unsigned long long count = std::min<unsigned long long>(value.size(), kArcMaxStringBytes);
    ar.Serialize(count);
    ar.SerializeBytes(value.data(), static_cast<long long>(count));
    return;
  }
  auto& in = static_cast<iLoadArc&>(ar);
  unsigned long long count = 0;
  in.Serialize(count);
  value.clear();
  // The reserve is capped so a corrupt huge count allocates little; the loop then stops at the
  // archive's end, so a count of 10^12 with 3 bytes left yields 3 characters.
  value.reserve(static_cast<size_t>(std::min(count, kArcMaxStringBytes)));
  for (unsigned long long i = 0; i < count && !in.IsEnd(); ++i) {
    char c = 0;
    in.Serialize(c);
    value.push_back(c);
  }
}

void SerializeIntVector(iArc& ar, std::vector<int>& value) {
  if (ar.IsStoring()) {
    unsigned long long count = std::min<unsigned long long>(value.size(), kArcMaxIntVectorCount);
    ar.Serialize(count);
    for (unsigned long long i = 0; i < count; ++i) ar.Serialize(value[static_cast<size_t>(i)]);
    return;
  }
  auto& in = static_cast<iLoadArc&>(ar);
  unsigned long long count = 0;
  in.Serialize(count);
  value.clear();
  value.reserve(static_cast<size_t>(std::min(count, kArcMaxIntVectorCount)));
  for (unsigned long long i = 0; i < count && !in.IsEnd(); ++i) {
    // Appending 0 first means a short read leaves 0 in the element.
    value.push_back(0);
    in.Serialize(value.back());
  }
}

}  // namespace morvane
