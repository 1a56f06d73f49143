#include "testing/token_bucket.h"

#include <algorithm>
#include <cmath>

namespace wf::testing {

TokenBucket::TokenBucket(double bytes_per_second, size_t burst, Clock::time_point now)
    : rate_(bytes_per_second), burst_(static_cast<double>(burst)), tokens_(burst_), last_(now) {}

void TokenBucket::refill(Clock::time_point now) {
  // A clock that reads earlier than the last refill adds nothing rather
  // than taking tokens away.
  if (now <= last_) {
    return;
  }
  const double seconds = std::chrono::duration<double>(now - last_).count();
  tokens_ = std::min(burst_, tokens_ + seconds * rate_);
  last_ = now;
}

size_t TokenBucket::available(Clock::time_point now) {
  refill(now);
  return static_cast<size_t>(std::floor(tokens_));
}

void TokenBucket::take(size_t sent) {
  tokens_ = std::max(0.0, tokens_ - static_cast<double>(sent));
}

std::chrono::nanoseconds TokenBucket::untilAvailable(Clock::time_point now) {
  refill(now);
  if (tokens_ >= 1.0) {
    return std::chrono::nanoseconds(0);
  }
  const double seconds = (1.0 - tokens_) / rate_;
  return std::chrono::nanoseconds(static_cast<long long>(std::ceil(seconds * 1e9)));
}

}  // namespace wf::testing
