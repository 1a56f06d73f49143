#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/core/clock.h"
#include "bridge/encoder/child.h"
#include "bridge/encoder/destination_kind.h"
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

/// The command that publishes the FLV on standard input as `kind` to
/// `target` (a URL, or for a recording the path of the child's own
/// standard output).
PublisherCommand publisher_command(DestinationKind kind, std::string_view target);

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

/// Starts the publishing child of the destination `name` toward `url` as
/// `kind`, with a fresh log file and a writer on its input timed by
/// `clock`. A publisher reports its progress on `progress`; a recording's
/// child writes to `file_fd`, the file the bridge created for it, as its
/// standard output, reports no progress, and its writer is never dropped
/// for lag, only for a stall. Creates a file and spawns a process: never
/// call it with a lock held.
Result<LaunchedPublisher> launch_publisher(ChildLauncher& launcher, DestinationKind kind,
                                           std::string_view url, const std::string& name,
                                           Clock& clock, int file_fd = -1);

}  // namespace wf::bridge
