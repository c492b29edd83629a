// Each rule of a sound header, broken on its own, is judged the same by the
// rules, the store and the checker (the tool's info: tests/tool/).
#include <gtest/gtest.h>

#include "korveth/Check.h"
#include "support/fake_clock.h"
#include "test_util.h"

namespace korveth {
namespace test {
namespace {

using test::Thrown;
TEST(HeaderRules, EachRuleIsJudgedAlikeByRulesStoreAndChecker) {
  for (const HeaderRuleCase& c : HeaderRuleCases()) {
    SCOPED_TRACE(c.name);
    StoreImage img = HeaderRuleBase();
    c.damage(img);
    const std::string path = TempPath(c.name);
    img.Save(path);

    const format::HeaderVerdict verdict = format::JudgeHeader(img.header(), img.size());
    const CheckResult checked = CheckStore(path.c_str());
    const std::int32_t interval = img.header()._interval_time;
    if (c.offset == kSound) {
      EXPECT_TRUE(verdict.Sound()) << verdict.violations.front().text;
      for (auto mode : {P::read_mode, P::append_mode})
        EXPECT_EQ(Thrown([&] { P store(path, mode, 4, interval); }), "");
      // The checker says nothing of the header; the times of the slots that
      // a stepped-back clock left are its own finding.
      for (const CheckFinding& f : checked.findings)
        EXPECT_GE(f.offset, format::kRingBegin) << f.text;
      continue;
    }
    ASSERT_FALSE(verdict.Sound());
    const format::HeaderViolation& first = verdict.violations.front();
    EXPECT_EQ(first.offset, c.offset) << first.text;

    for (auto mode : {P::read_mode, P::append_mode}) {
      EXPECT_EQ(Thrown([&] { P store(path, mode, 4, interval); }), "Damaged store header.");
      EXPECT_EQ(ReadFile(path), img.bytes());
    }

    EXPECT_EQ(checked.status, CheckStatus::kDamaged);
    bool found = false;
    for (const CheckFinding& f : checked.findings)
      found = found || (f.offset == first.offset && f.text == first.text);
    EXPECT_TRUE(found) << "no finding " << first.offset << ": " << first.text << "\n"
                       << checked.summary;
  }
}

// The last lap whose count of writes fits in 64 bits is sound, and a writer
// refuses to start the next one: no wrap count it stores is damage.
TEST(HeaderRules, AWriterStartsNoLapWhoseCountDoesNotFit) {
  StoreImage img = StoreImage::Empty(4);
  for (int k = 0; k < 4; ++k) img.SetSlot(k, 100 + k, img.AddChunk(100 + k, 8, 8, 'a'));
  const std::int64_t last_lap = (INT64_MAX - 3) / 4;
  img.SetCursor(3, last_lap, 100, 102);
  img.SetSlot(3, 99, img.slot(3)._offset);
  img.Put64(img.slot(3)._offset + format::at::kChunkTimestamp, 99);
  img.Put64(format::at::kFirstTime, 99);
  ASSERT_TRUE(format::JudgeHeader(img.header(), img.size()).Sound());
  ASSERT_TRUE(format::CountWrites(img.header()).fits);
  EXPECT_EQ(format::CountWrites(img.header()).writes, last_lap * 4 + 3);
  const std::string path = TempPath("last-lap");
  img.Save(path);
  ASSERT_EQ(CheckStore(path.c_str()).status, CheckStatus::kSound) << CheckStore(path.c_str()).summary;
  {
    FakeClock clock(200);
    P store(path, P::append_mode, 4, 1);
    EXPECT_EQ(Thrown([&] { store.Write("bbbbbbbb", 8); }), "Damaged store header.");
  }
  const StoreImage after = StoreImage::FromFile(path);
  EXPECT_EQ(after.header()._recycling, last_lap);
  EXPECT_EQ(after.slot(3)._timestamp, 99);
  EXPECT_EQ(CheckStore(path.c_str()).status, CheckStatus::kSound);

  img.Put64(format::at::kRecycling, last_lap + 1);
  EXPECT_FALSE(format::CountWrites(img.header()).fits);
  EXPECT_EQ(format::JudgeHeader(img.header(), img.size()).violations.front().offset,
            format::at::kRecycling);
}

}  // namespace
}  // namespace test
}  // namespace korveth
