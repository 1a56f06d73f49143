// The broadcast loudness of a programme played into a private PulseAudio
// through a pipe source, against ffmpeg's own implementation of the same
// standard (its ebur128 filter with true peak) over the very same samples.
//
// The programme, made by ffmpeg, is 10 s of stereo float at 48 kHz: 0.5 s
// of silence, 3 s of a 1 kHz sine at -12 dBFS (-12 LUFS), 3 s of pink
// noise, 3 s of the sine at -20 dBFS (-20 LUFS) and 0.5 s of silence. The
// pipe source hands on exactly what is written into it, so the bridge
// measures the programme sample for sample, from its first sample on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "bridge/tests/bridge_on_free_port.h"
#include "testing/http_client.h"
#include "testing/process.h"
#include "testing/pulse_server.h"
#include "testing/temp_dir.h"
#include "testing/wait_for.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using wf::testing::Child;
using wf::testing::ExitStatus;
using wf::testing::waitFor;

constexpr size_t FRAME_BYTES = 2 * sizeof(float);
constexpr size_t CHUNK_BYTES = 4800 * FRAME_BYTES;  // 100 ms

const char* const PROGRAMME =
    "aevalsrc=0|0:s=48000:d=0.5[s0];"
    "aevalsrc='0.25119*sin(2*PI*1000*t)|0.25119*sin(2*PI*1000*t)':s=48000:d=3[a];"
    "anoisesrc=color=pink:seed=7:amplitude=0.5:r=48000:d=3,pan=stereo|c0=c0|c1=c0[b];"
    "aevalsrc='0.1*sin(2*PI*1000*t)|0.1*sin(2*PI*1000*t)':s=48000:d=3[c];"
    "aevalsrc=0|0:s=48000:d=0.5[s1];"
    "[s0][a][b][c][s1]concat=n=5:v=0:a=1,aformat=sample_fmts=flt:channel_layouts=stereo[out]";

// ffmpeg's summary of a raw stereo float file: integrated loudness, range
// and true peak.
struct Reference {
  double integrated = NAN;
  double range = NAN;
  double true_peak = NAN;
};

Reference measure_with_ffmpeg(const std::string& raw) {
  ExitStatus status;
  const std::string log = wf::testing::runCommand(
      {"sh", "-c",
       "ffmpeg -nostdin -nostats -hide_banner -f f32le -ar 48000 -ac 2 -i '" + raw +
           "' -af ebur128=peak=true -f null - 2>&1"},
      &status);
  EXPECT_EQ(0, status.code) << log;
  Reference r;
  std::istringstream in(log.substr(std::min(log.find("Summary:"), log.size())));
  std::string word;
  while (in >> word) {
    if (word == "I:") {
      in >> r.integrated;
    } else if (word == "LRA:") {
      in >> r.range;
    } else if (word == "Peak:") {
      in >> r.true_peak;
    }
  }
  return r;
}

class LoudnessE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pulse_.ready());
    ExitStatus made;
    const std::string out =
        wf::testing::runCommand({"ffmpeg", "-nostdin", "-v", "error", "-y", "-filter_complex",
                                 PROGRAMME, "-map", "[out]", "-f", "f32le", raw_},
                                &made);
    ASSERT_EQ(0, made.code) << out;
    ExitStatus loaded;
    pulse_.pactl({"load-module", "module-pipe-source", "source_name=programme", "file=" + fifo_,
                  "format=float32le", "rate=48000", "channels=2"},
                 &loaded);
    ASSERT_EQ(0, loaded.code);

    port_ = wf::bridge_test::startBridgeOnFreePort(bridge_, pulse_.clientEnv());
    ASSERT_NE(0, port_);
  }

  json get(const std::string& path) {
    auto r = wf::testing::httpRequest(port_, "GET", path);
    EXPECT_TRUE(r && r->status == 200) << path;
    return r ? json::parse(r->body) : json();
  }

  // Writes the programme into the pipe source in real time, 100 ms at a
  // time, as a live input would arrive.
  static void play(const std::string& raw, const std::string& fifo) {
    const std::string bytes = wf::testing::readFile(raw);
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    auto due = std::chrono::steady_clock::now();
    for (size_t at = 0; at < bytes.size(); at += CHUNK_BYTES) {
      std::this_thread::sleep_until(due);
      const size_t n = std::min(CHUNK_BYTES, bytes.size() - at);
      for (size_t done = 0; done < n;) {
        const ssize_t w = ::write(fd, bytes.data() + at + done, n - done);
        ASSERT_GT(w, 0);
        done += static_cast<size_t>(w);
      }
      due += 100ms;
    }
    ::close(fd);
  }

  wf::testing::PulseServer pulse_;
  wf::testing::TempDir dir_;
  const std::string raw_ = dir_.file("programme.raw");
  const std::string fifo_ = dir_.file("programme.fifo");
  Child bridge_;
  int port_ = 0;
};

TEST_F(LoudnessE2E, FollowsTheProgrammeAndAgreesWithFfmpeg) {
  std::string id;
  const json devices = get("/devices");
  for (const json& d : devices["inputs"]) {
    if (d["label"].get<std::string>().find(fifo_) != std::string::npos) {
      id = d["deviceId"];
    }
  }
  ASSERT_FALSE(id.empty()) << devices;
  auto started = wf::testing::httpRequest(
      port_, "POST", "/start",
      json{{"deviceId", id}, {"channelCount", 2}, {"loudness", true}}.dump());
  ASSERT_TRUE(started && started->status == 200);
  const json before = get("/meters");
  EXPECT_EQ(true, before["running"]) << before;
  EXPECT_EQ(json(nullptr), before["loudness"]) << before;

  const Reference reference = measure_with_ffmpeg(raw_);
  ASSERT_FALSE(std::isnan(reference.integrated) || std::isnan(reference.range) ||
               std::isnan(reference.true_peak));

  std::thread player(play, raw_, fifo_);
  // While it plays, the momentary loudness reads the loud sine, then the
  // quiet one: it follows the programme.
  bool loud = false;
  bool quiet_after_loud = false;
  waitFor(
      [&] {
        const json l = get("/meters")["loudness"];
        if (l.is_object()) {
          const double m = l["momentary"].get<double>();
          loud = loud || std::abs(m + 12.0) <= 0.3;
          quiet_after_loud = loud && std::abs(m + 20.0) <= 0.3;
        }
        return quiet_after_loud;
      },
      30s, "the momentary loudness of the loud sine and then of the quiet one");
  player.join();
  EXPECT_TRUE(loud);

  // The programme ends in silence: once its last 400 ms are measured, the
  // figures cover all of it.
  json l;
  waitFor(
      [&] {
        l = get("/meters")["loudness"];
        return l.is_object() && l["momentary"] == -70.0;
      },
      10s, "the momentary loudness of the closing silence");
  // Integrated: the same gating over the same blocks; each side rounds to
  // one decimal and libebur128 keeps its blocks in 0.1 dB bins, so 0.2 LU.
  EXPECT_NEAR(reference.integrated, l["integrated"].get<double>(), 0.2 + 1e-9) << l;
  // Range: the two take their short-term values at different steps (the
  // library every second, ffmpeg more often); EBU Tech 3342's tolerance.
  EXPECT_NEAR(reference.range, l["range"].get<double>(), 1.0 + 1e-9) << l;
  // True peak: both oversample four times, with different interpolation
  // filters; the EBU tolerance of a true-peak meter is +0.2/-0.4 dB.
  EXPECT_NEAR(reference.true_peak, l["truePeak"].get<double>(), 0.4 + 1e-9) << l;
  EXPECT_EQ("", bridge_.drainStderr());
}

}  // namespace
