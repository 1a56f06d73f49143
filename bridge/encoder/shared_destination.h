#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "bridge/encoder/child.h"
#include "bridge/encoder/destination_kind.h"
#include "bridge/encoder/feed_writer.h"
#include "bridge/media/destination_health.h"
#include "bridge/media/flv_tags.h"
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
  /// The writer refused a tag (its backlog or stall rule): the attempt ends
  /// at the next supervision.
  bool dropped = false;
  bool ended = false;

  bool publishing() const { return !ended && writer != nullptr; }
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
  /// Bytes taken by the publishers of attempts that ended.
  uint64_t bytes_done = 0;
  uint64_t last_sampled = 0;
  /// A restart is being launched, outside the lock.
  bool launching = false;
  bool stopped = false;
  bool failed = false;

  uint64_t bytes_total() const {
    return bytes_done + (attempt && attempt->writer ? attempt->writer->bytes_received() : 0);
  }
  bool publishing() const { return attempt && attempt->publishing(); }
};

}  // namespace wf::bridge
