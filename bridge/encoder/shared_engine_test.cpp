#include "bridge/encoder/shared_engine.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "bridge/core/fake_clock.h"
#include "bridge/encoder/arguments.h"
#include "bridge/encoder/destination_kind.h"
#include "bridge/encoder/fake_child.h"
#include "bridge/encoder/feed.h"
#include "bridge/encoder/status.h"
#include "testing/temp_dir.h"
#include "testing/wait_for.h"

namespace wf::bridge {
namespace {

using namespace std::chrono_literals;

// FLV units as an encoding child writes them.
std::string be(uint32_t v, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) {
    out += static_cast<char>((v >> (8 * i)) & 0xff);
  }
  return out;
}

std::string flv_header() {
  return std::string("FLV\x01\x05\x00\x00\x00\x09", 9) + be(0, 4);
}

std::string flv_tag(uint8_t type, uint32_t ms, const std::string& body) {
  std::string tag = std::string(1, static_cast<char>(type)) + be(body.size(), 3) +
                    be(ms & 0xffffff, 3) + std::string(1, static_cast<char>(ms >> 24)) + be(0, 3) +
                    body;
  return tag + be(tag.size(), 4);
}

// AVC: frame type 1 (key) or 2, codec 7; packet type 0 (sequence header)
// or 1. `mark` tells frames apart.
std::string video(uint32_t ms, bool key, bool sequence_header, char mark, size_t size = 8) {
  std::string body;
  body += static_cast<char>(((key ? 1 : 2) << 4) | 7);
  body += static_cast<char>(sequence_header ? 0 : 1);
  body += std::string(3, '\0');
  body += std::string(size, mark);
  return flv_tag(9, ms, body);
}

// AAC: sound format 10; packet type 0 (sequence header) or 1.
std::string audio(uint32_t ms, bool sequence_header, char mark) {
  std::string body = "\xAF";
  body += static_cast<char>(sequence_header ? 0 : 1);
  body += std::string(4, mark);
  return flv_tag(8, ms, body);
}

// WebM elements as a live recorder writes them: sizes of one byte, and
// unknown sizes for the Segment and the Clusters.
std::string ebml(const std::string& id, const std::string& body) {
  return id + static_cast<char>(0x80 | body.size()) + body;
}
const std::string UNKNOWN_SIZE("\x01\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8);

std::string webm_head() {
  return ebml("\x1A\x45\xDF\xA3", ebml("\x42\x82", "webm")) + "\x18\x53\x80\x67" + UNKNOWN_SIZE +
         ebml("\x16\x54\xAE\x6B",
              ebml("\xAE", ebml(std::string("\xD7", 1), std::string("\x01", 1)) +
                               ebml(std::string("\x83", 1), std::string("\x01", 1))));
}

// A Cluster whose first block is a video frame, key or not.
std::string webm_cluster(bool key, char mark) {
  const std::string block =
      std::string("\x81\x00\x00", 3) + static_cast<char>(key ? 0x80 : 0x00) + std::string(6, mark);
  return "\x1F\x43\xB6\x75" + UNKNOWN_SIZE + ebml("\xE7", std::string(1, '\0')) +
         ebml("\xA3", block);
}

class SharedEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    if (const char* t = std::getenv("TMPDIR"))
      saved_tmpdir_ = t;
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
    ::setenv("FFMPEG_PATH", "/stand/in/ffmpeg", 1);
  }
  void TearDown() override {
    list_.reset();
    if (saved_tmpdir_) {
      ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    ::unsetenv("FFMPEG_PATH");
  }

  EncoderStartRequest parse(const std::string& text) {
    auto r = parse_encoder_start_request(text);
    EXPECT_TRUE(r.ok()) << text;
    return r.ok() ? r.value() : EncoderStartRequest{};
  }

  // Starts `text` (a shared payload) and appends its destinations, as the
  // start endpoints do (without the replacement).
  void start(const std::string& text, bool join_running = false) {
    auto r = list_->shared().start(parse(text), launcher_, join_running);
    ASSERT_TRUE(r.ok()) << r.error().message();
    for (auto& p : *r) {
      list_->processes().push_back(std::move(p));
    }
  }

  nlohmann::json status() { return nlohmann::json::parse(encoder_status(*list_).dump()); }
  nlohmann::json output(const std::string& id) {
    const nlohmann::json all = status();
    for (const auto& o : all["outputs"]) {
      if (o["id"] == id)
        return o;
    }
    return nullptr;
  }

  // The launch index of each child by pid: 100 + index.
  const std::vector<std::string>& args_of(int pid) { return launcher_.launched_args.at(pid - 100); }
  bool is_encoder(int pid) { return args_of(pid).back() == "pipe:1"; }

  void write_output(int pid, const std::string& bytes) {
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()),
              ::write(launcher_.stdout_writers.at(pid)->get(), bytes.data(), bytes.size()));
  }
  void write_progress_of_publisher(int pid, const std::string& text) {
    ASSERT_EQ(static_cast<ssize_t>(text.size()),
              ::write(launcher_.stdout_writers.at(pid)->get(), text.data(), text.size()));
  }
  void write_progress(int pid, const std::string& text) {
    ASSERT_EQ(static_cast<ssize_t>(text.size()),
              ::write(launcher_.extra_writers.at(pid)->get(), text.data(), text.size()));
  }

  // Everything the child `pid` has been given on its input so far.
  std::string input_of(int pid) {
    const int fd = launcher_.readers.at(pid - 100).get();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::string& got = inputs_[pid];
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  // True once the input of child `pid` has been closed (what came before
  // is kept for `input_of`).
  bool input_closed(int pid) {
    const int fd = launcher_.readers.at(pid - 100).get();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
      inputs_[pid].append(buf, static_cast<size_t>(n));
    }
    return n == 0;
  }
  bool wait_input(int pid, const std::string& expected) {
    return wf::testing::waitFor([&] { return input_of(pid) == expected; }, 20s,
                                "child " + std::to_string(pid) + " to be given its input");
  }

  void tick() { list_->shared().tick(clock_.now()); }

  testing::TempDir dir_;
  std::optional<std::string> saved_tmpdir_;
  FakeLauncher launcher_;
  FakeClock clock_;
  std::unique_ptr<EncoderList> list_ = std::make_unique<EncoderList>(clock_, false);
  std::map<int, std::string> inputs_;
};

const char* const THREE = R"({"sharedEncoding": true, "hasAudio": true, "outputs": [
    {"id": "a", "rtmpUrl": "rtmp://h/live/a"},
    {"id": "b", "rtmpUrl": " rtmp://h/live/b ", "name": "B"},
    {"id": "c", "rtmpUrl": "rtmp://h/live/c", "resolution": "720p"}]})";

TEST_F(SharedEngineTest, OneEncodingChildPerRenditionAndOnePublisherPerDestination) {
  start(THREE);
  // a's rendition, a's publisher, b's publisher, c's rendition, c's publisher.
  ASSERT_EQ(5u, launcher_.launched_args.size());
  EXPECT_TRUE(is_encoder(100));
  EXPECT_FALSE(is_encoder(101));
  EXPECT_FALSE(is_encoder(102));
  EXPECT_TRUE(is_encoder(103));
  EXPECT_FALSE(is_encoder(104));

  EncoderStartRequest r = parse(THREE);
  auto plain = encoder_arguments(r, r.outputs[0]);
  ASSERT_TRUE(plain.ok());
  std::vector<std::string> expected(plain->begin(), plain->end() - 5);
  ASSERT_EQ("48000", expected.back());
  expected.insert(expected.end(), {"-progress", "pipe:3", "-stats_period", "0.5", "-flush_packets",
                                   "1", "-f", "flv", "pipe:1"});
  EXPECT_EQ(expected, args_of(100));
  EXPECT_EQ("scale=1280:720",
            args_of(103)[std::find(args_of(103).begin(), args_of(103).end(), "-vf") -
                         args_of(103).begin() + 1]);
  EXPECT_EQ((std::vector<std::string>{"-hide_banner", "-loglevel",
                                      "info",         "-progress",
                                      "pipe:1",       "-stats_period",
                                      "0.1",          "-f",
                                      "flv",          "-i",
                                      "pipe:0",       "-c",
                                      "copy",         "-rw_timeout",
                                      "5000000",      "-send_buffer_size",
                                      "65536",        "-f",
                                      "flv",          "rtmp://h/live/b"}),
            args_of(102));

  ASSERT_EQ(3u, list_->processes().size());
  EXPECT_EQ("B", list_->processes()[1].name);
  EXPECT_EQ("Output 3", list_->processes()[2].name);
}

TEST_F(SharedEngineTest, StatusMembersInKeyOrder) {
  start(THREE);
  const nlohmann::json o = output("a");
  const auto raw = encoder_status(*list_)["outputs"][0];
  std::vector<std::string> order;
  for (auto it = raw.begin(); it != raw.end(); ++it)
    order.push_back(it.key());
  EXPECT_EQ((std::vector<std::string>{"bitrateKbps", "bytesReceived", "diagnostic", "droppedFrames",
                                      "encoder", "exitCode", "id", "lagMs", "name", "processId",
                                      "reconnects", "running", "state"}),
            order);
  EXPECT_EQ("connecting", o["state"]);
  EXPECT_EQ(101, o["processId"]);
  EXPECT_EQ(true, o["running"]);
  EXPECT_EQ(nullptr, o["encoder"]);
  EXPECT_EQ(0, o["reconnects"]);
}

TEST_F(SharedEngineTest, ProgressReportsFillTheEncoderFigures) {
  start(THREE);
  write_progress(100, "frame=10\nfps=29.5\ndrop_frames=1\ndup_frames=3\nspeed=0.98x\n");
  write_progress(100, "progress=continue\n");
  ASSERT_TRUE(wf::testing::waitFor([&] { return output("a")["encoder"].is_object(); }, 20s,
                                   "the first progress report"));
  const nlohmann::json e = output("b")["encoder"];
  EXPECT_EQ(29.5, e["fps"]);
  EXPECT_EQ(0.98, e["speed"]);
  EXPECT_EQ(1, e["droppedFrames"]);
  EXPECT_EQ(3, e["duplicatedFrames"]);
  // The other rendition has reported nothing yet.
  EXPECT_EQ(nullptr, output("c")["encoder"]);
}

TEST_F(SharedEngineTest, PublishersGetTheHeadThenTagsFromAKeyframe) {
  start(R"({"sharedEncoding": true, "outputs": [{"id": "a", "rtmpUrl": "rtmp://h/live/a"}]})");
  const std::string head = flv_header() +
                           flv_tag(18, 0, std::string("\x02\x00\x0AonMetaData", 13)) +
                           video(0, true, true, 'S') + audio(0, true, 's');
  const std::string key1 = video(0, true, false, 'K');
  const std::string rest = audio(10, false, 'a') + video(33, false, false, 'p');
  write_output(100, head + key1 + rest);
  // The first publisher had it all from the start.
  ASSERT_TRUE(wait_input(101, head + key1 + rest));

  // A destination that joins on the running rendition: no second encoding
  // child; its publisher waits for the next keyframe and gets the head first.
  start(R"({"sharedEncoding": true, "outputs": [{"id": "b", "rtmpUrl": "rtmp://h/live/b"}]})",
        true);
  ASSERT_EQ(3u, launcher_.launched_args.size());
  const std::string before = video(66, false, false, 'q') + audio(70, false, 'b');
  const std::string key2 = video(2000, true, false, 'L');
  const std::string after = video(2033, false, false, 'r');
  write_output(100, before + key2 + after);
  ASSERT_TRUE(wait_input(102, head + key2 + after));
  ASSERT_TRUE(wait_input(101, head + key1 + rest + before + key2 + after));
  EXPECT_TRUE(wf::testing::waitFor(
      [&] { return output("b")["bytesReceived"] == (head + key2 + after).size(); }, 20s,
      "b's count"));
}

TEST_F(SharedEngineTest, ChunksGoToEncodingChildrenAndTargetedOnesNowhere) {
  start(THREE);
  auto chunk = std::make_shared<const std::string>("feed-1");
  EXPECT_TRUE(write_encoder_chunk_target(*list_, chunk, std::nullopt).ok());
  EXPECT_TRUE(wait_input(100, "feed-1"));
  EXPECT_TRUE(wait_input(103, "feed-1"));
  // A head re-sent for one destination changes nothing.
  auto resent = std::make_shared<const std::string>("head");
  EXPECT_TRUE(write_encoder_chunk_target(*list_, resent, std::string("b")).ok());
  EXPECT_TRUE(write_encoder_chunk_target(*list_, chunk, std::nullopt).ok());
  EXPECT_TRUE(wait_input(100, "feed-1feed-1"));
  EXPECT_EQ("", input_of(101));
  EXPECT_FALSE(write_encoder_chunk_target(*list_, resent, std::string("zz")).ok());
}

TEST_F(SharedEngineTest, AnEncodingChildWhoseInputFailsLeavesWithItsDestinations) {
  start(THREE);
  // c's encoding child is gone: its input is broken.
  launcher_.readers.at(3).reset();
  auto chunk = std::make_shared<const std::string>("x");
  EXPECT_TRUE(write_encoder_chunk_target(*list_, chunk, std::nullopt).ok());
  ASSERT_EQ(2u, list_->processes().size());
  EXPECT_EQ("a", list_->processes()[0].id);
  EXPECT_EQ("b", list_->processes()[1].id);
  // Its encoder and publisher were killed and reaped.
  const auto& log = *launcher_.log;
  EXPECT_NE(log.end(), std::find(log.begin(), log.end(), "kill 103"));
  EXPECT_NE(log.end(), std::find(log.begin(), log.end(), "kill 104"));

  launcher_.readers.at(0).reset();
  EXPECT_FALSE(write_encoder_chunk_target(*list_, chunk, std::nullopt).ok());
  EXPECT_TRUE(list_->processes().empty());
}

TEST_F(SharedEngineTest, APublisherThatEndsIsRestartedOnTheSchedule) {
  start(R"({"sharedEncoding": true, "outputs": [{"id": "a", "rtmpUrl": "rtmp://h/live/a"}]})");
  const std::string first_log = list_->processes()[0].log_path;
  *launcher_.end_switches.at(101) = true;
  tick();
  EXPECT_EQ("reconnecting", output("a")["state"]);
  EXPECT_EQ(false, output("a")["running"]);
  clock_.advance(1999ms);
  tick();
  EXPECT_EQ(2u, launcher_.launched_args.size());
  clock_.advance(1ms);
  tick();
  ASSERT_EQ(3u, launcher_.launched_args.size());
  nlohmann::json o = output("a");
  EXPECT_EQ(102, o["processId"]);
  EXPECT_EQ(1, o["reconnects"]);
  EXPECT_EQ("connecting", o["state"]);
  EXPECT_EQ("rtmp://h/live/a", args_of(102).back());

  // The second attempt fails too: the next wait is 1.5 times longer.
  *launcher_.end_switches.at(102) = true;
  tick();
  clock_.advance(2999ms);
  tick();
  EXPECT_EQ(3u, launcher_.launched_args.size());
  clock_.advance(1ms);
  tick();
  EXPECT_EQ(4u, launcher_.launched_args.size());
  EXPECT_EQ(2, output("a")["reconnects"]);
  // Every attempt has a log file of its own.
  std::set<std::string> logs;
  for (auto& entry : std::filesystem::directory_iterator(dir_.path()))
    logs.insert(entry.path().string());
  EXPECT_EQ(4u, logs.size());  // the encoder and three publisher attempts
  EXPECT_TRUE(logs.count(first_log));
}

// A recording beside a publisher: "rec" is the destination of launch 101.
class SharedRecordingTest : public SharedEngineTest {
 protected:
  void SetUp() override {
    SharedEngineTest::SetUp();
    ::setenv("WRENFIELD_BRIDGE_RECORDINGS", dir_.file("rec").c_str(), 1);
    start(R"({"sharedEncoding": true, "outputs": [{"id": "rec", "recordTo": "show.mkv"},
        {"id": "pub", "rtmpUrl": "rtmp://h/live/a"}]})");
    ASSERT_EQ(3u, launcher_.launched_args.size());
  }
  void TearDown() override {
    ::unsetenv("WRENFIELD_BRIDGE_RECORDINGS");
    SharedEngineTest::TearDown();
  }
  // A video tag of about `size` bytes.
  std::string big_video(uint32_t ms, bool key, size_t size) {
    std::string body;
    body += static_cast<char>(((key ? 1 : 2) << 4) | 7);
    body += '\x01';
    body += std::string(3, '\0');
    body += std::string(size, 'v');
    return flv_tag(9, ms, body);
  }
  std::string head() { return flv_header() + video(0, true, true, 'S') + audio(0, true, 's'); }
};

TEST_F(SharedRecordingTest, WritesToTheFileItCreatedAndShowsItsPath) {
  const std::string path = dir_.file("rec") + "/show.mkv";
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
  // The recorder's standard output is the file; the publisher's is not.
  EXPECT_GE(launcher_.stdout_fds.at(1), 0);
  EXPECT_EQ(-1, launcher_.stdout_fds.at(2));
  EXPECT_EQ(destination_arguments(DestinationKind::Matroska, child_stdout_path()), args_of(101));
  const auto raw = encoder_status(*list_)["outputs"][0];
  std::vector<std::string> order;
  for (auto it = raw.begin(); it != raw.end(); ++it)
    order.push_back(it.key());
  EXPECT_EQ((std::vector<std::string>{"bitrateKbps", "bytesReceived", "diagnostic", "encoder",
                                      "exitCode", "file", "id", "name", "processId", "reconnects",
                                      "running", "state"}),
            order);
  EXPECT_EQ(path, raw["file"]);
  EXPECT_FALSE(output("pub").contains("file"));

  // The same name again gives a second file.
  start(R"({"sharedEncoding": true, "outputs": [{"id": "again", "recordTo": "show.mkv"}]})", true);
  EXPECT_EQ(dir_.file("rec") + "/show (2).mkv", output("again")["file"]);
}

TEST_F(SharedRecordingTest, AWriteErrorStopsItForGoodWithTheReason) {
  const std::string log = list_->processes()[0].log_path;
  {
    std::ofstream out(log);
    out << "[matroska @ 0x1] av_interleaved_write_frame(): No space left on device\n"
           "Conversion failed!\n";
  }
  *launcher_.end_switches.at(101) = true;
  tick();
  clock_.advance(60s);
  tick();
  // Never restarted; the publisher and the encoder go on.
  EXPECT_EQ(3u, launcher_.launched_args.size());
  const nlohmann::json o = output("rec");
  EXPECT_EQ("failed", o["state"]);
  EXPECT_EQ(0, o["reconnects"]);
  EXPECT_EQ(false, o["running"]);
  const std::string diagnostic = o["diagnostic"];
  EXPECT_EQ("Recording stopped: No space left on device",
            diagnostic.substr(diagnostic.rfind('\n') + 1))
      << diagnostic;
  EXPECT_NE("failed", output("pub")["state"]);
}

TEST_F(SharedRecordingTest, NeverDroppedForLagOnlyForADiskThatTakesNothing) {
  // Nobody reads the recorder's input: its backlog grows past the limit
  // that would drop a publisher, and it is kept.
  write_output(100, head() + big_video(0, true, 1000));
  const size_t tag = 256 * 1024;
  for (uint32_t i = 1; i <= (BACKLOG_LIMIT / tag) + 8; ++i) {
    write_output(100, big_video(i * 40, false, tag));
    input_of(102);  // the publisher keeps up
  }
  // The publisher's queue moves on at each tick, as the supervisor drives it.
  ASSERT_TRUE(wf::testing::waitFor(
      [&] {
        tick();
        return input_of(102).size() > BACKLOG_LIMIT + tag;
      },
      20s, "the fan-out"));
  tick();
  EXPECT_NE("failed", output("rec")["state"]);

  // Five seconds without taking a byte: the disk has stopped.
  clock_.advance(BACKLOG_STALL);
  write_output(100, big_video(100000, false, 10));
  ASSERT_TRUE(wf::testing::waitFor(
      [&] {
        tick();
        return output("rec")["state"] == "failed";
      },
      20s, "the recording to stop"));
  const std::string diagnostic = output("rec")["diagnostic"];
  EXPECT_EQ(RECORDING_STALLED, diagnostic.substr(diagnostic.rfind('\n') + 1));
  EXPECT_EQ(3u, launcher_.launched_args.size());
  const auto& events = *launcher_.log;
  EXPECT_NE(events.end(), std::find(events.begin(), events.end(), "kill 101"));
}

TEST_F(SharedEngineTest, SrtDestinationsPublishMpegTs) {
  start(R"({"sharedEncoding": true, "outputs": [
      {"id": "s", "rtmpUrl": " srt://h:9000?streamid=x&passphrase=0123456789 "}]})");
  EXPECT_EQ(
      destination_arguments(DestinationKind::Srt, "srt://h:9000?streamid=x&passphrase=0123456789"),
      args_of(101));
  *launcher_.end_switches.at(101) = true;
  tick();
  EXPECT_EQ("reconnecting", output("s")["state"]);
  clock_.advance(2s);
  tick();
  ASSERT_EQ(3u, launcher_.launched_args.size());
  EXPECT_EQ(args_of(101), args_of(102));
}

TEST_F(SharedEngineTest, GivesUpAfterTwentyFiveFailedAttempts) {
  start(R"({"sharedEncoding": true, "outputs": [{"id": "a", "rtmpUrl": "rtmp://h/live/a"}]})");
  launcher_.on_launch = [](FakeChild&) { return Status(Error("no such program")); };
  *launcher_.end_switches.at(101) = true;
  tick();
  int ticks = 0;
  while (output("a")["state"] == "reconnecting" && ticks++ < 1000) {
    clock_.advance(1s);
    tick();
  }
  const nlohmann::json o = output("a");
  EXPECT_EQ("failed", o["state"]);
  EXPECT_EQ(25, o["reconnects"]);
  // It stays listed until stopped, and then no restart follows.
  ASSERT_EQ(1u, list_->processes().size());
  stop_encoder(list_->processes(), clock_);
  const size_t launched = launcher_.launched_args.size();
  clock_.advance(60s);
  tick();
  EXPECT_EQ(launched, launcher_.launched_args.size());
}

TEST_F(SharedEngineTest, AStoppedDestinationIsNeverRestarted) {
  start(THREE);
  *launcher_.end_switches.at(101) = true;
  tick();
  EXPECT_EQ("reconnecting", output("a")["state"]);
  // Stopping only "a" leaves its encoding child to "b".
  std::vector<EncoderProcess> taken;
  taken.push_back(std::move(list_->processes()[0]));
  list_->processes().erase(list_->processes().begin());
  stop_encoder(taken, clock_);
  clock_.advance(10s);
  tick();
  EXPECT_EQ(5u, launcher_.launched_args.size());
  const auto& log = *launcher_.log;
  EXPECT_EQ(log.end(), std::find(log.begin(), log.end(), "kill 100"));
  EXPECT_EQ("connecting", output("b")["state"]);

  // Stopping the rest ends both encoding children and their publishers.
  stop_encoder(list_->processes(), clock_);
  for (const char* killed : {"kill 100", "kill 102", "kill 103", "kill 104"}) {
    EXPECT_NE(log.end(), std::find(log.begin(), log.end(), killed)) << killed;
  }
  clock_.advance(60s);
  tick();
  EXPECT_EQ(5u, launcher_.launched_args.size());
}

TEST_F(SharedEngineTest, DestinationsFailWhenTheirEncodingChildEnds) {
  start(THREE);
  *launcher_.end_switches.at(103) = true;
  tick();
  EXPECT_EQ("failed", output("c")["state"]);
  EXPECT_EQ("connecting", output("a")["state"]);
  // A chunk targeted at it is refused.
  auto chunk = std::make_shared<const std::string>("x");
  EXPECT_FALSE(write_encoder_chunk_target(*list_, chunk, std::string("c")).ok());
}

TEST_F(SharedEngineTest, LiveOnlyWhileThePublisherDeliversTowardItsServer) {
  start(R"({"sharedEncoding": true, "outputs": [{"id": "a", "rtmpUrl": "rtmp://h/live/a"}]})");
  tick();
  const std::string stream = flv_header() + video(0, true, true, 'S') + video(0, true, false, 'K');
  write_output(100, stream);
  ASSERT_TRUE(wait_input(101, stream));
  ASSERT_TRUE(wf::testing::waitFor([&] { return output("a")["bytesReceived"] == stream.size(); },
                                   20s, "the count"));
  // Taken into its pipe is not delivered: a publisher that has not written
  // toward its server (still probing, or finding the server gone) is
  // connecting.
  clock_.advance(100ms);
  tick();
  EXPECT_EQ("connecting", output("a")["state"]);
  EXPECT_EQ(0, output("a")["bitrateKbps"]);
  write_progress_of_publisher(101, "total_size=N/A\nout_time_us=N/A\nprogress=continue\n");
  clock_.advance(100ms);
  tick();
  EXPECT_EQ("connecting", output("a")["state"]);
  write_progress_of_publisher(101, "total_size=25000\nout_time_us=0\nprogress=continue\n");
  clock_.advance(100ms);
  tick();
  EXPECT_EQ("live", output("a")["state"]);
  EXPECT_GT(output("a")["bitrateKbps"].get<uint64_t>(), 0u);
  clock_.advance(3s);
  tick();
  EXPECT_EQ("connecting", output("a")["state"]);
}

TEST_F(SharedEngineTest, APublishersLastReportNeverShowsItsSuccessorLive) {
  start(R"({"sharedEncoding": true, "outputs": [{"id": "a", "rtmpUrl": "rtmp://h/live/a"}]})");
  tick();
  write_progress_of_publisher(101, "total_size=25000\nout_time_us=0\nprogress=continue\n");
  clock_.advance(100ms);
  tick();
  ASSERT_EQ("live", output("a")["state"]);
  // Its server is gone: the publisher's final report (what its muxer took
  // before the write failed) comes as it ends.
  clock_.advance(100ms);
  write_progress_of_publisher(101, "total_size=90000\nout_time_us=0\nprogress=end\n");
  *launcher_.end_switches.at(101) = true;
  tick();
  EXPECT_EQ("reconnecting", output("a")["state"]);
  clock_.advance(2s);
  tick();
  ASSERT_EQ(3u, launcher_.launched_args.size());
  // The restarted publisher has delivered nothing yet.
  for (int i = 0; i < 5; ++i) {
    clock_.advance(250ms);
    tick();
    EXPECT_EQ("connecting", output("a")["state"]) << i;
  }
}

TEST_F(SharedEngineTest, ACongestedDestinationDropsVideoAndTheOtherLosesNothing) {
  start(R"({"sharedEncoding": true, "outputs": [{"id": "a", "rtmpUrl": "rtmp://h/live/a"},
      {"id": "b", "rtmpUrl": "rtmp://h/live/b"}]})");
  const std::string head = flv_header() + video(0, true, true, 'S') + audio(0, true, 's');
  const std::string key = video(0, true, false, 'K');
  write_output(100, head + key);
  ASSERT_TRUE(wait_input(101, head + key));
  ASSERT_TRUE(wait_input(102, head + key));
  // a's server keeps up; b's has taken nothing past the start, and b's
  // pipe is not read: what comes next backs up in b's queue.
  write_progress_of_publisher(101, "total_size=1000\nout_time_us=60000000\nprogress=continue\n");
  write_progress_of_publisher(102, "total_size=1000\nout_time_us=0\nprogress=continue\n");
  tick();
  std::string frames;
  for (uint32_t ms = 33; ms <= 3000; ms += 33) {
    frames += video(ms, false, false, 'p', 4096) + audio(ms, false, 'u');
  }
  write_output(100, frames);
  // The supervisor's passes move the queues on as the writers drain.
  ASSERT_TRUE(wf::testing::waitFor(
      [&] {
        tick();
        return input_of(101) == head + key + frames;
      },
      20s, "a to be given every frame"));
  ASSERT_TRUE(wf::testing::waitFor([&] { return output("b")["droppedFrames"] > 0; }, 20s,
                                   "b to drop frames"));
  EXPECT_GT(output("b")["lagMs"].get<int>(), 900);
  EXPECT_EQ(0, output("a")["droppedFrames"]);
  EXPECT_EQ(0, output("a")["lagMs"]);
  // What b was given decodes: its frames after the keyframe run on without
  // a gap until the drops begin, and every audio frame is there.
  FlvSplitter splitter;
  std::vector<FlvTag> tags;
  ASSERT_TRUE(splitter.push(input_of(102), tags).ok());
  uint32_t next_video = 0;
  size_t audio_frames = 0;
  for (const FlvTag& t : tags) {
    if (t.kind == FlvTagKind::VideoFrame || t.kind == FlvTagKind::VideoKeyframe) {
      EXPECT_EQ(next_video, t.timestamp_ms);
      next_video = t.timestamp_ms + 33;
    }
    audio_frames += t.kind == FlvTagKind::AudioFrame ? 1 : 0;
  }
  EXPECT_LT(next_video, 3000u);
  // The queue still holds the rest of the audio, which is never dropped.
  EXPECT_LE(audio_frames, 91u);
}

TEST_F(SharedEngineTest, AnAudioOnlyStreamPublishes) {
  start(R"({"sharedEncoding": true, "outputs": [{"id": "a", "rtmpUrl": "rtmp://h/live/a"}]})");
  // The FileHeader's flags announce audio alone.
  const std::string head =
      std::string("FLV\x01\x04\x00\x00\x00\x09", 9) + be(0, 4) + audio(0, true, 's');
  const std::string frames = audio(0, false, 'a') + audio(21, false, 'b');
  write_output(100, head + frames);
  EXPECT_TRUE(wait_input(101, head + frames));
}

TEST_F(SharedEngineTest, ARenditionWhoseDestinationsAllFailedStopsAndLeavesTheList) {
  start(R"({"sharedEncoding": true, "outputs": [{"id": "a", "rtmpUrl": "rtmp://h/live/a"}]})");
  launcher_.on_launch = [](FakeChild&) { return Status(Error("no such program")); };
  *launcher_.end_switches.at(101) = true;
  tick();
  for (int i = 0; i < 1000 && output("a")["state"] != "failed"; ++i) {
    clock_.advance(30s);
    tick();
  }
  ASSERT_EQ("failed", output("a")["state"]);
  // The encoding child served nobody any more: its input is closed and
  // the next chunk counts it as gone.
  auto chunk = std::make_shared<const std::string>("x");
  EXPECT_FALSE(write_encoder_chunk_target(*list_, chunk, std::nullopt).ok());
  EXPECT_TRUE(list_->processes().empty());
  const auto& log = *launcher_.log;
  EXPECT_NE(log.end(), std::find(log.begin(), log.end(), "kill 100"));
}

TEST_F(SharedEngineTest, AStopOfAMixedListClosesEveryInputBeforeWaiting) {
  // A default output whose child never ends, then a shared destination.
  auto plain = start_encoder(
      parse(R"({"outputs": [{"id": "plain", "rtmpUrl": "rtmp://h/live/p"}]})"), launcher_, clock_);
  ASSERT_TRUE(plain.ok());
  list_->processes().push_back(std::move((*plain)[0]));
  start(R"({"sharedEncoding": true, "outputs": [{"id": "a", "rtmpUrl": "rtmp://h/live/a"}]})");
  const std::string stream = flv_header() + video(0, true, true, 'S') + video(0, true, false, 'K');
  write_output(101, stream);
  ASSERT_TRUE(wait_input(102, stream));
  // The encoding child flushes its last tag and ends once its input
  // closes; the stuck default child must not keep that from happening
  // within the grace.
  const std::string tail = video(33, false, false, 't');
  bool flushed = false;
  clock_.on_sleep = [&] {
    if (!flushed && input_closed(101)) {
      flushed = true;
      write_output(101, tail);
      launcher_.stdout_writers.at(101)->reset();
      *launcher_.end_switches.at(101) = true;
      EXPECT_TRUE(wait_input(102, stream + tail));
    }
  };
  stop_encoder(list_->processes(), clock_);
  clock_.on_sleep = nullptr;
  EXPECT_TRUE(flushed);
  EXPECT_EQ(stream + tail, input_of(102));
  EXPECT_TRUE(input_closed(100));
}

TEST_F(SharedEngineTest, AFailedLaunchStopsWhatTheCallStarted) {
  int launches = 0;
  launcher_.on_launch = [&](FakeChild&) {
    return ++launches == 4 ? Status(Error("no such program")) : Status();
  };
  auto r = list_->shared().start(parse(THREE), launcher_, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ("could not start FFmpeg for Output 3; install FFmpeg or set FFMPEG_PATH",
            r.error().message());
  const auto& log = *launcher_.log;
  for (const char* killed : {"kill 100", "kill 101", "kill 102"}) {
    EXPECT_NE(log.end(), std::find(log.begin(), log.end(), killed)) << killed;
  }
  clock_.advance(10s);
  tick();
  EXPECT_EQ(4u, launcher_.launched_args.size());
}

class RunningFeedTest : public SharedEngineTest {
 protected:
  void post(const std::string& bytes) {
    EXPECT_TRUE(
        write_encoder_chunk_target(*list_, std::make_shared<const std::string>(bytes), std::nullopt)
            .ok());
  }
  // A second rendition (new settings) started on the running feed; its
  // encoding child is 102.
  void start_second() {
    start(R"({"sharedEncoding": true, "outputs": [{"id": "b", "rtmpUrl": "rtmp://h/live/b",
        "videoBitrate": 1000}]})",
          true);
    ASSERT_EQ(4u, launcher_.launched_args.size());
    ASSERT_TRUE(is_encoder(102));
  }
  const std::string one_ = R"({"sharedEncoding": true, "outputs": [{"id": "a",
      "rtmpUrl": "rtmp://h/live/a"}]})";
};

TEST_F(RunningFeedTest, ANewEncodingChildStartsFromTheLatestKeyframeCluster) {
  start(one_);
  const std::string head = webm_head();
  const std::string old_key = webm_cluster(true, '1');
  const std::string recent = webm_cluster(true, '2') + webm_cluster(false, '3');
  post(head + old_key + recent);
  start_second();
  // At once: the head and the feed from the latest keyframe Cluster on.
  EXPECT_TRUE(wait_input(102, head + recent));
  const std::string next = webm_cluster(false, '4');
  post(next);
  EXPECT_TRUE(wait_input(102, head + recent + next));
  EXPECT_TRUE(wait_input(100, head + old_key + recent + next));
}

TEST_F(RunningFeedTest, AJoinWithoutAKeyframeWithinTenSecondsFailsItsDestination) {
  start(one_);
  post(webm_head() + webm_cluster(false, '1'));
  start_second();
  clock_.advance(9999ms);
  tick();
  EXPECT_EQ("connecting", output("b")["state"]);
  clock_.advance(1ms);
  tick();
  const nlohmann::json b = output("b");
  EXPECT_EQ("failed", b["state"]);
  EXPECT_NE(std::string::npos, b["diagnostic"].get<std::string>().find(JOIN_TIMED_OUT));
  EXPECT_EQ("connecting", output("a")["state"]);
  // Its encoding child served nobody any more: the next chunk removes it,
  // and the running one goes on.
  post(webm_cluster(false, '2'));
  ASSERT_EQ(1u, list_->processes().size());
  EXPECT_EQ("a", list_->processes()[0].id);
  const auto& log = *launcher_.log;
  EXPECT_NE(log.end(), std::find(log.begin(), log.end(), "kill 102"));
}

TEST_F(RunningFeedTest, AJoinAfterALossInTheFeedStartsAtTheNextKeyframeCluster) {
  start(one_);
  const std::string head = webm_head();
  const std::string lost = std::string("\x00lost", 5);
  post(head + webm_cluster(true, '1') + lost);
  // The loss is written to the running encoding child's log.
  std::string logs;
  for (auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    std::ifstream in(entry.path());
    logs += std::string(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_NE(std::string::npos, logs.find("Program feed: invalid EBML element ID at byte ")) << logs;
  start_second();
  const std::string not_key = webm_cluster(false, '2');
  const std::string key = webm_cluster(true, '3');
  post(not_key);
  post(key);
  EXPECT_TRUE(wait_input(102, head + key));
  EXPECT_TRUE(wait_input(100, head + webm_cluster(true, '1') + lost + not_key + key));
}

TEST_F(RunningFeedTest, WithoutAKeyframeClusterYetItWaitsForTheNextOne) {
  start(one_);
  const std::string head = webm_head();
  const std::string first = head + webm_cluster(false, '1');
  post(first);
  start_second();
  const std::string not_key = webm_cluster(false, '2');
  const std::string key = webm_cluster(true, '3');
  post(not_key);
  post(key);
  // The running child has the feed unchanged; the new one the head, then
  // the feed from the keyframe's Cluster on.
  EXPECT_TRUE(wait_input(100, first + not_key + key));
  EXPECT_TRUE(wait_input(102, head + key));
  const std::string next = webm_cluster(false, '4');
  post(next);
  EXPECT_TRUE(wait_input(102, head + key + next));
}

}  // namespace
}  // namespace wf::bridge
