#include "bridge/encoder/publisher.h"

#include "bridge/encoder/arguments.h"
#include "bridge/encoder/encoder_process.h"
#include "bridge/encoder/ffmpeg.h"

namespace wf::bridge {

PublisherCommand publisher_command(std::string_view url) {
  return PublisherCommand{resolve_ffmpeg(), publishing_arguments(url)};
}

Result<LaunchedPublisher> launch_publisher(ChildLauncher& launcher, std::string_view url,
                                           const std::string& name, Clock& clock) {
  LaunchedPublisher out;
  out.log_path = next_log_path();
  auto log = create_log_file(out.log_path);
  if (!log) {
    return log.error();
  }
  const PublisherCommand command = publisher_command(url);
  auto launched =
      launch_fed_child(launcher, command.program, command.args, log->get(), name, clock);
  if (!launched) {
    return launched.error();
  }
  out.child = std::move(launched->child);
  out.writer = std::move(launched->feed);
  return out;
}

}  // namespace wf::bridge
