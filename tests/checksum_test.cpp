// Payload checksums: the CRC-32C itself, what a store with checksums holds,
// and that a flipped byte in a chunk is never handed on as good data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "korveth/Check.h"
#include "korveth/Crc32c.h"
#include "korveth/StoreFormat.h"
#include "test_util.h"

namespace korveth {
namespace {

using test::Bytes;
using test::P;
using test::Thrown;
namespace at = format::at;

P::Options WithChecksums() {
  P::Options o;
  o.checksums = true;
  return o;
}

TEST(Crc32c, KnownValues) {
  const std::string digits = "123456789";
  EXPECT_EQ(crc32c::Value(digits.data(), digits.size()), 0xE3069283u);
  const std::vector<unsigned char> zeros(32, 0), ones(32, 0xFF);
  EXPECT_EQ(crc32c::Value(zeros.data(), zeros.size()), 0x8A9136AAu);
  EXPECT_EQ(crc32c::Value(ones.data(), ones.size()), 0x62A8AB43u);
  EXPECT_EQ(crc32c::Value(nullptr, 0), 0u);
}

TEST(Crc32c, EveryLoopOfThisMachineAgreesAtAnyLengthAndAlignment) {
  std::mt19937 random(7);
  std::vector<unsigned char> bytes(70000);
  for (auto& b : bytes) b = static_cast<unsigned char>(random());
  std::vector<crc32c::Loop> loops = {crc32c::Loop::kPortable};
  for (crc32c::Loop loop : {crc32c::Loop::kInstruction, crc32c::Loop::kFolding})
    if (crc32c::Runs(loop)) loops.push_back(loop);
  // Lengths around the folding's registers (16, 64, 256 bytes) and the
  // three-way blocks (3 x 256, 3 x 2048), at odd offsets.
  for (std::size_t length : {1u, 7u, 8u, 15u, 16u, 255u, 256u, 257u, 271u, 319u, 320u, 511u, 512u,
                             767u, 768u, 769u, 1000u, 4096u, 4111u, 6143u, 6144u, 6152u, 16384u,
                             65541u, 69990u}) {
    for (std::size_t offset : {0u, 1u, 3u, 7u}) {
      SCOPED_TRACE(std::to_string(length) + "@" + std::to_string(offset));
      const unsigned char* p = bytes.data() + offset;
      const std::uint32_t expected = crc32c::ExtendWith(crc32c::Loop::kPortable, 0, p, length);
      EXPECT_EQ(crc32c::Value(p, length), expected);
      // The copying form copies every byte and sums them alike, from any
      // register, into a destination of another alignment.
      std::vector<unsigned char> copy(length + 9, 0xA5);
      const std::size_t cut = length / 3;
      const std::uint32_t head = crc32c::ExtendCopy(0, copy.data() + 5, p, cut);
      EXPECT_EQ(crc32c::ExtendCopy(head, copy.data() + 5 + cut, p + cut, length - cut), expected);
      EXPECT_TRUE(std::equal(p, p + length, copy.begin() + 5));
      EXPECT_EQ(copy[4], 0xA5);
      EXPECT_EQ(copy[5 + length], 0xA5);
      for (crc32c::Loop loop : loops) {
        EXPECT_EQ(crc32c::ExtendWith(loop, 0, p, length), expected);
        // Pieces extend one another, from any register.
        const std::size_t cut = length / 3;
        EXPECT_EQ(crc32c::ExtendWith(loop, crc32c::ExtendWith(loop, 0, p, cut), p + cut,
                                     length - cut),
                  expected);
      }
    }
  }
  EXPECT_FALSE(std::string(crc32c::Implementation()).empty());
}

// Writes that take every path of a write: appended, rewritten in place with
// less, given up to the free list and taken from it, and a slot without data.
void WriteMixed(P& store, test::FakeClock& clock) {
  for (std::int64_t size : {100, 40, 0, 300, 60, 250, 0, 90, 4096}) {
    clock.Advance();
    const std::string data = test::Payload(size, static_cast<std::uint32_t>(size) + 3);
    store.Write(data.data(), size);
  }
}

TEST(Checksums, StoreDiffersOnlyInTheMarkAndEachChunksSum) {
  const std::string plain = test::TempPath("plain"), summed = test::TempPath("summed");
  for (const std::string* path : {&plain, &summed}) {
    test::FakeClock clock(5000);
    P store(*path, P::create_mode, 4, 1, path == &summed ? WithChecksums() : P::Options());
    EXPECT_EQ(store.HasChecksums(), path == &summed);
    WriteMixed(store, clock);
  }
  const test::StoreImage a = test::StoreImage::FromFile(plain);
  const test::StoreImage b = test::StoreImage::FromFile(summed);
  ASSERT_EQ(a.size(), b.size());
  EXPECT_EQ(a.Get64(at::kChecksums), 0);
  EXPECT_EQ(b.Get64(at::kChecksums), format::kChecksumsCrc32c);
  // Every written slot's chunk carries the sum of its header and payload.
  std::vector<std::int64_t> sums;
  for (std::int64_t rank = 0; rank < 4; ++rank) {
    const std::int64_t chunk = b.slot(rank)._offset;
    if (chunk == 0) continue;
    const format::Chunk c = b.chunk(chunk);
    EXPECT_EQ(a.chunk(chunk)._reserved, 0);
    const std::string payload = b.payload(chunk, c._data_len);
    EXPECT_TRUE(format::ChunkMatches(c, payload.data())) << "chunk at " << chunk;
    sums.push_back(chunk + at::kChunkChecksum);
  }
  EXPECT_EQ(sums.size(), 3u);
  // Nothing else differs; chunks in the free list keep the sum of their last payload.
  for (std::int64_t i = 0; i < a.size(); ++i) {
    const bool in_mark = i >= at::kChecksums && i < at::kChecksums + 8;
    bool in_sum = false;
    for (std::int64_t s : sums) in_sum = in_sum || (i >= s && i < s + 4);
    if (in_mark || in_sum || a.bytes()[i] == b.bytes()[i]) continue;
    // A freed chunk's old sum.
    bool freed_sum = false;
    for (const format::FreeItem& item : b.free_list())
      freed_sum = freed_sum || (i >= item._data + 40 && i < item._data + 44);
    EXPECT_TRUE(freed_sum) << "byte " << i;
  }
  EXPECT_EQ(CheckStore(summed.c_str()).status, CheckStatus::kSound);
}

TEST(Checksums, KeptOnReopeningAndCarriedIntoExtraction) {
  const std::string path = test::TempPath("store"), clip = test::TempPath("clip");
  test::FakeClock clock(7000);
  {
    P store(path, P::create_mode, 4, 1, WithChecksums());
    WriteMixed(store, clock);
  }
  std::vector<test::ReadSlot> expected;
  {
    // Options only apply to a store that the call creates.
    P store(path, P::append_mode, 4, 1);
    EXPECT_TRUE(store.HasChecksums());
    clock.Advance();
    store.Write("again", 5);
    expected = test::ReadBack(store);
    ASSERT_EQ(expected.size(), 4u);
    EXPECT_EQ(store.ExtractFile(1, expected.back().time, clip.c_str()), 1);
  }
  P copy(clip, P::read_mode, 4, 1);
  EXPECT_TRUE(copy.HasChecksums());
  const std::vector<test::ReadSlot> copied = test::ReadBack(copy);
  ASSERT_EQ(copied.size(), expected.size());
  for (std::size_t i = 0; i < copied.size(); ++i) {
    EXPECT_EQ(copied[i].time, expected[i].time);
    EXPECT_EQ(copied[i].data, expected[i].data);
  }
  EXPECT_EQ(CheckStore(clip.c_str()).status, CheckStatus::kSound);
}

TEST(Checksums, AReaderThatIgnoresThemReadsEveryPayload) {
  // With the mark cleared the library reads by the rules of a store without
  // checksums, which leave `_reserved` fields alone.
  const std::string path = test::TempPath("store");
  test::FakeClock clock(9000);
  std::vector<test::ReadSlot> expected;
  {
    P store(path, P::create_mode, 4, 1, WithChecksums());
    WriteMixed(store, clock);
    expected = test::ReadBack(store);
  }
  test::StoreImage image = test::StoreImage::FromFile(path);
  image.Put64(at::kChecksums, 0);
  image.Save(path);
  P reader(path, P::read_mode, 4, 1);
  EXPECT_FALSE(reader.HasChecksums());
  EXPECT_EQ(test::ReadBack(reader), expected);
}

// A store of three 64-byte slots with checksums, and the offset of the
// middle slot's chunk.
std::int64_t ThreeSlots(const std::string& path, bool checksums) {
  test::FakeClock clock(10000);
  P store(path, P::create_mode, 3, 1, checksums ? WithChecksums() : P::Options());
  for (std::uint32_t seed = 1; seed <= 3; ++seed) {
    clock.Advance();
    const std::string data = test::Payload(64, seed);
    store.Write(data.data(), 64);
  }
  store.close();
  return test::StoreImage::FromFile(path).slot(1)._offset;
}

// Every byte that the sum covers or is: a flip in any is damage.
std::vector<std::int64_t> CoveredBytes() {
  std::vector<std::int64_t> offsets;
  for (std::int64_t i = 0; i < format::kChunkSummed + 4; ++i) offsets.push_back(i);
  for (std::int64_t i : {0, 1, 31, 63}) offsets.push_back(format::kChunkHeaderSize + i);
  return offsets;
}

TEST(Checksums, AFlippedByteIsDamageToTheReadingPassAndTheExtraction) {
  const std::string path = test::TempPath("store"), clip = test::TempPath("clip");
  const std::int64_t chunk = ThreeSlots(path, true);
  const Bytes good = test::ReadFile(path);
  for (std::int64_t byte : CoveredBytes()) {
    SCOPED_TRACE("chunk byte " + std::to_string(byte));
    Bytes bad = good;
    bad[static_cast<std::size_t>(chunk + byte)] ^= 0x10;
    test::WriteFile(path, bad);
    P reader(path, P::read_mode, 3, 1);
    std::vector<test::ReadSlot> seen;
    EXPECT_EQ(Thrown([&] { seen = test::ReadBack(reader); }), "Damaged data chunk.");
    EXPECT_EQ(Thrown([&] { reader.ExtractFile(1, 10003, clip.c_str()); }), "Damaged data chunk.");
    // A flipped payload bit: the checker finds it in its payload scope only,
    // at the chunk, by its rule.
    if (byte >= format::kChunkHeaderSize) {
      EXPECT_EQ(CheckStore(path.c_str()).status, CheckStatus::kSound);
      const CheckResult deep = CheckStore(path.c_str(), inspect::Scope::kPayloads);
      EXPECT_EQ(deep.status, CheckStatus::kDamaged);
      EXPECT_FALSE(deep.interrupted_write);
      ASSERT_EQ(deep.findings.size(), 1u);
      EXPECT_EQ(deep.findings[0].offset, chunk);
      EXPECT_EQ(deep.findings[0].rule, "chunk-checksum");
    }
    // The copy holds the slot before the damaged one and nothing more.
    P copy(clip, P::read_mode, 1, 1);
    const std::vector<test::ReadSlot> copied = test::ReadBack(copy);
    ASSERT_EQ(copied.size(), 1u);
    EXPECT_EQ(copied[0].data, test::Payload(64, 1));
  }
}

TEST(Checksums, WithoutThemAFlippedPayloadByteIsReturned) {
  // What the option is for: the same flip in a store without it goes unseen.
  const std::string path = test::TempPath("store");
  const std::int64_t chunk = ThreeSlots(path, false);
  Bytes bad = test::ReadFile(path);
  bad[static_cast<std::size_t>(chunk + format::kChunkHeaderSize)] ^= 0x10;
  test::WriteFile(path, bad);
  P reader(path, P::read_mode, 3, 1);
  const std::vector<test::ReadSlot> seen = test::ReadBack(reader);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_NE(seen[1].data, test::Payload(64, 2));
}

}  // namespace
}  // namespace korveth
