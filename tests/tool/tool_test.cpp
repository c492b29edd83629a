// Runs the built ulvstore on stores written here through the library, with a
// controlled clock, and checks its output, its errors and the files it leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "commands.h"
#include "console.h"
#include "korveth/Persistence.h"
#include "korveth/Platform.h"
#include "korveth/StoreFormat.h"
#include "read_loop.h"
#include "support/fake_clock.h"
#include "support/header_rules.h"
#include "support/read_back.h"
#include "support/store_image.h"
#include "support/temp_dir.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using korveth::test::FakeClock;
using korveth::test::StoreImage;
using korveth::ulv::Persistence;
using nlohmann::json;
namespace at = korveth::format::at;
namespace format = korveth::format;
namespace fs = std::filesystem;

constexpr std::int64_t kT0 = 1797933600;  // 2026-12-22T10:00:00Z

// A file's bytes as a string, to compare with the tool's output.
std::string ReadFile(const std::string& path) {
  korveth::test::Bytes b = korveth::test::ReadFile(path);
  return std::string(b.begin(), b.end());
}

bool Exists(const std::string& path) { return korveth::test::FileExists(path); }

struct Result {
  int code;
  std::string out, err;
};

// What a test writes to the tool's standard input: each piece after waiting
// its delay in milliseconds, then end of input.
using Input = std::vector<std::pair<int, std::string>>;

#ifdef _WIN32

// Windows has no sh: the tool is started directly, in `dir`, with its
// standard output and error in files and its input from a pipe.
Result Spawn(const std::string& dir, const std::string& args, const Input& input) {
  std::string out = dir + "/.out", err = dir + "/.err";
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE out_h = ::CreateFileA(out.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  HANDLE err_h = ::CreateFileA(err.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  HANDLE in_read, in_write;
  if (out_h == INVALID_HANDLE_VALUE || err_h == INVALID_HANDLE_VALUE ||
      !::CreatePipe(&in_read, &in_write, &inherit, 0)) {
    ADD_FAILURE() << "cannot set up the standard streams for " << args;
    return {-1, "", ""};
  }
  ::SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in_read;
  si.hStdOutput = out_h;
  si.hStdError = err_h;
  PROCESS_INFORMATION pi{};
  std::string line = "\"" ULVSTORE_BIN "\" " + args;
  const BOOL started = ::CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        dir.c_str(), &si, &pi);
  ::CloseHandle(in_read);
  ::CloseHandle(out_h);
  ::CloseHandle(err_h);
  DWORD code = static_cast<DWORD>(-1);
  if (started) {
    for (const auto& [delay, bytes] : input) {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      DWORD written;
      ::WriteFile(in_write, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    }
    ::CloseHandle(in_write);
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    ::GetExitCodeProcess(pi.hProcess, &code);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
  } else {
    ::CloseHandle(in_write);
    ADD_FAILURE() << "cannot start " << line;
  }
  Result r{static_cast<int>(code), ReadFile(out), ReadFile(err)};
  std::remove(out.c_str());
  std::remove(err.c_str());
  return r;
}

#endif

class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    _scratch = std::make_unique<korveth::test::ScratchDir>("ulvstore-" + std::string(info->name()));
    ASSERT_FALSE(_scratch->path().empty()) << "cannot make the test's folder";
    dir_ = _scratch->path();
  }
  void TearDown() override {
    _scratch.reset();
    std::remove((dir_ + ".ulvstore").c_str());
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // The names in `dir`, sorted, without the runner script that Tool() may leave.
  static std::vector<std::string> Listing(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
      if (entry.path().filename() != ".ulvstore") names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

#ifndef _WIN32
  // The tool to run: the built binary, or, when ULVSTORE_RUNNER is set (for
  // instance to "valgrind -q --error-exitcode=97"), a script that runs the
  // binary under it.
  std::string Tool() {
    const char* runner = std::getenv("ULVSTORE_RUNNER");
    if (!runner || !*runner) return ULVSTORE_BIN;
    // Beside the test's folder, not in it: tests list the folder's files.
    std::string script = dir_ + ".ulvstore";
    std::ofstream(script) << "#!/bin/sh\nexec " << runner << " '" ULVSTORE_BIN "' \"$@\"\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    return script;
  }

  // Runs a shell command line with ulvstore as $U and no input.
  Result Sh(const std::string& line) {
    std::string out = Path(".out"), err = Path(".err");
    std::string cmd = "U='" + Tool() + "'; cd '" + dir_ + "' && { " + line + " ; } </dev/null >'" +
                      out + "' 2>'" + err + "'";
    int status = std::system(cmd.c_str());
    Result r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(out), ReadFile(err)};
    std::remove(out.c_str());
    std::remove(err.c_str());
    return r;
  }
#endif

  // Runs ulvstore with `args` (split at spaces) in the test's directory,
  // feeding it `input`.
  Result Run(const std::string& args, const Input& input = {}) {
#ifdef _WIN32
    Result r = Spawn(dir_, args, input);
    // Text goes out with Windows line ends; the payloads of cat on standard
    // output do not, while its messages on standard error do.
    for (std::string* text : {&r.out, &r.err}) {
      if (text == &r.out && args.rfind("cat ", 0) == 0) continue;
      text->erase(std::remove(text->begin(), text->end(), '\r'), text->end());
    }
    return r;
#else
    if (input.empty()) return Sh("\"$U\" " + args);
    std::string feed;
    for (const auto& [delay, bytes] : input) {
      if (delay > 0) feed += "sleep " + std::to_string(delay / 1000.0) + "; ";
      feed += "printf '" + bytes + "'; ";
    }
    return Sh("{ " + feed + "} | \"$U\" " + args);
#endif
  }

  json Json(const std::string& args) {
    Result r = Run(args);
    EXPECT_EQ(r.code, 0) << args << ": " << r.err;
    return json::parse(r.out);
  }

  // The payloads that the test store holds, by time: 14 writes into a ring
  // of 10 slots, one per second from kT0, so that the oldest 4 were
  // overwritten. Sizes change, so that chunks are reused and recycled; the
  // write at kT0 + 9 is empty.
  static std::string Payload(int i) {
    if (i == 9) return "";
    return std::string(static_cast<std::size_t>(10 + (i * 37) % 90), static_cast<char>('a' + i));
  }
  std::string MakeStore(const std::string& name) {
    std::string path = Path(name);
    FakeClock clock(kT0);
    Persistence store(path, Persistence::create_mode, 10, 1);
    for (int i = 0; i < 14; ++i) {
      clock.Set(kT0 + i);
      std::string p = Payload(i);
      store.Write(p.data(), static_cast<std::int64_t>(p.size()));
    }
    store.close();
    return path;
  }
  static std::string Expected(int first, int last) {
    std::string s;
    for (int i = first; i <= last; ++i) s += Payload(i);
    return s;
  }

  std::unique_ptr<korveth::test::ScratchDir> _scratch;
  std::string dir_;
};

TEST_F(ToolTest, CreateWritesAnEmptyStoreThatInfoDescribes) {
  Result r = Run("create s.ulv --total 600");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ReadFile(Path("s.ulv")).size(),
            std::size_t(format::kRingBegin + format::kSlotSize * 600));
  json j = Json("info s.ulv --json --raw");
  EXPECT_EQ(j["header"]["_total_time"], 600);
  EXPECT_EQ(j["header"]["_interval_time"], 1);
  EXPECT_EQ(j["header"]["_end_index_offset"], format::kRingBegin + format::kSlotSize * 600);
  EXPECT_EQ(j["ring_slots"], 600);
  EXPECT_EQ(j["slots_written"], 0);
  EXPECT_TRUE(j["oldest"].is_null());
  EXPECT_EQ(j["data_area_bytes"], 0);

  // Durations wherever a time is asked.
  ASSERT_EQ(Run("create t.ulv --total 10s --interval 2").code, 0);
  j = Json("info t.ulv --json --raw");
  EXPECT_EQ(j["ring_slots"], 5);
  EXPECT_EQ(j["file_bytes"], 264);
  EXPECT_EQ(j["unused_tail_bytes"], 80);
  ASSERT_EQ(Run("create u.ulv --total 60").code, 0);
  ASSERT_EQ(Run("create u.ulv --total 1h --interval 1m --force").code, 0);
  EXPECT_EQ(Listing(dir_), (std::vector<std::string>{"s.ulv", "t.ulv", "u.ulv"}));
  j = Json("info u.ulv --json");
  EXPECT_EQ(j["total_time"], 3600);
  EXPECT_EQ(j["interval"], 60);
}

TEST_F(ToolTest, InfoAndSlotsDescribeAWrappedStore) {
  std::string store = MakeStore("s.ulv");
  json info = Json("info s.ulv --json --raw");
  EXPECT_EQ(info["ring_slots"], 10);
  EXPECT_EQ(info["slots_written"], 10);
  EXPECT_EQ(info["header"]["_recycling"], 1);
  EXPECT_EQ(info["wrapped"], true);
  EXPECT_EQ(info["cursor_position"], 4);
  EXPECT_EQ(info["oldest"]["time"], kT0 + 4);
  EXPECT_EQ(info["oldest"]["iso"], "2026-12-22T10:00:04Z");
  EXPECT_EQ(info["newest"]["time"], kT0 + 13);
  EXPECT_EQ(info["file_bytes"], ReadFile(store).size());
  EXPECT_EQ(info["data_area_bytes"], info["header"]["_first_free_space"].get<std::int64_t>() -
                                         (format::kRingBegin + format::kSlotSize * 10));

  json slots = Json("slots s.ulv --json")["slots"];
  ASSERT_EQ(slots.size(), 10u);
  std::int64_t held = 0, in_use = 0, chunks = 0;
  for (int k = 0; k < 10; ++k) {
    int i = k + 4;
    EXPECT_EQ(slots[k]["position"], (4 + k) % 10);
    EXPECT_EQ(slots[k]["time"], kT0 + i);
    EXPECT_EQ(slots[k]["size"], Payload(i).size()) << i;
    EXPECT_GE(slots[k]["capacity"], slots[k]["size"]);
    if (slots[k]["offset"] != 0) {
      ++chunks;
      held += format::kChunkHeaderSize + slots[k]["capacity"].get<std::int64_t>();
      in_use += slots[k]["size"].get<std::int64_t>();
    }
  }
  EXPECT_EQ(info["live"]["chunks"], chunks);
  EXPECT_EQ(info["live"]["bytes"], held);
  EXPECT_EQ(info["live"]["size"], in_use);

  json some = Json("slots s.ulv --from oldest+2 --to 2026-12-22T10:00:08Z --json")["slots"];
  ASSERT_EQ(some.size(), 3u);
  EXPECT_EQ(some[0]["time"], kT0 + 6);
  EXPECT_EQ(some[2]["time"], kT0 + 8);

  Result text = Run("slots s.ulv");
  EXPECT_EQ(text.code, 0);
  EXPECT_NE(text.out.find("2026-12-22T10:00:13Z"), std::string::npos);
  EXPECT_EQ(Run("info s.ulv").out.find("_free_list"), std::string::npos);
  EXPECT_NE(Run("info s.ulv --raw").out.find("_free_list"), std::string::npos);
}

// The table, the CSV and the JSON list name the same columns in one order
// and give each slot the same values.
TEST_F(ToolTest, SlotsTableCsvAndJsonShowTheSameColumns) {
  MakeStore("s.ulv");
  // Parsed keeping the order of the fields.
  const nlohmann::ordered_json slots =
      nlohmann::ordered_json::parse(Run("slots s.ulv --json").out)["slots"];
  std::istringstream table(Run("slots s.ulv").out), csv(Run("slots s.ulv --csv").out);
  std::string header, names;
  ASSERT_TRUE(std::getline(table, header));
  ASSERT_TRUE(std::getline(csv, names));
  std::vector<std::string> columns;
  for (std::istringstream in(names); std::getline(in, names, ',');) columns.push_back(names);
  std::vector<std::string> titles;
  for (std::istringstream in(header); in >> header;) titles.push_back(header);
  EXPECT_EQ(titles, columns);
  ASSERT_EQ(slots.size(), 10u);
  std::vector<std::string> keys;
  for (const auto& field : slots[0].items()) keys.push_back(field.key());
  EXPECT_EQ(keys, columns);
  for (const nlohmann::ordered_json& slot : slots) {
    std::string text, comma;
    ASSERT_TRUE(std::getline(table, text));
    ASSERT_TRUE(std::getline(csv, comma));
    std::vector<std::string> cells, fields, values;
    for (std::istringstream in(text); in >> text;) cells.push_back(text);
    for (std::istringstream in(comma); std::getline(in, comma, ',');) fields.push_back(comma);
    for (const auto& field : slot.items())
      values.push_back(field.value().is_string() ? field.value().get<std::string>()
                                                 : field.value().dump());
    EXPECT_EQ(cells, values);
    EXPECT_EQ(fields, values);
  }
}

TEST_F(ToolTest, InfoInPlainWordsOnAHandMadeStore) {
  // A ring of 4 one-second slots with 3 written (one of them empty), two
  // live chunks, and one freed chunk on the free list.
  namespace format = korveth::format;
  format::Header h(4, 1);
  const std::int64_t a = h._end_index_offset;
  const std::int64_t b = a + format::kChunkHeaderSize + 8;
  const std::int64_t c = b + format::kChunkHeaderSize + 16;
  const std::int64_t item = c + format::kChunkHeaderSize + 32;
  const std::int64_t end = item + format::kFreeItemSize;
  h._index_offset = format::Ring(h).SlotAt(3);
  h._first_time = kT0;
  h._last_time = kT0 + 3;
  h._first_free_space = end;
  h._free_list = item;
  std::string bytes(static_cast<std::size_t>(end), '\0');
  format::StoreRecord(&bytes[0], h);
  const std::pair<std::int64_t, std::int64_t> slots[] = {{kT0, a}, {kT0 + 2, 0}, {kT0 + 3, b}};
  for (int k = 0; k < 3; ++k) {
    format::Slot slot;
    slot._timestamp = slots[k].first;
    slot._offset = slots[k].second;
    format::StoreRecord(&bytes[format::Ring(h).SlotAt(k)], slot);
  }
  auto chunk = [&](std::int64_t at, std::int64_t time, std::int64_t capacity, std::int64_t used) {
    format::Chunk ch;
    ch._timestamp = time;
    ch._total_data_len = capacity;
    ch._data_len = used;
    format::StoreRecord(&bytes[at], ch);
  };
  chunk(a, kT0, 8, 5);
  chunk(b, kT0 + 3, 16, 10);
  chunk(c, kT0 - 10, 32, 32);
  format::FreeItem free;
  free._next = 0;
  free._offset = item;
  free._data = c;
  free._size = 32;
  format::StoreRecord(&bytes[item], free);
  std::ofstream(Path("h.ulv"), std::ios::binary) << bytes;
  ASSERT_EQ(Run("check h.ulv").code, 0) << Run("check h.ulv").out;

  Result r = Run("info h.ulv");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(
      r.out,
      "file:        h.ulv\n"
      "span:        2026-12-22T10:00:00Z (1797933600) to 2026-12-22T10:00:03Z (1797933603), "
      "4 s\n"
      "slots:       3 written of 4 (75% full), one per 1 s, keeping 4 s\n"
      "ring:        filling: 1 slot to go before the oldest is replaced\n"
      "checksums:   none\n"
      "file bytes:  " +
          std::to_string(end) +
          "\n"
          "live bytes:  15 of payload in 2 chunks of 24 bytes capacity (120 with their headers)\n"
          "free bytes:  32 in 1 chunk ready for reuse\n"
          "file/live:   26.67 (ulvstore compact would make it about 18.60)\n");
  json j = Json("info h.ulv --json");
  EXPECT_EQ(j["file_bytes"], end);
  EXPECT_EQ(j["slots_written"], 3);
  EXPECT_EQ(j["ring_slots"], 4);
  EXPECT_DOUBLE_EQ(j["fill"].get<double>(), 0.75);
  EXPECT_EQ(j["wrapped"], false);
  EXPECT_EQ(j["oldest"], (json{{"time", kT0}, {"iso", "2026-12-22T10:00:00Z"}}));
  EXPECT_EQ(j["newest"]["time"], kT0 + 3);
  EXPECT_EQ(j["duration"], 4);
  EXPECT_EQ(j["live"], (json{{"chunks", 2}, {"bytes", 120}, {"size", 15}, {"capacity", 24}}));
  EXPECT_DOUBLE_EQ(j["file_per_live"].get<double>(), 400.0 / 15.0);
  EXPECT_EQ(j["free"], (json{{"chunks", 1}, {"bytes", 32}}));
  EXPECT_FALSE(j.contains("header"));
  // The same names as slots uses.
  json listed = Json("slots h.ulv --json")["slots"];
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0]["time"], j["oldest"]["time"]);
  EXPECT_EQ(listed[2]["size"], 10);
  j = Json("info h.ulv --json --raw");
  EXPECT_EQ(j["header"]["_free_list"], item);
  EXPECT_EQ(j["free_list_items"], 1);

  // Compacted: the header, the ring and the two chunks of exactly their data.
  const std::int64_t compacted = h._end_index_offset + 2 * format::kChunkHeaderSize + 15;
  json done = Json("compact h.ulv --json");
  EXPECT_EQ(done["ok"], true) << done.dump();
  EXPECT_EQ(done["before"]["file_bytes"], end);
  EXPECT_EQ(done["before"]["live_capacity"], 24);
  EXPECT_EQ(done["after"]["file_bytes"], compacted);
  EXPECT_EQ(done["after"]["live_bytes"], 15);
  // What info foretold, and nothing more to gain now.
  EXPECT_DOUBLE_EQ(Json("info h.ulv --json")["file_per_live"].get<double>(), 279.0 / 15.0);
  EXPECT_NE(Run("info h.ulv").out.find("file/live:   18.60 (compact already)\n"), std::string::npos);
  json after = Json("slots h.ulv --json")["slots"];
  ASSERT_EQ(after.size(), listed.size());
  for (std::size_t k = 0; k < after.size(); ++k) {
    EXPECT_EQ(after[k]["time"], listed[k]["time"]);
    EXPECT_EQ(after[k]["size"], listed[k]["size"]);
    EXPECT_EQ(after[k]["capacity"], after[k]["size"]);
  }
  j = Json("info h.ulv --json");
  EXPECT_EQ(j["live"], (json{{"chunks", 2}, {"bytes", 111}, {"size", 15}, {"capacity", 15}}));
  EXPECT_EQ(j["free"], (json{{"chunks", 0}, {"bytes", 0}}));
  EXPECT_EQ(Run("check h.ulv").code, 0);
  Result again = Run("compact h.ulv");
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_NE(again.out.find("file " + std::to_string(compacted) + " -> " +
                           std::to_string(compacted) + " bytes"),
            std::string::npos)
      << again.out;

  // What cannot be compacted is left, with one line saying why.
  Result missing = Run("compact nothing.ulv");
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find("nothing.ulv"), std::string::npos);
  bytes[static_cast<std::size_t>(format::Ring(h).SlotAt(0)) + 8] = 1;  // slot 0 names offset 1
  std::ofstream(Path("d.ulv"), std::ios::binary) << bytes;
  Result damaged = Run("compact d.ulv");
  EXPECT_EQ(damaged.code, 4);
  EXPECT_NE(damaged.err.find("damaged"), std::string::npos) << damaged.err;
  EXPECT_EQ(ReadFile(Path("d.ulv")), bytes);
}

TEST_F(ToolTest, CatWritesThePayloadsOfTheRange) {
  MakeStore("s.ulv");
  struct Case {
    const char* args;
    int first, last;
  } cases[] = {
      {"--from oldest --to newest", 4, 13},
      {"--from 1797933605 --to 1797933607", 5, 7},
      {"--from 2026-12-22T10:00:08Z --to newest-3s", 8, 10},
      {"--from newest-1s --to newest", 12, 13},
      {"--from newest --to newest", 13, 13},
      {"", 4, 13},
      {"--from newest-2", 11, 13},
      {"--to oldest+1", 4, 5},
      {"--from \"2026-12-22 10:00:05\" --to 2026-12-22T10:00:06 --utc", 5, 6},
      {"--from 2026-12-22T11:00:05+01:00 --to 1797933606", 5, 6},
  };
  for (const Case& c : cases) {
    Result r = Run(std::string("cat s.ulv ") + c.args);
    EXPECT_EQ(r.code, 0) << c.args << ": " << r.err;
    EXPECT_EQ(r.out, Expected(c.first, c.last)) << c.args;
  }
}

TEST_F(ToolTest, CatPassesBytesUnchanged) {
  // Line ends, Ctrl+Z and NUL: what a text-mode stream would alter or cut.
  const std::string payload("a\nb\r\nc\x1a\0d\r", 10);
  {
    FakeClock clock(kT0);
    Persistence store(Path("b.ulv"), Persistence::create_mode, 10, 1);
    store.Write(payload.data(), static_cast<std::int64_t>(payload.size()));
    store.close();
  }
  Result r = Run("cat b.ulv --from oldest --to newest");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, payload);
}

TEST_F(ToolTest, RangesReachingPastAFullStoreAreClipped) {
  // The ring of 10 one-second slots is full: it spans 9 seconds, so a
  // window of its total time reaches one second past the oldest slot.
  MakeStore("s.ulv");
  const std::string note =
      "ulvstore: note: range 2026-12-22T10:00:03Z (1797933603) to 2026-12-22T10:00:13Z "
      "(1797933613) clipped to the store; the store holds 2026-12-22T10:00:04Z (1797933604) to "
      "2026-12-22T10:00:13Z (1797933613)\n";
  // A moment typed out that the store does not reach gets the note.
  Result r = Run("cat s.ulv --from 1797933603 --to newest --utc");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, Expected(4, 13));
  EXPECT_EQ(r.err, note);
  r = Run("slots s.ulv --from 2026-12-22T10:00:03Z --json --utc");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(json::parse(r.out)["slots"].size(), 10u);
  EXPECT_EQ(r.err, note);
  // A span counted from the store's ends asks for what the store holds of
  // it: "the last 10 s" of a full 10-second ring is no slip.
  r = Run("cat s.ulv --from newest-10s --to newest");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, Expected(4, 13));
  EXPECT_EQ(r.err, "");
  r = Run("extract s.ulv x.ulv --from oldest-1 --to newest-8");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(Run("cat s.ulv --from oldest-1 --strict").err.find("(--strict)"), std::string::npos);
  EXPECT_EQ(Run("cat x.ulv").out, Expected(4, 5));
  // The default range is the whole store, with nothing to note.
  r = Run("extract s.ulv y.ulv");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Run("cat y.ulv").out, Expected(4, 13));
}

#ifndef _WIN32
// (The zone and the clock are set through the shell.)
TEST_F(ToolTest, TimesRelativeToNowAndInLocalTime) {
  // Slots far apart around the real clock, so that the second ticking on
  // while the tool starts moves no boundary across a slot.
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  {
    FakeClock clock(now);
    Persistence store(Path("n.ulv"), Persistence::create_mode, 10, 1);
    for (std::int64_t ago : {400, 300, 200, 100, 30}) {
      clock.Set(now - ago);
      store.Write("x", 1);
    }
    store.close();
  }
  auto count = [&](const std::string& args) {
    Result r = Run("slots n.ulv --json " + args);
    EXPECT_EQ(r.code, 0) << args << ": " << r.err;
    return r.code == 0 ? json::parse(r.out)["slots"].size() : 0u;
  };
  EXPECT_EQ(count("--from -150s"), 2u);
  EXPECT_EQ(count("--from now-250s --to now-60s"), 2u);
  EXPECT_EQ(count("--from -1w --to now"), 5u);
  EXPECT_EQ(count("--from now-4m"), 3u);
  EXPECT_EQ(Run("slots n.ulv --from now-10s").code, 1);

  // Times without a zone are local: two hours east of UTC here.
  MakeStore("s.ulv");
  Result r = Sh("TZ=XYZ-2 \"$U\" cat s.ulv --from '2026-12-22 12:00:05' --to 2026-12-22T12:00:06");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, Expected(5, 6));
  r = Sh("TZ=XYZ-2 \"$U\" cat s.ulv --from '2026-12-22 10:00:05' --to '2026-12-22 10:00:06' --utc");
  EXPECT_EQ(r.out, Expected(5, 6));
  r = Sh("TZ=XYZ-2 \"$U\" slots s.ulv --json --from 2026-12-22 --to '2026-12-22 12:00:07'");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(json::parse(r.out)["slots"].size(), 4u);  // clipped at the oldest, 10:00:04Z

  // Shown in local time with the offset, which pastes back as it is; JSON
  // and --utc keep UTC.
  r = Sh("TZ=XYZ-2 \"$U\" info s.ulv");
  EXPECT_NE(r.out.find("2026-12-22T12:00:04+02:00 (1797933604) to 2026-12-22T12:00:13+02:00"),
            std::string::npos)
      << r.out;
  r = Sh("TZ=XYZ-2 \"$U\" cat s.ulv --from 2026-12-22T12:00:05+02:00 --to '2026-12-22 12:00:06'");
  EXPECT_EQ(r.out, Expected(5, 6));
  r = Sh("TZ=XYZ-2 \"$U\" slots s.ulv --to @1797933605");
  EXPECT_NE(r.out.find("1797933605  2026-12-22T12:00:05+02:00"), std::string::npos) << r.out;
  r = Sh("TZ=XYZ-2 \"$U\" info --utc s.ulv");
  EXPECT_NE(r.out.find("2026-12-22T10:00:04Z (1797933604)"), std::string::npos) << r.out;
  r = Sh("TZ=XYZ-2 \"$U\" info --json s.ulv");
  EXPECT_EQ(json::parse(r.out)["oldest"]["iso"], "2026-12-22T10:00:04Z");
  r = Sh("TZ=XYZ-2 \"$U\" cat s.ulv --from @1797933605.9 --to 1797933606.2");
  EXPECT_EQ(r.out, Expected(5, 6));
}
#endif

// Fails every read of one index slot once armed: the read that ReadChunk
// makes after it has handed out a payload.
class FailingSlotReads : public korveth::platform::Env {
 public:
  class Reads : public korveth::platform::File {
   public:
    Reads(korveth::platform::File* file, const bool* armed) : _file(file), _armed(armed) {}
    ~Reads() override { delete _file; }
    int Seek(std::int64_t offset) override { return _file->Seek(offset); }
    std::size_t Read(void* buffer, std::size_t length) override {
      if (*_armed && length == static_cast<std::size_t>(korveth::format::kSlotSize)) return 0;
      return _file->Read(buffer, length);
    }
    std::size_t Write(const void* data, std::size_t length) override {
      return _file->Write(data, length);
    }
    int Flush() override { return _file->Flush(); }
    int Close() override { return _file->Close(); }
    std::int64_t Size() override { return _file->Size(); }
    bool Identity(korveth::platform::FileId* id) override { return _file->Identity(id); }

   private:
    korveth::platform::File* _file;
    const bool* _armed;
  };
  std::unique_ptr<korveth::platform::File> Open(const char* name,
                                                korveth::platform::OpenMode mode) override {
    korveth::platform::File* f = _base->Open(name, mode).release();
    return std::unique_ptr<korveth::platform::File>(f == nullptr ? nullptr : new Reads(f, &_armed));
  }
  bool Identify(const char* name, korveth::platform::FileId* id) override {
    return _base->Identify(name, id);
  }
  std::int64_t Time64() override { return _base->Time64(); }
  double Now() override { return _base->Now(); }
  std::uint32_t ThreadId() override { return _base->ThreadId(); }

  bool _armed = false;

 private:
  korveth::platform::Env* _base = korveth::platform::DefaultEnv();
};

TEST_F(ToolTest, ReadLoopReleasesTheBufferWhenTheLibraryThrows) {
  // Under the sanitizers a leaked payload fails this test at exit.
  MakeStore("s.ulv");
  FailingSlotReads env;
  korveth::platform::SetEnv(&env);
  int taken = 0;
  try {
    const korveth::Store store = korveth::Store::Open(Path("s.ulv"), korveth::Store::Mode::kRead);
    ulvstore::ReadSlots(store, 1, kT0 + 100, [&](std::int64_t, const char*, std::int64_t) {
      ++taken;
      env._armed = true;
      return true;
    });
    ADD_FAILURE() << "the failing read did not throw";
  } catch (const korveth::StoreError& e) {
    EXPECT_EQ(e.message(), "Can't read all data");
  }
  korveth::platform::SetEnv(nullptr);
  EXPECT_EQ(taken, 1);
}

TEST_F(ToolTest, PlotToStandardOutputWithADash) {
  {
    FakeClock clock(kT0);
    Persistence store(Path("s.ulv"), Persistence::create_mode, 10, 1);
    for (int i = 0; i < 4; ++i) {
      clock.Set(kT0 + i);
      store.Write("abc", 3);
    }
  }
  Result r = Run("plot s.ulv -o -");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("<?xml", 0), 0u) << r.out.substr(0, 80);
  EXPECT_NE(r.out.find("</svg>"), std::string::npos);
  // No file named "-" is left, and nothing else.
  EXPECT_EQ(Listing(dir_), (std::vector<std::string>{"s.ulv"}));
}

TEST_F(ToolTest, JsonReportsAFailureToo) {
  std::ofstream(Path("junk.ulv"), std::ios::binary) << std::string(300, '\1');
  for (const char* args : {"info missing.ulv --json", "info junk.ulv --json",
                           "salvage missing.ulv x.ulv --json"}) {
    Result r = Run(args);
    EXPECT_NE(r.code, 0) << args;
    const json j = json::parse(r.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << args << ": " << r.out;
    EXPECT_EQ(j["ok"], false) << args;
    EXPECT_FALSE(j["error"].get<std::string>().empty()) << args;
    EXPECT_NE(r.err.find(j["error"].get<std::string>()), std::string::npos) << r.err;
  }
  EXPECT_EQ(json::parse(Run("info junk.ulv --json").out)["status"], "damaged");
}

#ifndef _WIN32
TEST_F(ToolTest, ADashIsAStreamOrRefusedForEveryCommand) {
  MakeStore("s.ulv");
  // Where a store file is needed, "-" is refused as a usage error that says
  // why, and no file named "-" is made.
  for (const char* args :
       {"create - --total 10", "info -", "slots -", "cat -", "extract - x.ulv",
        "extract s.ulv -", "check -", "compact -", "dump -", "restore s.dump -",
        "salvage - x.ulv", "salvage s.ulv -", "plot - -o p.svg", "record - --total 10",
        "demo -"}) {
    Result r = Run(args);
    EXPECT_EQ(r.code, 2) << args << ": " << r.err;
    EXPECT_NE(r.err.find("-: "), std::string::npos) << args << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  EXPECT_EQ(Listing(dir_), (std::vector<std::string>{"s.ulv"}));
  // Where a stream is read or written, "-" is standard input or output.
  const std::string payloads = Run("cat s.ulv").out;
  EXPECT_EQ(Run("cat s.ulv -o -").out, payloads);
  const Result dumped = Run("dump s.ulv -o -");
  EXPECT_EQ(dumped.code, 0) << dumped.err;
  EXPECT_EQ(dumped.out, Run("dump s.ulv").out);
  Result r = Sh("\"$U\" dump s.ulv | \"$U\" restore - r.ulv");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Run("cat r.ulv").out, payloads);
  EXPECT_EQ(Run("plot s.ulv -o -").out.rfind("<?xml", 0), 0u);
  // -o FILE: a new file, made whole, never replacing one without --force,
  // never the store itself.
  r = Run("cat s.ulv -o c.bin");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(ReadFile(Path("c.bin")), payloads);
  r = Run("dump s.ulv -o d.txt");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ReadFile(Path("d.txt")), dumped.out);
  EXPECT_NE(Run("cat s.ulv -o c.bin").err.find("pass --force"), std::string::npos);
  EXPECT_EQ(Run("cat s.ulv -o c.bin --force --from newest").code, 0);
  EXPECT_EQ(ReadFile(Path("c.bin")), Expected(13, 13));
  EXPECT_NE(Run("dump s.ulv -o s.ulv --force").err.find("is the store"), std::string::npos);
  EXPECT_EQ(Run("cat s.ulv -o c2.bin --follow").code, 2);
  // Payloads are not written to a terminal unless --force (script(1) gives
  // the command one).
  if (Sh("command -v script >/dev/null").code == 0) {
    r = Sh("script -qec \"'$U' cat s.ulv\" /dev/null");
    EXPECT_EQ(r.code, 2) << r.out;
    EXPECT_NE(r.out.find("standard output is a terminal"), std::string::npos) << r.out;
    r = Sh("script -qec \"'$U' cat s.ulv --force --from newest\" /dev/null");
    EXPECT_EQ(r.code, 0) << r.out;
  }
  // A file named "-" is reached as ./-.
  EXPECT_EQ(Run("create ./- --total 10").code, 0);
  EXPECT_EQ(Run("info ./-").code, 0);
}

// (A shell pipe is a POSIX matter.)
TEST_F(ToolTest, RecordOfAnEmptyInputRecordsNothing) {
  Result r = Sh(": | \"$U\" record e.ulv --total 10");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Json("info e.ulv --json")["slots_written"].get<std::int64_t>(), 0);
  // Input that ends after its data: the last interval holds the data, and no
  // empty slot follows it.
  r = Sh("printf abc | \"$U\" record d.ulv --total 10");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Json("info d.ulv --json")["slots_written"].get<std::int64_t>(), 1);
  EXPECT_EQ(Run("cat d.ulv").out, "abc");
}

#endif

#ifndef _WIN32
// (Mounting and device files are POSIX matters.)
TEST_F(ToolTest, OutputFailuresLeaveNothingAndNameTheOutput) {
  {
    FakeClock clock(kT0);
    Persistence store(Path("s.ulv"), Persistence::create_mode, 10, 1);
    const std::string chunk(20000, 'z');
    for (int i = 0; i < 10; ++i) {
      clock.Set(kT0 + i);
      store.Write(chunk.data(), static_cast<std::int64_t>(chunk.size()));
    }
    store.close();
  }
  const std::string long_name(300, 'n');
  struct Case {
    std::string args;
    std::string message;
  } cases[] = {
      {"extract s.ulv /dev/full --force", "ulvstore: /dev/full: not a regular file\n"},
      {"extract s.ulv " + long_name + ".ulv",
       "ulvstore: " + long_name + ".ulv: File name too long\n"},
      {"create " + long_name + ".ulv --total 10",
       "ulvstore: " + long_name + ".ulv: File name too long\n"},
  };
  for (const Case& c : cases) {
    Result r = Run(c.args);
    EXPECT_EQ(r.code, 1) << c.args;
    EXPECT_EQ(r.err, c.message) << c.args;
  }
  EXPECT_EQ(Listing(dir_), (std::vector<std::string>{"s.ulv"}));
  Result out = Sh("\"$U\" cat s.ulv >/dev/full");
  EXPECT_EQ(out.code, 1);
  EXPECT_EQ(out.err, "ulvstore: standard output: No space left on device\n");

  // A file system of 64 KiB cannot take the 200 KB of the copy.
  const std::string full = Path("full");
  fs::create_directory(full);
  if (std::system(
          ("mount -t tmpfs -o size=64k ulvstore-test '" + full + "' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here (needs root); the full file system case "
                    "is not run";
  struct Unmount {
    std::string _dir;
    ~Unmount() { std::system(("umount '" + _dir + "'").c_str()); }
  } unmount{full};
  std::ofstream(full + "/keep.ulv") << "keep";
  for (const char* target : {"full/x.ulv", "full/keep.ulv"}) {
    Result r = Run(std::string("extract s.ulv ") + target + " --force");
    EXPECT_EQ(r.code, 1) << target;
    EXPECT_EQ(r.err, std::string("ulvstore: ") + target + ": No space left on device\n");
    EXPECT_EQ(Listing(full), (std::vector<std::string>{"keep.ulv"})) << target;
  }
  EXPECT_EQ(ReadFile(full + "/keep.ulv"), "keep");
  // What fits goes in whole.
  Result r = Run("extract s.ulv full/x.ulv --from newest-1");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Run("check full/x.ulv").code, 0);
  EXPECT_EQ(Listing(full), (std::vector<std::string>{"keep.ulv", "x.ulv"}));
}
#endif

TEST_F(ToolTest, ExtractCopiesTheRangeIntoANewStore) {
  MakeStore("s.ulv");
  Result r = Run("extract s.ulv x.ulv --from oldest+1 --to newest-2");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  json slots = Json("slots x.ulv --json")["slots"];
  ASSERT_EQ(slots.size(), 7u);
  EXPECT_EQ(slots[0]["time"], kT0 + 5);
  EXPECT_EQ(slots[6]["time"], kT0 + 11);

  // Reopened through the library: the same times and bytes.
  Persistence copy(Path("x.ulv"), Persistence::read_mode, 7, 1);
  ASSERT_TRUE(copy.SetInitialTime(1));
  std::vector<korveth::test::ReadSlot> read = korveth::test::ReadBack(copy);
  copy.close();
  for (std::size_t n = 0; n < read.size(); ++n) {
    EXPECT_EQ(read[n].time, kT0 + 5 + static_cast<std::int64_t>(n));
    EXPECT_EQ(read[n].data, Payload(5 + static_cast<int>(n)));
  }
  EXPECT_EQ(read.size(), 7u);
  EXPECT_EQ(Run("check x.ulv").code, 0);
}

TEST_F(ToolTest, WritersUnderTheToolTakeTheLocks) {
  // The tool's file wrapper passes the locks through: without them the
  // library would say that the file system refuses them, and writers under
  // the tool would not be serialised.
  MakeStore("s.ulv");
  Result r = Run("extract s.ulv x.ulv --trace");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err.find("refuses the lock"), std::string::npos) << r.err;
}

TEST_F(ToolTest, ReadsChunksPastFourGiB) {
  // The newest slot's chunk moved to 5 GiB into a sparse file: sizes and
  // offsets must stay 64-bit on every platform (the C runtime's stat and
  // fseeko are 32-bit on Windows).
  std::string store = MakeStore("s.ulv");
  StoreImage image = StoreImage::FromFile(store);
  const std::int64_t newest_slot = image.ring().Newest();  // the cursor is at 4
  const std::int64_t chunk = image.Get64(newest_slot + at::kSlotOffset);
  ASSERT_NE(chunk, 0);
  const std::int64_t capacity = image.chunk(chunk)._total_data_len;
  const std::int64_t moved = std::int64_t{5} << 30,
                     end = moved + format::kChunkHeaderSize + capacity;
  const std::string chunk_bytes(
      image.bytes().begin() + chunk,
      image.bytes().begin() + chunk + format::kChunkHeaderSize + capacity);
  image.Put64(newest_slot + at::kSlotOffset, moved);
  image.Put64(at::kFirstFreeSpace, end);
  const std::string bytes(image.bytes().begin(), image.bytes().end());
#ifdef _WIN32
  {
    HANDLE h = ::CreateFileA(store.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD returned = 0;
    ::DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
    ::CloseHandle(h);
  }
#endif
  {
    std::unique_ptr<korveth::platform::File> f(
        korveth::platform::DefaultEnv()->Open(store.c_str(), korveth::platform::OpenMode::kUpdate));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Write(bytes.data(), bytes.size()), bytes.size());
    ASSERT_EQ(f->Seek(moved), 0);
    EXPECT_EQ(f->Write(chunk_bytes.data(), chunk_bytes.size()), chunk_bytes.size());
    EXPECT_EQ(f->Close(), 0);
  }

  json info = Json("info s.ulv --json");
  EXPECT_EQ(info["file_bytes"], end);
  json slots = Json("slots s.ulv --from newest --to newest --json")["slots"];
  ASSERT_EQ(slots.size(), 1u);
  EXPECT_EQ(slots[0]["offset"], moved);
  EXPECT_EQ(slots[0]["size"], Payload(13).size());
  EXPECT_EQ(Run("cat s.ulv --from newest-1 --to newest").out, Payload(12) + Payload(13));
}

TEST_F(ToolTest, SeveralChunksPerSecond) {
  // Three writes in each of four seconds share their second's stamp.
  {
    FakeClock clock(kT0);
    Persistence store(Path("s.ulv"), Persistence::create_mode, 20, 1);
    for (int i = 0; i < 12; ++i) {
      clock.Set(kT0 + i / 3);
      std::string p = Payload(i);
      store.Write(p.data(), static_cast<std::int64_t>(p.size()));
    }
    store.close();
  }
  // Every chunk of the first second of the range is included.
  Result r = Run("cat s.ulv --from 1797933601 --to 1797933602");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, Expected(3, 8));
  EXPECT_EQ(Json("slots s.ulv --from oldest+1 --to oldest+1 --json")["slots"].size(), 3u);

  // The new store is made large enough for every slot of the range.
  r = Run("extract s.ulv x.ulv --from 1797933601 --to 1797933602");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  json slots = Json("slots x.ulv --json")["slots"];
  ASSERT_EQ(slots.size(), 6u);
  for (int k = 0; k < 6; ++k) {
    EXPECT_EQ(slots[k]["time"], kT0 + 1 + k / 3);
    EXPECT_EQ(slots[k]["size"], Payload(3 + k).size());
  }
  EXPECT_EQ(Run("cat x.ulv --from oldest --to newest").out, Expected(3, 8));
}

TEST_F(ToolTest, BadInputGivesOneLineAndChangesNothing) {
  std::string store = MakeStore("s.ulv");
  std::ofstream(Path("junk.bin")) << std::string(300, 'j');
  std::ofstream(Path("existing.ulv")) << "keep";
  const std::string before = ReadFile(store);
  struct Case {
    const char* args;
    int code;
    const char* message;
  } cases[] = {
      {"info missing.ulv", 1, "missing.ulv: No such file or directory"},
      {"check missing.ulv", 1, "ulvstore: missing.ulv: No such file or directory\n"},
      {"cat missing.ulv", 1, "ulvstore: missing.ulv: No such file or directory\n"},
      {"check junk.bin", 4, "ulvstore: junk.bin: not a store file (header size is "},
      {"check .", 1, "ulvstore: .: is a directory\n"},
      {"info junk.bin", 4, "junk.bin: not a store file"},
      {"slots .", 1, "is a directory"},
      {"cat s.ulv --from lastweek --to newest", 2, "bad time for --from: 'lastweek'"},
      {"cat s.ulv --from oldest --to newest-1.5s", 2,
       "bad time for --to: 'newest-1.5s' (the forms: ulvstore cat --help)"},
      {"cat s.ulv --from \"\"", 2, "bad time for --from: ''"},
      {"cat s.ulv --to 2026-12-22T25:00:00Z", 2, "bad time for --to"},
      {"cat s.ulv --from oldest-1 --to newest --strict", 1,
       "s.ulv: range 2026-12-22T10:00:03Z (1797933603) to 2026-12-22T10:00:13Z (1797933613) "
       "reaches outside the store (--strict); the store holds 2026-12-22T10:00:04Z (1797933604) "
       "to 2026-12-22T10:00:13Z (1797933613)"},
      {"slots s.ulv --to newest+1 --strict", 1, "reaches outside the store"},
      {"cat s.ulv --from newest+1 --to newest+5", 1,
       "s.ulv: range 2026-12-22T10:00:14Z (1797933614) to 2026-12-22T10:00:18Z (1797933618) "
       "lies outside the store; the store holds 2026-12-22T10:00:04Z (1797933604) to "
       "2026-12-22T10:00:13Z (1797933613)"},
      {"slots s.ulv --from 2020-01-01 --to 2020-01-02", 1, "lies outside the store"},
      {"cat s.ulv --from newest --to oldest", 1,
       "empty range: --from 2026-12-22T10:00:13Z (1797933613) is after --to "
       "2026-12-22T10:00:04Z (1797933604)"},
      {"extract s.ulv nodir/x.ulv --from oldest --to newest", 1, "cannot create"},
      {"extract s.ulv existing.ulv --from oldest --to newest", 1, "file exists"},
      {"extract s.ulv s.ulv --from oldest --to newest --force", 1, "is the store being read"},
      {"extract s.ulv x.ulv --from newest+1", 1, "lies outside the store"},
      {"create n.ulv --total 1.5h", 2, "bad duration for --total: '1.5h'"},
      {"create s.ulv --total 60", 1, "file exists"},
      {"create n.ulv --total 0", 2, "--total must be a positive"},
      {"create n.ulv --total 7 --interval 2", 2, "multiple of --interval"},
      {"create n.ulv --total 10 --interval 0", 2, "--interval must be a positive"},
      {"record junk.bin --total 10", 4, "not a store file"},
      {"record s.ulv --interval 2", 1,
       "s.ulv: the store has an interval of 1 s, not --interval 2 (leave --interval out to use "
       "the store's)"},
      {"record s.ulv --total 1m", 1,
       "s.ulv: the store keeps 10 s, not --total 60 (leave --total out to use the store's)"},
      {"record n.ulv", 2, "n.ulv: no such store; --total is needed to create it"},
      {"record n.ulv --total 10 --max-chunk 1T", 2, "bad size for --max-chunk: '1T'"},
      {"frobnicate s.ulv", 2, "frobnicate"},
      {"info", 2, "FILE is required"},
  };
  for (const Case& c : cases) {
    Result r = Run(c.args);
    EXPECT_EQ(r.code, c.code) << c.args << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << ": " << r.err;
    EXPECT_EQ(r.err.rfind("ulvstore: ", 0), 0u) << c.args << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.args << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.args;
  }
  EXPECT_EQ(ReadFile(store), before);
  EXPECT_EQ(ReadFile(Path("existing.ulv")), "keep");
  EXPECT_FALSE(Exists(Path("x.ulv")));
  EXPECT_FALSE(Exists(Path("n.ulv")));
}

#ifndef _WIN32
// A FIFO given as any command's input or output is refused at once with one
// line, never opened in a way that waits for a writer or a reader.
TEST_F(ToolTest, EveryCommandRefusesAFifoWithoutWaiting) {
  MakeStore("s.ulv");
  ASSERT_EQ(Sh("mkfifo f").code, 0);
  const char* const commands[] = {
      "info f",
      "info f --json",
      "slots f",
      "slots f --csv",
      "cat f",
      "cat f --follow",
      "extract f x.ulv",
      "extract s.ulv f --force --from oldest --to newest",
      "record f --total 10",
      "check f",
      "compact f",
      "dump f",
      "restore f x.ulv",
      "salvage f x.ulv",
      "salvage s.ulv f --force",
      "plot f -o x.svg",
      "plot s.ulv -o f --force",
      "create f --total 10",
      "create f --total 10 --force",
  };
  for (const char* args : commands) {
    // timeout ends a command that waits (124), so that the case fails instead of hanging.
    Result r = Sh("timeout 20 \"$U\" " + std::string(args));
    EXPECT_EQ(r.code, 1) << args << ": " << r.err;
    EXPECT_EQ(r.err, "ulvstore: f: not a regular file\n") << args;
    // Under --json the failure is reported as JSON too.
    if (std::string(args).find("--json") != std::string::npos) {
      EXPECT_EQ(json::parse(r.out)["error"], "f: not a regular file") << args;
    } else {
      EXPECT_EQ(r.out, "") << args;
    }
  }
  EXPECT_FALSE(Exists(Path("x.ulv")));
  EXPECT_FALSE(Exists(Path("x.svg")));
}
#endif

TEST_F(ToolTest, InfoNamesTheFirstBrokenHeaderRule) {
  // The rows that the library tests feed through the rules, the store and the checker.
  for (const korveth::test::HeaderRuleCase& c : korveth::test::HeaderRuleCases()) {
    StoreImage img = korveth::test::HeaderRuleBase();
    c.damage(img);
    img.Save(Path("h.ulv"));
    Result r = Run("info h.ulv");
    if (c.offset == korveth::test::kSound) {
      // A sound header over damage further in: info's verdict is check's.
      const Result checked = Run("check h.ulv");
      EXPECT_EQ(r.code, checked.code) << c.name << ": " << r.err;
      if (checked.code != 0) {
        EXPECT_EQ(r.err.rfind("ulvstore: h.ulv: damaged store: ", 0), 0u) << c.name;
      }
      continue;
    }
    const korveth::format::HeaderVerdict verdict =
        korveth::format::JudgeHeader(img.header(), img.size());
    ASSERT_FALSE(verdict.Sound()) << c.name;
    // A header whose size or ring start is wrong holds no store at all; any
    // other broken field is damage to a store, named by the header rule. Both
    // exit with the damage code, as check does.
    std::string expected;
    for (const korveth::format::HeaderViolation& v : verdict.violations)
      if (expected.empty() && (v.offset == at::kHeaderSizeField || v.offset == at::kBeginIndex))
        expected = "ulvstore: h.ulv: not a store file (" + v.text + ")\n";
    if (expected.empty())
      expected = "ulvstore: h.ulv: damaged store: header at offset " +
                 std::to_string(verdict.violations.front().offset) + ": " +
                 verdict.violations.front().text +
                 " ('ulvstore check' lists every problem; 'ulvstore salvage' copies the intact "
                 "slots into a new store; 'ulvstore cat --skip-damaged' reads past the damaged "
                 "ones)\n";
    EXPECT_EQ(r.code, 4) << c.name;
    EXPECT_EQ(r.err, expected) << c.name;
    EXPECT_EQ(Run("check h.ulv").code, 4) << c.name;
    // Every reader refuses the header in the same words, writing nothing:
    // shown for the wrap count's rules (every header rule is judged alike).
    if (verdict.violations.front().offset != at::kRecycling) continue;
    EXPECT_EQ(Run("check --deep h.ulv").code, 4) << c.name;
#ifndef _WIN32
    for (const char* reader : {"cat h.ulv", "dump h.ulv", "slots h.ulv", "extract h.ulv x.ulv",
                               "cat --follow h.ulv", "slots --follow h.ulv"}) {
      // timeout ends a follower that waits (124), so that the case fails instead of hanging.
      const Result read = Sh(std::string("timeout 20 \"$U\" ") + reader);
      EXPECT_EQ(read.code, 4) << c.name << ": " << reader;
      EXPECT_EQ(read.err, expected) << c.name << ": " << reader;
      EXPECT_EQ(read.out, "") << c.name << ": " << reader;
      EXPECT_FALSE(Exists(Path("x.ulv"))) << c.name << ": " << reader;
    }
#endif
  }
}

// Every command that reads a store names one damage in the same words, with
// the inspection layer's rule name and one exit code, in one line on
// standard error that says what to do; a file that holds no store is named
// so, with the same code.
TEST_F(ToolTest, EveryCommandNamesDamageAlikeWithOneExitCode) {
  StoreImage image = StoreImage::FromFile(MakeStore("d.ulv"));
  image.Put64(image.SlotAt(7) + at::kSlotOffset, image.size() + 100);  // a chunk past the end
  image.Save(Path("d.ulv"));
  const std::string bytes = ReadFile(Path("d.ulv"));
  std::ofstream(Path("junk.bin")) << std::string(300, 'j');
  const char* const commands[] = {"info F",       "info F --json",   "slots F",
                                  "slots F --csv", "slots F --json", "cat F",
                                  "extract F x.ulv", "dump F",     "plot F -o x.svg",
                                  "compact F",     "compact F --json", "check F", "check F --json"};
  for (const char* command : commands) {
    std::string args = command;
    const std::size_t f = args.find('F');
    for (const char* file : {"d.ulv", "junk.bin"}) {
      Result r = Run(args.substr(0, f) + file + args.substr(f + 1));
      SCOPED_TRACE(args.substr(0, f) + file + args.substr(f + 1));
      EXPECT_EQ(r.code, 4) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      if (std::string(file) == "junk.bin") {
        EXPECT_EQ(r.err.rfind("ulvstore: junk.bin: not a store file (header size is ", 0), 0u)
            << r.err;
        continue;
      }
      EXPECT_EQ(r.err.rfind("ulvstore: d.ulv: damaged store", 0), 0u) << r.err;
      if (args.rfind("check", 0) != 0) {
        EXPECT_NE(r.err.find("chunk-outside at offset " + std::to_string(image.SlotAt(7))),
                  std::string::npos)
            << r.err;
      }
      EXPECT_NE(r.err.find("'ulvstore salvage'"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("'ulvstore cat --skip-damaged'"), std::string::npos) << r.err;
    }
  }
  // check's report names the rule as the messages do; a file with no store
  // has its own status.
  json j = json::parse(Run("check d.ulv --json").out);
  EXPECT_EQ(j["problems"][0]["rule"], "chunk-outside");
  EXPECT_EQ(json::parse(Run("check junk.bin --json").out)["status"], "not-a-store");
  EXPECT_EQ(ReadFile(Path("d.ulv")), bytes);
  EXPECT_FALSE(Exists(Path("x.ulv")));
  EXPECT_FALSE(Exists(Path("x.svg")));
}

// On a store without slots every reader exits 0 with what an empty range
// gives and one note; a malformed time is still a usage error.
TEST_F(ToolTest, EveryCommandTreatsAnEmptyStoreAlike) {
  ASSERT_EQ(Run("create e.ulv --total 10 --interval 2").code, 0);
  const std::string note = "ulvstore: note: e.ulv: the store holds no slots yet";
  struct Case {
    const char* args;
    const char* out;  // standard output, or null for any
  } cases[] = {
      {"slots e.ulv", nullptr},
      {"slots e.ulv --csv", "position,time,iso,offset,size,capacity\n"},
      {"slots e.ulv --json --from oldest --to newest", nullptr},
      {"cat e.ulv", ""},
      {"cat e.ulv --from -1h --to now", ""},
      {"cat e.ulv --skip-damaged", ""},
      {"dump e.ulv", nullptr},
      {"extract e.ulv x.ulv", ""},
      {"plot e.ulv -o p.svg", ""},
  };
  for (const Case& c : cases) {
    Result r = Run(c.args);
    EXPECT_EQ(r.code, 0) << c.args << ": " << r.err;
    EXPECT_EQ(r.err.rfind(note, 0), 0u) << c.args << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.args << ": " << r.err;
    if (c.out != nullptr) {
      EXPECT_EQ(r.out, c.out) << c.args;
    }
  }
  EXPECT_EQ(Json("slots e.ulv --json")["slots"].size(), 0u);
  // The extract is an empty store of the same geometry; the plot a picture.
  json x = Json("info x.ulv --json");
  EXPECT_EQ(x["slots_written"], 0);
  EXPECT_EQ(x["ring_slots"], 5);
  EXPECT_NE(ReadFile(Path("p.svg")).find("</svg>"), std::string::npos);
  EXPECT_EQ(Run("cat e.ulv --from lastweek").code, 2);
}

TEST_F(ToolTest, CheckFindsDamage) {
  std::string store = MakeStore("s.ulv");
  Result r = Run("check s.ulv");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out.rfind("s.ulv: sound: ", 0), 0u) << r.out;
  EXPECT_EQ(Json("check s.ulv --json")["ok"], true);

  // Stamp the slot at ring position 6 (time kT0 + 6) far in the past, and
  // make a chunk claim more bytes than it holds.
  StoreImage image = StoreImage::FromFile(store);
  image.Put64(image.SlotAt(6) + at::kSlotTimestamp, 1000);
  const std::int64_t chunk = image.slot(7)._offset;
  ASSERT_NE(chunk, 0);
  image.Put64(chunk + at::kChunkDataLen, 1 << 30);
  image.Save(store);

  r = Run("check s.ulv");
  EXPECT_EQ(r.code, 4);
  const std::string slot6 = "s.ulv: offset " + std::to_string(image.SlotAt(6)) + ": ";
  EXPECT_NE(r.out.find(slot6), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("offset " + std::to_string(chunk) + ": "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("s.ulv: damaged: "), std::string::npos) << r.out;
  json j = json::parse(Run("check s.ulv --json").out);
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["status"], "damaged");
  EXPECT_GE(j["problems"].size(), 2u);

  // A file that cannot be read at all.
  r = Run("check missing.ulv");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("ulvstore: missing.ulv: "), std::string::npos) << r.err;
}

TEST_F(ToolTest, CheckTellsAnInterruptedWriteFromDamage) {
  // A power cut after the header of the last write reached the disk and its
  // chunk, appended at the end, did not: the file ends where the chunk
  // should begin.
  const auto interrupted = [&](const std::string& name) {
    std::string path = MakeStore(name);
    FakeClock clock(kT0 + 20);
    const std::string big(500, 'z');
    {
      Persistence store(path, Persistence::append_mode, 10, 1);
      store.Write(big.data(), static_cast<std::int64_t>(big.size()));
    }
    StoreImage image = StoreImage::FromFile(path);
    const korveth::format::Ring ring(image.header());
    const std::int64_t chunk = image.slot(ring.RankOf(ring.Newest()))._offset;
    std::filesystem::resize_file(path, static_cast<std::uintmax_t>(chunk));
    return path;
  };
  const auto Slurp = [](const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const std::string path = interrupted("s.ulv");
  const std::string bytes = Slurp(path);
  Result r = Run("check s.ulv");
  EXPECT_EQ(r.code, 3) << r.out << r.err;
  EXPECT_NE(r.out.find("s.ulv: interrupted write: the next writer mends it ("), std::string::npos)
      << r.out;
  json j = json::parse(Run("check s.ulv --json").out);
  EXPECT_EQ(j["status"], "interrupted");
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(Slurp(path), bytes);  // checking only reads

  r = Run("check s.ulv --repair");
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("s.ulv: mended by reopening for writing\n"), std::string::npos) << r.out;
  // The repair names the slot it dropped, as the library's recovery does.
  EXPECT_NE(r.out.find(") is dropped: its chunk did not reach the file\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(Run("check s.ulv").code, 0);
  // Every slot before the lost one is kept.
  EXPECT_EQ(Run("cat s.ulv --from oldest --to " + std::to_string(kT0 + 13)).out, Expected(5, 13));

  // The next record mends it as well, where it used to refuse the file.
  interrupted("t.ulv");
  r = Run("record t.ulv --sync every", {{0, "new"}});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Run("check t.ulv").code, 0);
  // And compaction, as record does.
  interrupted("u.ulv");
  r = Run("compact u.ulv");
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(Run("check u.ulv").code, 0);
  EXPECT_EQ(Run("cat u.ulv --from oldest --to " + std::to_string(kT0 + 13)).out, Expected(5, 13));

  // Damage is no interrupted write: --repair leaves it as it is.
  StoreImage image = StoreImage::FromFile(MakeStore("d.ulv"));
  image.Put64(image.slot(7)._offset + at::kChunkDataLen, 1 << 30);
  image.Save(Path("d.ulv"));
  const std::string damaged = Slurp(Path("d.ulv"));
  r = Run("check d.ulv --repair");
  EXPECT_EQ(r.code, 4) << r.out;
  EXPECT_NE(r.out.find("d.ulv: not mended: the damage is not what an interrupted write leaves"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(Slurp(Path("d.ulv")), damaged);
}

TEST_F(ToolTest, EveryOpenerCompletesACreationCutShort) {
  // What a creation cut short leaves: nothing, a start of the header, the
  // header alone, the header and part of the ring. record completes each
  // (told the total time where the header is missing); check --repair each
  // whose header is there.
  ASSERT_EQ(Run("create --total 10 whole.ulv").code, 0);
  std::string whole;
  {
    std::ifstream in(Path("whole.ulv"), std::ios::binary);
    whole.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  struct Case {
    const char* name;
    std::size_t bytes;
  };
  const Case cases[] = {{"empty", 0}, {"part of the header", 50}, {"header only", 104},
                        {"part of the ring", 150}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* how : {"record", "repair"}) {
      SCOPED_TRACE(how);
      const bool repair = std::string(how) == "repair";
      if (repair && c.bytes < 104) continue;
      {
        std::ofstream out(Path("cut.ulv"), std::ios::binary | std::ios::trunc);
        out.write(whole.data(), static_cast<std::streamsize>(c.bytes));
      }
      const Result r = repair ? Run("check --repair cut.ulv")
                              : Run("record cut.ulv --total 10", {{0, "new"}});
      EXPECT_EQ(r.code, 0) << r.out << r.err;
      EXPECT_EQ(Run("check cut.ulv").code, 0);
      EXPECT_NE(Run("info cut.ulv").out.find("CRC-32C in every chunk"), std::string::npos);
      if (!repair) {
        EXPECT_EQ(Run("cat cut.ulv").out, "new");
      }
    }
  }
}

TEST_F(ToolTest, RecordSyncTakesEveryADurationOrNone) {
  for (const char* sync : {"every", "2s", "none"}) {
    SCOPED_TRACE(sync);
    Result r = Run(std::string("record r.ulv --total 60 --sync ") + sync, {{0, "abc"}});
    EXPECT_EQ(r.code, 0) << r.err;
  }
  for (const char* bad : {"0s", "sometimes", "-1"}) {
    Result r = Run(std::string("record r.ulv --sync ") + bad, {{0, "abc"}});
    EXPECT_EQ(r.code, 2) << bad << ": " << r.err;
  }
  EXPECT_EQ(Run("cat r.ulv --from oldest --to newest").out, "abcabcabc");
}

TEST_F(ToolTest, RecordStoresOneChunkPerInterval) {
  // Bytes that a text-mode stream would change (line ends, Ctrl+Z) pass unchanged.
  Result r = Run("record r.ulv --total 60", {{0, "abc"}, {1300, "d\r\nef"}, {1200, "g\x1ahi"}});
  ASSERT_EQ(r.code, 0) << r.err;
  json slots = Json("slots r.ulv --json")["slots"];
  ASSERT_GE(slots.size(), 3u);
  ASSERT_LE(slots.size(), 5u);
  for (std::size_t k = 1; k < slots.size(); ++k)
    EXPECT_EQ(slots[k]["time"].get<std::int64_t>(), slots[k - 1]["time"].get<std::int64_t>() + 1);
  EXPECT_EQ(Run("cat r.ulv --from oldest --to newest").out, "abcd\r\nefg\x1ahi");

  // Appending to the same store goes on after its newest slot; its times
  // come from the store.
  std::int64_t newest = slots.back()["time"];
  r = Run("record r.ulv", {{0, "jkl"}});
  ASSERT_EQ(r.code, 0) << r.err;
  json more = Json("slots r.ulv --json")["slots"];
  EXPECT_GT(more.back()["time"].get<std::int64_t>(), newest);
  EXPECT_EQ(Run("cat r.ulv --from oldest --to newest").out, "abcd\r\nefg\x1ahijkl");
}

#ifndef _WIN32
// (The shell feeds the input in timed bursts.)
// --align 120 with --max-chunk 200: each interval stores whole units of 120
// bytes, counted from the first byte, and the unit that a cut splits is
// dropped whole, also where it goes on in the next interval. Two bursts of
// 300 bytes a second and more apart keep bytes 0..120 and 360..480.
TEST_F(ToolTest, RecordAlignCutsOnlyAtTheEndOfAUnit) {
  std::string input;
  for (int i = 0; i < 600; ++i) input += static_cast<char>('!' + i % 90);
  std::ofstream(Path("in.bin"), std::ios::binary) << input;
  Result r = Sh("(head -c 300 in.bin; sleep 1.3; tail -c 300 in.bin) | \"$U\" record r.ulv "
                "--total 60 --max-chunk 200 --align 120");
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("stored the first 120 (whole units of 120 bytes), dropped 180"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(Run("cat r.ulv").out, input.substr(0, 120) + input.substr(360, 120));
  EXPECT_NE(r.err.find("stored the first 120 (whole units of 120 bytes), dropped 180"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("ulvstore: r.ulv: dropped 360 bytes in 2 intervals"), std::string::npos)
      << r.err;
  // Without --align the same cap cuts anywhere.
  r = Sh("(head -c 300 in.bin; sleep 1.3; tail -c 300 in.bin) | \"$U\" record s.ulv "
         "--total 60 --max-chunk 200");
  EXPECT_EQ(Run("cat s.ulv").out, input.substr(0, 200) + input.substr(300, 200));
  EXPECT_EQ(Run("record t.ulv --total 60 --max-chunk 100 --align 188").code, 2);
}

// (The shell feeds the burst and reads /proc.)
TEST_F(ToolTest, RecordCapsEachIntervalWithBoundedMemory) {
  // 200 MB as fast as the pipe takes it, with a cap of 1 MiB: the peak
  // resident memory stays far below the input, each chunk within the cap,
  // and the drop is reported and ends in exit status 1. The peak is taken
  // against the same recorder's peak on a few bytes, since a sanitized
  // build starts several times larger than a plain one.
  Result base =
      Sh("mkfifo small; \"$U\" record base.ulv --total 60 --max-chunk 1M <small 2>/dev/null & pid=$!; "
         "exec 3>small; head -c 1000 /dev/zero >&3; sleep 0.3; grep VmHWM /proc/$pid/status; "
         "exec 3>&-; wait $pid");
  std::int64_t base_kib = 0;
  std::sscanf(base.out.c_str(), "VmHWM: %lld kB", reinterpret_cast<long long*>(&base_kib));
  EXPECT_GT(base_kib, 0) << base.out << base.err;
  Result r =
      Sh("mkfifo in; \"$U\" record r.ulv --total 60 --max-chunk 1M <in 2>err & pid=$!; exec 3>in; "
         "head -c 200000000 /dev/zero >&3; grep VmHWM /proc/$pid/status; exec 3>&-; wait $pid; "
         "rc=$?; cat err >&2; exit $rc");
  EXPECT_EQ(r.code, 1) << r.err;
  std::int64_t peak_kib = 0;
  std::sscanf(r.out.c_str(), "VmHWM: %lld kB", reinterpret_cast<long long*>(&peak_kib));
  EXPECT_GT(peak_kib, 0) << r.out;
  EXPECT_LT(peak_kib, base_kib + 32 * 1024) << r.out << " against " << base.out;
  json slots = Json("slots r.ulv --json")["slots"];
  std::int64_t stored = 0;
  for (const json& slot : slots) {
    EXPECT_LE(slot["size"].get<std::int64_t>(), 1 << 20);
    stored += slot["size"].get<std::int64_t>();
  }
  EXPECT_GE(stored, 1 << 20);
  EXPECT_NE(r.err.find("more than --max-chunk; stored the first 1048576, dropped "),
            std::string::npos)
      << r.err;
  EXPECT_NE(
      r.err.find("ulvstore: r.ulv: dropped " + std::to_string(200000000 - stored) + " bytes in "),
      std::string::npos)
      << r.err;
  EXPECT_EQ(Run("check r.ulv").code, 0);
}

TEST_F(ToolTest, RecordCompactsWhenTheRatioPassesTheMark) {
  // A large first interval, then small ones of varying sizes on a ring of 3
  // slots: once the large chunk is given up, the file is far larger than
  // its live bytes, and stays so.
  const std::string burst =
      "head -c 100000 /dev/zero; for i in 1 22 333; do sleep 1; printf 'chunk %s;' $i; done";
  Result r = Sh("(" + burst + ") | \"$U\" record r.ulv --total 3");
  ASSERT_EQ(r.code, 0) << r.err;
  json before = Json("info r.ulv --json");
  ASSERT_GT(before["file_per_live"].get<double>(), 100.0) << before.dump();
  ASSERT_GT(before["file_bytes"].get<std::int64_t>(), 100000);

  // Recording on with a mark: the store is compacted at the first interval
  // and recording goes on into the compacted file.
  r =
      Sh("(printf 'after-1;'; sleep 1; printf 'after-22;') | \"$U\" record r.ulv "
         "--compact-above 50");
  ASSERT_EQ(r.code, 0) << r.err;
  // Logged as one line though standard error is no terminal, between the
  // lines of the start and the stop.
  EXPECT_NE(r.err.find("\nulvstore: r.ulv: compacted: "), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 3) << r.err;
  json after = Json("info r.ulv --json");
  EXPECT_LT(after["file_per_live"].get<double>(), 50.0) << after.dump();
  EXPECT_LT(after["file_bytes"].get<std::int64_t>(), 1000);
  EXPECT_EQ(Run("check r.ulv").code, 0);
  const std::string all = Run("cat r.ulv --from oldest --to newest").out;
  EXPECT_NE(all.find("after-1;after-22;"), std::string::npos) << all;

  EXPECT_EQ(Run("record r.ulv --compact-above 1").code, 2);
}

TEST_F(ToolTest, RecordShowsItsStatusOnATerminal) {
  // script(1) gives the tool a terminal for its standard error.
  if (std::system("command -v script >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no script(1) to provide a terminal";
  std::ofstream(Path("in.bin")) << "hello";
  Result r = Sh("script -qec '\"'\"$U\"'\" record t.ulv --total 10 <in.bin' /dev/null");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("ulvstore: recording standard input into t.ulv, one slot per 1 s, until "
                       "end of input or Ctrl-C"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("1 slots written, 5 B/s, store holds "), std::string::npos) << r.out;
  EXPECT_EQ(Run("cat t.ulv").out, "hello");
}

// (Windows has no SIGTERM from outside the process, nor a shell to send it.)
TEST_F(ToolTest, RecordStopsCleanlyOnSigterm) {
  // The input stays open (a fifo the shell holds) when the signal comes.
  Result r =
      Sh("mkfifo in; \"$U\" record r.ulv --total 60 <in & pid=$!; exec 3>in; printf xyz >&3; "
         "sleep 1.5; kill -TERM $pid; wait $pid; rc=$?; exec 3>&-; exit $rc");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Run("cat r.ulv --from oldest --to newest").out, "xyz");
  EXPECT_EQ(Run("check r.ulv").code, 0);
}

TEST_F(ToolTest, ASecondRecordOfOneFileIsRefusedNamingTheFirst) {
  Result r =
      Sh("mkfifo in; \"$U\" record r.ulv --total 60 <in 2>first.log & pid=$!; exec 3>in; "
         "printf xyz >&3; sleep 1; echo no | \"$U\" record r.ulv; rc=$?; echo \"pid $pid\"; "
         "exec 3>&-; wait $pid; exit $rc");
  const std::string pid = r.out.substr(r.out.find("pid ") + 4, r.out.find('\n') - 4);
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(r.err, "ulvstore: r.ulv is being recorded (pid " + pid + ")\n");
  EXPECT_EQ(Run("cat r.ulv --from oldest --to newest").out, "xyz");
}
#endif

TEST_F(ToolTest, RecordStreamStopsWithTheInputStillOpen) {
  // What SIGINT does to record, called in-process, so that it runs on Windows too.
  int fds[2];
  ASSERT_EQ(ulvstore::console::OpenPipe(fds), 0);
  ASSERT_EQ(ulvstore::console::Write(fds[1], "xyz", 3), 3);
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    stop.store(true);
  });
  ulvstore::RecordTotals totals;
  try {
    totals = ulvstore::RecordStream(fds[0], Path("r.ulv"), 60, 1, &stop);
  } catch (const char* message) {
    ADD_FAILURE() << message;
  }
  stopper.join();
  ulvstore::console::Close(fds[1]);
  ulvstore::console::Close(fds[0]);
  EXPECT_EQ(totals._bytes, 3);
  EXPECT_GE(totals._slots, 1);
  EXPECT_EQ(Run("cat r.ulv --from oldest --to newest").out, "xyz");
  EXPECT_EQ(Run("check r.ulv").code, 0);
}

#ifdef __linux__
// Resident memory of this process, in bytes.
std::int64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::int64_t>(::sysconf(_SC_PAGESIZE));
}

TEST_F(ToolTest, RecordStreamMemoryStaysFlatOverManyIntervals) {
  // A clock that moves 400 ms at each reading runs days of intervals in
  // seconds; /dev/zero always has input, capped to 100 bytes an interval.
  // What the recorder keeps per interval would show as resident memory that
  // grows with the intervals (a few MB over 250,000 of them).
  const int fd = ::open("/dev/zero", O_RDONLY);
  ASSERT_GE(fd, 0);
  std::int64_t clock = 1'700'000'000'000;
  std::atomic<bool> stop{false};
  std::int64_t intervals = 0, first = 0, growth = 0;
  constexpr std::int64_t kWarm = 50'000, kIntervals = 300'000;
  ulvstore::RecordHooks hooks;
  hooks._max_chunk = 100;
  hooks._clock_ms = [&] { return clock += 400; };
  hooks._stored = [&](korveth::Store&, const ulvstore::RecordedChunk&) {
    ++intervals;
    if (intervals == kWarm) first = ResidentBytes();
    if (intervals == kIntervals) {
      growth = ResidentBytes() - first;
      stop.store(true);
    }
  };
  const ulvstore::RecordTotals totals =
      ulvstore::RecordStream(fd, Path("r.ulv"), 3600, 1, &stop, hooks);
  ::close(fd);
  EXPECT_EQ(totals._slots, kIntervals);
  EXPECT_GT(totals._bytes, 0);
  EXPECT_LE(totals._bytes, 100 * kIntervals);
  EXPECT_LT(growth, std::int64_t(1) << 20) << "resident memory grew by " << growth << " bytes";
  EXPECT_EQ(Run("check r.ulv").code, 0);
}
#endif

TEST_F(ToolTest, TraceHelpAndVersion) {
  MakeStore("s.ulv");
  Result r = Run("cat s.ulv --from newest --to newest --trace");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, Payload(13));
  EXPECT_NE(r.err.find("set_initial_time"), std::string::npos);
  // The library's Latin-1 text comes out as UTF-8.
  EXPECT_NE(r.err.find("Tama\xC3\xB1os"), std::string::npos);
  EXPECT_EQ(r.err.find("Tama\xF1os"), std::string::npos);
  EXPECT_EQ(Run("cat s.ulv --from newest --to newest").err, "");

  r = Run("--version");
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("ulvstore 1."), std::string::npos);
  // Each command's help explains the forms it takes, and only those; every
  // one gives the exit status.
  struct HelpCase {
    const char* command;
    bool times;
    bool durations;
  } helps[] = {{"", true, true},          {"create", false, true}, {"info", false, false},
               {"slots", true, true},     {"cat", true, true},     {"extract", true, true},
               {"record", false, true},   {"check", false, false}, {"compact", false, false},
               {"dump", true, true},      {"restore", false, false}, {"salvage", false, false},
               {"plot", true, true},      {"demo", false, false}};
  for (const HelpCase& h : helps) {
    r = Run(std::string(h.command) + " --help");
    EXPECT_EQ(r.code, 0) << h.command;
    EXPECT_NE(r.out.find("Usage"), std::string::npos) << h.command;
    EXPECT_EQ(r.out.find("Times T:") != std::string::npos, h.times) << h.command;
    EXPECT_EQ(r.out.find("Durations:") != std::string::npos, h.durations) << h.command;
    EXPECT_NE(r.out.find("Exit status:"), std::string::npos) << h.command;
    EXPECT_EQ(r.out.find(" TEXT "), std::string::npos) << h.command << " names a type TEXT";
  }
  EXPECT_NE(Run("slots --help").out.find("--from TIME"), std::string::npos);
  EXPECT_NE(Run("create --help").out.find("--total DURATION"), std::string::npos);
  EXPECT_NE(Run("record --help").out.find("--max-chunk SIZE"), std::string::npos);
}

}  // namespace
