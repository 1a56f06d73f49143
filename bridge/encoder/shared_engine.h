#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/core/clock.h"
#include "bridge/encoder/child.h"
#include "bridge/encoder/encoder_process.h"
#include "bridge/encoder/feed_tap.h"
#include "bridge/encoder/payload.h"
#include "bridge/encoder/rendition.h"
#include "bridge/encoder/shared_destination.h"
#include "bridge/encoder/shared_supervision.h"
#include "bridge/http/error.h"

namespace wf::bridge {

/// How often the supervisor looks at the shared destinations: exits,
/// restarts due, byte counts for the live figures.
inline constexpr std::chrono::milliseconds SUPERVISE_PERIOD{100};

/// A stop of shared destinations in progress (see `SharedEngine::begin_stop`).
/// The caller's alone; the engine advances it.
struct SharedStopping {
  std::vector<std::shared_ptr<SharedDestination>> destinations;
  /// The encoding children that end with them.
  std::vector<std::shared_ptr<Rendition>> renditions;
  /// The publishers, once their input is closing.
  std::vector<EndedAttempt> publishers;
  bool publishers_closing = false;
};

/// The shared mode of the program encoder. Each distinct rendition (equal
/// encoding arguments) is one encoding child, fed the program feed and read
/// back as FLV by a reader thread of its own, which splits the stream into
/// tags and queues them, shared and uncopied, to the publishing child of
/// every destination of that rendition. A supervisor thread restarts
/// publishers that end while their destination runs, and keeps the figures
/// the status reports.
///
/// Threads: the dispatch thread starts, feeds, stops and reports; the
/// readers fan tags out; the supervisor restarts. Everything they share
/// (renditions' heads and destinations, the destinations' publishers and
/// figures) is guarded by one lock. Whoever holds it decides and records
/// only; spawning, reaping, files, thread joins and every other call that
/// may block happen once it is released. The feed tap is the dispatch
/// thread's alone.
class SharedEngine {
 public:
  using TimePoint = Clock::TimePoint;

  /// `clock` times the publishers' writers, the restarts and the figures.
  /// Without `supervise` no supervisor thread runs and the caller drives
  /// `tick` itself (the tests, with a fake clock).
  explicit SharedEngine(Clock& clock = steady_clock(), bool supervise = true);
  /// Ends the supervisor, then stops whatever still runs (one grace period,
  /// then kills).
  ~SharedEngine();
  SharedEngine(const SharedEngine&) = delete;
  SharedEngine& operator=(const SharedEngine&) = delete;

  /// Starts the destinations of `request` in shared mode: one encoding
  /// child per distinct rendition (reusing a running one with the same
  /// arguments when `join_running`), one publishing child per destination,
  /// each with its own log file. The checks and failure texts are those of
  /// `start_encoder`; on a failure everything this call started is stopped
  /// again. Returns one record per destination, in order, each carrying its
  /// `shared` destination.
  Result<std::vector<EncoderProcess>> start(const EncoderStartRequest& request,
                                            ChildLauncher& launcher, bool join_running);

  /// Hands one feed chunk to every encoding child: whole to a child that has
  /// had the feed from its start, and through its join gate to one started
  /// on a running feed. Returns the destinations of the encoding children
  /// whose input failed or that were retired; the caller removes them from
  /// the list and discards them.
  std::vector<std::shared_ptr<SharedDestination>> feed(const SharedChunk& chunk);

  /// Kills and reaps the publishers of `destinations`, which have left the
  /// list, and the encoding children left without destinations.
  void discard(const std::vector<std::shared_ptr<SharedDestination>>& destinations);

  /// One pass of supervision at `now`: decided under the lock
  /// (`plan_supervision`), then carried out: ended publishers reaped,
  /// restarts launched, notes written.
  void tick(TimePoint now);

  /// The status members of a shared destination, added to `o` (see
  /// `describe_shared`), with its log's diagnostic tail.
  void describe(SharedDestination& destination, nlohmann::ordered_json& o);

  /// True when the destination failed for good (given up, or its encoding
  /// child ended).
  bool failed(const SharedDestination& destination);

  /// Begins to stop `destinations` (all of this engine), which have left
  /// the encoder list: they leave supervision for good, and the encoding
  /// children that serve none of the others take no more feed, so that they
  /// flush and end and their last tags still reach the publishers. Blocks on
  /// nothing.
  SharedStopping begin_stop(std::vector<std::shared_ptr<SharedDestination>> destinations);
  /// One step of a stop, blocking on nothing: inputs that have drained
  /// close; once the encoding children have ended, the publishers' input
  /// closes. True once every child of the stop has ended.
  bool advance_stop(SharedStopping& stopping);
  /// Ends the stop: what still runs is killed and reaped.
  void end_stop(SharedStopping& stopping);

  Clock& clock() { return clock_; }

 private:
  void supervise();
  void carry_out(SupervisionPlan plan, TimePoint now);
  void launch_restart(const std::shared_ptr<SharedDestination>& d, TimePoint now);
  // Ends an attempt taken out of its destination: kills and reaps its child
  // and closes its input, then records how the child ended (lock released).
  void reap(EndedAttempt& ended);
  // The reader's hand-off of tags and reports (reader threads).
  RenditionSink sink_of(Rendition* r);
  void fan_out(Rendition& r, const std::vector<FlvTag>& tags, bool malformed);
  // With the lock held: takes `d` out of supervision and its rendition.
  void unregister(SharedDestination& d);
  // Takes the renditions that serve nobody out of the list (lock held).
  std::vector<std::shared_ptr<Rendition>> take_unserved(
      const std::vector<std::shared_ptr<Rendition>>& candidates);
  // Drops what the tap follows for containers no rendition reads any more
  // (dispatch thread).
  void prune_tap();

  Clock& clock_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<SharedDestination>> destinations_;
  std::vector<std::shared_ptr<Rendition>> renditions_;
  FeedTap tap_;

  std::condition_variable wake_;
  bool quit_ = false;
  std::thread supervisor_;
};

}  // namespace wf::bridge
