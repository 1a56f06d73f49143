#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/core/clock.h"
#include "bridge/encoder/child.h"
#include "bridge/encoder/feed_writer.h"
#include "bridge/http/error.h"

namespace wf::bridge {

/// How the publishing child of one shared destination is started: the
/// program and its arguments. Its input is always the rendition's FLV, tag
/// by tag, on its standard input; what it makes of it (the muxer, the
/// protocol) is the argument vector's business alone, chosen from the
/// destination's URL.
struct PublisherCommand {
  std::string program;
  std::vector<std::string> args;
};

/// The command that publishes the FLV on standard input to `url`.
PublisherCommand publisher_command(std::string_view url);

/// A running publishing child: its handle, the writer of its input pipe and
/// the log it writes.
struct LaunchedPublisher {
  std::unique_ptr<ChildHandle> child;
  std::unique_ptr<FeedWriter> writer;
  /// Its progress reports (non-blocking).
  UniqueFd progress;
  std::string log_path;
};

/// The input pipe of a publishing child: small, so that the queue stays in
/// the bridge, where it can be measured and dropped from.
inline constexpr int PUBLISH_PIPE_SIZE = 65536;

/// Starts the publishing child of the destination `name` toward `url`, with
/// a fresh log file and a writer on its input timed by `clock`. Creates a
/// file and spawns a process: never call it with a lock held.
Result<LaunchedPublisher> launch_publisher(ChildLauncher& launcher, std::string_view url,
                                           const std::string& name, Clock& clock);

}  // namespace wf::bridge
