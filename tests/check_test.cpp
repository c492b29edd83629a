// The integrity check on store files built byte by byte here, so that each
// invariant can be broken on its own.
#include "korveth/Check.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fault_env.h"
#include "test_util.h"

namespace korveth {
namespace {

std::string TempPath(const std::string& name) { return test::TempPath(name); }

// A store image: the header fields, the ring and the data area, laid out as
// the store lays them out, little-endian.
class Image {
 public:
  Image(std::int64_t slots, std::int32_t interval = 1) : bytes_(104 + 16 * slots, 0) {
    Put(8, 104);
    Put(16, slots * interval);
    Put(24, 104);
    Put(32, 104 + 16 * slots);
    Put(40, 104);
    Put(48, 104 + 16 * slots);
    std::memcpy(&bytes_[96], &interval, 4);
  }

  void Put(std::int64_t at, std::int64_t v) {
    if (static_cast<std::size_t>(at + 8) > bytes_.size()) bytes_.resize(at + 8);
    for (int i = 0; i < 8; ++i)
      bytes_[at + i] = static_cast<unsigned char>(std::uint64_t(v) >> (8 * i));
  }
  std::int64_t Get(std::int64_t at) const {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | bytes_[at + i];
    return static_cast<std::int64_t>(v);
  }
  std::int64_t end() const { return Get(32); }
  std::int64_t first_free() const { return Get(48); }
  std::int64_t Slot(std::int64_t k) const { return 104 + 16 * k; }

  // Appends a chunk of `capacity` bytes holding `used` of them.
  std::int64_t AddChunk(std::int64_t stamp, std::int64_t capacity, std::int64_t used) {
    std::int64_t at = first_free();
    bytes_.resize(at + 48 + capacity, 0);
    Put(at + 8, stamp);
    bytes_[at + 16] = 4;
    Put(at + 24, capacity);
    Put(at + 32, used);
    Put(48, at + 48 + capacity);
    return at;
  }
  // Appends a free item and links it after the list's last item.
  std::int64_t AddFreeItem(std::int64_t data, std::int64_t size) {
    std::int64_t at = first_free();
    bytes_.resize(at + 32, 0);
    Put(at + 8, at);
    Put(at + 16, data);
    Put(at + 24, size);
    Put(48, at + 32);
    if (Get(88) == 0) {
      Put(88, at);
    } else {
      std::int64_t last = Get(88);
      while (Get(last) != 0) last = Get(last);
      Put(last, at);
    }
    return at;
  }
  // Writes slot k and moves the cursor past it as the store would.
  void Write(std::int64_t k, std::int64_t stamp, std::int64_t chunk) {
    Put(Slot(k), stamp);
    Put(Slot(k) + 8, chunk);
  }
  void SetCursor(std::int64_t k, std::int64_t recycling, std::int64_t first, std::int64_t last) {
    Put(40, Slot(k));
    Put(56, recycling);
    Put(72, first);
    Put(80, last);
  }

  std::vector<unsigned char>& bytes() { return bytes_; }

  std::string Save(const std::string& name) const {
    std::string path = TempPath(name);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f) {
      std::fwrite(bytes_.data(), 1, bytes_.size(), f);
      std::fclose(f);
    }
    return path;
  }

 private:
  std::vector<unsigned char> bytes_;
};

// A wrapped ring of 4 slots: cursor on slot 1 (the oldest, stamp 102), slot 0
// the newest (105); slots 1 and 3 hold chunks, slot 2 has no data; the free
// list holds one filled item and one empty one.
Image WrappedStore() {
  Image img(4);
  std::int64_t c1 = img.AddChunk(102, 10, 7);
  std::int64_t c3 = img.AddChunk(104, 20, 20);
  std::int64_t c0 = img.AddChunk(105, 5, 0);
  std::int64_t freed = img.AddChunk(101, 30, 30);
  img.AddFreeItem(freed, 30);
  img.AddFreeItem(0, 0);
  img.Write(0, 105, c0);
  img.Write(1, 102, c1);
  img.Write(2, 103, 0);
  img.Write(3, 104, c3);
  img.SetCursor(1, 3, 102, 105);
  return img;
}

std::string Describe(const CheckResult& r) {
  std::string s = r.summary + "\n";
  for (const CheckFinding& f : r.findings)
    s += "  " + std::to_string(f.offset) + ": " + f.text + "\n";
  return s;
}

TEST(CheckStore, SoundStores) {
  struct Case {
    const char* name;
    std::function<Image()> build;
  };
  const Case cases[] = {
      {"new", [] { return Image(8); }},
      {"new_interval_2", [] { return Image(5, 2); }},
      {"filling",
       [] {
         Image img(6);
         img.Write(0, 100, img.AddChunk(100, 3, 3));
         img.Write(1, 100, 0);
         img.Write(2, 107, img.AddChunk(107, 0, 0));
         img.SetCursor(3, 0, 100, 107);
         return img;
       }},
      {"full_not_yet_wrapped_cursor_back",
       [] {
         Image img(2);
         img.Write(0, 50, 0);
         img.Write(1, 51, 0);
         img.SetCursor(0, 1, 50, 51);
         return img;
       }},
      {"wrapped", WrappedStore},
      {"one_slot",
       [] {
         Image img(1);
         img.Write(0, 9, img.AddChunk(9, 4, 4));
         img.SetCursor(0, 7, 9, 9);
         return img;
       }},
  };
  for (const Case& c : cases) {
    Image img = c.build();
    CheckResult r = CheckStore(img.Save(c.name).c_str());
    EXPECT_EQ(r.status, CheckStatus::kSound) << c.name << "\n" << Describe(r);
    EXPECT_EQ(r.total_findings, 0) << c.name;
    EXPECT_EQ(r.summary.rfind("sound: ", 0), 0u) << r.summary;
  }
  CheckResult r = CheckStore(WrappedStore().Save("counts").c_str());
  EXPECT_EQ(r.slots, 4);
  EXPECT_EQ(r.written_slots, 4);
  EXPECT_EQ(r.slots_with_data, 3);
  EXPECT_EQ(r.free_items, 2);
  EXPECT_EQ(r.filled_free_items, 1);
}

// Each case breaks one invariant of the wrapped store and names the offset
// and the words the finding must carry.
TEST(CheckStore, EachViolationIsFoundAtItsOffset) {
  struct Case {
    const char* name;
    std::function<std::int64_t(Image&)> damage;  // returns the offset expected
    const char* words;
  };
  const Case cases[] = {
      {"header_size",
       [](Image& i) {
         i.Put(8, 100);
         return 8;
       },
       "header size"},
      {"total_time_zero",
       [](Image& i) {
         i.Put(16, 0);
         return 16;
       },
       "multiple"},
      {"ring_end",
       [](Image& i) {
         i.Put(32, 104 + 16 * 3);
         return 32;
       },
       "end of the ring"},
      {"cursor_misaligned",
       [](Image& i) {
         i.Put(40, 110);
         return 40;
       },
       "cursor"},
      {"cursor_past_ring",
       [](Image& i) {
         i.Put(40, i.end());
         return 40;
       },
       "cursor"},
      {"data_end_past_file",
       [](Image& i) {
         i.Put(48, 1 << 20);
         return 48;
       },
       "data area"},
      {"free_head_outside",
       [](Image& i) {
         i.Put(88, 50);
         return 88;
       },
       "free list head"},
      {"slot_chunk_outside",
       [](Image& i) {
         i.Put(i.Slot(3) + 8, 40);
         return i.Slot(3);
       },
       "outside the data area"},
      {"chunk_capacity_too_long",
       [](Image& i) {
         std::int64_t c = i.Get(i.Slot(1) + 8);
         i.Put(c + 24, 1 << 20);
         return c;
       },
       "capacity"},
      {"chunk_data_len_over_capacity",
       [](Image& i) {
         std::int64_t c = i.Get(i.Slot(1) + 8);
         i.Put(c + 32, 11);
         return c;
       },
       "holds 11 bytes"},
      {"chunk_data_len_negative",
       [](Image& i) {
         std::int64_t c = i.Get(i.Slot(1) + 8);
         i.Put(c + 32, -1);
         return c;
       },
       "holds -1 bytes"},
      {"chunk_stamp",
       [](Image& i) {
         std::int64_t c = i.Get(i.Slot(3) + 8);
         i.Put(c + 8, 99);
         return c;
       },
       "stamp"},
      {"two_slots_one_chunk",
       [](Image& i) {
         i.Put(i.Slot(0) + 8, i.Get(i.Slot(3) + 8));
         i.Put(i.Get(i.Slot(3) + 8) + 8, 105);
         return i.Get(i.Slot(3) + 8);
       },
       "named twice"},
      {"slot_and_free_item_one_chunk",
       [](Image& i) {
         std::int64_t item = i.Get(88);
         std::int64_t c = i.Get(i.Slot(1) + 8);
         i.Put(item + 16, c);
         i.Put(item + 24, 10);
         return c;
       },
       "named twice"},
      {"chunk_overlaps_next_chunk",
       [](Image& i) {
         i.Put(i.Get(i.Slot(3) + 8) + 24, 40);
         return i.Get(i.Slot(0) + 8);
       },
       "overlaps"},
      {"unwritten_slot_in_written_part",
       [](Image& i) {
         i.Write(2, 0, 0);
         return i.Slot(2);
       },
       "never been written"},
      {"times_out_of_order",
       [](Image& i) {
         i.Put(i.Slot(2), 200);
         return i.Slot(3);
       },
       "earlier"},
      {"first_time",
       [](Image& i) {
         i.Put(72, 101);
         return 72;
       },
       "first time"},
      {"last_time",
       [](Image& i) {
         i.Put(80, 106);
         return 80;
       },
       "last time"},
      {"free_cycle",
       [](Image& i) {
         std::int64_t a = i.Get(88), b = i.Get(a);
         i.Put(b, a);
         return b;
       },
       "cycle"},
      {"free_self_cycle",
       [](Image& i) {
         std::int64_t a = i.Get(88);
         i.Put(a, a);
         return a;
       },
       "cycle"},
      {"free_next_outside",
       [](Image& i) {
         std::int64_t b = i.Get(i.Get(88));
         i.Put(b, 8);
         return b;
       },
       "outside the data area"},
      {"free_item_own_offset",
       [](Image& i) {
         std::int64_t a = i.Get(88);
         i.Put(a + 8, 0);
         return a;
       },
       "its offset"},
      {"free_item_size",
       [](Image& i) {
         std::int64_t a = i.Get(88);
         i.Put(a + 24, 29);
         return a;
       },
       "size 29"},
      {"empty_free_item_with_size",
       [](Image& i) {
         std::int64_t b = i.Get(i.Get(88));
         i.Put(b + 24, 5);
         return b;
       },
       "empty"},
      {"free_chunk_outside",
       [](Image& i) {
         std::int64_t a = i.Get(88);
         i.Put(a + 16, i.first_free());
         return a;
       },
       "outside the data area"},
  };
  for (const Case& c : cases) {
    Image img = WrappedStore();
    std::int64_t offset = c.damage(img);
    CheckResult r = CheckStore(img.Save(c.name).c_str());
    EXPECT_EQ(r.status, CheckStatus::kDamaged) << c.name << "\n" << Describe(r);
    bool found = false;
    for (const CheckFinding& f : r.findings)
      found = found || (f.offset == offset && f.text.find(c.words) != std::string::npos);
    EXPECT_TRUE(found) << c.name << ": no finding at " << offset << " with \"" << c.words << "\"\n"
                       << Describe(r);
    EXPECT_EQ(r.total_findings, static_cast<std::int64_t>(r.findings.size()));
    EXPECT_EQ(r.summary.rfind("damaged: ", 0), 0u) << r.summary;
  }
}

TEST(CheckStore, SplitOfWrittenSlotsFollowsWrapCount) {
  // A ring that has not wrapped must have nothing written from the cursor on.
  Image img(4);
  img.Write(0, 10, 0);
  img.Write(1, 11, 0);
  img.Write(2, 12, 0);
  img.SetCursor(1, 0, 10, 10);
  CheckResult r = CheckStore(img.Save("unwrapped").c_str());
  ASSERT_EQ(r.status, CheckStatus::kDamaged);
  EXPECT_EQ(r.findings[0].offset, img.Slot(1));
  EXPECT_NE(r.findings[0].text.find("has not wrapped"), std::string::npos) << Describe(r);

  // A wrapped ring must have every slot written.
  Image full(3);
  full.Write(0, 10, 0);
  full.Write(1, 11, 0);
  full.SetCursor(0, 1, 10, 11);
  r = CheckStore(full.Save("wrapped").c_str());
  ASSERT_EQ(r.status, CheckStatus::kDamaged);
  EXPECT_EQ(r.findings[0].offset, full.Slot(2));
}

TEST(CheckStore, UnreadableFiles) {
  EXPECT_EQ(CheckStore(nullptr).status, CheckStatus::kUnreadable);
  CheckResult missing = CheckStore(TempPath("does_not_exist").c_str());
  EXPECT_EQ(missing.status, CheckStatus::kUnreadable);
  EXPECT_EQ(missing.summary, "unreadable: cannot open the file for reading");

  Image img(4);
  img.bytes().resize(50);
  CheckResult short_file = CheckStore(img.Save("short").c_str());
  EXPECT_EQ(short_file.status, CheckStatus::kUnreadable);
  EXPECT_EQ(short_file.file_size, 50);
  EXPECT_NE(short_file.summary.find("shorter"), std::string::npos);

  // A read that fails part way through the file.
  std::string path = WrappedStore().Save("read_fails");
  testing::FaultEnv env;
  testing::ScopedEnv installed(&env);
  env.Arm(5, testing::FaultEnv::Action::kFail, testing::FaultEnv::kRead);
  EXPECT_EQ(CheckStore(path.c_str()).status, CheckStatus::kUnreadable);
  EXPECT_TRUE(env.fired());
}

TEST(CheckStore, DamagedHeaderStopsBeforeTheRing) {
  // A ring that does not fit in the file says nothing trustworthy about slots.
  Image img(4);
  img.Put(16, 1000);
  img.Put(32, 104 + 16 * 1000);
  CheckResult r = CheckStore(img.Save("ring_too_long").c_str());
  EXPECT_EQ(r.status, CheckStatus::kDamaged);
  EXPECT_EQ(r.slots, 0);
  ASSERT_FALSE(r.findings.empty());
  EXPECT_EQ(r.findings.back().offset, 32);

  // Found by fuzzing: offsets far apart must not overflow the arithmetic.
  Image far(4);
  far.Put(24, -8319119876378787841);
  far.Put(32, 8319119876397239436);
  r = CheckStore(far.Save("far_offsets").c_str());
  EXPECT_EQ(r.status, CheckStatus::kDamaged);
  EXPECT_EQ(r.findings[0].offset, 24);

  // A total time so large that the ring it asks for cannot end in 64 bits:
  // compared as slot counts, it is still found to disagree with the ring.
  Image huge(4);
  huge.Put(16, (std::int64_t(1) << 60) + 24);
  r = CheckStore(huge.Save("huge_total_time").c_str());
  EXPECT_EQ(r.status, CheckStatus::kDamaged);
  ASSERT_FALSE(r.findings.empty());
  EXPECT_EQ(r.findings[0].offset, 32);
  const std::string huge_path = huge.Save("huge_total_time");
  const char* refusal = nullptr;
  try {
    test::P store(huge_path, test::P::read_mode, 0, 1);
  } catch (const char* e) {
    refusal = e;
  }
  ASSERT_NE(refusal, nullptr);
  EXPECT_STREQ(refusal, "Damaged store header.");

  Image zero_interval(4, 0);
  r = CheckStore(zero_interval.Save("zero_interval").c_str());
  EXPECT_EQ(r.status, CheckStatus::kDamaged);
  EXPECT_EQ(r.findings[0].offset, 96);
}

TEST(CheckStore, FindingsAreCappedButCounted) {
  const std::int64_t n = 3000;
  Image img(n);
  for (std::int64_t k = 0; k < n; ++k) img.Write(k, 0, 8);  // unwritten slots naming chunks
  CheckResult r = CheckStore(img.Save("many").c_str());
  EXPECT_EQ(r.status, CheckStatus::kDamaged);
  EXPECT_EQ(r.findings.size(), CheckResult::kMaxFindings);
  EXPECT_EQ(r.total_findings, n);
}

}  // namespace
}  // namespace korveth
