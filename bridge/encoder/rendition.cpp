#include "bridge/encoder/rendition.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "bridge/encoder/encoder_process.h"

namespace wf::bridge {

namespace {

Result<size_t> read_some(int fd, char* buffer, size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) {
      return static_cast<size_t>(n);
    }
    if (errno != EINTR) {
      return Error("read failed");
    }
  }
}

}  // namespace

Rendition::~Rendition() {
  close();
}

Status Rendition::launch(ChildLauncher& launcher, const std::string& program,
                         const std::string& name, Clock& clock) {
  log_path = next_log_path();
  auto log = create_log_file(log_path);
  if (!log) {
    return log.error();
  }
  auto launched = launcher.launch_reading(program, args, log->get(), /*with_fd3=*/true);
  if (!launched) {
    return Error("could not start FFmpeg for " + name + "; install FFmpeg or set FFMPEG_PATH",
                 launched.error());
  }
  child = std::move(launched->child);
  if (!launched->stdin_pipe.valid() || !launched->stdout_pipe.valid()) {
    kill_and_reap(child);
    return Error("FFmpeg stdin unavailable for " + name);
  }
  auto writer = start_feed_writer(std::move(launched->stdin_pipe), clock);
  if (!writer) {
    kill_and_reap(child);
    return Error("FFmpeg stdin unavailable for " + name, writer.error());
  }
  input = std::move(*writer);
  output_ = std::move(launched->stdout_pipe);
  progress_ = std::move(launched->extra_pipe);
  log_ = std::move(*log);
  return {};
}

Status Rendition::start_reader(RenditionSink sink) {
  try {
    reader_ = std::thread([this, sink = std::move(sink)] { read_output(sink); });
  } catch (const std::system_error& e) {
    return Error("reader thread unavailable", Error(e.what()));
  }
  return {};
}

void Rendition::note(const std::string& line) {
  if (!log_.valid()) {
    return;
  }
  const std::string text = line + "\n";
  // Best effort: a log that cannot take the line loses it.
  (void)!::write(log_.get(), text.data(), text.size());
}

void Rendition::close() {
  input.reset();
  kill_and_reap(child);
  if (reader_.joinable()) {
    reader_.join();
  }
}

void Rendition::read_output(RenditionSink sink) {
  FlvSplitter splitter;
  ProgressParser progress;
  std::vector<FlvTag> tags;
  std::vector<EncoderProgress> reports;
  std::string buffer(64 * 1024, '\0');
  pollfd fds[2] = {{output_.get(), POLLIN, 0}, {progress_.get(), POLLIN, 0}};
  bool malformed = false;
  for (;;) {
    const nfds_t count = fds[1].fd >= 0 ? 2 : 1;
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    if (count == 2 && fds[1].revents) {
      auto n = read_some(fds[1].fd, buffer.data(), buffer.size());
      if (!n || *n == 0) {
        fds[1].fd = -1;
      } else {
        reports.clear();
        progress.push(std::string_view(buffer.data(), *n), reports);
        if (!reports.empty()) {
          sink.progress(reports.back());
        }
      }
    }
    if (!fds[0].revents) {
      continue;
    }
    auto n = read_some(fds[0].fd, buffer.data(), buffer.size());
    if (!n || *n == 0) {
      break;
    }
    if (malformed) {
      // Keep draining, so the child never blocks on a full pipe.
      continue;
    }
    tags.clear();
    malformed = !splitter.push(std::string_view(buffer.data(), *n), tags);
    sink.tags(tags, malformed);
  }
  sink.ended();
}

}  // namespace wf::bridge
