// The tool's columns of the verdict table in docs/design.md: each kind of
// damage, and what check, info, cat, cat --skip-damaged and salvage do with
// a store that has it: their exit status, their one line, and the slots
// salvage keeps. None of them changes the damaged file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "korveth/Inspect.h"
#include "korveth/Persistence.h"
#include "korveth/Platform.h"
#include "korveth/StoreFormat.h"
#include "korveth/WriterClaim.h"
#include "run_tool.h"
#include "support/child_process.h"
#include "support/store_image.h"
#include "support/temp_dir.h"

#ifndef _WIN32

namespace {

using korveth::test::StoreImage;
using korveth::test::ToolRun;
namespace format = korveth::format;
namespace at = korveth::format::at;

constexpr std::int64_t kT0 = 1797933600;  // 2026-12-22T10:00:00Z

// A filling store of 5 one-second slots: slots 0..2 hold "aaaaaaaa",
// "bbbbbb" and "cccccccc", the cursor is on slot 3; the free list holds a
// filled item and an empty one, and the chunk of slot 2 is the last record
// of the data area.
struct Fixture {
  StoreImage img = StoreImage::Empty(5, 1);
  std::int64_t chunk[3] = {0, 0, 0};
  std::int64_t item = 0, empty_item = 0;
  Fixture() {
    chunk[0] = img.AddChunk(kT0, 8, 8, 'a');
    chunk[1] = img.AddChunk(kT0 + 1, 8, 6, 'b');
    const std::int64_t freed = img.AddChunk(kT0 - 10, 16, 16, 'f');
    item = img.AddFreeItem(freed, 16);
    empty_item = img.AddFreeItem(0, 0);
    chunk[2] = img.AddChunk(kT0 + 2, 8, 8, 'c');
    for (int k = 0; k < 3; ++k) img.SetSlot(k, kT0 + k, chunk[k]);
    img.SetCursor(3, 0, kT0, kT0 + 2);
  }
};

// What every command says of a store an interrupted write left.
const std::string kInterruptedHelp = " ('ulvstore check --repair' or the next writer mends it)";

// What every command says to do about a damaged store.
const std::string kDamageHelp =
    " ('ulvstore check' lists every problem; 'ulvstore salvage' copies the intact slots into a "
    "new store; 'ulvstore cat --skip-damaged' reads past the damaged ones)";

// The inspection layer's name of the first rule the store at `path` breaks.
std::string FirstRuleName(const std::string& path) {
  namespace inspect = korveth::inspect;
  inspect::OpenStatus status;
  inspect::Violation first;
  inspect::InspectSettled(path.c_str(), &status, [&](inspect::Inspection& in) {
    const inspect::Judgement judged = in.Judge(inspect::Scope::kAll, 1);
    first = judged.First();
    return judged.Sound();
  });
  return inspect::RuleName(first.rule);
}

std::int64_t g_second = kT0;
std::int64_t NextSecond() { return ++g_second; }

const char* const kPayload[] = {"aaaaaaaa", "bbbbbb", "cccccccc"};

struct Case {
  const char* name;
  void (*damage)(Fixture&);
  // The rule info names, as check's first finding words it.
  const char* rule_text;
  // check's status, which every judge and reader shares: 4 damaged, 3 an
  // interrupted write.
  int code;
  // What every reader (cat, dump, extract: the library's reading pass)
  // gives, by the payloads' letters, and its status: 0 with every intact
  // slot, or the store's status once it read past what an interrupted
  // write left, or failing on the damage after the slots before it.
  int read_code;
  const char* read;
  // slots' status: what the ring holds is listed, then the damage named.
  int slots_code;
  // The slots (by their payload's letter) that salvage and cat
  // --skip-damaged keep.
  const char* kept;
};

const Case kCases[] = {
    {"two slots name one chunk",
     [](Fixture& f) {
       f.img.SetSlot(2, kT0 + 1, f.chunk[1]);
       f.img.Put64(at::kLastTime, kT0 + 1);
     },
     "is named twice", 4, 4, "ab", 4, "ab"},
    {"chunk stamp differs from its slot's",
     [](Fixture& f) { f.img.Put64(f.chunk[1] + at::kChunkTimestamp, kT0 + 50); },
     "differs from its slot's", 4, 4, "a", 4, "ac"},
    {"free item names a live chunk",
     [](Fixture& f) {
       f.img.Put64(f.item + at::kFreeData, f.chunk[1]);
       f.img.Put64(f.item + at::kFreeSize, 8);
     },
     "is named twice", 4, 0, "abc", 0, "abc"},
    // A reset cursor looks like an empty store, which a fresh judgement
    // calls damaged.
    {"cursor reset in a filling store",
     [](Fixture& f) { f.img.Put64(at::kIndex, format::kRingBegin); }, "past the cursor", 4, 4, "",
     4, "abc"},
    {"chunk past the end of the file",
     [](Fixture& f) { f.img.SetSlot(1, kT0 + 1, f.img.size() + 100); }, "outside the data area", 4,
     4, "a", 4, "ac"},
    {"free-list cycle", [](Fixture& f) { f.img.Put64(f.empty_item + at::kFreeNext, f.item); },
     "cycle", 4, 0, "abc", 0, "abc"},
    {"header end of data short of the last chunk",
     [](Fixture& f) { f.img.Put64(at::kFirstFreeSpace, f.chunk[2] + 10); }, "outside the data area",
     4, 0, "abc", 4, "ab"},
    {"chunk capacity INT64_MAX",
     [](Fixture& f) { f.img.Put64(f.chunk[1] + at::kChunkCapacity, INT64_MAX); },
     "runs past the data area", 4, 0, "abc", 4, "ac"},
    {"stamps out of order by one second",
     [](Fixture& f) {
       f.img.SetSlot(1, kT0 + 2, f.chunk[1]);
       f.img.Put64(f.chunk[1] + at::kChunkTimestamp, kT0 + 2);
       f.img.SetSlot(2, kT0 + 1, f.chunk[2]);
       f.img.Put64(f.chunk[2] + at::kChunkTimestamp, kT0 + 1);
       f.img.Put64(at::kLastTime, kT0 + 1);
     },
     "earlier than the one before it", 4, 4, "a", 4, "acb"},
    // A writer whose clock stepped back: the newest slot is stamped before
    // the oldest, and no time positions a pass; refused before reading.
    {"newest slot stamped before the oldest",
     [](Fixture& f) {
       f.img.SetSlot(2, kT0 - 10, f.chunk[2]);
       f.img.Put64(f.chunk[2] + at::kChunkTimestamp, kT0 - 10);
       f.img.Put64(at::kLastTime, kT0 - 10);
     },
     "earlier than the one before it", 4, 4, "", 4, "cab"},
    // What a lost write leaves: the slots after it stay readable.
    {"never-written slot inside the written part",
     [](Fixture& f) { f.img.SetSlot(1, 0, 0); }, "has never been written", 3, 3, "ac", 3, "ac"},
};

class VerdictTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _dir = std::make_unique<korveth::test::ScratchDir>(
        std::string("verdict-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_FALSE(_dir->path().empty());
  }
  std::string Path(const std::string& name) const { return _dir->Path(name); }
  ToolRun Run(const std::string& args) { return korveth::test::RunTool(_dir->path(), args); }
  std::unique_ptr<korveth::test::ScratchDir> _dir;
};

TEST_F(VerdictTest, SoundFixtureReadsWhole) {
  Fixture f;
  f.img.Save(Path("d.ulv"));
  EXPECT_EQ(Run("check d.ulv").code, 0);
  EXPECT_EQ(Run("info d.ulv").code, 0);
  EXPECT_EQ(Run("cat d.ulv").out, "aaaaaaaabbbbbbcccccccc");
}

TEST_F(VerdictTest, EachToolCommandFollowsTheTable) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.damage(f);
    f.img.Save(Path("d.ulv"));
    const std::string before = korveth::test::Slurp(Path("d.ulv"));

    // check: its status, its first finding is what info names.
    const ToolRun check = Run("check d.ulv");
    EXPECT_EQ(check.code, c.code) << check.out;
    const std::string first = check.out.substr(0, check.out.find('\n'));
    EXPECT_NE(first.find(c.rule_text), std::string::npos) << first;

    // info: the same status, one line naming the first violation by its
    // rule; damage points to check, salvage and cat --skip-damaged, an
    // interrupted write to what mends it.
    const std::string named = FirstRuleName(Path("d.ulv")) + " at " +
                              first.substr(first.find("offset ")) +
                              (c.code == 3 ? kInterruptedHelp : kDamageHelp) + "\n";
    const std::string verdict =
        "ulvstore: d.ulv: " + std::string(c.code == 3 ? "interrupted write: " : "damaged store: ") +
        named;
    const ToolRun info = Run("info d.ulv");
    EXPECT_EQ(info.code, c.code);
    EXPECT_EQ(info.out, "");
    EXPECT_EQ(info.err, verdict);
    EXPECT_EQ(Run("info d.ulv --json").code, c.code);

    // The readers: every intact slot with success and silence, or the
    // store's status in the same one line.
    std::string read;
    for (const char* k = c.read; *k; ++k) read += kPayload[*k - 'a'];
    const ToolRun cat = Run("cat d.ulv");
    EXPECT_EQ(cat.code, c.read_code) << cat.err;
    EXPECT_EQ(cat.out, read);
    EXPECT_EQ(cat.err, c.read_code == 0 ? "" : verdict);
    const ToolRun dump = Run("dump d.ulv");
    EXPECT_EQ(dump.code, c.read_code) << dump.err;
    EXPECT_EQ(dump.err, c.read_code == 0 ? "" : verdict);
    // The dump's first line, a line per slot, and its last line when whole;
    // nothing for a store refused before reading (one that only looks empty).
    const bool refused = c.read_code == 4 && *c.read == '\0';
    EXPECT_EQ(std::count(dump.out.begin(), dump.out.end(), '\n'),
              refused ? 0
                      : static_cast<std::ptrdiff_t>(std::strlen(c.read)) + 1 +
                            (c.read_code == 4 ? 0 : 1))
        << dump.out;
    std::remove(Path("x.ulv").c_str());
    const ToolRun extract = Run("extract d.ulv x.ulv");
    EXPECT_EQ(extract.code, c.read_code) << extract.err;
    EXPECT_EQ(extract.err, c.read_code == 0 ? "" : verdict);
    if (c.read_code == 4) {
      EXPECT_FALSE(std::ifstream(Path("x.ulv")).good());
    } else {
      std::string copied;
      for (const korveth::test::ReadSlot& s : korveth::test::ReadStore(Path("x.ulv")))
        copied += s.data;
      EXPECT_EQ(copied, read);
    }
    // A follower of a damaged store hands on what it can, then names the
    // damage as the readers do, without waiting for it to pass.
    if (c.read_code == 4) {
      const ToolRun follow =
          korveth::test::RunShell(_dir->path(), "timeout 20 \"$U\" cat --follow d.ulv");
      EXPECT_EQ(follow.code, 4) << follow.err;
      EXPECT_EQ(follow.out, read);
      EXPECT_EQ(follow.err, verdict);
    }
    const ToolRun slots = Run("slots d.ulv");
    EXPECT_EQ(slots.code, c.slots_code) << slots.err;
    EXPECT_EQ(slots.err, c.slots_code == 0 ? "" : verdict);

    // salvage and cat --skip-damaged keep the slots whose chunks are intact.
    std::string kept;
    for (const char* k = c.kept; *k; ++k) kept += kPayload[*k - 'a'];
    const ToolRun skip = Run("cat --skip-damaged d.ulv");
    EXPECT_EQ(skip.code, 0) << skip.err;
    EXPECT_EQ(skip.out, kept) << skip.err;
    std::remove(Path("n.ulv").c_str());
    const ToolRun salvage = Run("salvage d.ulv n.ulv");
    ASSERT_EQ(salvage.code, 0) << salvage.err;
    EXPECT_EQ(Run("cat n.ulv").out, kept) << salvage.out;
    EXPECT_EQ(Run("check n.ulv").code, 0);

    // plot draws nothing of a damaged store.
    const ToolRun plot = Run("plot d.ulv -o p.svg");
    EXPECT_EQ(plot.code, c.code);
    EXPECT_EQ(plot.err, info.err);
    EXPECT_TRUE(korveth::test::Slurp(Path("p.svg")).empty());

    EXPECT_EQ(korveth::test::Slurp(Path("d.ulv")), before);
  }
}

// The row of a chunk that does not match its sum, in a store with
// checksums: the structure holds, so check, info and plot take the store;
// check --deep names the slot, cat stops at it, and cat --skip-damaged and
// salvage keep every other slot. The file stays as it was.
TEST_F(VerdictTest, AChunkThatDoesNotMatchItsSum) {
  const std::string path = Path("d.ulv");
  {
    korveth::ulv::Persistence::Options options;
    options.checksums = true;
    korveth::ulv::Persistence store(path, korveth::ulv::Persistence::create_mode, 5, 1, options);
    korveth::platform::SetTimeSource(&NextSecond);
    for (int k = 0; k < 3; ++k) store.Write(kPayload[k], static_cast<std::int64_t>(std::strlen(kPayload[k])));
    korveth::platform::SetTimeSource(nullptr);
  }
  StoreImage img = StoreImage::FromFile(path);
  const std::int64_t chunk = img.slot(1)._offset;
  const std::int64_t time = img.slot(1)._timestamp;
  img.bytes()[static_cast<std::size_t>(chunk + format::kChunkHeaderSize + 2)] ^= 0x01;
  img.Save(path);
  const std::string before = korveth::test::Slurp(path);

  EXPECT_EQ(Run("check d.ulv").code, 0);
  EXPECT_EQ(Run("info d.ulv").code, 0);
  const ToolRun deep = Run("check --deep d.ulv");
  EXPECT_EQ(deep.code, 4);
  EXPECT_NE(deep.out.find("offset " + std::to_string(chunk) + ": slot 1 (time " +
                          std::to_string(time) + "): chunk does not match its checksum"),
            std::string::npos)
      << deep.out;
  const ToolRun cat = Run("cat d.ulv");
  EXPECT_EQ(cat.code, 4);
  EXPECT_EQ(cat.out, "aaaaaaaa");
  EXPECT_EQ(Run("cat --skip-damaged d.ulv").out, "aaaaaaaacccccccc");
  ASSERT_EQ(Run("salvage d.ulv n.ulv").code, 0);
  EXPECT_EQ(Run("cat n.ulv").out, "aaaaaaaacccccccc");
  EXPECT_EQ(Run("check --deep n.ulv").code, 0);
  EXPECT_EQ(Run("compact d.ulv").code, 4);
  EXPECT_EQ(korveth::test::Slurp(path), before);
}

// A range is exact in every reader: an end in a gap of the recording (paused
// and resumed) takes no slot after the gap, and a range wholly in the gap
// gives what an empty range gives, with a note.
TEST_F(VerdictTest, RangesAreExactAcrossAGapOfTheRecording) {
  StoreImage img = StoreImage::Empty(20, 1);
  const std::int64_t stamps[] = {kT0, kT0 + 1, kT0 + 7};
  for (int k = 0; k < 3; ++k) img.SetSlot(k, stamps[k], img.AddChunk(stamps[k], 8, 8, 'a' + k));
  img.SetCursor(3, 0, kT0, kT0 + 7);
  img.Save(Path("g.ulv"));
  const std::string range = " --from oldest --to oldest+3";
  EXPECT_EQ(Run("cat g.ulv" + range).out, "aaaaaaaabbbbbbbb");
  const ToolRun dump = Run("dump g.ulv" + range);
  EXPECT_EQ(std::count(dump.out.begin(), dump.out.end(), '\n'), 4) << dump.out;
  ASSERT_EQ(Run("extract g.ulv x.ulv" + range).code, 0);
  EXPECT_EQ(Run("cat x.ulv").out, "aaaaaaaabbbbbbbb");

  const std::string gap = " --from oldest+2 --to oldest+5";
  const std::string note = "ulvstore: note: g.ulv: no slot lies in the range " +
                           std::string("2026-12-22T10:00:02Z (") + std::to_string(kT0 + 2) +
                           ") to 2026-12-22T10:00:05Z (" + std::to_string(kT0 + 5) + ")";
  const ToolRun cat = Run("cat g.ulv" + gap);
  EXPECT_EQ(cat.code, 0);
  EXPECT_EQ(cat.out, "");
  EXPECT_EQ(cat.err, note + "\n");
  const ToolRun extract = Run("extract g.ulv y.ulv" + gap);
  EXPECT_EQ(extract.code, 0);
  EXPECT_EQ(extract.err, note + "; y.ulv holds none either\n");
  EXPECT_EQ(Run("check y.ulv").code, 0);
  EXPECT_EQ(Run("cat y.ulv").out, "");
  EXPECT_NE(Run("info y.ulv").out.find("0 written of 20"), std::string::npos);
}

// Negative stamps (a clock before 1970) are stamps like any other: check
// calls the store sound and every reader gives every slot.
TEST_F(VerdictTest, NegativeStampsAreReadByEveryReader) {
  StoreImage img = StoreImage::Empty(5, 1);
  for (int k = 0; k < 3; ++k) img.SetSlot(k, -30 + 10 * k, img.AddChunk(-30 + 10 * k, 8, 8, 'a' + k));
  img.SetCursor(3, 0, -30, -10);
  img.Save(Path("n.ulv"));
  EXPECT_EQ(Run("check n.ulv").code, 0);
  EXPECT_EQ(Run("cat n.ulv").out, "aaaaaaaabbbbbbbbcccccccc");
  const ToolRun dump = Run("dump n.ulv");
  EXPECT_EQ(dump.code, 0);
  EXPECT_EQ(std::count(dump.out.begin(), dump.out.end(), '\n'), 5) << dump.out;
  ASSERT_EQ(Run("extract n.ulv x.ulv").code, 0);
  EXPECT_EQ(Run("cat x.ulv").out, "aaaaaaaabbbbbbbbcccccccc");
  const ToolRun slots = Run("slots n.ulv --csv");
  EXPECT_EQ(slots.code, 0);
  EXPECT_EQ(std::count(slots.out.begin(), slots.out.end(), '\n'), 4) << slots.out;
}

// A sound store stamped at the far end of 64 bits: every reader's sums stay
// inside 64 bits (the sanitizer build checks), and plot declines to draw it.
TEST_F(VerdictTest, TimesNearTheEndOf64BitsOverflowNothing) {
  constexpr std::int64_t kFar = INT64_MAX - 10;
  StoreImage img = StoreImage::Empty(5, 1);
  const std::int64_t a = img.AddChunk(kFar - 2, 8, 8, 'a');
  const std::int64_t b = img.AddChunk(kFar, 8, 8, 'b');
  img.SetSlot(0, kFar - 2, a);
  img.SetSlot(1, kFar, b);
  img.SetCursor(2, 0, kFar - 2, kFar);
  img.Save(Path("far.ulv"));
  ASSERT_EQ(Run("check far.ulv").code, 0) << Run("check far.ulv").out;
  EXPECT_EQ(Run("info far.ulv").code, 0);
  EXPECT_EQ(Run("info far.ulv --json --raw").code, 0);
  EXPECT_EQ(Run("slots far.ulv --from newest-1h --to newest+1h").code, 0);
  EXPECT_EQ(Run("cat far.ulv --from oldest --to newest+1w").out, "aaaaaaaabbbbbbbb");
  const ToolRun plot = Run("plot far.ulv -o p.svg");
  EXPECT_EQ(plot.code, 1);
  EXPECT_NE(plot.err.find("too far from the epoch to plot"), std::string::npos) << plot.err;
}

// A writer appending and recycling as fast as it can while info, slots and
// the readers read: a sound store being written is never called damaged,
// interrupted or not a store.
TEST_F(VerdictTest, ReadersBesideAWriterSeeNoDamage) {
  using korveth::ulv::Persistence;
  // One second per write, so that the ring wraps many times within the run;
  // then the system's clock under a claim, as a recorder writes, lapping the
  // ring many times within each second.
  for (const bool stepping : {true, false}) {
    SCOPED_TRACE(stepping ? "a second per write" : "claimed, many writes a second");
    const std::string path = Path(stepping ? "w.ulv" : "c.ulv");
    { Persistence store(path, Persistence::create_mode, 20, 1); }
    const pid_t writer = korveth::test::RunInChild([&] {
      std::unique_ptr<korveth::WriterClaim> claim;
      std::unique_ptr<Persistence> store;
      if (stepping) {
        korveth::platform::SetTimeSource(&NextSecond);
        store = std::make_unique<Persistence>(path, Persistence::append_mode, 20, 1);
      } else {
        claim = std::make_unique<korveth::WriterClaim>(path,
                                                       korveth::WriterClaim::Scope::kAllWriters);
        store = std::make_unique<Persistence>(path, Persistence::append_mode, 20, 1, *claim);
      }
      const std::string payload(300, 'w');
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      for (std::int64_t i = 0; std::chrono::steady_clock::now() < end; ++i)
        store->Write(payload.data(), 1 + (i * 37) % 300);
      return 0;
    });
    int runs = 0;
    std::string failure;
    const std::string file = stepping ? " w.ulv" : " c.ulv";
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
    while (std::chrono::steady_clock::now() < end && failure.empty()) {
      for (const char* command : {"info", "slots --csv", "cat", "dump"}) {
        const ToolRun r = Run(command + file);
        ++runs;
        if (r.code != 0) failure = command + file + ": " + r.err;
      }
    }
    EXPECT_EQ(korveth::test::WaitChild(writer), 0);
    EXPECT_EQ(failure, "") << runs << " runs";
    EXPECT_GT(runs, 2);
  }
}

}  // namespace

#endif  // _WIN32
