#include "channel/nesting.h"

#include <gtest/gtest.h>

#include <string>

namespace wf::host {
namespace {

TEST(NestingOverflow, FindsTheFirstBracketBeyondTheLimit) {
  struct Case {
    std::string text;
    size_t limit;
    std::optional<size_t> overflow;
  };
  const Case cases[] = {
      {"", 0, std::nullopt},
      {"1", 0, std::nullopt},
      {"[]", 0, 0},
      {"[]", 1, std::nullopt},
      {R"({"a":[1,{"b":2}]})", 3, std::nullopt},
      {R"({"a":[1,{"b":2}]})", 2, 8},
      // Siblings do not add up: each closes before the next opens.
      {"[[],[],[]]", 2, std::nullopt},
      {"[[[]]]", 2, 2},
      // Brackets inside strings, also after escaped quotes and backslashes.
      {R"(["[[[", "\"[[[", "\\", [])", 2, std::nullopt},
      {R"(["\\"[[)", 2, 6},
      // Unbalanced closers count as closing nothing.
      {"]]][[", 1, 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.overflow, nestingOverflow(c.text, c.limit)) << c.text << " / " << c.limit;
  }
}

}  // namespace
}  // namespace wf::host
