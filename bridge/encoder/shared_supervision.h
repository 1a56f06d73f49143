#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bridge/encoder/shared_destination.h"
#include "bridge/media/flv_tags.h"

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

/// Hands the tags for `d` that `tag` stands for (the stream head first when
/// its publisher joins there) to its queue, then works the queue (see
/// `pump`). With the engine's lock held.
void hand_to(SharedDestination& d, const FlvTag& tag, const FlvHead& head);

/// Works `d`'s queue: once its publisher reports what it sent, the drop
/// policy trims the queue for its lag; then tags go to the writer while it
/// holds less than PUMP_BYTES. A queue past BACKLOG_LIMIT, or a writer that
/// refuses, ends the attempt. With the engine's lock held.
void pump(SharedDestination& d);

/// A publishing child reads a stretch of its input before it writes
/// anything (it probes the stream), and then catches up at once: its lag
/// says nothing about its link until it has once come within
/// DROP_DISPOSABLE_LAG, or been handed this much media.
inline constexpr std::chrono::milliseconds PUBLISH_SETTLE{5000};

/// What a writer of a publisher holds at most: the queue stays in the
/// bridge, where the drop policy can reach it.
inline constexpr uint64_t PUMP_BYTES = 64 * 1024;

/// Retires `r` when every destination it serves has failed: it takes no
/// more feed, and the feed counts it as gone, so that it stops with its
/// destinations. With the engine's lock held.
void retire_if_unserved(Rendition& r);

/// One pass over `destinations` at `now`, with the engine's lock held;
/// blocks on nothing. Publishers that ended or were dropped go to be
/// reaped, and their destinations wait or give up; restarts that are due
/// are marked to launch; destinations whose encoding child ended, failed
/// or found nothing to join in time fail; byte counts are sampled for the
/// figures; a rendition whose destinations have all failed is retired.
SupervisionPlan plan_supervision(
    const std::vector<std::shared_ptr<SharedDestination>>& destinations, Clock::TimePoint now);

}  // namespace wf::bridge
