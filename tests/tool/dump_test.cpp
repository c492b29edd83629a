// dump and restore: a wrapped store round trips slot for slot; a damaged
// dump is refused with its line and leaves nothing behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "korveth/Persistence.h"
#include "korveth/StoreFormat.h"
#include "run_tool.h"
#include "support/fake_clock.h"
#include "support/store_image.h"
#include "support/temp_dir.h"

#ifndef _WIN32

namespace {

using korveth::test::FakeClock;
using korveth::test::ReadSlot;
using korveth::test::RunTool;
using korveth::test::ToolRun;
using korveth::test::Slurp;
using korveth::ulv::Persistence;
namespace fs = std::filesystem;

// Literals further down hang on this value: the stamp 1797933628 in the second test is kT0 + 28,
// and the range that starts at 10:00:30Z is kT0 + 30.
constexpr std::int64_t kT0 = 1797933600;  // 2026-12-22T10:00:00Z

// getline drops each line end and gives no empty last line for text that ends in one, so
// Join(Lines(text)) gives back such text byte for byte.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string Join(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

class DumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _dir = std::make_unique<korveth::test::ScratchDir>(
        std::string("dump-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A fatal failure in SetUp keeps the test body from running, so no command runs without a
    // directory of its own.
    ASSERT_FALSE(_dir->path().empty());
  }
  std::string Path(const std::string& name) const { return _dir->Path(name); }
  ToolRun Run(const std::string& args) { return RunTool(_dir->path(), args); }

  // 40 writes into a ring of 12 slots: one per second, then two per second
  // for the 12 slots kept, sizes that grow and shrink so that chunks are reused in place
  // and recycled through the free list, every fifth write empty, and bytes of
  // every value.
  std::string MakeStore(const std::string& name) {
    const std::string path = Path(name);
    // Declared before the store, so it is destroyed after it.
    FakeClock clock(kT0);
    Persistence store(path, Persistence::create_mode, 12, 1);
    for (int i = 0; i < 40; ++i) {
      // Writes 0 to 27 get kT0 to kT0 + 27. Writes 28 and 29 share kT0 + 28, and so on in pairs up
      // to 38 and 39 at kT0 + 33. The ring of 12 keeps just these pairs.
      clock.Set(kT0 + (i < 28 ? i : 28 + (i - 28) / 2));
      std::string p;
      // Among the kept writes 29, 34 and 39 stay empty. The others differ widely in size: write 30
      // has 5 + 1590 % 200 = 195 bytes, write 31 has 5 + 1643 % 200 = 48.
      if (i % 5 != 4)
        for (int k = 0; k < 5 + (i * 53) % 200; ++k) p += static_cast<char>((i * 31 + k * 7) & 0xFF);
      store.Write(p.data(), static_cast<std::int64_t>(p.size()));
    }
    store.close();
    return path;
  }

  std::unique_ptr<korveth::test::ScratchDir> _dir;
};

TEST_F(DumpTest, RestoreOfADumpReadsBackSlotForSlot) {
  const std::string store = MakeStore("s.ulv");
  const korveth::test::StoreImage source = korveth::test::StoreImage::FromFile(store);
  ASSERT_GT(source.header()._recycling, 1);
  ASSERT_FALSE(source.free_list().empty()) << "the fixture should recycle chunks";
  ToolRun d = Run("dump s.ulv > s.dump");
  ASSERT_EQ(d.code, 0) << d.err;
  const std::vector<std::string> lines = Lines(Slurp(Path("s.dump")));
  ASSERT_EQ(lines.size(), 14u);  // geometry, 12 slots, checksum
  EXPECT_NE(lines.front().find("\"version\":1"), std::string::npos);

  // Without checksums, as the store dumped: restore gives a new store
  // checksums unless told otherwise.
  ToolRun r = Run("restore --no-checksums s.dump r.ulv");
  ASSERT_EQ(r.code, 0) << r.err;
  const std::vector<ReadSlot> before = korveth::test::ReadStore(store);
  ASSERT_EQ(before.size(), 12u);
  EXPECT_EQ(korveth::test::ReadStore(Path("r.ulv")), before);
  const korveth::format::Header h = korveth::test::StoreImage::FromFile(Path("r.ulv")).header();
  EXPECT_EQ(h._total_time, 12);
  EXPECT_EQ(h._interval_time, 1);
  EXPECT_EQ(Run("check r.ulv").code, 0);
  // The restored store dumps to the same text, and restore reads standard input.
  EXPECT_EQ(Run("dump r.ulv").out, Slurp(Path("s.dump")));
  ASSERT_EQ(Run("restore - p.ulv < s.dump").code, 0);
  EXPECT_EQ(korveth::test::ReadStore(Path("p.ulv")), before);
  EXPECT_TRUE(korveth::format::HasChecksums(
      korveth::test::StoreImage::FromFile(Path("p.ulv")).header()));

  // A range: the slots of two seconds, two of each.
  ASSERT_EQ(Run("dump s.ulv --from 2026-12-22T10:00:30Z --to 2026-12-22T10:00:31Z --utc > part.dump").code, 0);
  ASSERT_EQ(Run("restore part.dump part.ulv").code, 0);
  std::vector<ReadSlot> expected;
  for (const ReadSlot& s : before)
    if (s.time == kT0 + 30 || s.time == kT0 + 31) expected.push_back(s);
  ASSERT_EQ(expected.size(), 4u);
  EXPECT_EQ(korveth::test::ReadStore(Path("part.ulv")), expected);

  // An empty store dumps and restores to an empty store.
  ASSERT_EQ(Run("create e.ulv --total 30").code, 0);
  ASSERT_EQ(Run("dump e.ulv > e.dump").code, 0);
  ASSERT_EQ(Run("restore e.dump e2.ulv").code, 0);
  EXPECT_EQ(korveth::test::StoreImage::FromFile(Path("e2.ulv")).header()._total_time, 30);
  EXPECT_TRUE(korveth::test::ReadStore(Path("e2.ulv")).empty());
}

TEST_F(DumpTest, DamagedDumpsAreRefusedWithTheirLine) {
  MakeStore("s.ulv");
  ASSERT_EQ(Run("dump s.ulv > s.dump").code, 0);
  const std::vector<std::string> lines = Lines(Slurp(Path("s.dump")));
  ASSERT_EQ(lines.size(), 14u);
  // Lines count from 1, as in the tool's messages. Each call edits a fresh copy, so a case holds
  // one damage only. The check is EXPECT because ASSERT cannot be used in a function that returns
  // a value; if the text is missing, replace then throws out_of_range.
  auto edited = [&](int line, const std::string& from, const std::string& to) {
    std::vector<std::string> l = lines;
    const std::size_t at = l[static_cast<std::size_t>(line - 1)].find(from);
    EXPECT_NE(at, std::string::npos) << from;
    l[static_cast<std::size_t>(line - 1)].replace(at, from.size(), to);
    return Join(l);
  };
  // One byte of a slot's data changed: base64 of another byte, same length.
  std::string data_changed = edited(4, "\"data\":\"", "\"data\":\"");
  {
    const std::size_t at = data_changed.find("\"data\":\"", data_changed.find(lines[3].substr(0, 20))) + 8;
    data_changed[at] = data_changed[at] == 'A' ? 'B' : 'A';
  }
  std::vector<std::string> without_end(lines.begin(), lines.end() - 1);
  std::vector<std::string> without_slot = lines;
  without_slot.erase(without_slot.begin() + 5);
  const std::string all = Join(lines);
  struct Case {
    const char* name;
    std::string text;
    std::string message;  // what stderr says
  } cases[] = {
      {"a slot's bytes", data_changed, "line 4: the slot's bytes do not match its checksum"},
      {"a slot's stamp", edited(3, "\"time\":1797933628", "\"time\":1797933629"),
       "line 14: checksum"},
      {"a slot left out", Join(without_slot), "line 13: checksum"},
      {"the checksum line left out", Join(without_end),
       "line 14: the dump ends before its checksum line (truncated)"},
      {"cut inside a line", all.substr(0, all.size() / 2),
       "the line ends before its line end (the dump is truncated)"},
      {"a foreign version", edited(1, "\"version\":1", "\"version\":2"),
       "line 1: dump format version 2; this ulvstore reads version 1"},
      {"not a dump", "hello\n", "line 1: not a JSON object"},
      {"a format that is not a name", edited(1, "\"ulvstore-dump\"", "1"),
       "line 1: not a dump (no \"format\":\"ulvstore-dump\")"},
      {"a line after the end", all + lines[3] + "\n", "line 15: a line after the checksum line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // the tool reads it. Opening it also empties the dump of the case before.
    std::ofstream(Path("bad.dump"), std::ios::binary) << c.text;
    ToolRun r = Run("restore bad.dump out.ulv");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // The first line end must also be the last character, which rules out a second line.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    std::vector<std::string> names;
    // Names that start with a dot are passed over unless they contain "tmp", so a temporary file
    // left behind still shows up.
    for (const auto& e : fs::directory_iterator(_dir->path()))
      if (e.path().filename().string()[0] != '.' || e.path().filename().string().find("tmp") != std::string::npos)
        names.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted before the comparison. The absence
    // of out.ulv from the list shows that the refused restore made no store.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"bad.dump", "s.dump", "s.ulv"}));
  }
}

}  // namespace

#endif
