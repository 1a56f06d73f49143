#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "bridge/encoder/child.h"
#include "bridge/encoder/destination_kind.h"
#include "bridge/encoder/feed_writer.h"
#include "bridge/media/destination_health.h"
#include "bridge/media/drop_policy.h"
#include "bridge/media/flv_tags.h"
#include "bridge/media/progress.h"
#include "bridge/media/reconnect_schedule.h"

namespace wf::bridge {

class Rendition;
class SharedEngine;

/// One run of a destination's publishing child. Guarded by its engine's
/// lock. Once `ended`, the child and the writer have been handed to whoever
/// reaps them, outside the lock, and only the recorded figures remain.
struct PublishAttempt {
  std::unique_ptr<ChildHandle> child;
  /// The child's input; null once the attempt has ended.
  std::unique_ptr<FeedWriter> writer;
  int pid = 0;
  /// How the child ended, once known.
  std::optional<ChildExit> exit;
  FlvJoin join;
  /// The writer refused a tag (its backlog or stall rule), or the queue
  /// passed BACKLOG_LIMIT: the attempt ends at the next supervision.
  bool dropped = false;
  bool ended = false;

  /// Tags handed to this publisher and not yet given to its writer, and
  /// their bytes: the queue the drop policy works on.
  std::deque<FlvTag> queue;
  uint64_t queued_bytes = 0;
  DropPolicy policy;
  /// The timestamps of the first and the newest frame handed to it.
  std::optional<uint32_t> first_ms;
  uint32_t newest_ms = 0;

  /// Its progress reports: read by the supervisor alone.
  UniqueFd progress;
  ProgressParser parser;
  /// From its latest report: the media time written toward the server
  /// since its first frame, and the bytes written.
  std::optional<uint64_t> sent_us;
  uint64_t delivered = 0;
  /// The publisher has once been within DROP_DISPOSABLE_LAG, or has been
  /// handed PUBLISH_SETTLE of media: from then on its lag is its link's.
  bool settled = false;

  bool publishing() const { return !ended && writer != nullptr; }
  /// The queue in media time: from the newest frame handed to it to the
  /// newest one written toward its server.
  std::chrono::milliseconds lag() const;
};

/// A publishing child and its writer, taken out of an attempt to be ended
/// outside the engine's lock.
struct EndedAttempt {
  std::shared_ptr<PublishAttempt> attempt;
  std::unique_ptr<ChildHandle> child;
  std::unique_ptr<FeedWriter> writer;
};

/// One destination of shared mode. Guarded by its engine's lock, except
/// the names, which never change.
class SharedDestination {
 public:
  SharedDestination(SharedEngine& engine, ChildLauncher& launcher, std::string id, std::string name,
                    std::string url, DestinationKind kind = DestinationKind::Rtmp)
      : engine(engine),
        launcher(launcher),
        id(std::move(id)),
        name(std::move(name)),
        url(std::move(url)),
        kind(kind) {}

  SharedEngine& engine;
  ChildLauncher& launcher;
  const std::string id;
  const std::string name;
  /// The publishing URL; empty for a recording.
  const std::string url;
  const DestinationKind kind;
  /// A recording's file, full path.
  std::string file_path;
  /// A recording whose recorder ended before it was stopped; it is never
  /// started again.
  bool recording_stopped = false;

  std::shared_ptr<Rendition> rendition;
  /// The current attempt, or the last one while waiting for the next.
  std::shared_ptr<PublishAttempt> attempt;
  /// The log of the latest attempt.
  std::string log_path;
  ReconnectSchedule schedule;
  DestinationHealth health;
  /// Bytes taken by the publishers of attempts that ended, and the bytes
  /// they wrote toward the server.
  uint64_t bytes_done = 0;
  uint64_t delivered_done = 0;
  /// Video frames left out by the drop policy, across attempts.
  uint64_t dropped_frames = 0;
  uint64_t last_sampled = 0;
  /// A restart is being launched, outside the lock.
  bool launching = false;
  bool stopped = false;
  bool failed = false;

  uint64_t bytes_total() const {
    return bytes_done + (attempt && attempt->writer ? attempt->writer->bytes_received() : 0);
  }
  bool publishing() const { return attempt && attempt->publishing(); }
  uint64_t delivered_total() const {
    return delivered_done + (attempt && !attempt->ended ? attempt->delivered : 0);
  }
};

}  // namespace wf::bridge
