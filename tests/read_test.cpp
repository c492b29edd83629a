// Positioning by time and reading slots back, before and after the ring has
// wrapped.
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "test_util.h"

namespace korveth {
namespace test {
namespace {

using ulv::PersistenceInspector;

struct Slot {
  bool ok;
  std::string data;
  bool null;
  std::int64_t size;
  std::int64_t time;
};

class ReadTest : public ::testing::Test {
 protected:
  ReadTest() : clock(1000) {}
  ~ReadTest() override { store->FreeMemory(buffer); }
  void Open(std::int64_t total, int interval = 1) {
    path = TempPath("store");
    store.reset(new P(path, P::create_mode, total, interval));
  }
  // Writes slot `k`'s payload at the next second (or the same one).
  std::int64_t Put(std::int64_t n, std::uint32_t seed, std::int64_t advance = 1) {
    clock.Advance(advance);
    std::string data = Payload(n, seed);
    return store->Write(n ? data.data() : nullptr, n);
  }
  Slot Next() {
    Slot s;
    s.time = -7;
    s.size = -7;
    s.ok = store->ReadChunk(&buffer, s.size, s.time);
    s.null = buffer == nullptr;
    if (buffer) s.data.assign(buffer, static_cast<std::size_t>(s.size));
    return s;
  }
  // The times of one pass from `time` up to the false result.
  std::vector<std::int64_t> Pass(std::int64_t time) {
    EXPECT_TRUE(store->SetInitialTime(time));
    std::vector<std::int64_t> times;
    for (const ReadSlot& s : ReadBack(*store, time, 10000)) times.push_back(s.time);
    return times;
  }

  FakeClock clock;
  std::string path;
  std::unique_ptr<P> store;
  char* buffer = nullptr;
};

TEST_F(ReadTest, PositionsInANeverWrappedRing) {
  Open(10);
  std::vector<std::int64_t> t;
  for (int k = 0; k < 5; ++k) t.push_back(Put(10, k, 2));  // stamps two seconds apart
  const Bytes stored = ReadFile(path);
  PersistenceInspector in(*store);
  struct Case {
    std::int64_t time;
    bool ok;
    std::vector<std::int64_t> start;  // acceptable first slots
  };
  const Case cases[] = {
      {1, true, {t[0]}},     {t[0], true, {t[0]}},           {t[4], true, {t[4]}},
      {t[2], true, {t[2]}},  {t[2] + 1, true, {t[2], t[3]}}, {t[0] - 1, false, {}},
      {t[4] + 1, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.time);
    ASSERT_TRUE(store->SetInitialTime(t[1]));  // an earlier position is lost
    EXPECT_EQ(store->SetInitialTime(c.time), c.ok);
    if (!c.ok) {
      // The object's own cursor is back on the writer's.
      EXPECT_EQ(in.header()._index_offset, format::kRingBegin + 5 * format::kSlotSize);
      // No position: nothing read, the time left as it was.
      Slot s = Next();
      EXPECT_FALSE(s.ok);
      EXPECT_TRUE(s.null);
      EXPECT_EQ(s.size, 0);
      EXPECT_EQ(s.time, -7);
      continue;
    }
    Slot s = Next();
    EXPECT_TRUE(s.ok);
    EXPECT_NE(std::find(c.start.begin(), c.start.end(), s.time), c.start.end()) << s.time;
  }
  // Positioning never writes, the writer's cursor included.
  EXPECT_EQ(ReadFile(path), stored);
}

TEST_F(ReadTest, PositionsOnBothSidesOfTheWrap) {
  Open(6);
  std::vector<std::int64_t> t;
  for (int k = 0; k < 10; ++k) t.push_back(Put(5, k));  // cursor on slot 4
  // Stored: t[4]..t[9]; t[4], t[5] near the ring's end, t[6].. from its start.
  for (int k = 4; k < 10; ++k) {
    ASSERT_TRUE(store->SetInitialTime(t[k]));
    Slot s = Next();
    EXPECT_EQ(s.time, t[k]);
    EXPECT_EQ(s.data, Payload(5, k));
  }
  EXPECT_FALSE(store->SetInitialTime(t[3]));
  EXPECT_FALSE(store->SetInitialTime(t[9] + 1));
}

TEST_F(ReadTest, StoreWithNoSlotWritten) {
  Open(4);
  const Bytes stored = ReadFile(path);
  for (std::int64_t time : {0, 1}) {
    EXPECT_TRUE(store->SetInitialTime(time));
    EXPECT_EQ(PersistenceInspector(*store).header()._index_offset, format::kRingBegin);
    Slot s = Next();
    EXPECT_FALSE(s.ok);  // the pass ends at once
    EXPECT_TRUE(s.null);
    EXPECT_EQ(s.size, 0);
  }
  EXPECT_FALSE(store->SetInitialTime(2));
  EXPECT_EQ(ReadFile(path), stored);
}

TEST_F(ReadTest, ProbesStayWithinLogBoundOnALargeRing) {
  const std::int64_t slots = 3000;
  Open(slots);
  std::vector<std::int64_t> t;
  for (std::int64_t k = 0; k < slots + 1234; ++k) t.push_back(Put(0, 0));
  LogCapture log;
  int bound = 1;
  while ((std::int64_t(1) << bound) <= slots + 1) ++bound;
  for (std::int64_t k = 1234; k < static_cast<std::int64_t>(t.size()); k += 97) {
    log.Clear();
    ASSERT_TRUE(store->SetInitialTime(t[static_cast<std::size_t>(k)]));
    // One read of the cursor's slot, then the probes.
    EXPECT_LE(log.Count("Persistence::read_index\n") - 1, bound);
    EXPECT_EQ(Next().time, t[static_cast<std::size_t>(k)]);
  }
}

TEST_F(ReadTest, PositioningMessages) {
  Open(4);
  std::int64_t a = Put(3, 1);
  LogCapture log;
  ASSERT_TRUE(store->SetInitialTime(a));
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{"Persistence::set_initial_time\n",
                                                      "Persistence::read_header\n",
                                                      "Lectura de datos de cabecera.\n",
                                                      "_header_size:          104\n",
                                                      "_total_time:           4\n",
                                                      "_begin_index_offset    104\n",
                                                      "_end_index_offset:     168\n",
                                                      "_index_offset:         120\n",
                                                      "_first_free_space:     219\n",
                                                      "_recycling:            0\n",
                                                      "_first_time:           1001\n",
                                                      "_last_time:            1001\n",
                                                      "_free_list:            0\n",
                                                      "Persistence::read_index\n",
                                                      "Estableciendo posicion inicial.\n",
                                                      "_header_size:          104\n",
                                                      "_total_time:           4\n",
                                                      "_begin_index_offset:   104\n",
                                                      "_end_index_offset:     168\n",
                                                      "_index_offset:         120\n",
                                                      "_first_free_space:     219\n",
                                                      "_recycling:            0\n",
                                                      "_first_time:           1001\n",
                                                      "_last_time:            1001\n",
                                                      "readed 0 at 0.\n",
                                                      "calculated 1001 at 4.\n",
                                                      "Persistence::read_index\n",
                                                      "Tiempo calculado: 1001."}));
  log.Clear();
  EXPECT_FALSE(store->SetInitialTime(a + 1));
  EXPECT_EQ(log.Messages().back(), "Time requested not in file\n");
}

TEST_F(ReadTest, NeverWrappedRingReadsEachSlotOnceThenTheCursorSlot) {
  Open(8);
  std::vector<std::int64_t> t;
  for (int k = 0; k < 5; ++k) t.push_back(Put(k == 2 ? 0 : 20 + k, k));
  ASSERT_TRUE(store->SetInitialTime(1));
  for (int k = 0; k < 5; ++k) {
    Slot s = Next();
    EXPECT_TRUE(s.ok);
    EXPECT_EQ(s.time, t[k]);
    if (k == 2) {
      EXPECT_TRUE(s.null);  // a slot without data
      EXPECT_EQ(s.size, 0);
    } else {
      EXPECT_EQ(s.data, Payload(20 + k, k));
    }
  }
  Slot end = Next();
  EXPECT_FALSE(end.ok);
  EXPECT_TRUE(end.null);
  EXPECT_EQ(end.size, 0);
  EXPECT_EQ(end.time, 0);
}

TEST_F(ReadTest, WrappedRingReadsEverySlotThenTheOldestAgain) {
  Open(4);
  std::vector<std::int64_t> t;
  for (int k = 0; k < 7; ++k) t.push_back(Put(8, k));  // oldest is t[3], on slot 3
  const Bytes stored = ReadFile(path);
  PersistenceInspector in(*store);
  ASSERT_TRUE(store->SetInitialTime(1));
  for (int k = 3; k < 7; ++k) {
    Slot s = Next();
    EXPECT_TRUE(s.ok);
    EXPECT_EQ(s.time, t[k]);
    EXPECT_EQ(s.data, Payload(8, k));
    EXPECT_EQ(in.header()._recycling, 1);  // reading never counts wraps
  }
  Slot again = Next();
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.time, t[3]);
  EXPECT_EQ(again.data, Payload(8, 3));
  // Nor writes anything.
  EXPECT_EQ(ReadFile(path), stored);
}

TEST_F(ReadTest, NewestSlotThenFalse) {
  Open(4);
  Put(3, 1);
  std::int64_t b = Put(3, 2);
  ASSERT_TRUE(store->SetInitialTime(b));
  EXPECT_TRUE(Next().ok);
  EXPECT_FALSE(Next().ok);
}

TEST_F(ReadTest, NoPositionGivesFalseAndReleasesTheBuffer) {
  Open(4);
  Put(3, 1);
  ASSERT_TRUE(store->SetInitialTime(1));
  ASSERT_FALSE(Next().null);  // holds a buffer now
  ASSERT_FALSE(store->SetInitialTime(5000));
  LogCapture log;
  std::int64_t size = 9, time = 42;
  EXPECT_FALSE(store->ReadChunk(&buffer, size, time));
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(time, 42);
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{"Persistence::read_chunk\n",
                                                      "There is _NO_ valid position.\n"}));
  store->FreeMemory(nullptr);
}

TEST_F(ReadTest, ManyWritesInOneSecondPositionAtTheOldestAndEnd) {
  Open(6);
  // Two slots in the second before, then five in one second across the wrap.
  Put(1, 0);
  Put(1, 1);
  std::int64_t same = Put(1, 2);
  for (int k = 3; k < 7; ++k) Put(1, k, 0);
  // Ring now: slot 0 holds k=6; slots 1..5 hold k=1..5; oldest is slot 1.
  std::vector<std::int64_t> times = Pass(same);
  EXPECT_EQ(times, std::vector<std::int64_t>(5, same));
  // A ring whose slots all carry one time still ends, after one lap.
  for (int k = 7; k < 13; ++k) Put(1, k, 0);
  EXPECT_EQ(Pass(same).size(), 6u);
  EXPECT_EQ(Pass(1).size(), 6u);
}

TEST_F(ReadTest, NewPositionStartsANewPass) {
  Open(5);
  std::vector<std::int64_t> t;
  for (int k = 0; k < 4; ++k) t.push_back(Put(2, k));
  ASSERT_TRUE(store->SetInitialTime(t[3]));
  EXPECT_TRUE(Next().ok);  // the newest: the pass stops right after it
  EXPECT_EQ(Pass(t[1]), (std::vector<std::int64_t>{t[1], t[2], t[3]}));
}

TEST_F(ReadTest, RandomRoundTripThroughSeveralWraps) {
  Open(13);
  std::mt19937 gen(99);
  std::vector<std::pair<std::int64_t, std::string>> written;
  for (int w = 0; w < 13 * 5 + 6; ++w) {
    std::int64_t n = gen() % 4 ? gen() % 700 : 0;
    std::string data = Payload(n, static_cast<std::uint32_t>(w));
    clock.Advance(gen() % 3);  // sometimes several writes in one second
    std::int64_t stamp = store->Write(data.data(), n);
    written.emplace_back(stamp, data);
    if (w % 9 != 0) continue;
    // Every payload still in the ring comes back, in write order.
    std::size_t live = std::min<std::size_t>(written.size(), 13);
    ASSERT_TRUE(store->SetInitialTime(1));
    for (std::size_t i = written.size() - live; i < written.size(); ++i) {
      Slot s = Next();
      ASSERT_TRUE(s.ok) << w << " " << i;
      ASSERT_EQ(s.time, written[i].first);
      ASSERT_EQ(s.data, written[i].second);
      ASSERT_EQ(s.null, written[i].second.empty());
    }
    ASSERT_FALSE(Next().ok);
  }
}

TEST_F(ReadTest, PayloadsOfVeryDifferentSizesInARow) {
  Open(8);
  const std::int64_t sizes[] = {10, 70000, 300, 0, 200000, 5, 65536, 65537};
  for (std::size_t k = 0; k < 8; ++k) Put(sizes[k], static_cast<std::uint32_t>(k));
  ASSERT_TRUE(store->SetInitialTime(1));
  for (std::size_t k = 0; k < 8; ++k) {
    Slot s = Next();
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.data, Payload(sizes[k], static_cast<std::uint32_t>(k))) << k;
  }
}

TEST_F(ReadTest, FileTruncatedUnderTheReaderGivesAnError) {
  Open(64);
  for (int k = 0; k < 40; ++k) Put(3000, k);
  P reader(path, P::read_mode, 0, 1);
  ASSERT_TRUE(reader.SetInitialTime(1));
  char* data = nullptr;
  std::int64_t size = 0, time = 0;
  ASSERT_TRUE(reader.ReadChunk(&data, size, time));  // the reader has the file mapped now
  // Another process empties the file: pages the reader had are gone.
  WriteFile(path, Bytes(60, 0));
  EXPECT_THROW(reader.ReadChunk(&data, size, time), const char*);
  EXPECT_THROW(reader.SetInitialTime(1), const char*);
  reader.FreeMemory(data);
}

TEST_F(ReadTest, DamagedChunkHeaderIsRefusedBeforeAllocating) {
  Open(2);
  Put(10, 1);
  Put(10, 2);
  const std::int64_t chunk = StoreImage::FromFile(path).slot(0)._offset;
  const Bytes good = ReadFile(path);
  struct Case {
    const char* name;
    std::int64_t data_len;
  };
  const Case cases[] = {
      {"negative length", -1},
      {"length above capacity", 11},
      {"length past the end of the file", INT64_MAX / 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = good;
    Put64(b, chunk + format::at::kChunkDataLen, c.data_len);
    if (c.data_len > 11) Put64(b, chunk + format::at::kChunkCapacity, c.data_len);
    WriteFile(path, b);
    ASSERT_TRUE(store->SetInitialTime(1));
    std::int64_t size = 0, time = 0;
    try {
      store->ReadChunk(&buffer, size, time);
      ADD_FAILURE() << "no throw";
    } catch (const char* m) {
      EXPECT_STREQ(m, "Damaged data chunk.");
    }
    EXPECT_EQ(buffer, nullptr);
  }
}

// Between positioning and reading, an operation that reloads the header or
// a write that fails: the pass goes on from the slot that was positioned, as
// the file holds it, and never back in time.
TEST_F(ReadTest, FirstTimeOrAFailedWriteBetweenPositionAndReadKeepsThePositionedSlot) {
  enum class Between { kFirstTime, kFailedWrite, kFailedEmptyWrite };
  struct Expected {
    bool ok;
    std::int64_t time;
    std::int64_t size;
  };
  struct Case {
    const char* name;
    std::int64_t slots;
    int writes;  // of 4 bytes, stamped 1001, 1002, ...
    std::int64_t position;
    Between between;
    std::int64_t later;  // seconds between the last write and the operation
    std::vector<Expected> reads;
  };
  const Case cases[] = {
      {"filling", 4, 3, 1002, Between::kFirstTime, 0,
       {{true, 1002, 4}, {false, 1001, 4}, {true, 1002, 4}}},
      {"wrapped", 4, 6, 1005, Between::kFirstTime, 0,
       {{true, 1005, 4}, {false, 1004, 4}, {true, 1005, 4}}},
      {"failed write", 1, 1, 1001, Between::kFailedWrite, 5, {{true, 1001, 4}, {false, 1001, 4}}},
      // The write took the writer's cursor, an empty slot, for its own, in
      // the second of the newest slot.
      {"failed empty write", 2, 1, 1001, Between::kFailedEmptyWrite, 0,
       {{false, 0, 0}, {true, 1001, 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock.Set(1000);
    Open(c.slots);
    for (int k = 0; k < c.writes; ++k) Put(4, static_cast<std::uint32_t>(k));
    store->close();
    // A read-mode object: its writes fail at the first write to the file.
    P reader(path, P::read_mode, c.slots, 1);
    ASSERT_TRUE(reader.SetInitialTime(c.position));
    clock.Advance(c.later);
    switch (c.between) {
      case Between::kFirstTime:
        EXPECT_EQ(reader.FirstTime(), 1001 + (c.writes > c.slots ? c.writes - c.slots : 0));
        break;
      case Between::kFailedWrite:
        EXPECT_NE(Thrown([&] { reader.Write("abcd", 4); }), "");
        break;
      case Between::kFailedEmptyWrite:
        EXPECT_NE(Thrown([&] { reader.Write(nullptr, 0); }), "");
        break;
    }
    char* data = nullptr;
    for (std::size_t i = 0; i < c.reads.size(); ++i) {
      SCOPED_TRACE(i);
      std::int64_t size = -7, time = -7;
      EXPECT_EQ(reader.ReadChunk(&data, size, time), c.reads[i].ok);
      EXPECT_EQ(time, c.reads[i].time);
      EXPECT_EQ(size, c.reads[i].size);
      if (c.reads[i].size == 0 || !data) {
        EXPECT_EQ(data, nullptr);
        continue;
      }
      const std::int64_t k = c.reads[i].time - 1001;
      EXPECT_EQ(std::string(data, 4), Payload(4, static_cast<std::uint32_t>(k)));
    }
    reader.FreeMemory(data);
  }
}

// Readers whose file cannot be read in place (a wrapping Env) load every
// record through the file; both ways must give every position and every pass
// alike: wrapped rings, slots without data, several writes in one second,
// times between and outside the stored ones, with checksums and without.
TEST_F(ReadTest, InPlaceAndThroughTheFileAgree) {
  for (const bool checksums : {false, true}) {
    SCOPED_TRACE(checksums ? "checksums" : "plain");
    path = TempPath(checksums ? "sums" : "plain");
    P::Options options;
    options.checksums = checksums;
    store.reset(new P(path, P::create_mode, 40, 1, options));
    const std::int64_t sizes[] = {0, 1, 200, 4096, 0, 3000, 48, 700};
    for (std::uint32_t k = 0; k < 70; ++k) Put(sizes[k % 8] + k, k, k % 5 == 0 ? 0 : 1 + k % 3);
    Put(0, 99);
    FaultEnv wrapped;
    platform::SetEnv(&wrapped);
    P through(path, P::read_mode, 0, 1);
    platform::SetEnv(nullptr);
    P in_place(path, P::read_mode, 0, 1);
    const std::int64_t first = in_place.FirstTime();
    for (std::int64_t t = first - 2; t <= clock.Now() + 2; ++t) {
      SCOPED_TRACE(t);
      EXPECT_EQ(through.SetInitialTime(t), in_place.SetInitialTime(t));
      const std::vector<ReadSlot> expected = ReadBack(through, t);
      EXPECT_EQ(ReadBack(in_place, t), expected);
    }
    EXPECT_EQ(ReadBack(in_place, 1), ReadBack(through, 1));
    EXPECT_EQ(ReadBack(in_place, 1).size(), 40u);
  }
}


// A pass hands the caller's buffer back, refilled, while the payload fits in
// it, and a new one (taken while the old one is still held, so at another
// address) when it does not; the contents are always the slot's own. In place
// and through the file alike, with and without checksums.
TEST_F(ReadTest, BufferGivenBackIsReusedWhileLargeEnough) {
  struct Step {
    std::int64_t size;
    bool same;  // the buffer handed in comes back
  };
  // After the first, each step gets the buffer of the one before it. A slot
  // without data hands out none.
  const Step steps[] = {{100, false}, {60, true},   {100, true}, {101, false}, {1, true},
                        {4096, false}, {4096, true}, {0, false},  {50, false},  {3000, false},
                        {2999, true},  {1, true}};
  const std::int64_t n = static_cast<std::int64_t>(sizeof steps / sizeof steps[0]);
  for (const bool checksums : {false, true}) {
    path = TempPath(checksums ? "sums" : "plain");
    P::Options options;
    options.checksums = checksums;
    store.reset(new P(path, P::create_mode, 64, 1, options));
    for (std::int64_t k = 0; k < n; ++k) Put(steps[k].size, static_cast<std::uint32_t>(k));
    FaultEnv wrapped;
    platform::SetEnv(&wrapped);
    P through(path, P::read_mode, 0, 1);
    platform::SetEnv(nullptr);
    P in_place(path, P::read_mode, 0, 1);
    for (P* reader : {&in_place, &through}) {
      SCOPED_TRACE(std::string(checksums ? "checksums, " : "plain, ") +
                   (reader == &in_place ? "in place" : "through the file"));
      ASSERT_TRUE(reader->SetInitialTime(1));
      char* data = nullptr;
      for (std::int64_t k = 0; k < n; ++k) {
        SCOPED_TRACE(k);
        const char* given = data;
        std::int64_t size = -1, time = -1;
        EXPECT_EQ(reader->ReadChunk(&data, size, time), true);
        ASSERT_EQ(size, steps[k].size);
        if (steps[k].size == 0) {
          EXPECT_EQ(data, nullptr);
          continue;
        }
        ASSERT_NE(data, nullptr);
        if (given) {
          EXPECT_EQ(data == given, steps[k].same);
        }
        EXPECT_EQ(std::string(data, static_cast<std::size_t>(size)),
                  Payload(steps[k].size, static_cast<std::uint32_t>(k)));
      }
      reader->FreeMemory(data);
    }
  }
}

// A buffer that another reader handed out is released by the reader it is
// given to, which reads its slot into a buffer of its own, however large the
// last one it lent was; the reader that handed it out does not take it back.
TEST_F(ReadTest, ABufferFromAnotherReaderIsReleasedAndTheSlotRead) {
  Open(64);
  std::int64_t times[3];
  for (std::uint32_t k = 0; k < 3; ++k) times[k] = Put(100 + 100 * k, k);
  P lender(path, P::read_mode, 0, 1);
  P borrower(path, P::read_mode, 0, 1);
  std::int64_t size = 0, time = 0;
  char* lent = nullptr;
  ASSERT_TRUE(lender.SetInitialTime(1));
  ASSERT_TRUE(lender.ReadChunk(&lent, size, time));
  ASSERT_EQ(size, 100);
  // The borrower last lent 300 bytes of its own.
  char* own = nullptr;
  ASSERT_TRUE(borrower.SetInitialTime(times[2]));
  ASSERT_TRUE(borrower.ReadChunk(&own, size, time));
  borrower.FreeMemory(own);
  ASSERT_TRUE(borrower.SetInitialTime(times[1]));
  char* data = lent;
  for (std::uint32_t k = 1; k < 3; ++k) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(borrower.ReadChunk(&data, size, time));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(data, static_cast<std::size_t>(size)), Payload(100 + 100 * k, k));
  }
  borrower.FreeMemory(data);
  data = nullptr;
  ASSERT_TRUE(lender.ReadChunk(&data, size, time));
  EXPECT_EQ(std::string(data, static_cast<std::size_t>(size)), Payload(200, 1));
  lender.FreeMemory(data);
}

}  // namespace
}  // namespace test
}  // namespace korveth
