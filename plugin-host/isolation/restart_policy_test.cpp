#include "isolation/restart_policy.h"

#include <gtest/gtest.h>

namespace wf::host {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(CrashWindowTest, TheThirdEndWithinAMinuteDisables) {
  struct Case {
    std::vector<std::chrono::seconds> ends;
    bool disabled;
  };
  const std::vector<Case> cases = {
      {{0s, 1s}, false},       {{0s, 1s, 2s}, true},    {{0s, 30s, 59s}, true},
      {{0s, 30s, 60s}, false}, {{0s, 61s, 62s}, false}, {{0s, 61s, 62s, 63s}, true},
  };
  for (const Case& c : cases) {
    CrashWindow window;
    const Clock::time_point start{};
    bool disabled = false;
    for (auto at : c.ends) {
      disabled = window.record(start + at);
    }
    EXPECT_EQ(c.disabled, disabled) << c.ends.size() << " ends, last at " << c.ends.back().count();
    EXPECT_EQ(c.disabled, window.disabled());
  }
}

TEST(CrashWindowTest, StaysDisabled) {
  CrashWindow window;
  const Clock::time_point start{};
  window.record(start);
  window.record(start + 1s);
  window.record(start + 2s);
  EXPECT_TRUE(window.record(start + 500s));
}

TEST(SnapshotScheduleTest, AChangeIsSavedAtMostEveryTwoSeconds) {
  SnapshotSchedule schedule;
  const Clock::time_point start{};
  EXPECT_EQ(std::nullopt, schedule.dueIn(start));
  schedule.changed();
  EXPECT_EQ(std::chrono::nanoseconds(0), schedule.dueIn(start));
  schedule.saved(start);
  EXPECT_EQ(std::nullopt, schedule.dueIn(start + 1s));
  schedule.changed();
  EXPECT_EQ(std::chrono::nanoseconds(1500ms), schedule.dueIn(start + 500ms));
  EXPECT_EQ(std::chrono::nanoseconds(0), schedule.dueIn(start + 2s));
  schedule.saved(start + 2s);
  EXPECT_FALSE(schedule.stale());
}

}  // namespace
}  // namespace wf::host
