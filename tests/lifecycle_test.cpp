// Creating, reopening and closing stores: the byte image of a new store, each
// open mode, refused headers and free lists, and the messages on the way.
#include <gtest/gtest.h>

#include "korveth/Check.h"
#include "support/mem_env.h"
#include "test_util.h"

namespace korveth {
namespace test {
namespace {

using test::Thrown;
namespace at = format::at;
using format::kHeaderSize;
using format::kSlotSize;

// The expected sizes separate the ring from the file: the ring takes one slot for each interval,
// while the file is given room for one slot for each second of the total.
TEST(StoreFile, NewStoreImageMatchesLayout) {
  struct Case {
    std::int64_t total;
    int interval;
    std::int64_t end;
    std::size_t file_size;
  };
  // With a 104-byte header and 16-byte slots, 600 seconds at interval 1 puts both ends at 9704.
  // Ten seconds at interval 2 ends the ring at 104 + 5 * 16 = 184, yet the file runs on to 104 +
  // 10 * 16 = 264.
  for (const Case& c : {Case{600, 1, kHeaderSize + kSlotSize * 600, kHeaderSize + kSlotSize * 600},
                        Case{10, 2, kHeaderSize + kSlotSize * 5, kHeaderSize + kSlotSize * 10}}) {
    SCOPED_TRACE(c.total);
    std::string path = TempPath("new");
    { P store(path, P::create_mode, c.total, c.interval); }
    Bytes b = ReadFile(path);
    ASSERT_EQ(b.size(), c.file_size);
    EXPECT_EQ(Get64(b, 0), 0);
    EXPECT_EQ(Get64(b, at::kHeaderSizeField), kHeaderSize);
    EXPECT_EQ(Get64(b, at::kTotalTime), c.total);
    EXPECT_EQ(Get64(b, at::kBeginIndex), kHeaderSize);
    EXPECT_EQ(Get64(b, at::kEndIndex), c.end);
    EXPECT_EQ(Get64(b, at::kIndex), kHeaderSize);
    EXPECT_EQ(Get64(b, at::kFirstFreeSpace), c.end);
    for (std::int64_t o = at::kRecycling; o < at::kInterval; o += 8) EXPECT_EQ(Get64(b, o), 0) << o;
    EXPECT_EQ(Get32(b, at::kInterval), c.interval);
    // Covers the rest of the header, the ring and the tail behind it. ASSERT stops at the first
    // stray byte, where EXPECT could report thousands.
    for (std::size_t o = at::kInterval + 4; o < b.size(); ++o) ASSERT_EQ(b[o], 0) << o;
  }
}

// Checks the constructor alone, without a file: 10 seconds at interval 2 give 5 slots, so the ring
// ends at 184. Free space begins at that same offset because no data has been stored yet.
TEST(StoreFile, HeaderRecordBuildsNewStoreValues) {
  P::reg_idx_header h(10, 2);
  EXPECT_EQ(h._end_index_offset, kHeaderSize + 5 * kSlotSize);
  EXPECT_EQ(h._first_free_space, kHeaderSize + 5 * kSlotSize);
  EXPECT_EQ(h._index_offset, kHeaderSize);
  P::reg_data d;
  EXPECT_EQ(d._type, 1);
  EXPECT_EQ(d._flags_len, 4);
  EXPECT_EQ(d._total_data_len, 0);
}

// The first store has a larger ring and a chunk behind it. A size of exactly 104 + 2 * 16 = 136
// shows that neither is left after the second creation.
TEST(OpenModes, CreateOverExistingStoreEmptiesIt) {
  std::string path = TempPath("s");
  {
    P store(path, P::create_mode, 4, 1);
    store.Write("abc", 3);
  }
  { P store(path, P::create_mode, 2, 1); }
  EXPECT_EQ(ReadFile(path).size(), std::size_t(kHeaderSize + 2 * kSlotSize));
}

// Comparing whole files also pins that the image depends on the total and interval alone, so
// nothing such as the path may find its way into it.
TEST(OpenModes, AppendOnMissingFileCreatesItAsCreateDoes) {
  std::string a = TempPath("a");
  std::string b = TempPath("b");
  { P store(a, P::append_mode, 8, 2); }
  { P store(b, P::create_mode, 8, 2); }
  EXPECT_EQ(ReadFile(a), ReadFile(b));
}

// The total given to an append open counts only when the file has to be made; for an existing
// store the header decides. The interval must still agree, which is why both opens pass 1.
TEST(OpenModes, AppendKeepsStoredTotalTime) {
  std::string path = TempPath("s");
  { P store(path, P::create_mode, 6, 1); }
  P store(path, P::append_mode, 100, 1);
  EXPECT_EQ(ReadFile(path).size(), std::size_t(kHeaderSize + 6 * kSlotSize));
  // A write stores the header the object works with.
  store.Write("x", 1);
  // Reading the file right after the open would only show the old header. After the write, a 6
  // here proves that the object itself took over the stored value and not the 100 it was given.
  EXPECT_EQ(StoredHeader(path)._total_time, 6);
}

// The cases share three paths, and the files are compared once after the loop, so a change made by
// any one refusal is caught at the end.
TEST(OpenModes, RefusalsLeaveFilesAlone) {
  std::string store_path = TempPath("s");
  { P store(store_path, P::create_mode, 6, 2); }
  const Bytes before = ReadFile(store_path);
  std::string short_path = TempPath("short");
  // Fifty bytes are fewer than the 104 of a header, so the open fails while reading it, before any
  // field can be judged.
  WriteFile(short_path, Bytes(50, 0));
  std::string missing = TempPath("missing");

  struct Case {
    const char* name;
    std::string path;
    // An int, so that the table can hold 3, which is none of the open modes; the cast is made at
    // the call.
    int mode;
    std::int64_t total;
    int interval;
    const char* message;
  };
  // Each row should fail for one reason only. Interval 3 divides 6, so that row is about the
  // stored interval of 2, and -4 is a multiple of 2, so it is refused for its sign. INT64_MAX / 8
  // slots of 16 bytes need about twice what a signed 64-bit offset can hold.
  const Case cases[] = {
      {"append, other interval", store_path, P::append_mode, 6, 1,
       "Interval times not match with file."},
      {"read, other interval", store_path, P::read_mode, 6, 3,
       "Interval times not match with file."},
      {"read, missing file", missing, P::read_mode, 6, 1, "Can't open file for read."},
      {"unknown mode", missing, 3, 6, 1, "Unkown mode."},
      {"append, 50-byte file", short_path, P::append_mode, 6, 1, "Can't read all data"},
      {"read, 50-byte file", short_path, P::read_mode, 6, 1, "Can't read all data"},
      {"create, interval 0", missing, P::create_mode, 6, 0, "Invalid total time or interval."},
      {"create, negative interval", missing, P::create_mode, 6, -2,
       "Invalid total time or interval."},
      {"create, total 0", missing, P::create_mode, 0, 1, "Invalid total time or interval."},
      {"create, total not a multiple", missing, P::create_mode, 7, 2,
       "Invalid total time or interval."},
      {"create, ring offsets overflow", missing, P::create_mode, INT64_MAX / 8, 1,
       "Invalid total time or interval."},
      {"append missing, total 0", missing, P::append_mode, 0, 1, "Invalid total time or interval."},
      {"create over store, bad total", store_path, P::create_mode, -4, 2,
       "Invalid total time or interval."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        Thrown([&] { P store(c.path, static_cast<P::open_type>(c.mode), c.total, c.interval); }),
        c.message);
  }
  // The last row is a creation over this store with a bad total, so equality here requires the
  // arguments to be checked before the old file is emptied.
  EXPECT_EQ(ReadFile(store_path), before);
  EXPECT_EQ(ReadFile(short_path), Bytes(50, 0));
  // Holds for the refused creations, the unknown mode and the append that would have had to create
  // the file.
  EXPECT_FALSE(FileExists(missing));
}

// The constructor reports the requested seconds and the structure sizes before it looks at the
// mode, so even a refused open leaves these five messages and no others.
TEST(OpenModes, UnknownModeStillEmitsOpeningMessages) {
  LogCapture log;
  std::string path = TempPath("s");
  EXPECT_EQ(Thrown([&] { P store(path, static_cast<P::open_type>(3), 5, 1); }), "Unkown mode.");
  ASSERT_EQ(log.Messages(),
            (std::vector<std::string>{"Segundos que se piden: 5\n", "Tama\xF1os de estructuras.\n",
                                      "reg_idx_header: 104\n", "reg_idx:        16\n",
                                      "reg_data:       48\n"}));
}

// Each case changes one 64-bit field of a good image, so the refusal can only come from the check
// on that field. Both modes must refuse, and append, which normally writes the header back, must
// not do so here.
TEST(OpenModes, DamagedHeaderIsRefusedUnchanged) {
  std::string path = TempPath("s");
  { P store(path, P::create_mode, 8, 1); }
  const Bytes good = ReadFile(path);
  struct Case {
    const char* name;
    std::int64_t at;
    std::int64_t value;
  };
  // 104 + 8 * 16 = 232, which is also the file size, since the interval is 1. The cursor may be
  // 104 to 216 in steps of 16: 88, 112 and 232 itself are refused. First free space may equal 232
  // in this file, but neither 216 nor 233.
  const std::int64_t end = kHeaderSize + 8 * kSlotSize;
  const Case cases[] = {
      {"begin offset", at::kBeginIndex, kHeaderSize + kSlotSize},
      {"end offset not on a slot", at::kEndIndex, end - 3},
      {"end offset at begin", at::kEndIndex, kHeaderSize},
      {"total time against slots", at::kTotalTime, 9},
      {"cursor before ring", at::kIndex, kHeaderSize - kSlotSize},
      {"cursor past ring", at::kIndex, end},
      {"cursor between slots", at::kIndex, kHeaderSize + kSlotSize / 2},
      {"negative recycling", at::kRecycling, -1},
      {"first free space before ring end", at::kFirstFreeSpace, end - kSlotSize},
      {"first free space past file end", at::kFirstFreeSpace, end + 1},
      {"free list outside data area", at::kFreeList, 60},
      {"free list past first free space", at::kFreeList, end + 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy each time keeps the damage of one case out of the next.
    Bytes b = good;
    Put64(b, c.at, c.value);
    WriteFile(path, b);
    for (auto mode : {P::append_mode, P::read_mode}) {
      EXPECT_EQ(Thrown([&] { P store(path, mode, 8, 1); }), "Damaged store header.");
    }
    EXPECT_EQ(ReadFile(path), b);
  }
  // The interval check comes first and keeps its message.
  Bytes b = good;
  Put64(b, at::kBeginIndex, kHeaderSize + kSlotSize);
  WriteFile(path, b);
  // This file has two faults at once, the moved begin offset and an interval of 2 against the
  // stored 1, so the message tells which check ran first.
  EXPECT_EQ(Thrown([&] { P store(path, P::read_mode, 8, 2); }),
            "Interval times not match with file.");
}

// Reads and writes of zero bytes succeed at the end of the file: a slot
// without data is copied as a chunk of length 0, the last record of the new
// store, and reads back as an empty buffer. A read past the end fails. In
// memory, where nothing is read from a mapping.
TEST(CheckedIo, ZeroBytesAndReadPastEnd) {
  // Declared ahead of the stores because locals are destroyed in reverse order: the stores must
  // close while their files in memory still exist.
  MemEnv mem;
  ScopedEnv installed(&mem);
  FakeClock clock(1000);
  P store("s", P::create_mode, 2, 1);
  // The clock moves before each write so that the two writes land in different slots; within one
  // second the empty write would replace "abc".
  clock.Advance();
  store.Write("abc", 3);
  clock.Advance();
  const std::int64_t empty = store.Write(nullptr, 0);
  ASSERT_EQ(store.ExtractFile(1, empty, "copy"), 1);
  const StoreImage image(mem._files["copy"]);
  const std::int64_t last = image.slot(1)._offset;
  // The chunk header is the last thing in the copy, so the reader has to fetch zero bytes at
  // exactly the end of the file.
  EXPECT_EQ(image.size(), last + format::kChunkHeaderSize);
  EXPECT_EQ(image.chunk(last)._data_len, 0);
  {
    P reader("copy", P::read_mode, 2, 1);
    const std::vector<ReadSlot> slots = ReadBack(reader);
    ASSERT_EQ(slots.size(), 2u);
    EXPECT_EQ(slots[1].time, empty);
    EXPECT_EQ(slots[1].data, "");
  }
  // The ring's last slot cut 8 bytes short under a reader.
  P reader("s", P::read_mode, 2, 1);
  // The ring ends at 136 and the file now at 128, so the first slot is whole and only half of the
  // second is left. The reader opened before the cut, so the header checks of an open cannot catch
  // this.
  mem._files["s"].resize(kHeaderSize + 2 * kSlotSize - 8);
  EXPECT_EQ(Thrown([&] { ReadBack(reader); }), "Can't read all data");
}

// Opening for reading succeeds; the refusal comes at the write, with the same message as a short
// read, and the file keeps every byte.
TEST(CheckedIo, WriteOnReadModeStoreFails) {
  std::string path = TempPath("s");
  { P store(path, P::create_mode, 2, 1); }
  const Bytes before = ReadFile(path);
  P store(path, P::read_mode, 2, 1);
  EXPECT_EQ(Thrown([&] { store.Write("x", 1); }), "Can't read all data");
  EXPECT_EQ(ReadFile(path), before);
}

// The first block closes the store three times in effect, twice by hand and once in the
// destructor, so a repeated close must do nothing. The append open then shows that the file is
// still a valid store.
TEST(Lifecycle, CloseTwiceAndDestroyWithoutClose) {
  std::string path = TempPath("s");
  {
    P store(path, P::create_mode, 2, 1);
    store.close();
    store.close();
  }
  { P store(path, P::append_mode, 2, 1); }  // the destructor closes it
  EXPECT_EQ(ReadFile(path).size(), std::size_t(kHeaderSize + 2 * kSlotSize));
}

// Builds a store of `slots` one-second slots whose data area holds the given
// free items (each filled with a chunk of the given capacity, or empty when
// the capacity is 0), linked in order.
struct FreeListStore {
  Bytes bytes;
  std::vector<std::int64_t> items;  // offsets of the free items
  std::int64_t end;

  // Lays down all the chunks first and then the items that refer to them. An item's index in
  // `items` is therefore its index in `capacities`, which the tests rely on to name items.
  FreeListStore(std::int64_t slots, const std::vector<std::int64_t>& capacities) {
    StoreImage image = StoreImage::Empty(slots);
    end = image.header()._end_index_offset;
    std::vector<std::int64_t> chunks;
    // A capacity of 0 gets chunk offset 0, which marks an item that holds no chunk.
    for (std::int64_t cap : capacities)
      chunks.push_back(cap ? image.AddChunk(0, cap, cap, 0x5a) : 0);
    for (std::size_t i = 0; i < capacities.size(); ++i)
      items.push_back(image.AddFreeItem(chunks[i], capacities[i]));
    // Taken last, because each added chunk or item changes the image.
    bytes = image.bytes();
  }
  // Takes the bytes as an argument so that the same item can be looked up in the file after a
  // reopen: unlinking changes the links, not the places of the items.
  P::reg_free Item(const Bytes& b, std::size_t i) const {
    return RecordAt<P::reg_free>(b, items[i]);
  }
};

TEST(FreeListRebuild, UnlinksEmptyItemsAndCountsFilledOnes) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> capacities;
    int head;  // index of the item the list starts at, -1 for none
    // Maps a chunk size to the number of filled items of that size, so {30, 30} gives the single
    // entry {30, 2}.
    std::map<std::int64_t, std::int64_t> counts;
  };
  const Case cases[] = {
      {"filled, empty, empty, filled", {100, 0, 0, 70}, 0, {{100, 1}, {70, 1}}},
      {"empty at the head", {0, 0, 60, 0, 40}, 2, {{60, 1}, {40, 1}}},
      {"all empty", {0, 0}, -1, {}},
      {"filled only", {30, 30}, 0, {{30, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreeListStore s(4, c.capacities);
    std::string path = TempPath("s");
    WriteFile(path, s.bytes);
    std::unique_ptr<P> store(new P(path, P::append_mode, 4, 1));
    EXPECT_EQ(ClosingStatistics(store).free_sizes, c.counts);
    Bytes b = ReadFile(path);
    std::int64_t head = Get64(b, at::kFreeList);
    // An offset of 0 stands for an empty list. In the second case the two leading empty items are
    // dropped, so the head moves to item 2.
    EXPECT_EQ(head, c.head < 0 ? 0 : s.items[static_cast<std::size_t>(c.head)]);
    // Walking the stored list meets exactly the filled items, in order.
    std::vector<std::int64_t> walked;
    // Ends only at a zero link. For {0, 0, 60, 0, 40} it collects 60 and 40, so the empty item
    // between them must have been bypassed in the file and not just in the counts.
    for (std::int64_t at = head; at != 0;) {
      auto f = RecordAt<P::reg_free>(b, at);
      walked.push_back(f._size);
      at = f._next;
    }
    std::vector<std::int64_t> filled;
    for (std::int64_t cap : c.capacities) {
      if (cap) filled.push_back(cap);
    }
    EXPECT_EQ(walked, filled);
  }
}

// Two empty items in a row are the hard case for unlinking: after the first is dropped, the item
// to relink is still item 0, not the one just removed. The head stays, as item 0 is filled.
TEST(FreeListRebuild, FirstItemLinksToLastAfterTwoEmptyOnes) {
  FreeListStore s(4, {100, 0, 0, 70});
  std::string path = TempPath("s");
  WriteFile(path, s.bytes);
  { P store(path, P::append_mode, 4, 1); }
  Bytes b = ReadFile(path);
  EXPECT_EQ(s.Item(b, 0)._next, s.items[3]);
  EXPECT_EQ(Get64(b, at::kFreeList), s.items[0]);
}

TEST(FreeListRebuild, AnotherObjectsReopenDoesNotLeaveTheFirstWriterOnAStaleList) {
  // The first writer empties the middle item by taking its chunk; another
  // object's reopen unlinks that item and writes the header back unchanged.
  // The first writer must then give up a chunk into the list the file holds,
  // exactly as a writer opened after the reopen does.
  FreeListStore s(4, {30, 100, 70});
  const std::string path = TempPath("s"), fresh = TempPath("fresh");
  WriteFile(path, s.bytes);
  FakeClock clock(1000);
  // Seconds 1002 to 1004 fill the three slots left after the write at 1001, and 1005 comes round
  // to that first slot. Its 100-byte chunk cannot hold 300 bytes, so it is given up to the free
  // list. The 200-byte writes fit none of the listed chunks of 30, 70 or 100 bytes, so they leave
  // those alone.
  auto writes_after_reopen = [&](P& store) {
    for (int i = 2; i <= 5; ++i) {
      clock.Set(1000 + i);
      const std::string p = Payload(i == 5 ? 300 : 200, static_cast<std::uint32_t>(i));
      store.Write(p.data(), static_cast<std::int64_t>(p.size()));
    }
  };
  P first(path, P::append_mode, 4, 1);
  clock.Set(1001);
  const std::string p1 = Payload(100, 1);
  first.Write(p1.data(), 100);
  { P reopen(path, P::append_mode, 4, 1); }
  // Copied after the reopen and before any further write, so both writers start from the same
  // bytes and differ only in what the first one remembers.
  WriteFile(fresh, ReadFile(path));
  writes_after_reopen(first);
  first.close();
  {
    P later(fresh, P::append_mode, 4, 1);
    writes_after_reopen(later);
  }
  // Identical files mean the older object made the same choices as one that had just read the
  // list.
  EXPECT_EQ(ReadFile(path), ReadFile(fresh));
  EXPECT_EQ(CheckStore(path.c_str()).status, CheckStatus::kSound);
}

// A new store has a free list offset of 0, so the rebuild has nothing to walk and the closing
// statistics list no sizes.
TEST(FreeListRebuild, NoFreeListLeavesMapEmpty) {
  std::string path = TempPath("s");
  { P store(path, P::create_mode, 3, 1); }
  std::unique_ptr<P> store(new P(path, P::append_mode, 3, 1));
  EXPECT_TRUE(ClosingStatistics(store).free_sizes.empty());
}

TEST(FreeListRebuild, DamagedListIsRefusedWithNothingWritten) {
  struct Case {
    const char* name;
    std::size_t item;
    std::int64_t next;  // relative: -1 links to item 0, otherwise absolute offset
  };
  // Built with the same capacities as the store damaged in the loop, so its item offsets are valid
  // there too.
  FreeListStore base(4, {100, 0, 0, 70});
  // The links lead back to item 0, to offset 1048576 far past the end, to 120 inside the ring, and
  // 8 bytes beyond the start of item 1, where no item begins.
  const Case cases[] = {
      {"cycle back to the head", 3, base.items[0]},
      {"link outside the file", 1, 1 << 20},
      {"link into the ring", 2, kHeaderSize + kSlotSize},
      {"link between items", 0, base.items[1] + 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreeListStore s(4, {100, 0, 0, 70});
    Put64(s.bytes, s.items[c.item] + at::kFreeNext, c.next);
    std::string path = TempPath("s");
    WriteFile(path, s.bytes);
    EXPECT_EQ(Thrown([&] { P store(path, P::append_mode, 4, 1); }), "Damaged free list.");
    // In the cycle case the bad link sits in the last item, behind two empty ones that a rebuild
    // would unlink. The bytes can stay the same only if the whole list is checked before any
    // unlinking is written.
    EXPECT_EQ(ReadFile(path), s.bytes);
  }
}

// Compares the complete message lists, so a message added, dropped, reworded or moved fails here.
TEST(LifecycleMessages, CreateReopenAndDestroy) {
  std::string path = TempPath("s");
  LogCapture log;
  { P store(path, P::create_mode, 2, 1); }
  const std::vector<std::string> opening = {"Segundos que se piden: 2\n",
                                            "Tama\xF1os de estructuras.\n", "reg_idx_header: 104\n",
                                            "reg_idx:        16\n", "reg_data:       48\n"};
  std::vector<std::string> create = opening;
  for (const char* m :
       {"Persistence::create_file\n", "Datos iniciales de cabecera.\n",
        "_header_size:          104\n", "_total_time:           2\n",
        "_begin_index_offset:   104\n", "_end_index_offset:     136\n",
        "_index_offset:         104\n", "_first_free_space:     136\n",
        "_recycling:            0\n", "_first_time:           0\n", "_last_time:            0\n",
        "_free_list:            0\n", "_interval_time:        1\n", "Persistence::~Persistence\n",
        "Free sizes statistics.\n", "Requested sizes statistics.\n"}) {
    create.push_back(m);
  }
  EXPECT_EQ(log.Messages(), create);
  for (const auto& r : log.records()) {
    EXPECT_EQ(r.severity, 0u);
    EXPECT_EQ(r.file, "..\\src\\Persistence");
    EXPECT_GT(r.line, 0);
    EXPECT_GT(r.timestamp, 0.0);
  }

  // Drops the messages of the creation so that the list below holds those of the append open
  // alone.
  log.Clear();
  { P store(path, P::append_mode, 2, 1); }
  // Expected twice, once after the header is read and once after it is written. Unlike the list
  // for a creation, it has no interval line and no colon after _begin_index_offset; the text must
  // match to the letter.
  const std::vector<std::string> reload = {
      "_header_size:          104\n", "_total_time:           2\n",
      "_begin_index_offset    104\n", "_end_index_offset:     136\n",
      "_index_offset:         104\n", "_first_free_space:     136\n",
      "_recycling:            0\n",   "_first_time:           0\n",
      "_last_time:            0\n",   "_free_list:            0\n"};
  // The order is part of what is checked: read the header, rebuild the free list map, write the
  // header. The header is written back even though this store has no free items.
  std::vector<std::string> append = opening;
  append.push_back("Persistence::read_header\n");
  append.push_back("Lectura de datos de cabecera.\n");
  append.insert(append.end(), reload.begin(), reload.end());
  append.push_back("Persistence::fill_free_info_items_map\n");
  append.push_back("Persistence::write_header\n");
  append.push_back("Grabacion de datos de cabecera.\n");
  append.insert(append.end(), reload.begin(), reload.end());
  append.push_back("Persistence::~Persistence\n");
  append.push_back("Free sizes statistics.\n");
  append.push_back("Requested sizes statistics.\n");
  EXPECT_EQ(log.Messages(), append);
}

// With one slot and a clock that stands still, all three writes go to the same slot. The second
// gives up the 5-byte chunk and the third takes it back, so size 5 stays in the free map with a
// count of 0 instead of disappearing. Requested sizes count the writes: 0 once, 5 twice.
TEST(LifecycleMessages, DestructorPrintsBothMapsInOrder) {
  std::string path = TempPath("s");
  FakeClock clock(1000);
  LogCapture log;
  {
    P store(path, P::create_mode, 1, 1);
    store.Write("12345", 5);
    store.Write("", 0);  // gives the 5-byte chunk up
    store.Write("12345", 5);
    // Leaves only what the destructor prints.
    log.Clear();
  }
  std::vector<std::string> m = log.Messages();
  EXPECT_EQ(m, (std::vector<std::string>{
                   "Persistence::~Persistence\n", "Free sizes statistics.\n",
                   "item: 5 (repeats 0 times).\n", "Requested sizes statistics.\n",
                   "size 0 has been requested 1.\n", "size 5 has been requested 2.\n"}));
}

// Untraced, the statistics keep exact counts for the sizes they list and
// only count the writes of sizes first seen once they hold 1024: a stream of
// ever new sizes cannot make them grow without bound.
TEST(LifecycleMessages, UntracedStatisticsStayBoundedWithExactCountsForTheSizesListed) {
  std::string path = TempPath("s");
  FakeClock clock(1000);
  std::unique_ptr<P> store(new P(path, P::create_mode, 1, 1));
  const std::string data(1100, 'x');
  // Going down from 1100, the first 1024 sizes are 1100 to 77 and fill the statistics. The 76
  // writes of sizes 76 to 1 come too late to be listed.
  for (std::int64_t size = 1100; size >= 1; --size) store->Write(data.data(), size);
  // This size is already listed, so its count still rises to 2 although the statistics are full.
  store->Write(data.data(), 1100);
  store->Write(data.data(), 1);  // first seen past the bound
  // Starts only now, because capturing earlier would turn tracing on during the writes and the
  // bound applies to untraced ones.
  LogCapture log;
  store.reset();
  const SizeStatistics stats = StatisticsIn(log);
  ASSERT_EQ(stats.requested.size(), 1024u);
  EXPECT_EQ(stats.requested.begin()->first, 1100 - 1023);
  EXPECT_EQ(stats.requested.at(1100), 2);
  EXPECT_EQ(stats.requested.at(1000), 1);
  const std::vector<std::string> m = log.Messages();
  // The 76 late sizes and the repeated write of 1 byte make 77: the count is of writes, not of
  // distinct sizes.
  EXPECT_EQ(m.back(), "77 writes of other sizes, made while tracing was off, are not counted by size.\n");
}

}  // namespace
}  // namespace test
}  // namespace korveth
