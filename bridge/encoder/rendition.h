#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/core/clock.h"
#include "bridge/encoder/child.h"
#include "bridge/encoder/feed_writer.h"
#include "bridge/media/feed_segments.h"
#include "bridge/media/flv_tags.h"
#include "bridge/media/progress.h"

namespace wf::bridge {

class SharedDestination;

/// What a rendition's reader hands on, from its own thread: the tags split
/// from one read of the encoding child's output (`malformed` once that
/// output could not be split any more), and each progress report.
struct RenditionSink {
  std::function<void(const std::vector<FlvTag>& tags, bool malformed)> tags;
  std::function<void(const EncoderProgress& report)> progress;
  std::function<void()> ended;
};

/// One encoding child of shared mode: the child, the writer of its input,
/// and the reader thread that splits its FLV output into tags. It owns all
/// of them and releases them in one place, `close`.
class Rendition {
 public:
  Rendition(std::vector<std::string> args, std::string demuxer)
      : args(std::move(args)), demuxer(std::move(demuxer)) {}
  /// Closes what `close` has not (for a rendition that never started).
  ~Rendition();
  Rendition(const Rendition&) = delete;
  Rendition& operator=(const Rendition&) = delete;

  /// Starts the encoding child of the destination `name` with a fresh log
  /// and a writer on its input. Spawns a process and creates a file: never
  /// with a lock held.
  Status launch(ChildLauncher& launcher, const std::string& program, const std::string& name,
                Clock& clock);
  /// Starts the reader thread, which hands what it reads to `sink` until
  /// the child's output ends.
  Status start_reader(RenditionSink sink);

  /// Appends `line` to the rendition's log, after what the child wrote.
  void note(const std::string& line);

  /// Takes no more feed; what is queued still goes in.
  void close_input() {
    if (input) {
      input->close_queue();
    }
  }
  /// The one teardown: the input closes, the child is killed (unless it has
  /// ended) and reaped, and the reader, which then meets the end of the
  /// output, is joined. Blocks: never with a lock held.
  void close();

  const std::vector<std::string> args;
  const std::string demuxer;
  std::string log_path;

  // The dispatch thread's:
  std::unique_ptr<ChildHandle> child;
  /// The child's input; null once closed.
  std::unique_ptr<FeedWriter> input;
  /// Set while the child waits to join a running feed.
  std::optional<FeedJoin> join;

  /// Set while the child waits for a fragment to start at; cleared by the
  /// dispatch thread, read by the supervisor.
  std::atomic<bool> joining{false};
  Clock::TimePoint join_since{};
  /// Set when its input failed (dispatch thread) or it was stopped.
  std::atomic<bool> input_failed{false};

  // Guarded by the engine's lock:
  FlvHead head;
  std::optional<EncoderProgress> figures;
  std::vector<SharedDestination*> destinations;
  bool output_ended = false;
  bool output_malformed = false;
  /// Taken out of service (its destinations all failed, or it stops): the
  /// feed counts it as gone.
  bool retired = false;

 private:
  void read_output(RenditionSink sink);

  UniqueFd log_;
  UniqueFd output_;
  UniqueFd progress_;
  std::thread reader_;
};

}  // namespace wf::bridge
