#include "testing/token_bucket.h"

#include <gtest/gtest.h>

namespace wf::testing {
namespace {

using namespace std::chrono_literals;

TEST(TokenBucket, StartsFullAndRefillsAtItsRateUpToTheBurst) {
  const auto t0 = TokenBucket::Clock::time_point{};
  TokenBucket bucket(1000.0, 100, t0);  // 1000 bytes/s, 100 bytes of burst
  EXPECT_EQ(bucket.available(t0), 100u);
  bucket.take(100);
  EXPECT_EQ(bucket.available(t0), 0u);
  EXPECT_EQ(bucket.untilAvailable(t0), 1ms);
  EXPECT_EQ(bucket.available(t0 + 50ms), 50u);
  // Idle time beyond the burst is not saved up.
  EXPECT_EQ(bucket.available(t0 + 10s), 100u);
  EXPECT_EQ(bucket.untilAvailable(t0 + 10s), 0ns);
}

TEST(TokenBucket, PacesSendingToItsRateOverTime) {
  auto now = TokenBucket::Clock::time_point{};
  TokenBucket bucket(187500.0, 9375, now);  // 1500 kbit/s
  size_t sent = 0;
  // A sender that always has more than the link takes, asking every 3 ms
  // for 16 KiB, for 10 seconds.
  for (int step = 0; step < 3334; ++step) {
    const size_t granted = std::min<size_t>(16384, bucket.available(now));
    bucket.take(granted);
    sent += granted;
    now += 3ms;
  }
  // 10 s at the rate, plus the initial burst.
  EXPECT_NEAR(static_cast<double>(sent), 1875000.0 + 9375.0, 2000.0);
}

TEST(TokenBucket, AClockGoingBackwardsAddsNothing) {
  const auto t0 = TokenBucket::Clock::time_point{} + 1s;
  TokenBucket bucket(1000.0, 100, t0);
  bucket.take(100);
  EXPECT_EQ(bucket.available(t0 - 500ms), 0u);
  EXPECT_EQ(bucket.available(t0 + 20ms), 20u);
}

}  // namespace
}  // namespace wf::testing
