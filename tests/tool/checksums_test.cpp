// Stores with payload checksums through the tool: one flipped byte in a
// chunk is found by every command that hands payloads on, and none of them
// passes it on as good.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "korveth/Persistence.h"
#include "korveth/StoreFormat.h"
#include "run_tool.h"
#include "support/fake_clock.h"
#include "support/store_image.h"
#include "support/temp_dir.h"

// The commands run through sh, as in the other whole-file suites.
#ifndef _WIN32

namespace {

using korveth::test::FakeClock;
using korveth::test::StoreImage;
using korveth::test::ToolRun;
using korveth::ulv::Persistence;
namespace format = korveth::format;

// Slot i is written at kT0 + i, so the expected stamps follow from the slot's index: slot 2 has
// 1797933602.
constexpr std::int64_t kT0 = 1797933600;  // 2026-12-22T10:00:00Z
constexpr int kSlots = 5;

// Sixty-four copies of one letter, 'a' for slot 0 up to 'e' for slot 4, so joined output shows
// which slots came through and in what order.
std::string PayloadOf(int i) { return std::string(64, static_cast<char>('a' + i)); }

// Each test gets its own directory, named after the test, holding s.ulv: five closed slots with
// checksums. The commands run inside that directory, so their arguments are bare file names, while
// the test's own reads go through Path.
class ChecksumsTool : public ::testing::Test {
 protected:
  void SetUp() override {
    _dir = std::make_unique<korveth::test::ScratchDir>(
        std::string("checksums-") +
        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_FALSE(_dir->path().empty());
    FakeClock clock(kT0);
    Persistence::Options options;
    options.checksums = true;
    // Five slots of one second each, so the five writes below, one second apart, fill the ring
    // without replacing any slot.
    Persistence store(Path("s.ulv"), Persistence::create_mode, kSlots, 1, options);
    for (int i = 0; i < kSlots; ++i) {
      clock.Set(kT0 + i);
      store.Write(PayloadOf(i).data(), 64);
    }
    // Closed before the image is read, because the chunk's offset is taken from the file and not
    // from this object.
    store.close();
    // The third slot has intact neighbours on both sides, which lets a test tell stopping at the
    // damage from stepping over it.
    _chunk = StoreImage::FromFile(Path("s.ulv")).slot(2)._offset;
  }
  std::string Path(const std::string& name) const { return _dir->Path(name); }
  ToolRun Run(const std::string& args) { return korveth::test::RunTool(_dir->path(), args); }
  // Flips one bit of the file on disk, counted from the start of the third slot's chunk. In the
  // payload, 'c' (0x63) becomes 'g' (0x67). A second call with the same byte would undo the first,
  // since it is an exclusive or.
  void Flip(std::int64_t byte_in_chunk) {
    StoreImage image = StoreImage::FromFile(Path("s.ulv"));
    image.bytes()[static_cast<std::size_t>(_chunk + byte_in_chunk)] ^= 0x04;
    image.Save(Path("s.ulv"));
  }

  std::unique_ptr<korveth::test::ScratchDir> _dir;
  std::int64_t _chunk = 0;  // the chunk of the third slot
};

struct Flipped {
  const char* what;
  std::int64_t byte;  // in the chunk, from its header
};

// The same finding is expected for all three places: the data, the header fields beside it and the
// stored sum itself.
const Flipped kFlips[] = {
    {"payload", format::kChunkHeaderSize + 10},
    {"chunk header (flags)", format::at::kChunkFlags},
    {"checksum", format::at::kChunkChecksum + 1},
};

TEST_F(ChecksumsTool, AFlippedByteIsFoundAndNeverPassedOn) {
  // What may be handed on before the damaged slot, "a" and "b" blocks of 128 bytes together; the
  // next line holds the 128 bytes after it.
  const std::string good = PayloadOf(0) + PayloadOf(1);
  const std::string rest = PayloadOf(3) + PayloadOf(4);
  const StoreImage intact = StoreImage::FromFile(Path("s.ulv"));
  for (const Flipped& f : kFlips) {
    SCOPED_TRACE(f.what);
    // Each round starts from the undamaged image, so exactly one bit is wrong at a time.
    intact.Save(Path("s.ulv"));
    Flip(f.byte);
    // Outputs of the previous round must go, or a stale file could be taken for this round's
    // result. Removing a missing file just fails, and that result is ignored.
    std::remove(Path("clip.ulv").c_str());
    std::remove(Path("saved.ulv").c_str());

    // The structure is sound: only the payloads' checksums show the flip.
    EXPECT_EQ(Run("check s.ulv").code, 0);
    ToolRun deep = Run("check --deep s.ulv");
    EXPECT_EQ(deep.code, 4) << deep.out << deep.err;
    EXPECT_NE(deep.out.find("offset " + std::to_string(_chunk) +
                            ": slot 2 (time " + std::to_string(kT0 + 2) +
                            "): chunk does not match its checksum"),
              std::string::npos)
        << deep.out;
    // Named by its rule, as every finding in JSON.
    ToolRun json = Run("check --deep --json s.ulv");
    EXPECT_EQ(json.code, 4);
    // The text spans a line break and its indent, which ties the rule to this offset but also
    // makes the test depend on the JSON layout.
    EXPECT_NE(json.out.find("\"offset\": " + std::to_string(_chunk) +
                            ",\n      \"rule\": \"chunk-checksum\""),
              std::string::npos)
        << json.out;

    ToolRun cat = Run("cat s.ulv");
    EXPECT_EQ(cat.code, 4);
    // The first two payloads have already been written when the command fails, so a caller must
    // look at the exit code, not just at the output.
    EXPECT_EQ(cat.out, good) << "cat stops before the damaged slot";
    EXPECT_NE(cat.err.find("Damaged data chunk."), std::string::npos) << cat.err;

    ToolRun skip = Run("cat --skip-damaged s.ulv");
    // Skipping was asked for, so the damage is reported on standard error but is no failure.
    EXPECT_EQ(skip.code, 0) << skip.err;
    EXPECT_EQ(skip.out, good + rest);
    EXPECT_NE(skip.err.find("does not match its checksum"), std::string::npos) << skip.err;

    ToolRun extract = Run("extract s.ulv clip.ulv");
    EXPECT_EQ(extract.code, 4);
    EXPECT_NE(extract.err.find("Damaged data chunk."), std::string::npos) << extract.err;
    EXPECT_FALSE(korveth::test::FileExists(Path("clip.ulv")));

    ToolRun dump = Run("dump s.ulv");
    EXPECT_EQ(dump.code, 4);
    // The damaged slot's stamp must not appear at all, not even without its data.
    EXPECT_EQ(dump.out.find("\"time\":" + std::to_string(kT0 + 2)), std::string::npos);

    ToolRun salvage = Run("salvage s.ulv saved.ulv");
    EXPECT_EQ(salvage.code, 0) << salvage.err;
    EXPECT_NE(salvage.out.find("saved 4 of 5 slots"), std::string::npos) << salvage.out;
    std::string saved;
    for (const auto& s : korveth::test::ReadStore(Path("saved.ulv"))) saved += s.data;
    EXPECT_EQ(saved, good + rest);
    EXPECT_TRUE(format::HasChecksums(StoreImage::FromFile(Path("saved.ulv")).header()));

    // Compaction refuses to copy it.
    ToolRun compact = Run("compact s.ulv");
    EXPECT_EQ(compact.code, 4);
    // Both streams are searched together, so the test fixes the wording but not where it is
    // printed.
    EXPECT_NE((compact.out + compact.err).find("does not match its checksum"), std::string::npos)
        << compact.out << compact.err;
  }
}

TEST_F(ChecksumsTool, CreatedShownAndAddedByCompaction) {
  EXPECT_NE(Run("info s.ulv").out.find("checksums:   CRC-32C in every chunk\n"), std::string::npos);
  ToolRun deep = Run("check --deep s.ulv");
  EXPECT_EQ(deep.code, 0);
  EXPECT_NE(deep.out.find("every payload matches its checksum (5 chunks)"), std::string::npos)
      << deep.out;

  // A dump says so, and its restored store has them again.
  ToolRun round = korveth::test::RunShell(_dir->path(), "$U dump s.ulv > d.ndjson && $U restore d.ndjson r.ulv");
  ASSERT_EQ(round.code, 0) << round.err;
  // The closing brace and line end pin the checksums field to the end of its line.
  EXPECT_NE(korveth::test::Slurp(Path("d.ndjson")).find("\"whole\":true,\"checksums\":true}\n"),
            std::string::npos);
  EXPECT_TRUE(format::HasChecksums(StoreImage::FromFile(Path("r.ulv")).header()));
  EXPECT_EQ(korveth::test::ReadStore(Path("r.ulv")), korveth::test::ReadStore(Path("s.ulv")));

  ASSERT_EQ(Run("create --total 10 c.ulv --checksums").code, 0);
  EXPECT_TRUE(format::HasChecksums(StoreImage::FromFile(Path("c.ulv")).header()));
  // Checksums are the default; --no-checksums leaves them out.
  ASSERT_EQ(Run("create --total 10 d.ulv").code, 0);
  EXPECT_TRUE(format::HasChecksums(StoreImage::FromFile(Path("d.ulv")).header()));
  ASSERT_EQ(Run("create --total 10 p.ulv --no-checksums").code, 0);
  EXPECT_EQ(StoreImage::FromFile(Path("p.ulv")).header()._reserved2, 0);
  // A store without them is only extended by record as it is.
  ToolRun record = Run("record p.ulv --checksums");
  EXPECT_EQ(record.code, 1);
  EXPECT_NE(record.err.find("compact --checksums"), std::string::npos) << record.err;

  // compact --checksums: the same slots, each with its sum.
  {
    FakeClock clock(kT0);
    // Three writes into a ring of ten leave seven slots empty, hence the 3 chunks counted after
    // compaction. The block ends the store's life before the tool opens the file.
    Persistence store(Path("p.ulv"), Persistence::append_mode, 10, 1);
    for (int i = 0; i < 3; ++i) {
      clock.Set(kT0 + i);
      store.Write(PayloadOf(i).data(), 64);
    }
  }
  // Read before compaction, which rewrites p.ulv in place, so there is something to compare with.
  const auto before = korveth::test::ReadStore(Path("p.ulv"));
  EXPECT_NE(Run("info p.ulv").out.find("checksums:   none\n"), std::string::npos);
  ASSERT_EQ(Run("compact --checksums p.ulv").code, 0);
  EXPECT_EQ(korveth::test::ReadStore(Path("p.ulv")), before);
  deep = Run("check --deep p.ulv");
  EXPECT_EQ(deep.code, 0) << deep.out;
  EXPECT_NE(deep.out.find("every payload matches its checksum (3 chunks)"), std::string::npos)
      << deep.out;
  // And a later compaction keeps them.
  ASSERT_EQ(Run("compact p.ulv").code, 0);
  EXPECT_TRUE(format::HasChecksums(StoreImage::FromFile(Path("p.ulv")).header()));
}

// A copy of a store without checksums gets them unless asked not to; a copy
// of one with them keeps them either way. The empty copy (a store without
// slots) follows the same rule.
TEST_F(ChecksumsTool, ExtractGivesChecksumsByDefault) {
  {
    FakeClock clock(kT0);
    Persistence::Options options;
    options.checksums = false;
    Persistence store(Path("p.ulv"), Persistence::create_mode, kSlots, 1, options);
    for (int i = 0; i < kSlots; ++i) {
      clock.Set(kT0 + i);
      store.Write(PayloadOf(i).data(), 64);
    }
    // Never written to, so it has a ring but no slots.
    Persistence empty(Path("e.ulv"), Persistence::create_mode, kSlots, 1, options);
  }
  struct Case {
    const char* options;
    const char* source;
    const char* out;
    // Whether the copy must have checksums. The option decides only for a source without them:
    // s.ulv keeps its own even with --no-checksums.
    bool summed;
  };
  const Case cases[] = {
      {"", "p.ulv", "x.ulv", true},
      {"--no-checksums", "p.ulv", "y.ulv", false},
      {"--no-checksums", "s.ulv", "z.ulv", true},
      {"", "e.ulv", "w.ulv", true},
      {"--no-checksums", "e.ulv", "v.ulv", false},
  };
  for (const Case& c : cases) {
    // An empty option leaves two spaces in a row, which the shell reads as one separator.
    const std::string args =
        std::string("extract -q ") + c.options + " " + c.source + " " + c.out;
    SCOPED_TRACE(args);
    ToolRun run = Run(args);
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(format::HasChecksums(StoreImage::FromFile(Path(c.out)).header()), c.summed);
    ToolRun deep = Run(std::string("check --deep ") + c.out);
    EXPECT_EQ(deep.code, 0) << deep.out;
    // For the empty source this compares two empty lists.
    EXPECT_EQ(korveth::test::ReadStore(Path(c.out)), korveth::test::ReadStore(Path(c.source)));
  }
  // Every case writes to a different name, so the first case's copy is still there after the loop.
  EXPECT_NE(Run("check --deep x.ulv").out.find("every payload matches its checksum (5 chunks)"),
            std::string::npos);
}

}  // namespace

#endif  // _WIN32
