// Shared encoding with the real encoder program, publishing to real RTMP
// servers that record what they receive. The program feed is posted in real
// time, a quarter of a second of media per chunk, as a front end does.

#include <dirent.h>
#include <signal.h>
#include <sys/mount.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bridge/tests/encoder_harness.h"
#include "bridge/tests/realtime_feed.h"
#include "testing/rtmp_server.h"
#include "testing/srt_receiver.h"

namespace wf::encoder_test {
namespace {

using nlohmann::json;

json probe(const std::vector<std::string>& extra, const std::string& path) {
  std::vector<std::string> argv = {"ffprobe", "-v", "error", "-of", "json"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(path);
  testing::ExitStatus status;
  const std::string out = testing::runCommand(argv, &status);
  if (!status.exited || status.code != 0) {
    return nullptr;
  }
  return json::parse(out, nullptr, false);
}

json streams_of(const std::string& path) {
  return std::filesystem::exists(path) ? probe({"-show_streams", "-show_format"}, path) : json();
}

const json* stream_of(const json& info, const std::string& type) {
  if (!info.is_object() || !info.contains("streams")) {
    return nullptr;
  }
  for (const json& s : info["streams"]) {
    if (s.value("codec_type", "") == type)
      return &s;
  }
  return nullptr;
}

double duration_of(const json& info) {
  return std::stod(info["format"].value("duration", std::string("0")));
}

// The recording's first video packet: whether it is a keyframe.
bool starts_at_keyframe(const std::string& path) {
  const json packets = probe({"-select_streams", "v:0", "-show_entries", "packet=flags",
                              "-read_intervals", "%+#1", "-show_packets"},
                             path);
  if (!packets.is_object() || packets["packets"].empty()) {
    return false;
  }
  return packets["packets"][0].value("flags", "").find('K') != std::string::npos;
}

// The longest stretch between two video frames of a recording, in seconds.
double longest_video_gap(const std::string& path) {
  const json packets =
      probe({"-select_streams", "v:0", "-show_entries", "packet=pts_time", "-show_packets"}, path);
  double longest = 0;
  double last = -1;
  if (!packets.is_object()) {
    return 1e9;
  }
  for (const json& p : packets["packets"]) {
    const double t = std::stod(p.value("pts_time", std::string("0")));
    if (last >= 0) {
      longest = std::max(longest, t - last);
    }
    last = t;
  }
  return longest;
}

// Checks a recording the server has finished: H.264 and AAC, starting at a
// keyframe, with audio and video starting together, at least `min_seconds`
// long.
void expect_whole_recording(const std::string& path, double min_seconds) {
  json info;
  double last = -1;
  auto changed = std::chrono::steady_clock::now();
  // The server writes the file as it goes; it is finished once its length
  // stands still.
  testing::waitFor(
      [&] {
        info = streams_of(path);
        if (!stream_of(info, "video") || !stream_of(info, "audio")) {
          return false;
        }
        const double d = duration_of(info);
        const auto now = std::chrono::steady_clock::now();
        if (d != last) {
          last = d;
          changed = now;
          return false;
        }
        return now - changed >= std::chrono::milliseconds(500);
      },
      30s, "a finished recording of " + path);
  const json* video = stream_of(info, "video");
  const json* audio = stream_of(info, "audio");
  ASSERT_TRUE(video && audio) << path << " " << info;
  EXPECT_EQ("h264", (*video)["codec_name"]) << path;
  EXPECT_EQ("aac", (*audio)["codec_name"]) << path;
  EXPECT_GE(duration_of(info), min_seconds) << path;
  EXPECT_TRUE(starts_at_keyframe(path)) << path;
  const double v0 = std::stod(video->value("start_time", std::string("0")));
  const double a0 = std::stod(audio->value("start_time", std::string("0")));
  EXPECT_NEAR(v0, a0, 0.3) << path;
}

json output_of(EncoderBridge& bridge, const std::string& id) {
  for (const json& o : bridge.outputs()) {
    if (o["id"] == id)
      return o;
  }
  return nullptr;
}

// "/encoder/start" and "/encoder/output/start" both refuse `body`, each with
// its own text.
void expect_both_routes_refuse(EncoderBridge& bridge, const std::string& body) {
  Reply r = bridge.post("/encoder/start", body);
  EXPECT_EQ(400, r.status) << body;
  EXPECT_EQ(json::parse(R"({"error":"Invalid encoder settings"})"), r.json()) << body;
  r = bridge.post("/encoder/output/start", body);
  EXPECT_EQ(400, r.status) << body;
  EXPECT_EQ(json::parse(R"({"error":"Invalid destination settings"})"), r.json()) << body;
}

// Waits until the status lists output `id` in `state`.
bool wait_output_state(EncoderBridge& bridge, const std::string& id, const std::string& state,
                       std::chrono::milliseconds limit) {
  return testing::waitFor(
      [&] {
        const json o = output_of(bridge, id);
        return o.is_object() && o.value("state", "") == state;
      },
      limit, id + " to be " + state);
}

std::string payload(const std::vector<std::pair<std::string, std::string>>& destinations,
                    std::optional<int> video_bitrate = std::nullopt) {
  json outputs = json::array();
  for (const auto& [id, url] : destinations) {
    json o = {{"id", id}, {"name", id}, {"rtmpUrl", url}};
    if (video_bitrate) {
      o["videoBitrate"] = *video_bitrate;
    }
    outputs.push_back(o);
  }
  return json{{"sharedEncoding", true}, {"hasAudio", true}, {"fps", 24}, {"outputs", outputs}}
      .dump();
}

// The bridge's child processes, from /proc.
std::vector<int> children_of(int pid) {
  std::vector<int> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(task.path() / "children");
    int child;
    while (in >> child) {
      out.push_back(child);
    }
  }
  return out;
}

class SharedEncoding : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rtmp_.ready()) << rtmp_.log();
    bridge_ = EncoderBridge::start(dir_.path(), {{"FFMPEG_PATH", "ffmpeg"}});
    ASSERT_TRUE(bridge_);
  }

  bool wait_state(const std::string& id, const std::string& state,
                  std::chrono::milliseconds limit = 30s) {
    return wait_output_state(*bridge_, id, state, limit);
  }

  testing::RtmpServer rtmp_;
  testing::TempDir dir_;
  std::unique_ptr<EncoderBridge> bridge_;
};

TEST_F(SharedEncoding, ThreeDestinationsGiveThreeRecordings) {
  const int seconds = 6;
  const std::string feed = make_feed(dir_, seconds);
  Reply r = bridge_->post(
      "/encoder/start",
      payload({{"a", rtmp_.url("a")}, {"b", rtmp_.url("b")}, {"c", " " + rtmp_.url("c") + " "}}));
  ASSERT_EQ(200, r.status) << r.body;
  EXPECT_EQ(json::parse(R"({"ok":true,"outputs":["a","b","c"]})"), r.json());
  // One encoding child and three publishers.
  EXPECT_EQ(4u, children_of(bridge_->child.pid()).size());

  RealTimeFeed sender(bridge_->port, feed, seconds);
  sender.start();
  for (const char* id : {"a", "b", "c"}) {
    EXPECT_TRUE(wait_state(id, "live")) << bridge_->status();
  }
  const json a = output_of(*bridge_, "a");
  EXPECT_TRUE(a["encoder"].is_object()) << a;
  EXPECT_GT(a["bitrateKbps"].get<double>(), 0) << a;
  EXPECT_EQ(0, a["reconnects"]);
  EXPECT_EQ(std::string::npos, bridge_->request("GET", "/encoder/status").body.find("rtmp://"));
  ASSERT_TRUE(testing::waitFor([&] { return sender.done(); }, 60s, "the whole feed to be posted"));
  EXPECT_EQ(0, sender.failures());
  // Every destination took the same encoded stream.
  const json outputs = bridge_->outputs();
  ASSERT_EQ(3u, outputs.size());
  EXPECT_EQ(200, bridge_->post("/encoder/stop").status);
  EXPECT_EQ(json::array(), bridge_->outputs());
  EXPECT_TRUE(testing::waitFor([&] { return children_of(bridge_->child.pid()).empty(); }, 10s,
                               "every child to be gone"));
  for (const char* id : {"a", "b", "c"}) {
    expect_whole_recording(rtmp_.recording(id), seconds - 2.0);
  }
}

TEST_F(SharedEncoding, DestinationsJoinMidStreamWithoutTheHeadResent) {
  const int seconds = 12;
  const std::string feed = make_feed(dir_, seconds);
  Reply r = bridge_->post("/encoder/start", payload({{"first", rtmp_.url("first")}}));
  ASSERT_EQ(200, r.status) << r.body;
  RealTimeFeed sender(bridge_->port, feed, seconds);
  sender.start();
  ASSERT_TRUE(wait_state("first", "live"));

  // Same settings: only a publisher joins the running encoding child.
  const auto joined_at = std::chrono::steady_clock::now();
  r = bridge_->post("/encoder/output/start", payload({{"same", rtmp_.url("same")}}));
  ASSERT_EQ(200, r.status) << r.body;
  EXPECT_EQ(3u, children_of(bridge_->child.pid()).size());
  ASSERT_TRUE(wait_state("same", "live")) << bridge_->status();
  RecordProperty("join_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - joined_at)
                                                 .count()));
  // New settings: a second encoding child starts on the running feed.
  const auto other_at = std::chrono::steady_clock::now();
  r = bridge_->post("/encoder/output/start", payload({{"other", rtmp_.url("other")}}, 1000));
  ASSERT_EQ(200, r.status) << r.body;
  EXPECT_EQ(5u, children_of(bridge_->child.pid()).size());
  ASSERT_TRUE(wait_state("other", "live")) << bridge_->status();
  RecordProperty("new_rendition_join_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - other_at)
                                      .count()));
  const size_t remaining_at_join = feed.size() - sender.sent();

  // A front end that re-sends the head for a destination changes nothing.
  const std::string head = feed.substr(0, 4096);
  r = bridge_->post("/encoder/chunk", head, {{"X-Wrenfield-Destination", "other"}});
  EXPECT_EQ(200, r.status) << r.body;

  ASSERT_TRUE(testing::waitFor([&] { return sender.done(); }, 60s, "the whole feed to be posted"));
  EXPECT_EQ(0, sender.failures());
  for (const char* id : {"first", "same", "other"}) {
    const json o = output_of(*bridge_, id);
    EXPECT_NE("failed", o.value("state", "")) << o;
    EXPECT_EQ(0, o["reconnects"]) << o;
  }
  EXPECT_EQ(200, bridge_->post("/encoder/stop").status);
  expect_whole_recording(rtmp_.recording("first"), seconds - 2.0);
  // The joiners record from a keyframe to the end: no more than the feed
  // that was left, less one keyframe interval.
  const double left = seconds * static_cast<double>(remaining_at_join) / feed.size();
  expect_whole_recording(rtmp_.recording("same"), 1.0);
  expect_whole_recording(rtmp_.recording("other"), std::max(0.5, left - 2.5));
}

TEST_F(SharedEncoding, ADestinationReconnectsWhileTheOthersRecordOn) {
  testing::RtmpServer blinking;
  ASSERT_TRUE(blinking.ready()) << blinking.log();
  const int seconds = 20;
  const std::string feed = make_feed(dir_, seconds);
  Reply r =
      bridge_->post("/encoder/start",
                    payload({{"steady", rtmp_.url("steady")}, {"blink", blinking.url("blink")}}));
  ASSERT_EQ(200, r.status) << r.body;
  RealTimeFeed sender(bridge_->port, feed, seconds);
  sender.start();
  ASSERT_TRUE(wait_state("blink", "live"));
  const int first_pid = output_of(*bridge_, "blink")["processId"];

  blinking.kill();
  ASSERT_TRUE(wait_state("blink", "reconnecting")) << bridge_->status();
  EXPECT_EQ(false, output_of(*bridge_, "blink")["running"]);
  ASSERT_TRUE(blinking.restart()) << blinking.log();
  const auto back_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_state("blink", "live")) << bridge_->status();
  RecordProperty("recovery_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - back_at)
                                      .count()));
  const json blink = output_of(*bridge_, "blink");
  EXPECT_GE(blink["reconnects"].get<int>(), 1) << blink;
  EXPECT_NE(first_pid, blink["processId"]) << blink;
  EXPECT_EQ("live", output_of(*bridge_, "steady").value("state", ""));
  EXPECT_EQ(0, output_of(*bridge_, "steady")["reconnects"]);

  ASSERT_TRUE(testing::waitFor([&] { return sender.done(); }, 90s, "the whole feed to be posted"));
  EXPECT_EQ(0, sender.failures());
  EXPECT_EQ(200, bridge_->post("/encoder/stop").status);
  // The steady destination has the whole program without a gap; the blinking
  // one's new recording is whole from its return.
  expect_whole_recording(rtmp_.recording("steady"), seconds - 2.0);
  EXPECT_LT(longest_video_gap(rtmp_.recording("steady")), 0.5);
  expect_whole_recording(blinking.recording("blink"), 1.0);
}

TEST_F(SharedEncoding, StopDuringAReconnectWaitEndsEverything) {
  testing::RtmpServer blinking;
  ASSERT_TRUE(blinking.ready()) << blinking.log();
  const int seconds = 10;
  const std::string feed = make_feed(dir_, seconds);
  Reply r =
      bridge_->post("/encoder/start",
                    payload({{"steady", rtmp_.url("steady")}, {"blink", blinking.url("blink")}}));
  ASSERT_EQ(200, r.status) << r.body;
  RealTimeFeed sender(bridge_->port, feed, seconds);
  sender.start();
  ASSERT_TRUE(wait_state("blink", "live"));
  blinking.kill();
  ASSERT_TRUE(wait_state("blink", "reconnecting")) << bridge_->status();
  sender.stop();

  EXPECT_EQ(200, bridge_->post("/encoder/stop").status);
  EXPECT_EQ(json::array(), bridge_->outputs());
  EXPECT_TRUE(children_of(bridge_->child.pid()).empty());
  // With the server back, nothing comes to publish: the bridge has no
  // children and a chunk finds no encoder.
  ASSERT_TRUE(blinking.restart());
  EXPECT_EQ(502, bridge_->post("/encoder/chunk", "x").status);
  EXPECT_TRUE(children_of(bridge_->child.pid()).empty());
}

TEST(SharedEncodingPayload, ANonBooleanSwitchIsRefusedWithTheEndpointsOwnText) {
  testing::TempDir dir;
  auto bridge = EncoderBridge::start(dir.path(), {{"FFMPEG_PATH", "ffmpeg"}});
  ASSERT_TRUE(bridge);
  for (const char* value : {R"("true")", "1", "{}"}) {
    const std::string body =
        std::string(R"({"sharedEncoding": )") + value +
        R"(, "outputs": [{"id": "a", "rtmpUrl": "rtmp://127.0.0.1:9/live/a"}]})";
    expect_both_routes_refuse(*bridge, body);
  }
  EXPECT_EQ(json::array(), bridge->outputs());
}

// What ffmpeg says when it decodes the whole file: empty for a file without
// a decode error.
std::string decode_errors(const std::string& path) {
  testing::ExitStatus status;
  testing::SpawnOptions o;
  o.pipeStdin = false;
  auto child = testing::Child::spawn(
      {"ffmpeg", "-hide_banner", "-v", "error", "-i", path, "-f", "null", "-"}, o);
  auto ended = child.wait(60s);
  std::string errors = child.readStderrToEnd();
  if (!ended || !ended->exited || ended->code != 0) {
    errors += "\n(ffmpeg did not decode it)";
  }
  return errors;
}

// The video packets' presentation times, in seconds, in file order.
std::vector<double> video_times(const std::string& path) {
  const json packets =
      probe({"-select_streams", "v:0", "-show_entries", "packet=pts_time", "-show_packets"}, path);
  std::vector<double> times;
  if (packets.is_object()) {
    for (const json& p : packets["packets"]) {
      times.push_back(std::stod(p.value("pts_time", std::string("0"))));
    }
  }
  return times;
}

std::string shared_payload(const json& outputs) {
  return json{{"sharedEncoding", true}, {"hasAudio", true}, {"fps", 24}, {"outputs", outputs}}
      .dump();
}

json recording(const std::string& id, const std::string& file) {
  return {{"id", id}, {"name", id}, {"recordTo", file}};
}

json published(const std::string& id, const std::string& url) {
  return {{"id", id}, {"name", id}, {"rtmpUrl", url}};
}

// Recordings and SRT destinations of shared mode: the recordings go to a
// folder of the test's own, the SRT streams to a receiver it starts.
class SharedRecording : public ::testing::Test {
 protected:
  void SetUp() override {
    recordings_ = dir_.file("recordings");
    bridge_ = EncoderBridge::start(
        dir_.path(), {{"FFMPEG_PATH", "ffmpeg"}, {"WRENFIELD_BRIDGE_RECORDINGS", recordings_}});
    ASSERT_TRUE(bridge_);
  }

  bool wait_state(const std::string& id, const std::string& state,
                  std::chrono::milliseconds limit = 30s) {
    return wait_output_state(*bridge_, id, state, limit);
  }

  std::string file(const std::string& name) const { return recordings_ + "/" + name; }

  testing::TempDir dir_;
  std::string recordings_;
  std::unique_ptr<EncoderBridge> bridge_;
};

TEST_F(SharedRecording, RecordingsAndAnSrtStreamOfTheWholeProgram) {
  testing::SrtReceiver srt("passphrase-0123456789");
  // Long enough for a mid-stream joiner after a few keyframes; the
  // durations are checked to within one frame, whatever the length.
  const int seconds = 8;
  const double frame = 1.0 / 24;
  const std::string feed = make_feed(dir_, seconds);
  Reply r = bridge_->post(
      "/encoder/start", shared_payload({recording("mkv", "show.mkv"), recording("mp4", "show.mp4"),
                                        published("srt", srt.url("stream-id-secret"))}));
  ASSERT_EQ(200, r.status) << r.body;
  EXPECT_EQ(file("show.mkv"), output_of(*bridge_, "mkv")["file"]);
  EXPECT_EQ(file("show.mp4"), output_of(*bridge_, "mp4")["file"]);
  EXPECT_FALSE(output_of(*bridge_, "srt").contains("file"));

  RealTimeFeed sender(bridge_->port, feed, seconds);
  sender.start();
  for (const char* id : {"mkv", "mp4", "srt"}) {
    EXPECT_TRUE(wait_state(id, "live")) << bridge_->status();
  }
  // A recording that joins mid-stream starts at a keyframe.
  ASSERT_TRUE(testing::waitFor([&] { return sender.sent() > feed.size() / 3; }, 30s,
                               "a third of the feed to be posted"));
  r = bridge_->post("/encoder/output/start",
                    shared_payload(json::array({recording("late", "late.mp4")})));
  ASSERT_EQ(200, r.status) << r.body;
  EXPECT_TRUE(wait_state("late", "live")) << bridge_->status();
  // The passphrase and the stream ID stay out of the status.
  const std::string status = bridge_->request("GET", "/encoder/status").body;
  EXPECT_EQ(std::string::npos, status.find("passphrase-0123456789")) << status;
  EXPECT_EQ(std::string::npos, status.find("stream-id-secret")) << status;
  EXPECT_EQ(std::string::npos, status.find("srt://")) << status;

  ASSERT_TRUE(testing::waitFor([&] { return sender.done(); }, 60s, "the whole feed to be posted"));
  EXPECT_EQ(0, sender.failures());
  EXPECT_EQ(200, bridge_->post("/encoder/stop").status);

  for (const char* name : {"show.mkv", "show.mp4"}) {
    const json info = streams_of(file(name));
    const json* video = stream_of(info, "video");
    ASSERT_TRUE(video && stream_of(info, "audio")) << name << " " << info;
    EXPECT_EQ("h264", (*video)["codec_name"]) << name;
    EXPECT_NEAR(seconds, duration_of(info), frame) << name;
    const std::vector<double> times = video_times(file(name));
    ASSERT_FALSE(times.empty()) << name;
    EXPECT_NEAR(seconds * 24.0, static_cast<double>(times.size()), 1.0) << name;
    EXPECT_TRUE(starts_at_keyframe(file(name))) << name;
    EXPECT_EQ("", decode_errors(file(name))) << name;
  }
  EXPECT_TRUE(starts_at_keyframe(file("late.mp4")));
  EXPECT_EQ("", decode_errors(file("late.mp4")));
  EXPECT_GT(duration_of(streams_of(file("late.mp4"))), 1.0);

  // The receiver got H.264 and AAC in MPEG-TS, the whole program.
  const json ts = streams_of(srt.output());
  ASSERT_TRUE(stream_of(ts, "video") && stream_of(ts, "audio")) << ts;
  EXPECT_EQ("mpegts", ts["format"].value("format_name", ""));
  EXPECT_EQ("h264", (*stream_of(ts, "video"))["codec_name"]);
  EXPECT_EQ("aac", (*stream_of(ts, "audio"))["codec_name"]);
  EXPECT_NEAR(seconds, duration_of(ts), 0.5);

  // The same names again give new files beside the first.
  r = bridge_->post("/encoder/start",
                    shared_payload({recording("mkv", "show.mkv"), recording("mp4", "show.mp4")}));
  ASSERT_EQ(200, r.status) << r.body;
  EXPECT_EQ(file("show (2).mkv"), output_of(*bridge_, "mkv")["file"]);
  EXPECT_EQ(file("show (2).mp4"), output_of(*bridge_, "mp4")["file"]);
  EXPECT_EQ(200, bridge_->post("/encoder/stop").status);
  EXPECT_TRUE(std::filesystem::exists(file("show.mkv")));
  EXPECT_TRUE(std::filesystem::exists(file("show (2).mkv")));
}

TEST_F(SharedRecording, AnSrtReceiverThatComesBackIsReconnected) {
  testing::SrtReceiver srt("passphrase-0123456789");
  const int seconds = 24;
  const std::string feed = make_feed(dir_, seconds);
  Reply r = bridge_->post("/encoder/start",
                          shared_payload(json::array({published("srt", srt.url("s"))})));
  ASSERT_EQ(200, r.status) << r.body;
  RealTimeFeed sender(bridge_->port, feed, seconds);
  sender.start();
  ASSERT_TRUE(wait_state("srt", "live")) << bridge_->status();
  const int first_pid = output_of(*bridge_, "srt")["processId"];

  srt.kill();
  // While the receiver is away the destination says so.
  ASSERT_TRUE(wait_state("srt", "reconnecting")) << bridge_->status();
  EXPECT_EQ(false, output_of(*bridge_, "srt")["running"]);
  srt.restart();
  ASSERT_TRUE(wait_state("srt", "live")) << bridge_->status();
  const json back = output_of(*bridge_, "srt");
  EXPECT_GE(back["reconnects"].get<int>(), 1) << back;
  EXPECT_NE(first_pid, back["processId"]) << back;
  ASSERT_TRUE(testing::waitFor([&] { return srt.received() > 100000; }, 30s,
                               "the receiver to take the stream again"));
  sender.stop();
  EXPECT_EQ(200, bridge_->post("/encoder/stop").status);
  const json ts = streams_of(srt.output());
  EXPECT_TRUE(stream_of(ts, "video") && stream_of(ts, "audio")) << ts;
}

TEST_F(SharedRecording, AKilledBridgeLeavesRecordingsThatPlayToTheKill) {
  // In a group of its own, so that the bridge and every child die at once.
  bridge_ = EncoderBridge::start(
      dir_.path(), {{"FFMPEG_PATH", "ffmpeg"}, {"WRENFIELD_BRIDGE_RECORDINGS", recordings_}},
      /*own_group=*/true);
  ASSERT_TRUE(bridge_);
  const int seconds = 8;
  const std::string feed = make_feed(dir_, seconds);
  Reply r = bridge_->post(
      "/encoder/start", shared_payload({recording("mkv", "cut.mkv"), recording("mp4", "cut.mp4")}));
  ASSERT_EQ(200, r.status) << r.body;
  RealTimeFeed sender(bridge_->port, feed, seconds);
  sender.start();
  ASSERT_TRUE(wait_state("mkv", "live") && wait_state("mp4", "live")) << bridge_->status();
  ASSERT_TRUE(testing::waitFor([&] { return sender.sent() > feed.size() * 5 / 8; }, 30s,
                               "five eighths of the feed to be posted"));
  // The program time the bridge had been given when everything died.
  const double fed = seconds * static_cast<double>(sender.sent()) / feed.size();
  ASSERT_EQ(0, ::kill(-bridge_->child.pid(), SIGKILL));
  sender.stop();
  bridge_->child.wait(10s);
  for (const char* name : {"cut.mkv", "cut.mp4"}) {
    const std::vector<double> times = video_times(file(name));
    ASSERT_FALSE(times.empty()) << name;
    RecordProperty(std::string(name) + "_lost_ms", static_cast<int>((fed - times.back()) * 1000));
    EXPECT_GE(times.back(), fed - 1.0) << name;
    EXPECT_EQ("", decode_errors(file(name))) << name;
  }
}

TEST_F(SharedRecording, AFullDiskStopsOnlyTheRecording) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "mounting a small file system needs root";
  }
  // A small file system that the recording fills in a second or two.
  const std::string small = dir_.file("small");
  std::filesystem::create_directory(small);
  ASSERT_EQ(0, ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k")) << std::strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{small};
  bridge_.reset();
  bridge_ = EncoderBridge::start(
      dir_.path(), {{"FFMPEG_PATH", "ffmpeg"}, {"WRENFIELD_BRIDGE_RECORDINGS", small}});
  ASSERT_TRUE(bridge_);
  testing::RtmpServer rtmp;
  ASSERT_TRUE(rtmp.ready()) << rtmp.log();
  const int seconds = 10;
  const std::string feed = make_feed(dir_, seconds);
  Reply r = bridge_->post("/encoder/start", shared_payload({recording("rec", "full.mkv"),
                                                            published("live", rtmp.url("live"))}));
  ASSERT_EQ(200, r.status) << r.body;
  RealTimeFeed sender(bridge_->port, feed, seconds);
  sender.start();
  ASSERT_TRUE(wait_state("rec", "failed")) << bridge_->status();
  // While the disk is full: the recording has stopped and says why, the
  // stream goes on.
  const json rec = output_of(*bridge_, "rec");
  EXPECT_NE(std::string::npos,
            rec.value("diagnostic", "").find("Recording stopped: No space left on device"))
      << rec;
  EXPECT_EQ(0, rec["reconnects"]);
  EXPECT_EQ(false, rec["running"]);
  EXPECT_TRUE(wait_state("live", "live")) << bridge_->status();
  const json live = output_of(*bridge_, "live");
  EXPECT_TRUE(live["encoder"].is_object()) << live;
  ASSERT_TRUE(testing::waitFor([&] { return sender.done(); }, 60s, "the whole feed to be posted"));
  EXPECT_EQ(0, sender.failures());
  EXPECT_EQ("failed", output_of(*bridge_, "rec").value("state", ""));
  EXPECT_EQ("live", output_of(*bridge_, "live").value("state", ""));
  EXPECT_EQ(200, bridge_->post("/encoder/stop").status);
  expect_whole_recording(rtmp.recording("live"), seconds - 2.0);
}

TEST(SharedRecordingPayload, NamesAndSchemesOutsideTheRulesAreRefused) {
  testing::TempDir dir;
  auto bridge = EncoderBridge::start(
      dir.path(), {{"FFMPEG_PATH", "ffmpeg"}, {"WRENFIELD_BRIDGE_RECORDINGS", dir.path()}});
  ASSERT_TRUE(bridge);
  const json cases[] = {
      {{"id", "a"}, {"rtmpUrl", dir.file("out.flv")}},
      {{"id", "a"}, {"rtmpUrl", "file:" + dir.file("out.flv")}},
      {{"id", "a"}, {"rtmpUrl", "tcp://127.0.0.1:9"}},
      {{"id", "a"}, {"recordTo", "../out.mkv"}},
      {{"id", "a"}, {"recordTo", "out.flv"}},
      {{"id", "a"}, {"recordTo", "out.mkv"}, {"rtmpUrl", "rtmp://127.0.0.1:9/live/a"}},
      {{"id", "a"}},
  };
  for (const json& output : cases) {
    const std::string body = shared_payload(json::array({output}));
    expect_both_routes_refuse(*bridge, body);
  }
  EXPECT_EQ(json::array(), bridge->outputs());
  EXPECT_FALSE(std::filesystem::exists(dir.file("out.flv")));
}

}  // namespace
}  // namespace wf::encoder_test
