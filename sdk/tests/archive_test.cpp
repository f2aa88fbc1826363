/*
 * Checks the archive classes byte by byte. Strings and int vectors are an 8-byte little-endian
 * count followed by capped data, and reads that run short fill only what is there. Seeks outside
 * the data keep the position, null buffers are ignored, and moFileRead reads back what moMemWrite
 * wrote.
 */
#include "archive.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace morvane {
namespace {

std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

TEST(Archive, StringIsCountThenBytes) {
  moMemWrite out;
  std::string abc = "abc";
  SerializeString(out, abc);
  EXPECT_EQ(out.Data(), Bytes({3, 0, 0, 0, 0, 0, 0, 0, 0x61, 0x62, 0x63}));
  EXPECT_EQ(out.GetPosition(), 11);
  EXPECT_STREQ(out.GetClassName(), "moMemWrite");
  EXPECT_TRUE(out.IsStoring());
}

TEST(Archive, LongStringIsCappedAt16384) {
  moMemWrite out;
  std::string text(20000, 'x');
  text[16383] = 'y';
  SerializeString(out, text);
  ASSERT_EQ(out.Size(), 8 + 16384);
  unsigned long long count = 0;
  std::memcpy(&count, out.Bytes(), 8);
  EXPECT_EQ(count, 16384u);
  // Index 16383 is the last byte kept, so the trailing 'y' shows that the first 16384 characters
  // survive and the rest are cut.
  EXPECT_EQ(out.Data().back(), 'y');
}

TEST(Archive, ShortStringReadStopsAtEnd) {
  moMemWrite out;
  unsigned long long count = 100;
  out.Serialize(count);
  out.SerializeBytes(const_cast<char*>("0123456789"), 10);
  moMemRead in(out.Bytes(), out.Size());
  std::string value = "old";
  SerializeString(in, value);
  // The count claims 100 but only 10 bytes follow. The read stops at the end and still replaces
  // the old value.
  EXPECT_EQ(value, "0123456789");
  EXPECT_TRUE(in.IsEnd());
}

TEST(Archive, ShortIntReadChangesOnlyLowBytes) {
  const uint8_t two[] = {0x34, 0x12};
  moMemRead in(two, 2);
  int value = static_cast<int>(0xAABBCCDD);
  in.Serialize(value);
  // Only the two available bytes land, little-endian, in the low half: 0xAABBCCDD becomes
  // 0xAABB1234.
  EXPECT_EQ(static_cast<uint32_t>(value), 0xAABB1234u);
  EXPECT_TRUE(in.IsEnd());
}

TEST(Archive, ValueWidthsAreLittleEndian) {
  moMemWrite out;
  bool b = true;
  int i = -2;
  unsigned short us = 0x0102;
  long long ll = 0x0102030405060708LL;
  out.Serialize(b).Serialize(i).Serialize(us).Serialize(ll);
  // Widths are bool 1, int 4, unsigned short 2 and long long 8, which makes 15 bytes; -2 is fe ff
  // ff ff.
  EXPECT_EQ(out.Data(), Bytes({1, 0xfe, 0xff, 0xff, 0xff, 0x02, 0x01, 8, 7, 6, 5, 4, 3, 2, 1}));
  moMemRead in(out.Bytes(), out.Size());
  bool b2 = false;
  int i2 = 0;
  unsigned short us2 = 0;
  long long ll2 = 0;
  in.Serialize(b2).Serialize(i2).Serialize(us2).Serialize(ll2);
  EXPECT_EQ(b2, b);
  EXPECT_EQ(i2, i);
  EXPECT_EQ(us2, us);
  EXPECT_EQ(ll2, ll);
}

TEST(Archive, MemReadSeekTable) {
  const uint8_t data[10] = {};
  struct Case {
    long long start, offset;
    int whence;
    long long expected;
  };
  const Case cases[] = {{3, -1, 0, 3}, {3, 0, 0, 0},  {3, 10, 0, 10}, {3, 11, 0, 3}, {3, 2, 1, 5},
                        {3, -4, 1, 3}, {3, -2, 2, 8}, {3, 1, 2, 3},   {3, 1, 7, 3}};
  for (const Case& c : cases) {
    moMemRead in(data, sizeof data);
    in.Seek(c.start, 0);
    // Seek answers true even when it refuses. From 3, a target below 0 or past 10 (such as 3 - 4
    // or 10 + 1) leaves 3, and so does the unknown whence 7. A target of 10 itself is allowed.
    EXPECT_TRUE(in.Seek(c.offset, c.whence));
    EXPECT_EQ(in.GetPosition(), c.expected) << c.offset << " whence " << c.whence;
  }
}

TEST(Archive, IntVectorRoundTripAndCap) {
  std::vector<int> values(3000);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int>(i) - 5;
  moMemWrite out;
  SerializeIntVector(out, values);
  // 3000 values are cut to 2048, so the size is 8 + 8192 bytes. back[2047] is 2047 - 5 = 2042, and
  // the old {42} is replaced.
  EXPECT_EQ(out.Size(), 8 + 2048 * 4);
  moMemRead in(out.Bytes(), out.Size());
  std::vector<int> back{42};
  SerializeIntVector(in, back);
  ASSERT_EQ(back.size(), 2048u);
  EXPECT_EQ(back[0], -5);
  EXPECT_EQ(back[2047], 2042);
}

TEST(Archive, NullDataIsIgnored) {
  moMemWrite out;
  out.SerializeBytes(nullptr, 4);
  EXPECT_EQ(out.Size(), 0);
  const uint8_t one = 1;
  moMemRead in(&one, 1);
  in.SerializeBytes(nullptr, 1);
  EXPECT_EQ(in.GetPosition(), 0);
}

TEST(Archive, FileReadBehavesLikeMemory) {
  testing::ScopedTempCwd dir;
  moMemWrite out;
  std::string text = "hello";
  int n = 7;
  SerializeString(out, text);
  out.Serialize(n);
  testing::WriteFileBytes("a.bin", std::string(out.Data().begin(), out.Data().end()));

  moFileRead in("a.bin");
  EXPECT_STREQ(in.GetClassName(), "moFileRead");
  EXPECT_EQ(in.GetLength(), out.Size());
  std::string t;
  int m = 0;
  SerializeString(in, t);
  in.Serialize(m);
  EXPECT_EQ(t, "hello");
  EXPECT_EQ(m, 7);
  EXPECT_TRUE(in.IsEnd());
  int untouched = 99;
  // After IsEnd, a further read leaves the value untouched.
  in.Serialize(untouched);
  EXPECT_EQ(untouched, 99);

  // Seek goes to the platform: a valid whence moves, an invalid one fails
  // there and leaves the position; both answer true while a file is open.
  const struct {
    long long offset;
    int whence;
    long long expected;
  } seeks[] = {{2, 0, 2}, {3, 1, 5}, {-1, 2, out.Size() - 1}, {1, 7, out.Size() - 1}, {0, -1, out.Size() - 1}};
  // Offsets chain: 2 from the start, then +3 from there gives 5, then end - 1. Whence 7 and -1
  // keep size - 1.
  for (const auto& c : seeks) {
    EXPECT_TRUE(in.Seek(c.offset, c.whence));
    EXPECT_EQ(in.GetPosition(), c.expected) << c.offset << " whence " << c.whence;
  }

  moFileRead missing("missing.bin");
  EXPECT_EQ(missing.GetLength(), 0);
  EXPECT_TRUE(missing.IsEnd());
  EXPECT_FALSE(missing.Seek(0, 0));
  std::string s = "keep";
  SerializeString(missing, s);
  // A missing file empties the string, unlike the short read above, which kept the bytes it found.
  EXPECT_EQ(s, "");
}

}  // namespace
}  // namespace morvane
