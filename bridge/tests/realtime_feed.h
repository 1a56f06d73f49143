#pragma once

// A program feed as a front end posts it: a short WebM made by ffmpeg, sent
// to the bridge in real time from a thread of its own.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "testing/http_client.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace wf::encoder_test {

// A WebM program feed like a front end's: VP8 with a keyframe (and so a
// new Cluster) every second, and Opus audio. The encoder's speed is fixed
// (negative): a positive one follows the machine's load, and so would the
// stream.
inline std::string make_feed(testing::TempDir& dir, int seconds) {
  const std::string path = dir.file("feed.webm");
  testing::ExitStatus made;
  testing::runCommand({"ffmpeg",    "-hide_banner",
                       "-loglevel", "error",
                       "-f",        "lavfi",
                       "-i",        "testsrc2=size=320x180:rate=24",
                       "-f",        "lavfi",
                       "-i",        "sine=frequency=440:sample_rate=48000",
                       "-t",        std::to_string(seconds),
                       "-c:v",      "libvpx",
                       "-deadline", "realtime",
                       "-cpu-used", "-8",
                       "-g",        "24",
                       "-b:v",      "400k",
                       "-c:a",      "libopus",
                       path},
                      &made);
  EXPECT_TRUE(made.exited && made.code == 0);
  return testing::readFile(path);
}

// Posts the feed in the background in real time, a quarter of a second of
// its media every quarter of a second, as MediaRecorder's timeslice would,
// until the feed ends or `stop` is called.
class RealTimeFeed {
 public:
  RealTimeFeed(int port, std::string feed, int seconds)
      : port_(port), feed_(std::move(feed)), seconds_(seconds) {}
  ~RealTimeFeed() { stop(); }

  void start(size_t from = 0) {
    sent_ = from;
    thread_ = std::thread([this] { run(); });
  }
  void stop() {
    quit_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  bool done() const { return finished_; }
  int failures() const { return failures_; }
  size_t sent() const { return sent_; }

 private:
  void run() {
    const size_t per_slice = feed_.size() / (static_cast<size_t>(seconds_) * 4) + 1;
    auto next = std::chrono::steady_clock::now();
    while (!quit_ && sent_ < feed_.size()) {
      const std::string chunk = feed_.substr(sent_, per_slice);
      auto r = testing::httpRequest(port_, "POST", "/encoder/chunk", chunk, {}, 60s);
      if (!r || r->status != 200) {
        ++failures_;
      }
      sent_ += chunk.size();
      // The pace of a real-time source, not a wait for the bridge.
      next += std::chrono::milliseconds(250);
      std::this_thread::sleep_until(next);
    }
    finished_ = true;
  }

  int port_;
  std::string feed_;
  int seconds_;
  std::atomic<size_t> sent_{0};
  std::atomic<bool> quit_{false};
  std::atomic<bool> finished_{false};
  std::atomic<int> failures_{0};
  std::thread thread_;
};

}  // namespace wf::encoder_test
