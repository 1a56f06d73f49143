#include "bridge/encoder/publisher.h"

#include <fcntl.h>

#include "bridge/encoder/arguments.h"
#include "bridge/encoder/encoder_process.h"
#include "bridge/encoder/ffmpeg.h"

namespace wf::bridge {

PublisherCommand publisher_command(DestinationKind kind, std::string_view target) {
  return PublisherCommand{resolve_ffmpeg(), destination_arguments(kind, target)};
}

Result<LaunchedPublisher> launch_publisher(ChildLauncher& launcher, DestinationKind kind,
                                           std::string_view url, const std::string& name,
                                           Clock& clock, int file_fd) {
  LaunchedPublisher out;
  out.log_path = next_log_path();
  auto log = create_log_file(out.log_path);
  if (!log) {
    return log.error();
  }
  if (is_recording(kind)) {
    const PublisherCommand command = publisher_command(kind, child_stdout_path());
    auto launched = launch_fed_child(launcher, command.program, command.args, log->get(), name,
                                     clock, FedChildOptions{file_fd, NO_BACKLOG_LIMIT});
    if (!launched) {
      return launched.error();
    }
    out.child = std::move(launched->child);
    out.writer = std::move(launched->feed);
    return out;
  }
  const PublisherCommand command = publisher_command(kind, url);
  auto launched = launcher.launch_reading(command.program, command.args, log->get(), false);
  if (!launched) {
    return Error("could not start FFmpeg for " + name + "; install FFmpeg or set FFMPEG_PATH",
                 launched.error());
  }
  out.child = std::move(launched->child);
  if (!launched->stdin_pipe.valid() || !launched->stdout_pipe.valid()) {
    kill_and_reap(out.child);
    return Error("FFmpeg stdin unavailable for " + name);
  }
  // Best effort: a pipe that keeps its size only holds more.
  ::fcntl(launched->stdin_pipe.get(), F_SETPIPE_SZ, PUBLISH_PIPE_SIZE);
  const int flags = ::fcntl(launched->stdout_pipe.get(), F_GETFL);
  ::fcntl(launched->stdout_pipe.get(), F_SETFL, flags | O_NONBLOCK);
  auto writer = start_feed_writer(std::move(launched->stdin_pipe), clock);
  if (!writer) {
    kill_and_reap(out.child);
    return Error("FFmpeg stdin unavailable for " + name, writer.error());
  }
  out.writer = std::move(*writer);
  out.progress = std::move(launched->stdout_pipe);
  return out;
}

}  // namespace wf::bridge
