// Two programs at one name: creations that never replace, replacements that
// never take a store from its writer, a writer that notices when its name
// moves, and the bounded wait of an opening for another writer. The other
// program's step is run at a chosen step of this one through the Env seam.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "korveth/Compact.h"
#include "korveth/Failure.h"
#include "korveth/NewFile.h"
#include "korveth/Persistence.h"
#include "korveth/Platform.h"
#include "korveth/Store.h"
#include "korveth/WriterClaim.h"
#include "support/forwarding_env.h"
#include "support/store_image.h"
#include "support/temp_dir.h"
#include "test_util.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace korveth {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;
using ulv::Persistence;

// The steps of a creation or replacement at which the other program acts.
enum class Step {
  kMakeTemporary,  // just before the new file (or the target, by name) is made
  kPutInPlace,     // just before the rename that gives it the name
};

const char* StepName(Step s) { return s == Step::kMakeTemporary ? "make" : "rename"; }

// Runs `other` once, at `step` of an operation on `target`, then goes on.
class MeetAt : public test::ForwardingEnv {
 public:
  MeetAt(std::string target, Step step, std::function<void()> other)
      : _target(std::move(target)), _step(step), _other(std::move(other)) {}

  std::unique_ptr<platform::File> Open(const char* name, platform::OpenMode mode) override {
    const std::string n(name);
    const bool making =
        (mode == platform::OpenMode::kCreateNew && n.rfind(TemporaryPrefixOf(_target), 0) == 0) ||
        (mode == platform::OpenMode::kCreate && n == _target);
    if (making) Meet(Step::kMakeTemporary);
    return _base->Open(name, mode);
  }
  int Rename(const char* from, const char* to) override {
    if (to == _target) Meet(Step::kPutInPlace);
    return _base->Rename(from, to);
  }
  int RenameNew(const char* from, const char* to) override {
    if (to == _target) Meet(Step::kPutInPlace);
    return _base->RenameNew(from, to);
  }
  bool met() const { return _met; }

 private:
  void Meet(Step at) {
    if (at != _step || _met) return;
    _met = true;
    // The other program works through the operating system directly.
    platform::SetEnv(nullptr);
    _other();
    platform::SetEnv(this);
  }
  std::string _target;
  Step _step;
  std::function<void()> _other;
  bool _met = false;
};

std::vector<std::string> Payloads(const std::string& path) {
  std::vector<std::string> out;
  Store store = Store::Open(path, Store::Mode::kRead);
  for (const auto& slot : store.Slots()) out.emplace_back(slot.bytes());
  return out;
}

void Put(const std::string& path, const std::vector<std::string>& payloads) {
  Persistence other(path, Persistence::append_mode, 60, 1);
  for (const std::string& p : payloads) other.Write(p.data(), static_cast<std::int64_t>(p.size()));
}

const Geometry kGeometry{std::chrono::seconds(60), std::chrono::seconds(1)};

TEST(NameRace, TwoCreatorsOneWinsTheOtherIsRefusedAndNothingIsLost) {
  for (Step step : {Step::kMakeTemporary, Step::kPutInPlace}) {
    SCOPED_TRACE(StepName(step));
    ScratchDir dir(std::string("race_create_") + StepName(step));
    const std::string path = dir.Path("s.ulv");
    MeetAt env(path, step, [&] { Put(path, {"BBBB"}); });
    platform::SetEnv(&env);
    int error = 0;
    try {
      Store::Open(path, Store::Mode::kCreate, kGeometry);
    } catch (const StoreSystemError& e) {
      error = e.code().value();
    }
    platform::SetEnv(nullptr);
    EXPECT_TRUE(env.met());
    EXPECT_EQ(error, EEXIST);
    EXPECT_EQ(Payloads(path), std::vector<std::string>{"BBBB"});
    EXPECT_FALSE(test::TemporaryFileLeft(path));
  }
}

TEST(NameRace, TwoAppendOpenersOfAMissingStoreShareTheOneThatWasMade) {
  // Both create the store when missing: one makes it, the other opens it,
  // and the other's slots are all there.
  for (Step step : {Step::kMakeTemporary, Step::kPutInPlace}) {
    SCOPED_TRACE(StepName(step));
    ScratchDir dir(std::string("race_append_") + StepName(step));
    const std::string path = dir.Path("s.ulv");
    MeetAt env(path, step, [&] { Put(path, {"B1", "B2", "B3"}); });
    platform::SetEnv(&env);
    {
      Persistence mine(path, Persistence::append_mode, 60, 1);
      platform::SetEnv(nullptr);
      mine.Write("AAAA", 4);
    }
    platform::SetEnv(nullptr);
    EXPECT_TRUE(env.met());
    const std::vector<std::string> got = Payloads(path);
    EXPECT_EQ(got, (std::vector<std::string>{"B1", "B2", "B3", "AAAA"}));
  }
}

TEST(NameRace, ACreatorNeverReplacesWhatIsPlantedAtTheName) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> plant;
  };
  const std::vector<Case> cases = {
      {"file", [](const std::string& p) { test::WriteFile(p, {'m', 'i', 'n', 'e'}); }},
#ifndef _WIN32
      {"dangling link",
       [](const std::string& p) { ASSERT_EQ(::symlink((p + ".nowhere").c_str(), p.c_str()), 0); }},
#endif
  };
  for (const Case& c : cases) {
    for (Step step : {Step::kMakeTemporary, Step::kPutInPlace}) {
      SCOPED_TRACE(std::string(c.name) + " at " + StepName(step));
      ScratchDir dir(std::string("race_plant_") + StepName(step));
      const std::string path = dir.Path("s.ulv");
      fs::remove(path);
      MeetAt env(path, step, [&] { c.plant(path); });
      platform::SetEnv(&env);
      int error = 0;
      try {
        NewStore made(path, kGeometry);
        made.Write("x", 1);
        made.CommitNew();
      } catch (const StoreSystemError& e) {
        error = e.code().value();
      }
      platform::SetEnv(nullptr);
      EXPECT_EQ(error, EEXIST);
      std::error_code ec;
      if (fs::is_symlink(fs::symlink_status(path))) {
        EXPECT_FALSE(fs::exists(path + ".nowhere"));
      } else {
        EXPECT_EQ(test::ReadFile(path), (std::vector<unsigned char>{'m', 'i', 'n', 'e'}));
      }
      EXPECT_FALSE(test::TemporaryFileLeft(path));
    }
  }
}

TEST(NameRace, AStoreBeingWrittenIsNeverReplaced) {
  // A recorder holds the store for its whole run; another writer has it
  // open. A replacement is refused naming the holder, and everything the
  // writer writes afterwards is in the file at the name.
  const std::string pid = std::to_string(platform::CurrentProcessId());
  for (bool recorder : {true, false}) {
    SCOPED_TRACE(recorder ? "recorder" : "open writer");
    ScratchDir dir(recorder ? "replace_recorder" : "replace_writer");
    const std::string path = dir.Path("s.ulv");
    Put(path, {"old"});
    std::unique_ptr<WriterClaim> claim;
    std::unique_ptr<Persistence> writer;
    if (recorder) {
      claim = std::make_unique<WriterClaim>(path, WriterClaim::Scope::kAllWriters);
      ASSERT_TRUE(claim->Held());
      writer = std::make_unique<Persistence>(path, Persistence::append_mode, 60, 1, *claim);
    } else {
      writer = std::make_unique<Persistence>(path, Persistence::append_mode, 60, 1);
    }
    std::string refused;
    try {
      Store::Open(path, Store::Mode::kReplace, kGeometry);
    } catch (const StoreError& e) {
      refused = e.what();
      EXPECT_EQ(e.message(), "Another writer holds the store.");
    }
    EXPECT_EQ(refused.rfind(path + ": busy: ", 0), 0u) << refused;
#ifndef _WIN32
    // (Windows does not tell who holds a lock.)
    if (recorder) {
      EXPECT_NE(refused.find("(pid " + pid + ")"), std::string::npos) << refused;
    }
#endif
    try {
      Persistence created(path, Persistence::create_mode, 60, 1);
      ADD_FAILURE() << "create_mode replaced a store being written";
    } catch (const char* m) {
      EXPECT_STREQ(m, "Another writer holds the store.");
    }
    writer->Write("after", 5);
    writer.reset();
    claim.reset();
    EXPECT_EQ(Payloads(path), (std::vector<std::string>{"old", "after"}));
  }
}

TEST(NameRace, ARecorderThatStartsDuringAReplacementKeepsItsStore) {
  // The recorder comes while the replacement writes its new file: the
  // replacement is refused at its rename, and nothing the recorder writes
  // is lost.
  ScratchDir dir("replace_meets_recorder");
  const std::string path = dir.Path("s.ulv");
  Put(path, {"old"});
  std::unique_ptr<WriterClaim> claim;
  std::unique_ptr<Persistence> recorder;
  MeetAt env(path, Step::kMakeTemporary, [&] {
    claim = std::make_unique<WriterClaim>(path, WriterClaim::Scope::kAllWriters);
    recorder = std::make_unique<Persistence>(path, Persistence::append_mode, 60, 1, *claim);
    recorder->Write("rec", 3);
  });
  platform::SetEnv(&env);
  std::string message;
  try {
    Store::Open(path, Store::Mode::kReplace, kGeometry);
  } catch (const StoreError& e) {
    message = e.message();
  }
  platform::SetEnv(nullptr);
  EXPECT_TRUE(env.met());
  EXPECT_EQ(message, "Another writer holds the store.");
  recorder->Write("more", 4);
  recorder.reset();
  claim.reset();
  EXPECT_EQ(Payloads(path), (std::vector<std::string>{"old", "rec", "more"}));
  EXPECT_FALSE(test::TemporaryFileLeft(path));
}

#ifndef _WIN32
// (Windows renames no file that is open, so the claim is let go just before
// the rename there, and a writer may get in between.)
TEST(NameRace, AWriterThatOpensDuringAReplacementWritesIntoTheNewFile) {
  // The writer comes at the replacement's rename: it waits for the claim
  // that the replacement holds across the rename, then opens the new file.
  ScratchDir dir("replace_then_open");
  const std::string path = dir.Path("s.ulv");
  Put(path, {"old"});
  std::thread late;
  std::atomic<bool> opened{false};
  MeetAt env(path, Step::kPutInPlace, [&] {
    late = std::thread([&] {
      Persistence writer(path, Persistence::append_mode, 60, 1);
      opened = true;
      writer.Write("late", 4);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(opened.load());
  });
  platform::SetEnv(&env);
  Store::Open(path, Store::Mode::kReplace, kGeometry).Close();
  platform::SetEnv(nullptr);
  late.join();
  EXPECT_TRUE(env.met());
  EXPECT_EQ(Payloads(path), std::vector<std::string>{"late"});
}

// (On Windows an open file keeps its name until it is closed.)
TEST(NameRace, AWriterWhoseNameMovesFailsAtItsNextWriteSayingWhat) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> move;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"removed", [](const std::string& p) { fs::remove(p); }, "the file was removed"},
      {"renamed", [](const std::string& p) { fs::rename(p, p + ".old"); },
       "the file was renamed away"},
      {"replaced",
       [](const std::string& p) {
         test::WriteFile(p + ".new", {'x'});
         fs::rename(p + ".new", p);
       },
       "the file was replaced: its name now names another file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir(std::string("moved_") + c.name);
    const std::string path = dir.Path("s.ulv");
    Persistence writer(path, Persistence::append_mode, 60, 1);
    writer.Write("kept", 4);
    c.move(path);
    // A writer looks at its name at most once in 20 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(test::Thrown([&] { writer.Write("lost", 4); }),
              "The store's name no longer names its file.");
    EXPECT_EQ(LastFailure().reason, c.reason);
    EXPECT_EQ(LastFailure().path, path);
  }
  // The facade says the same.
  ScratchDir dir("moved_facade");
  const std::string path = dir.Path("s.ulv");
  Store store = Store::Open(path, Store::Mode::kAppend, kGeometry);
  fs::remove(path);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  try {
    store.Write("x", 1);
    ADD_FAILURE() << "no error";
  } catch (const StoreError& e) {
    EXPECT_EQ(std::string(e.what()), path + ": the file was removed");
  }
}

#endif

// The append open's wait for a program that holds the store for all of
// its writes (here a claim of this process, which conflicts as another
// program's would).
TEST(NameRace, TheWaitForAnotherWriterEndsAsItsOptionsSay) {
  ScratchDir dir("wait_table");
  const std::string path = dir.Path("s.ulv");
  Put(path, {"old"});
  const std::string pid = std::to_string(platform::CurrentProcessId());
  using ms = std::chrono::milliseconds;
  using clock = std::chrono::steady_clock;
  struct Case {
    const char* name;
    bool shared;  // a writer that takes turns, not a claimant
    std::optional<ms> timeout;
    int interrupt_after_ms;  // -1: never
    int release_after_ms;    // -1: never
    const char* outcome;     // "busy", "interrupted" or "opened"
    int at_least_ms;
  };
  const Case cases[] = {
      {"0 refuses at once", false, ms(0), -1, -1, "busy", 0},
      {"0.2 s", false, ms(200), -1, -1, "busy", 200},
      {"0.2 s, shared writer", true, ms(200), -1, -1, "busy", 200},
      {"for ever, interrupted", false, std::nullopt, 150, -1, "interrupted", 150},
      {"for ever, interrupted, shared writer", true, std::nullopt, 150, -1, "interrupted", 150},
      {"for ever, until the holder ends", false, std::nullopt, -1, 150, "opened", 150},
      {"long enough for the holder", true, ms(5000), -1, 150, "opened", 150},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto claim = std::make_unique<WriterClaim>(path, WriterClaim::Scope::kAllWriters);
    ASSERT_TRUE(claim->Held());
    const auto start = clock::now();
    std::thread release;
    if (c.release_after_ms >= 0) {
      release = std::thread([&] {
        std::this_thread::sleep_for(ms(c.release_after_ms));
        claim.reset();
      });
    }
    StoreOptions options;
    options.shared_writer = c.shared;
    options.wait_timeout = c.timeout;
    if (c.interrupt_after_ms >= 0) {
      options.interrupted = [&] { return clock::now() - start >= ms(c.interrupt_after_ms); };
    }
    std::string outcome = "opened", what;
    try {
      Store::Open(path, Store::Mode::kAppend, Geometry(), options).Close();
    } catch (const StoreSystemError& e) {
      outcome = e.code().value() == EINTR ? "interrupted" : e.what();
    } catch (const StoreBusyError& e) {
      outcome = "busy";
      what = e.what();
    } catch (const StoreError& e) {
      outcome = e.message() == "Another writer holds the store." ? "busy" : e.what();
      what = e.what();
    }
    const auto took = std::chrono::duration_cast<ms>(clock::now() - start).count();
    if (release.joinable()) release.join();
    claim.reset();
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_GE(took, c.at_least_ms);
    // Bounded: the wait ends within a generous second of when it should.
    EXPECT_LT(took, c.at_least_ms + 1000);
    if (outcome == "busy") {
      // A claimant is told the claim it waited for; a writer that takes
      // turns, what holds all the writes.
#ifdef _WIN32
      const std::string holder = c.shared ? "held by another writer for all of its writes"
                                          : "claimed by another writer";
#else
      const std::string holder = c.shared ? "held by another writer (pid " + pid +
                                                ") for all of its writes"
                                          : "claimed by another writer (pid " + pid + ")";
#endif
      EXPECT_NE(what.find(holder), std::string::npos) << what;
    }
  }
}

TEST(NameRace, AClaimWaitsForTheOneHeldAsLongAsAsked) {
  ScratchDir dir("claim_wait");
  const std::string path = dir.Path("s.ulv");
  Put(path, {"old"});
  using ms = std::chrono::milliseconds;
  const auto scope = WriterClaim::Scope::kAllWriters;
  auto first = std::make_unique<WriterClaim>(path, scope);
  ASSERT_TRUE(first->Held());
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(WriterClaim(path, scope, ms(200)).Held());
  EXPECT_GE(std::chrono::steady_clock::now() - start, ms(200));
  std::thread release([&] {
    std::this_thread::sleep_for(ms(150));
    first.reset();
  });
  start = std::chrono::steady_clock::now();
  const WriterClaim second(path, scope, std::nullopt);
  release.join();
  EXPECT_TRUE(second.Held());
  EXPECT_GE(std::chrono::steady_clock::now() - start, ms(150));
}

#ifndef _WIN32
// (Wine tells every file as having one link.)
TEST(NameRace, AFileWithSeveralNamesIsNeitherReplacedNorCompacted) {
  ScratchDir dir("hard_links");
  const std::string path = dir.Path("s.ulv");
  Put(path, {"old"});
  fs::create_hard_link(path, dir.Path("other.ulv"));
  std::string refused;
  try {
    Store::Open(path, Store::Mode::kReplace, kGeometry);
  } catch (const StoreError& e) {
    refused = e.what();
  }
  EXPECT_EQ(refused, path + ": has 2 hard links; replacing it would split them");
  const CompactResult r = CompactStore(path.c_str());
  EXPECT_NE(r.status, CompactStatus::kCompacted);
  EXPECT_NE(r.summary.find("has 2 hard links"), std::string::npos) << r.summary;
  EXPECT_EQ(fs::hard_link_count(path), 2u);
  EXPECT_EQ(Payloads(dir.Path("other.ulv")), std::vector<std::string>{"old"});
}

TEST(NameRace, AnAppendOpenThroughADanglingLinkMakesNothing) {
  ScratchDir dir("dangling");
  const std::string path = dir.Path("s.ulv");
  ASSERT_EQ(::symlink(dir.Path("nowhere").c_str(), path.c_str()), 0);
  EXPECT_EQ(test::Thrown([&] { Persistence p(path, Persistence::append_mode, 60, 1); }),
            "Can't open file for append or creation.");
  EXPECT_EQ(LastFailure().reason, "a link to a file that does not exist");
  EXPECT_FALSE(fs::exists(dir.Path("nowhere")));
  EXPECT_TRUE(fs::is_symlink(path));
}

TEST(NameRace, ASpecialFileIsRefusedWithoutBeingOpened) {
  // A FIFO's writer blocked in open() is released by any reader's open: it
  // stays blocked while every kind of open is refused.
  ScratchDir dir("fifo");
  const std::string fifo = dir.Path("f.ulv");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<bool> released{false};
  std::thread writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    released = true;
    if (fd >= 0) ::close(fd);
  });
  for (platform::OpenMode mode : {platform::OpenMode::kRead, platform::OpenMode::kUpdate,
                                  platform::OpenMode::kCreate}) {
    errno = 0;
    EXPECT_EQ(platform::DefaultEnv()->Open(fifo.c_str(), mode), nullptr);
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_THROW(Store::Open(fifo, Store::Mode::kReplace, kGeometry), StoreError);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(released.load());
  // Let the writer go.
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  writer.join();
  ::close(fd);
}

bool Root() { return ::geteuid() == 0; }

TEST(NameRace, AReplacementKeepsOnlyARegularFilesAttributesAndNoSetIdBits) {
  if (!Root()) GTEST_SKIP() << "giving files away needs root";
  constexpr uid_t kOther = 4242;
  constexpr gid_t kOtherGroup = 4343;
  ScratchDir dir("attributes");
  const std::string victim = dir.Path("passwd");
  test::WriteFile(victim, {'r', 'o', 'o', 't'});
  ASSERT_EQ(::chown(victim.c_str(), kOther, kOtherGroup), 0);
  ASSERT_EQ(::chmod(victim.c_str(), 04777), 0);
  const std::string regular = dir.Path("regular.ulv");
  test::WriteFile(regular, {'o', 'l', 'd'});
  ASSERT_EQ(::chown(regular.c_str(), kOther, kOtherGroup), 0);
  ASSERT_EQ(::chmod(regular.c_str(), 06750), 0);
  const std::string link = dir.Path("link.ulv");
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);

  NewStore(regular, kGeometry).Commit();
  struct stat st {};
  ASSERT_EQ(::lstat(regular.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_uid, kOther);
  EXPECT_EQ(st.st_gid, kOtherGroup);

  const mode_t mask = ::umask(0);
  ::umask(mask);
  NewStore(link, kGeometry).Commit();
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(::lstat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 04777u);
  EXPECT_EQ(test::ReadFile(victim), (std::vector<unsigned char>{'r', 'o', 'o', 't'}));
}
#endif

}  // namespace
}  // namespace korveth
