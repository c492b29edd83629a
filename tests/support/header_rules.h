// One table of damaged headers, one row per rule of format::JudgeHeader, fed
// through every reader of the format: the rules themselves, the store's
// constructor, CheckStore and the tool's info.
#ifndef KORVETH_TESTS_SUPPORT_HEADER_RULES_H
#define KORVETH_TESTS_SUPPORT_HEADER_RULES_H

#include <cstdint>
#include <functional>
#include <vector>

#include "support/store_image.h"

namespace korveth {
namespace test {

struct HeaderRuleCase {
  const char* name;
  // Breaks one rule of the sound base store.
  std::function<void(StoreImage&)> damage;
  // The header field the first violation names; kSound for a header that
  // breaks no rule.
  std::int64_t offset;
};
constexpr std::int64_t kSound = -1;

// A sound store of 4 one-second slots: two written with chunks (stamps 100
// and 101), cursor on the third, and a free list of one filled item.
StoreImage HeaderRuleBase();
// Every rule, in the order JudgeHeader lists them, and the sound row: a
// writer whose clock stepped back leaves `_first_time` after `_last_time`.
const std::vector<HeaderRuleCase>& HeaderRuleCases();

}  // namespace test
}  // namespace korveth

#endif  // KORVETH_TESTS_SUPPORT_HEADER_RULES_H
