// Each rule of a sound header, broken on its own, is judged the same by the
// rules, the store and the checker (the tool's info: tests/tool/).
#include <gtest/gtest.h>

#include "korveth/Check.h"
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

}  // namespace
}  // namespace test
}  // namespace korveth
