#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bridge/encoder/shared_destination.h"

namespace wf::bridge {

/// How long an encoding child started on a running feed may wait for a
/// fragment to start at before its destinations fail.
inline constexpr std::chrono::milliseconds JOIN_DEADLINE{10000};

/// The line a destination's log gets when its encoding child found no
/// fragment to start at in time.
inline constexpr const char* JOIN_TIMED_OUT =
    "The program feed gave no keyframe to start from within 10 s, so this destination could not "
    "join it.";

/// What one pass of supervision decided, to be carried out once the lock is
/// released: publishers to end and reap, destinations whose next publisher
/// to launch, and lines to append to logs.
struct SupervisionPlan {
  std::vector<EndedAttempt> reap;
  std::vector<std::shared_ptr<SharedDestination>> launch;
  std::vector<std::pair<std::string, std::string>> notes;  // log path, line
};

/// The attempt rule, the one place it is written: the attempt of `d` ended
/// at `now` (its child exited, its writer dropped it, or it could not be
/// launched). The schedule says whether a restart follows ("reconnecting")
/// or the destination is given up ("failed"); a recording is never
/// restarted.
void attempt_ended(SharedDestination& d, Clock::TimePoint now);

/// Takes the running child and writer out of `d`'s attempt, which counts
/// as ended from here on; its bytes join the destination's total.
EndedAttempt take_attempt(SharedDestination& d);

/// Fails `d` for good, taking its running publisher (if any) into `plan`.
void fail_destination(SharedDestination& d, SupervisionPlan& plan);

/// One pass over `destinations` at `now`, with the engine's lock held;
/// blocks on nothing. Publishers that ended or were dropped go to be
/// reaped, and their destinations wait or give up; restarts that are due
/// are marked to launch; destinations whose encoding child ended, failed
/// or found nothing to join in time fail; byte counts are sampled for the
/// figures; a rendition whose destinations have all failed is retired.
SupervisionPlan plan_supervision(
    const std::vector<std::shared_ptr<SharedDestination>>& destinations, Clock::TimePoint now);

}  // namespace wf::bridge
