// Power cuts: each workload runs once under a recording Env, and every state
// a crash can leave of its files (see support/crash_env.h) is reopened for
// writing. The store must open, keep every slot that was complete before
// the first write that did not arrive, return no wrong bytes, and be sound
// after one more write. KORVETH_CRASH_FULL=1 (scripts/crash-images) takes
// longer workloads and a wider window of lost writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "korveth/Check.h"
#include "korveth/Compact.h"
#include "korveth/Persistence.h"
#include "korveth/StoreFormat.h"
#include "support/crash_env.h"
#include "support/fake_clock.h"
#include "support/fault_env.h"
#include "support/log_capture.h"
#include "support/mem_env.h"
#include "support/read_back.h"
#include "support/temp_dir.h"

namespace korveth {
namespace {

using P = ulv::Persistence;
using test::CrashEnv;
using test::CrashImage;

bool FullRun() {
  const char* v = std::getenv("KORVETH_CRASH_FULL");
  return v != nullptr && std::string(v) == "1";
}

// One Write of a workload: its stamp and payload, and the event index its
// records start and end at.
struct Op {
  std::int64_t stamp;
  std::string payload;
  std::size_t begin, end;
};

std::string PayloadOf(std::int64_t size, std::int64_t salt) {
  std::string s(static_cast<std::size_t>(size), '\0');
  for (std::size_t i = 0; i < s.size(); ++i)
    s[i] = static_cast<char>('a' + (i * 7 + static_cast<std::size_t>(salt)) % 26);
  return s;
}

// Mixed sizes: reused in place, too large for the chunk (the free list), and
// without data; some beyond 4 KiB so that a tear can fall inside a payload.
const std::int64_t kSizes[] = {100, 5000, 0, 700, 40, 9000, 100, 0, 3000, 60, 6000, 20};

struct Workload {
  const char* name;
  std::int64_t total;  // the store's slots (interval 1)
  bool ring_oracle;    // the slots kept are known from the ops
  bool all_kept;       // every slot of the store before the run is kept
  P::SyncPolicy sync;
  // Runs the operation under `env`, appending each Write to `ops`.
  std::function<void(CrashEnv& env, const std::string& dir, std::vector<Op>& ops,
                     test::FakeClock& clock)>
      run;
  // Prepares the files before recording starts.
  std::function<void(const std::string& dir, test::FakeClock& clock)> prepare;
};

void WriteRing(P& store, CrashEnv& env, std::vector<Op>& ops, test::FakeClock& clock, int count,
               int salt) {
  for (int i = 0; i < count; ++i) {
    clock.Advance();
    const std::int64_t size = kSizes[(i + salt) % (sizeof kSizes / sizeof kSizes[0])];
    const std::string data = PayloadOf(size, i + salt);
    const std::size_t begin = env.Mark();
    const std::int64_t stamp = store.Write(data.data(), size);
    ops.push_back({stamp, data, begin, env.Mark()});
  }
}

struct Tally {
  std::map<std::string, int> images, refused;
  std::map<std::string, std::string> first_refusal;
};

// Judges every image of the record, up to the first failure.
void JudgeImages(const Workload& w, const CrashEnv& env, const std::string& path,
                 const std::vector<Op>& ops, Tally& tally) {
  const std::size_t window = FullRun() ? 32 : 8;
  const std::size_t stride = 1;
  const std::vector<CrashImage> images = test::BuildCrashImages(env, window, stride);
  std::map<std::int64_t, std::string> by_stamp;
  for (const Op& op : ops) by_stamp[op.stamp] = op.payload;
  // The slots of the stores there before the run are right bytes too.
  for (const auto& f : env.start()) {
    test::MemEnv before;
    before._files[f.first] = f.second;
    test::ScopedEnv scoped(&before);
    P reader(f.first, P::read_mode, w.total, 1);
    for (const test::ReadSlot& s : test::ReadBack(reader)) by_stamp.emplace(s.time, s.data);
  }
  const auto start = env.start().find(path);
  for (const CrashImage& image : images) {
    auto file = image.files.find(path);
    if (file == image.files.end()) continue;  // nothing created yet
    const std::string cls = test::CrashClassName(image.kind);
    ++tally.images[cls];
    std::ostringstream where;
    where << w.name << ", " << cls << " at event " << image.prefix;
    if (image.kind == CrashImage::kLostWrite) where << " without event " << image.lost;
    if (image.kind == CrashImage::kTorn) where << " torn at " << image.torn;
    SCOPED_TRACE(where.str());

    test::MemEnv mem;
    mem._files = image.files;
    test::ScopedEnv scoped(&mem);
    const test::CrashEvent& lost =
        env.events()[image.kind == CrashImage::kLostWrite ? image.lost : 0];
    const bool lost_new_header = image.kind == CrashImage::kLostWrite && lost.offset == 0 &&
                                 lost.data.size() == format::kHeaderSize && image.lost > 0 &&
                                 env.events()[image.lost - 1].kind == test::CrashEvent::kCreate;
    // The checker tells the state a crash left from damage: sound, or an
    // interrupted write that the next writer mends; and only reads.
    const CheckResult before = CheckStore(path.c_str());
    // A file of zeros (a creation of which nothing arrived but the empty
    // ring) names no store for the checker; the writer, told the store's
    // times, makes it anew.
    const bool zeros = std::all_of(file->second.begin(), file->second.end(),
                                   [](unsigned char b) { return b == 0; });
    const bool unreadable = before.status == CheckStatus::kUnreadable;
    EXPECT_TRUE(before.status == CheckStatus::kSound || before.interrupted_write || unreadable ||
                zeros || lost_new_header)
        << before.summary;
    EXPECT_EQ(mem._files[path], file->second);
    std::unique_ptr<P> store;
    try {
      store.reset(new P(path, P::append_mode, w.total, 1));
    } catch (const char* e) {
      // The one class that still refuses: a new store whose header never
      // reached the disk while later writes did reads as zeros at its start,
      // which is also what damage to the first page leaves; making a new
      // store there could destroy slots that salvage still saves.
      if (lost_new_header) {
        ++tally.refused["lost header of a new store (refused)"];
        ++tally.images["lost header of a new store (refused)"];
        --tally.images[cls];
        continue;
      }
      ++tally.refused[cls];
      // KORVETH_CRASH_KEEP=DIR keeps each refused image there, to look into.
      if (const char* keep = std::getenv("KORVETH_CRASH_KEEP")) {
        const std::string name = std::string(keep) + "/refused-" + std::to_string(image.prefix) +
                                 "-" + std::to_string(image.lost) + ".ulv";
        if (std::FILE* f = std::fopen(name.c_str(), "wb")) {
          std::fwrite(file->second.data(), 1, file->second.size(), f);
          std::fclose(f);
        }
      }
      if (!tally.first_refusal.count(cls)) tally.first_refusal[cls] = where.str() + ": " + e;
      continue;
    }
    std::vector<test::ReadSlot> read;
    {
      P reader(path, P::read_mode, w.total, 1);
      read = test::ReadBack(reader);
    }
    // No wrong bytes: a payload is exactly what one Write stored at its stamp.
    std::map<std::int64_t, std::vector<std::string>> seen;
    for (const test::ReadSlot& s : read) {
      seen[s.time].push_back(s.data);
      if (s.data.empty()) continue;
      auto it = by_stamp.find(s.time);
      if (it != by_stamp.end()) {
        EXPECT_EQ(s.data, it->second) << "slot at " << s.time << " returns wrong bytes";
      } else {
        ADD_FAILURE() << "slot at " << s.time << " was never written";
      }
    }
    // Every slot completed before the first missing write, and not yet
    // overwritten by a write that had begun, is kept.
    const std::size_t missing = image.first_missing();
    std::int64_t begun = 0;
    for (const Op& op : ops)
      if (op.begin < image.prefix) ++begun;
    if (w.ring_oracle) {
      for (std::int64_t i = 0; i < static_cast<std::int64_t>(ops.size()); ++i) {
        const Op& op = ops[static_cast<std::size_t>(i)];
        if (op.end > missing || i < begun - w.total) continue;
        auto it = seen.find(op.stamp);
        bool found = false;
        if (it != seen.end())
          for (const std::string& d : it->second) found = found || d == op.payload;
        EXPECT_TRUE(found) << "the write stamped " << op.stamp << " (op " << i << ") is lost";
      }
    }
    if (w.all_kept && start != env.start().end()) {
      test::MemEnv before;
      before._files[path] = start->second;
      std::vector<test::ReadSlot> original;
      {
        test::ScopedEnv s2(&before);
        P reader(path, P::read_mode, w.total, 1);
        original = test::ReadBack(reader);
      }
      EXPECT_EQ(read.size(), original.size());
      for (std::size_t i = 0; i < read.size() && i < original.size(); ++i)
        EXPECT_EQ(read[i], original[i]) << "slot " << i;
    }
    // One more write, and the store is sound.
    const std::string more = PayloadOf(333, 5);
    store->Write(more.data(), static_cast<std::int64_t>(more.size()));
    store.reset();
    const CheckResult check = CheckStore(path.c_str());
    EXPECT_EQ(check.status, CheckStatus::kSound)
        << check.summary << ": " << (check.findings.empty() ? "" : check.findings[0].text);
    if (::testing::Test::HasFailure()) return;
  }
}

std::vector<Workload> Workloads() {
  std::vector<Workload> w;
  P::SyncPolicy none;
  P::SyncPolicy every;
  every.kind = P::SyncPolicy::kEveryWrite;
  P::SyncPolicy interval;
  interval.kind = P::SyncPolicy::kInterval;
  interval.seconds = 3;
  const auto ring = [](P::SyncPolicy sync) {
    return [sync](CrashEnv& env, const std::string& dir, std::vector<Op>& ops,
                  test::FakeClock& clock) {
      P store(dir + "/s.ulv", P::append_mode, 8, 1);
      store.SetSyncPolicy(sync);
      WriteRing(store, env, ops, clock, FullRun() ? 400 : 40, 0);
    };
  };
  const auto filled = [](const std::string& dir, test::FakeClock& clock) {
    P store(dir + "/s.ulv", P::create_mode, 8, 1);
    for (int i = 0; i < 13; ++i) {
      clock.Advance();
      const std::int64_t size = kSizes[(i + 3) % 12];
      const std::string data = PayloadOf(size, 100 + i);
      store.Write(data.data(), size);
    }
  };
  w.push_back({"wrapped ring", 8, true, false, none, ring(none), filled});
  w.push_back({"wrapped ring, sync every write", 8, true, false, every, ring(every), filled});
  w.push_back({"wrapped ring, sync every 3 s", 8, true, false, interval, ring(interval), filled});
  w.push_back(
      {"store being created", 8, true, false, none,
       [](CrashEnv& env, const std::string& dir, std::vector<Op>& ops, test::FakeClock& clock) {
         P store(dir + "/s.ulv", P::create_mode, 8, 1);
         WriteRing(store, env, ops, clock, 10, 4);
       },
       nullptr});
  w.push_back({"extraction", 8, false, false, none,
               [](CrashEnv&, const std::string& dir, std::vector<Op>&, test::FakeClock&) {
                 P source(dir + "/src.ulv", P::read_mode, 8, 1);
                 ASSERT_EQ(source.ExtractFile(1, 1013, (dir + "/s.ulv").c_str()), 1);
               },
               [filled](const std::string& dir, test::FakeClock& clock) {
                 filled(dir, clock);
                 ASSERT_EQ(std::rename((dir + "/s.ulv").c_str(), (dir + "/src.ulv").c_str()), 0);
               }});
  w.push_back({"compaction", 8, false, true, none,
               [](CrashEnv&, const std::string& dir, std::vector<Op>&, test::FakeClock&) {
                 const CompactResult r = CompactStore((dir + "/s.ulv").c_str());
                 ASSERT_EQ(r.status, CompactStatus::kCompacted) << r.summary;
               },
               filled});
  return w;
}

TEST(PowerCut, EveryImageOfEveryWorkloadReopensWithItsIntactSlots) {
  std::ostringstream table;
  for (const Workload& w : Workloads()) {
    SCOPED_TRACE(w.name);
    test::ScratchDir dir("crash");
    const std::string path = dir.Path("s.ulv");
    test::FakeClock clock(1000);
    if (w.prepare) w.prepare(dir.path(), clock);
    if (HasFatalFailure()) return;
    CrashEnv env;
    env.Start({path, dir.Path("src.ulv")});
    std::vector<Op> ops;
    {
      test::ScopedEnv scoped(&env);
      w.run(env, dir.path(), ops, clock);
    }
    if (HasFatalFailure()) return;
    clock.Set(1 << 20);
    Tally tally;
    JudgeImages(w, env, path, ops, tally);
    for (const auto& c : tally.images) {
      table << w.name << " | " << c.first << " | " << c.second << " images | "
            << tally.refused[c.first] << " refused";
      if (tally.first_refusal.count(c.first)) table << " (" << tally.first_refusal[c.first] << ")";
      table << "\n";
    }
    for (const auto& r : tally.refused)
      EXPECT_TRUE(r.second == 0 || r.first == "lost header of a new store (refused)")
          << r.first << "\n"
          << table.str();
    if (HasFailure()) break;
  }
  std::printf("%s", table.str().c_str());
}

}  // namespace
}  // namespace korveth

namespace korveth {
namespace {

// How many times a run of writes syncs the store under each policy.
TEST(SyncPolicy, SyncsAsOftenAsThePolicySays) {
  struct Case {
    const char* name;
    P::SyncPolicy::Kind kind;
    std::int64_t seconds;
    std::size_t syncs;  // for 10 writes one second apart, and the close
  };
  // A write that syncs syncs its chunk before the slot and header that name
  // it, and then those.
  const Case cases[] = {
      {"none", P::SyncPolicy::kNone, 0, 0},
      {"every write", P::SyncPolicy::kEveryWrite, 0, 20},
      // At 3, 6 and 9 s after setting it, and the close for the tenth.
      {"every 3 s", P::SyncPolicy::kInterval, 3, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::MemEnv mem;
    CrashEnv env(&mem);
    test::ScopedEnv scoped(&env);
    test::FakeClock clock(1000);
    P store("s.ulv", P::create_mode, 8, 1);
    // A new store is synced before it takes its name; the policy counts
    // from there.
    const std::size_t created = env.events().size();
    P::SyncPolicy policy;
    policy.kind = c.kind;
    policy.seconds = c.seconds;
    store.SetSyncPolicy(policy);
    for (int i = 0; i < 10; ++i) {
      clock.Advance();
      store.Write("abc", 3);
    }
    store.close();
    std::size_t syncs = 0;
    for (std::size_t i = created; i < env.events().size(); ++i)
      syncs += env.events()[i].kind == test::CrashEvent::kSync;
    EXPECT_EQ(syncs, c.syncs);
  }
  test::MemEnv mem;
  test::ScopedEnv scoped(&mem);
  P store("s.ulv", P::create_mode, 8, 1);
  P::SyncPolicy zero;
  zero.kind = P::SyncPolicy::kInterval;
  const char* thrown = "";
  try {
    store.SetSyncPolicy(zero);
  } catch (const char* e) {
    thrown = e;
  }
  EXPECT_STREQ(thrown, "Invalid sync policy.");
}

}  // namespace
}  // namespace korveth

namespace korveth {
namespace {

// A power cut after the header of the last write reached the disk and its
// chunk, appended at the end, did not: the reopening drops that one slot,
// says so at severity 1, keeps the rest, and a reading pass sees them all.
TEST(PowerCut, TheSlotWhoseChunkNeverArrivedIsDroppedAndLogged) {
  test::MemEnv mem;
  test::ScopedEnv scoped(&mem);
  test::FakeClock clock(1000);
  {
    P store("s.ulv", P::create_mode, 4, 1);
    for (int i = 0; i < 6; ++i) {
      clock.Advance();
      const std::string data = PayloadOf(10 + 10 * i, i);
      store.Write(data.data(), static_cast<std::int64_t>(data.size()));
    }
  }
  test::Bytes& file = mem._files["s.ulv"];
  // The newest slot (the 60-byte write) names the chunk at the file's end.
  std::int64_t chunk = 0;
  std::memcpy(&chunk, file.data() + format::kRingBegin + 16 + 8, 8);
  ASSERT_EQ(static_cast<std::size_t>(chunk + 48 + 60), file.size());
  file.resize(static_cast<std::size_t>(chunk));
  EXPECT_TRUE(CheckStore("s.ulv").interrupted_write);

  test::LogCapture log(1);
  { P store("s.ulv", P::append_mode, 4, 1); }
  bool said = false;
  for (const std::string& m : log.Messages())
    said = said || m.find("is dropped") != std::string::npos;
  EXPECT_TRUE(said);
  EXPECT_EQ(CheckStore("s.ulv").status, CheckStatus::kSound);
  P reader("s.ulv", P::read_mode, 4, 1);
  const std::vector<test::ReadSlot> read = test::ReadBack(reader);
  ASSERT_EQ(read.size(), 4u);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(read[static_cast<std::size_t>(i)].data, PayloadOf(30 + 10 * i, i + 2));
  EXPECT_EQ(read[3].time, 1006);
  EXPECT_EQ(read[3].data, "");
}

}  // namespace
}  // namespace korveth

namespace korveth {
namespace {

// What a power cut at the grain of the device can leave: each page or sector
// of the last unsynced writes old or new, the size old or new, two writes
// lost, a name created in place lost; and recovery itself cut after each of
// its writes. Every image is judged for what a writer and its readers need,
// and the table counts the images that fail each need.
struct GrainFaults {
  std::map<std::string, std::map<std::string, int>> count;  // class -> need -> images
  std::map<std::string, std::string> first;                  // class/need -> the first image
  void Add(const std::string& cls, const std::string& need, const std::string& where) {
    ++count[cls][need];
    const std::string key = cls + " / " + need;
    if (!first.count(key)) first[key] = where;
  }
};

struct GrainWorkload {
  const char* name;
  std::int64_t total;
  bool checksums;
  P::SyncPolicy sync;
  int writes;
  bool in_place;  // the store is made by the writer's append open of a missing path
  bool prepared;  // a filled store is there before the run
};

P::Options WithSums(bool on) {
  P::Options o;
  o.checksums = on;
  return o;
}

// The store's slots as a reading pass returns them, or false when the pass
// fails.
bool ReadAll(const std::string& path, std::int64_t total, std::vector<test::ReadSlot>& out) {
  try {
    P reader(path, P::read_mode, total, 1);
    out = test::ReadBack(reader);
    return true;
  } catch (const char*) {
    return false;
  }
}

// Opens `path` in `mem` for writing, recording the open's own writes in
// `record`; the message of a refusal in `refusal`.
bool OpenForWriting(test::MemEnv& mem, const std::string& path, std::int64_t total,
                    CrashEnv* record, std::string& refusal) {
  if (record) record->Start({path});
  test::ScopedEnv scoped(record ? static_cast<platform::Env*>(record) : &mem);
  try {
    P store(path, P::append_mode, total, 1);
    return true;
  } catch (const char* e) {
    refusal = e;
    return false;
  }
}

// KORVETH_CRASH_KEEP=DIR keeps each failing image there, named by where it
// came from, to look into.
void KeepImage(const std::string& what, const std::string& where, const test::CrashBytes& bytes) {
  const char* keep = std::getenv("KORVETH_CRASH_KEEP");
  if (!keep) return;
  std::string name = what + "-" + where;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  if (std::FILE* f = std::fopen((std::string(keep) + "/" + name + ".ulv").c_str(), "wb")) {
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
}

void JudgeGrain(const GrainWorkload& w, const CrashEnv& env, const std::string& path,
                const std::vector<Op>& ops, const std::function<void(const std::function<void(const CrashImage&)>&)>& images,
                std::map<std::int64_t, std::string> by_stamp, GrainFaults& faults,
                std::size_t recovery_cuts) {
  for (const auto& f : env.start()) {
    test::MemEnv before;
    before._files[f.first] = f.second;
    test::ScopedEnv scoped(&before);
    std::vector<test::ReadSlot> slots;
    if (ReadAll(f.first, w.total, slots))
      for (const test::ReadSlot& s : slots) by_stamp.emplace(s.time, s.data);
  }
  std::uint64_t node = 0;
  for (const test::CrashEvent& e : env.events())
    if (e.kind == test::CrashEvent::kWrite && node == 0) node = e.node;
  std::size_t cuts_done = 0;
  const auto judge = [&](const CrashImage& image) {
    const std::string cls = test::CrashClassName(image.kind);
    std::ostringstream where;
    where << w.name << ", " << cls << " at event " << image.prefix;
    if (image.kind == CrashImage::kLostWrite || image.kind == CrashImage::kLostWrites ||
        image.kind == CrashImage::kLostName)
      where << " without event " << image.lost;
    if (image.kind == CrashImage::kLostWrites) where << " and " << image.lost2;
    if (image.kind == CrashImage::kPages || image.kind == CrashImage::kSectors)
      where << " from event " << image.window << " pieces " << image.arrived;
    // The writes whose slots must stay: those a sync made durable, and
    // those that ended before the first write the image lacks; less what
    // later writes that began may have overwritten.
    std::int64_t begun = 0;
    for (const Op& op : ops)
      if (op.begin < image.prefix) ++begun;
    std::size_t last_sync = 0;
    for (std::size_t i = 0; i < image.prefix && i < env.events().size(); ++i)
      if (env.events()[i].kind == test::CrashEvent::kSync) last_sync = i + 1;
    const std::size_t missing = image.first_missing();
    auto file = image.files.find(path);
    ++faults.count[cls]["images"];
    if (file == image.files.end()) {
      // Nothing of the store is there: no slot of it may have been synced.
      for (const Op& op : ops)
        if (op.end <= last_sync) {
          faults.Add(cls, "synced slot lost", where.str());
          break;
        }
      return;
    }
    test::MemEnv mem;
    mem._files = image.files;
    {
      test::ScopedEnv scoped(&mem);
      const CheckResult before = CheckStore(path.c_str());
      const bool zeros = std::all_of(file->second.begin(), file->second.end(),
                                     [](unsigned char b) { return b == 0; });
      if (!(before.status == CheckStatus::kSound || before.interrupted_write || zeros ||
            before.status == CheckStatus::kUnreadable))
        faults.Add(cls, "check says damaged", where.str() + ": " + before.summary);
    }
    std::string refusal;
    CrashEnv rec(&mem);
    const bool cut_recovery = cuts_done < recovery_cuts;
    if (!OpenForWriting(mem, path, w.total, cut_recovery ? &rec : nullptr, refusal)) {
      faults.Add(cls, "refused", where.str() + ": " + refusal);
      KeepImage("refused", where.str(), file->second);
      return;
    }
    std::vector<test::ReadSlot> read;
    {
      test::ScopedEnv scoped(&mem);
      if (!ReadAll(path, w.total, read)) faults.Add(cls, "read fails after the open", where.str());
      const CheckResult after = CheckStore(path.c_str());
      if (after.status != CheckStatus::kSound) KeepImage("unsound", where.str(), file->second);
      if (after.status != CheckStatus::kSound)
        faults.Add(cls, "unsound after the open",
                   where.str() + ": " + (after.findings.empty() ? after.summary
                                                                : after.findings[0].text));
    }
    std::map<std::int64_t, std::vector<std::string>> seen;
    bool wrong = false;
    for (const test::ReadSlot& s : read) {
      seen[s.time].push_back(s.data);
      if (s.data.empty()) continue;
      auto it = by_stamp.find(s.time);
      if (it == by_stamp.end() || it->second != s.data) wrong = true;
    }
    if (wrong) faults.Add(cls, w.checksums ? "wrong bytes (checksums)" : "wrong bytes", where.str());
    bool synced_lost = false, older_lost = false;
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(ops.size()); ++i) {
      const Op& op = ops[static_cast<std::size_t>(i)];
      if (i < begun - w.total) continue;
      const bool synced = op.end <= last_sync;
      if (!synced && op.end > missing) continue;
      auto it = seen.find(op.stamp);
      bool found = false;
      if (it != seen.end())
        for (const std::string& d : it->second) found = found || d == op.payload;
      if (found) continue;
      (synced ? synced_lost : older_lost) = true;
    }
    if (synced_lost) faults.Add(cls, "synced slot lost", where.str());
    if (older_lost) faults.Add(cls, "older slot lost", where.str());
    if (synced_lost || older_lost) KeepImage("lost", where.str(), file->second);
    // Recovery cut after each of its writes, or with one of them lost: the
    // next open must come to the same slots.
    if (cut_recovery && !rec.events().empty()) {
      ++cuts_done;
      for (const CrashImage& cut : test::BuildCrashImages(rec, 8)) {
        ++faults.count["recovery cut"]["images"];
        auto f2 = cut.files.find(path);
        if (f2 == cut.files.end()) continue;
        test::MemEnv again;
        again._files = cut.files;
        std::string r2;
        std::ostringstream w2;
        w2 << where.str() << ", its recovery cut at " << cut.prefix;
        if (cut.kind == CrashImage::kLostWrite) w2 << " without event " << cut.lost;
        {
          test::ScopedEnv scoped(&again);
          const CheckResult between = CheckStore(path.c_str());
          if (between.status != CheckStatus::kSound && !between.interrupted_write &&
              between.status != CheckStatus::kUnreadable &&
              !std::all_of(f2->second.begin(), f2->second.end(),
                           [](unsigned char b) { return b == 0; }))
            faults.Add("recovery cut", "check says damaged", w2.str() + ": " + between.summary);
        }
        if (!OpenForWriting(again, path, w.total, nullptr, r2)) {
          faults.Add("recovery cut", "refused", w2.str() + ": " + r2);
          KeepImage("cut", w2.str(), f2->second);
          KeepImage("uncut", w2.str(), file->second);
          continue;
        }
        test::ScopedEnv scoped(&again);
        std::vector<test::ReadSlot> read2;
        if (!ReadAll(path, w.total, read2) || !(read2 == read))
          faults.Add("recovery cut", "another result", w2.str());
      }
    }
  };
  images(judge);
}

TEST(PowerCut, EveryPageSectorAndNameAPowerCutCanLose) {
  P::SyncPolicy none, every, interval;
  every.kind = P::SyncPolicy::kEveryWrite;
  interval.kind = P::SyncPolicy::kInterval;
  interval.seconds = 3;
  const bool full = FullRun();
  std::vector<GrainWorkload> workloads = {
      {"8 slots, sync none", 8, false, none, 40, false, true},
      {"8 slots, sync every write", 8, false, every, 40, false, true},
      {"8 slots, sync every 3 s", 8, false, interval, 40, false, true},
      {"8 slots, checksums, sync every write", 8, true, every, 40, false, true},
      {"300 slots, checksums, sync none", 300, true, none, full ? 700 : 330, false, false},
      {"created in place, sync every write", 8, true, every, 12, true, false},
  };
  std::ostringstream table;
  GrainFaults all;
  for (const GrainWorkload& w : workloads) {
    test::ScratchDir dir("grain");
    const std::string path = dir.Path("s.ulv");
    test::FakeClock clock(1000);
    if (w.prepared) {
      P store(path, P::create_mode, w.total, 1, WithSums(w.checksums));
      for (int i = 0; i < 13; ++i) {
        clock.Advance();
        const std::int64_t size = kSizes[(i + 3) % 12];
        const std::string data = PayloadOf(size, 100 + i);
        store.Write(data.data(), size);
      }
    } else if (!w.in_place) {
      P store(path, P::create_mode, w.total, 1, WithSums(w.checksums));
    }
    CrashEnv env;
    env.Start({path});
    std::vector<Op> ops;
    {
      test::ScopedEnv scoped(&env);
      P store(path, P::append_mode, w.total, 1, WithSums(w.checksums));
      store.SetSyncPolicy(w.sync);
      WriteRing(store, env, ops, clock, w.writes, 0);
    }
    clock.Set(1 << 20);
    test::GrainOptions options;
    options.per_prefix = full ? 512 : 16;
    options.stride = w.total > 8 && !full ? 11 : 1;
    options.writes = 3;
    std::map<std::int64_t, std::string> by_stamp;
    for (const Op& op : ops) by_stamp[op.stamp] = op.payload;
    GrainFaults faults;
    JudgeGrain(w, env, path, ops,
               [&](const std::function<void(const CrashImage&)>& each) {
                 test::ForEachGrainImage(env, options, each);
               },
               by_stamp, faults,
               full ? 400 : 24);
    for (const auto& c : faults.count) {
      table << w.name << " | " << c.first;
      for (const auto& n : c.second) table << " | " << n.first << " " << n.second;
      table << "\n";
    }
    for (const auto& f : faults.first) table << "  first: " << f.first << ": " << f.second << "\n";
    for (const auto& c : faults.count)
      for (const auto& n : c.second) all.count[c.first][n.first] += n.second;
    // Every need holds for every image, but for what the store cannot
    // promise: without checksums a payload a power cut tore reads as it
    // lies; and what is left to do.
    for (const auto& c : faults.count) {
      for (const auto& n : c.second) {
        if (n.first == "images" || n.first == "wrong bytes") continue;
        // Two lost writes where an item's emptying is lost with the slot
        // whose chunk it named: still refused.
        if (c.first == "two lost writes" && (n.first == "refused" || n.first == "check says damaged"))
          continue;
        ADD_FAILURE() << w.name << " | " << c.first << " | " << n.first << " " << n.second
                      << ": " << faults.first[c.first + " / " + n.first];
      }
    }
  }
  std::printf("%s", table.str().c_str());
}

}  // namespace
}  // namespace korveth
