#include "bridge/encoder/publisher.h"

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
  const bool recording = is_recording(kind);
  const std::string target = recording ? child_stdout_path() : std::string(url);
  const PublisherCommand command = publisher_command(kind, target);
  const FedChildOptions options =
      recording ? FedChildOptions{file_fd, NO_BACKLOG_LIMIT} : FedChildOptions{};
  auto launched =
      launch_fed_child(launcher, command.program, command.args, log->get(), name, clock, options);
  if (!launched) {
    return launched.error();
  }
  out.child = std::move(launched->child);
  out.writer = std::move(launched->feed);
  return out;
}

}  // namespace wf::bridge
