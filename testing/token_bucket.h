#pragma once

#include <chrono>
#include <cstddef>

namespace wf::testing {

/// A token bucket that paces bytes through a link of a fixed rate. Tokens
/// accrue at `bytes_per_second` up to `burst`; sending takes them. The clock
/// is passed in, so the pacing can be checked without waiting.
class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  /// Starts full at `now`.
  TokenBucket(double bytes_per_second, size_t burst, Clock::time_point now);

  /// How many bytes may be sent at `now`.
  size_t available(Clock::time_point now);
  /// Takes `sent` bytes' tokens (at most what is available).
  void take(size_t sent);
  /// How long from `now` until at least one byte may be sent (zero if now).
  std::chrono::nanoseconds untilAvailable(Clock::time_point now);

 private:
  void refill(Clock::time_point now);

  double rate_;
  double burst_;
  double tokens_;
  Clock::time_point last_;
};

}  // namespace wf::testing
