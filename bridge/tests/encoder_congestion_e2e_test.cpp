// Shared encoding over a congested link: one destination publishes straight
// to a real RTMP server, another through a relay that carries a little over
// half the stream's rate, then clears. Lag is measured where the audience
// sees it, at the server: the newest timestamp in each recording.

#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>

#include "bridge/tests/encoder_harness.h"
#include "bridge/tests/realtime_feed.h"
#include "testing/flv_file.h"
#include "testing/rtmp_server.h"
#include "testing/throttled_relay.h"

namespace wf::encoder_test {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

json output_of(EncoderBridge& bridge, const std::string& id) {
  for (const json& o : bridge.outputs()) {
    if (o["id"] == id)
      return o;
  }
  return nullptr;
}

int count_video_frames(const std::string& path) {
  testing::ExitStatus status;
  const std::string out =
      testing::runCommand({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_packets",
                           "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0", path},
                          &status);
  return status.exited && status.code == 0 ? std::atoi(out.c_str()) : -1;
}

std::string decode_errors(const std::string& path) {
  testing::ExitStatus status;
  std::string out =
      testing::runCommand({"ffmpeg", "-v", "error", "-i", path, "-f", "null", "-"}, &status);
  if (!status.exited || status.code != 0) {
    out += "\n(ffmpeg failed)";
  }
  return out;
}

TEST(SharedCongestion, AThrottledDestinationStaysNearLiveAndTheDirectOneLosesNothing) {
  testing::RtmpServer rtmp;
  ASSERT_TRUE(rtmp.ready()) << rtmp.log();
  testing::TempDir dir;
  const int seconds = 20;
  const std::string feed = make_feed(dir, seconds);
  // Until the stream's real rate is known the relay lets through far more
  // than it needs.
  testing::ThrottledRelay relay(rtmp.port(), 10e6);
  ASSERT_NE(0, relay.port());
  auto bridge = EncoderBridge::start(dir.path(), {{"FFMPEG_PATH", "ffmpeg"}});
  ASSERT_TRUE(bridge);
  const std::string slow_url = "rtmp://127.0.0.1:" + std::to_string(relay.port()) + "/live/slow";
  json outputs =
      json::array({{{"id", "direct"}, {"name", "direct"}, {"rtmpUrl", rtmp.url("direct")}},
                   {{"id", "slow"}, {"name", "slow"}, {"rtmpUrl", slow_url}}});
  Reply r = bridge->post("/encoder/start", json{{"sharedEncoding", true},
                                                {"hasAudio", true},
                                                {"fps", 24},
                                                {"videoBitrate", 2500},
                                                {"outputs", outputs}}
                                               .dump());
  ASSERT_EQ(200, r.status) << r.body;
  RealTimeFeed sender(bridge->port, feed, seconds);
  sender.start();

  // The stream's rate as the direct destination delivers it.
  double kbps = 0;
  ASSERT_TRUE(testing::waitFor(
      [&] {
        const json o = output_of(*bridge, "direct");
        if (!o.is_object() || o.value("state", "") != "live")
          return false;
        kbps = o.value("bitrateKbps", 0.0);
        return kbps > 0 && sender.sent() >= feed.size() * 3 / seconds;
      },
      30s, "the direct destination to be live for a while"));
  kbps = output_of(*bridge, "direct").value("bitrateKbps", kbps);
  relay.throttle(0.55 * kbps * 1000 / 8);
  RecordProperty("stream_kbps", static_cast<int>(kbps));
  const std::string direct_rec = rtmp.recording("direct");
  const std::string slow_rec = rtmp.recording("slow");
  const auto lag_at_server = [&] {
    return testing::newestFlvTimestamp(direct_rec) - testing::newestFlvTimestamp(slow_rec);
  };

  // Congested for 8 s: the lag at the server stays bounded. Without drops it
  // would grow by 0.45 s every second, past 3.6 s by the end; the drop policy
  // holds it near 2 s (the benchmark reports the figure against that goal),
  // and the bound here leaves room for a loaded machine's scheduling.
  int64_t worst = 0;
  // The lag at the server beside the bridge's own figure, for a failure's
  // message.
  std::string trace;
  const auto congested_until = Clock::now() + 8s;
  while (Clock::now() < congested_until) {
    worst = std::max(worst, lag_at_server());
    trace += std::to_string(lag_at_server()) + "/" +
             std::to_string(output_of(*bridge, "slow").value("lagMs", -1)) + " ";
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_LT(worst, 3000) << "ms at the server / bridge's lagMs: " << trace;
  RecordProperty("congested_max_lag_ms", static_cast<int>(worst));
  const json slow = output_of(*bridge, "slow");
  EXPECT_GT(slow.value("droppedFrames", 0), 0) << slow;
  EXPECT_EQ(0, output_of(*bridge, "direct").value("droppedFrames", -1));

  // Cleared: back within 1 s of the direct destination within 6 s.
  relay.clearThrottle();
  const auto cleared_at = Clock::now();
  EXPECT_TRUE(testing::waitFor([&] { return lag_at_server() < 1000; }, 6s,
                               "the throttled destination to catch up"))
      << "lag " << lag_at_server() << " ms";
  RecordProperty("recovery_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      Clock::now() - cleared_at)
                                      .count()));

  ASSERT_TRUE(testing::waitFor([&] { return sender.done(); }, 60s, "the whole feed to be posted"));
  EXPECT_EQ(0, sender.failures());
  EXPECT_EQ(0, output_of(*bridge, "slow").value("reconnects", -1));
  EXPECT_EQ(0, output_of(*bridge, "direct").value("reconnects", -1));
  EXPECT_EQ(200, bridge->post("/encoder/stop").status);
  ASSERT_TRUE(
      testing::waitFor([&] { return !rtmp.recordingOpen("direct") && !rtmp.recordingOpen("slow"); },
                       20s, "both recordings to be finished"));

  EXPECT_EQ("", decode_errors(slow_rec));
  EXPECT_EQ("", decode_errors(direct_rec));
  const std::string feed_path = dir.file("feed.webm");
  EXPECT_EQ(count_video_frames(feed_path), count_video_frames(direct_rec));
  EXPECT_LT(count_video_frames(slow_rec), count_video_frames(direct_rec));
}

// Whether any socket listens on loopback TCP `port`, from /proc/net/tcp.
bool something_listens_on(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the column names
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state == "0A" && local.size() >= 5 && local.compare(local.size() - 5, 5, wanted) == 0) {
      return true;
    }
  }
  return false;
}

TEST(SharedCongestion, AKilledServersDestinationIsNeverLiveWhileTheServerIsDown) {
  testing::RtmpServer rtmp;
  ASSERT_TRUE(rtmp.ready()) << rtmp.log();
  testing::TempDir dir;
  const int seconds = 10;
  const std::string feed = make_feed(dir, seconds);
  auto bridge = EncoderBridge::start(dir.path(), {{"FFMPEG_PATH", "ffmpeg"}});
  ASSERT_TRUE(bridge);
  json outputs = json::array({{{"id", "gone"}, {"name", "gone"}, {"rtmpUrl", rtmp.url("gone")}}});
  Reply r = bridge->post(
      "/encoder/start",
      json{{"sharedEncoding", true}, {"hasAudio", true}, {"fps", 24}, {"outputs", outputs}}.dump());
  ASSERT_EQ(200, r.status) << r.body;
  RealTimeFeed sender(bridge->port, feed, seconds);
  sender.start();
  ASSERT_TRUE(
      testing::waitFor([&] { return output_of(*bridge, "gone").value("state", "") == "live"; }, 30s,
                       "the destination to be live"));

  rtmp.kill();
  // Until its publisher finds the server gone, the destination delivered
  // within the last moments and may still read "live". From then on it is
  // sampled as a console polls it, across the first restarts (2 s, then 3 s
  // later), while nothing listens on the server's port: a program that took
  // the freed port would make this a different test, so that is checked at
  // every sample.
  ASSERT_TRUE(
      testing::waitFor([&] { return output_of(*bridge, "gone").value("state", "") != "live"; }, 10s,
                       "the loss to be noticed"));
  std::string seen;
  bool live = false;
  auto next = Clock::now();
  for (int sample = 0; sample < 22; ++sample) {
    ASSERT_FALSE(something_listens_on(rtmp.port()))
        << "another program took port " << rtmp.port() << " during the outage";
    const json o = output_of(*bridge, "gone");
    const std::string state = o.value("state", "");
    seen += state + " ";
    live = live || state == "live";
    EXPECT_NE("live", state) << "sample " << sample << ": " << o;
    next += 250ms;
    std::this_thread::sleep_until(next);
  }
  RecordProperty("states", seen);
  EXPECT_NE(std::string::npos, seen.find("reconnecting")) << seen;
  EXPECT_GE(output_of(*bridge, "gone").value("reconnects", 0), 1);
  sender.stop();
  EXPECT_EQ(200, bridge->post("/encoder/stop").status);
}
}  // namespace
}  // namespace wf::encoder_test
