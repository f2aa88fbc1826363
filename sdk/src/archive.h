// Archive serialisation: the one encoding of every SDK record on disk and on
// the wire. Values are their raw little-endian bytes, no padding or tags;
// strings and int vectors carry an unsigned 64-bit count first.
//
// Readers never fail loudly: a read past the end copies what is left and
// leaves the rest of the destination as it was. Archives are not thread-safe;
// each is used by one thread at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace morvane {

// Caps of the composite encodings.
inline constexpr unsigned long long kArcMaxStringBytes = 16384;
inline constexpr unsigned long long kArcMaxIntVectorCount = 2048;

// Base of all archives. The virtual operations keep this slot order.
class iArc {
 public:
  virtual bool IsStoring() = 0;
  virtual iArc& SerializeBytes(void* data, long long count) = 0;
  virtual long long GetPosition() = 0;
  virtual const char* GetClassName() = 0;
  virtual iArc& Serialize(bool& v);
  virtual iArc& Serialize(int& v);
  virtual iArc& Serialize(unsigned int& v);
  virtual iArc& Serialize(long long& v);
  virtual iArc& Serialize(unsigned long long& v);
  virtual iArc& Serialize(char& v);
  virtual iArc& Serialize(unsigned char& v);
  virtual iArc& Serialize(short& v);
  virtual iArc& Serialize(unsigned short& v);
  virtual iArc& Serialize(float& v);
  virtual iArc& Serialize(double& v);
  virtual ~iArc() = default;
};

// Base of readers.
class iLoadArc : public iArc {
 public:
  bool IsStoring() override { return false; }
  virtual long long GetLength() = 0;
  virtual bool IsEnd() { return GetPosition() >= GetLength(); }
  // whence 0: from the start, 1: from the current position, 2: from the end.
  virtual bool Seek(long long offset, int whence) = 0;
};

// Base of writers.
class iStoreArc : public iArc {
 public:
  bool IsStoring() override { return true; }
};

// Reads a file; a missing file behaves as an empty archive.
class moFileRead final : public iLoadArc {
 public:
  explicit moFileRead(const std::string& path);
  ~moFileRead() override;
  moFileRead(const moFileRead&) = delete;
  moFileRead& operator=(const moFileRead&) = delete;

  iArc& SerializeBytes(void* data, long long count) override;
  long long GetPosition() override;
  const char* GetClassName() override { return "moFileRead"; }
  long long GetLength() override { return size_; }
  bool Seek(long long offset, int whence) override;

 private:
  FILE* file_ = nullptr;
  long long size_ = 0;  // taken when opened
};

// Reads a byte buffer it owns (a copy of the bytes given).
class moMemRead final : public iLoadArc {
 public:
  moMemRead(const void* bytes, long long count);

  iArc& SerializeBytes(void* data, long long count) override;
  long long GetPosition() override { return position_; }
  const char* GetClassName() override { return "moMemRead"; }
  long long GetLength() override { return static_cast<long long>(data_.size()); }
  // Moves only to a target within 0..size; always returns true.
  bool Seek(long long offset, int whence) override;

 private:
  std::vector<uint8_t> data_;
  long long position_ = 0;
};

// Writes into a growing byte buffer it owns. The buffer's size is the
// high-water mark of the writes; its contents are the output.
class moMemWrite final : public iStoreArc {
 public:
  moMemWrite();

  iArc& SerializeBytes(void* data, long long count) override;
  long long GetPosition() override { return position_; }
  const char* GetClassName() override { return "moMemWrite"; }

  const std::vector<uint8_t>& Data() const { return data_; }
  const uint8_t* Bytes() const { return data_.data(); }
  long long Size() const { return static_cast<long long>(data_.size()); }
  // Empties the buffer and rewinds the write position.
  void Clear();
  // Capacity hint for a writer that knows roughly how much it will write.
  void Reserve(long long bytes) {
    if (bytes > 0) data_.reserve(static_cast<size_t>(bytes));
  }

 private:
  std::vector<uint8_t> data_;
  long long position_ = 0;
};

// Composite values, same code for both directions.
// A writer caps the count at 16384 bytes; a reader does not cap the count but
// stops at the end of the archive.
void SerializeString(iArc& ar, std::string& value);
// A writer caps the count at 2048 elements; a reader stops at the end.
void SerializeIntVector(iArc& ar, std::vector<int>& value);

// Appends a 32-bit value in the archive encoding (helper for writers of
// constants, which cannot pass an rvalue to Serialize).
inline void WriteU32(iArc& ar, uint32_t value) {
  unsigned int v = value;
  ar.Serialize(v);
}

}  // namespace morvane
