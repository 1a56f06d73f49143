#include "bridge/metering/loudness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include <nlohmann/json.hpp>

#include "bridge/devices/device_layer_fake.h"
#include "bridge/http/request.h"
#include "bridge/metering/metering.h"

namespace wf::bridge {
namespace {

using SF = SampleFormat;
using nlohmann::json;

constexpr uint32_t RATE = 48000;
constexpr size_t BUFFER_FRAMES = 1024;

// One stretch of a continuous sine: its level in dBFS (the peak of the
// sine, as the EBU documents give it) and its length.
struct Tone {
  double dbfs;
  double seconds;
};

// A sine made of `tones` one after the other, without a break in its
// phase, on every channel; channel c is `offsets[c]` dB above the tone.
// Exact samples, made the way the EBU documents describe them.
class Sine {
 public:
  Sine(std::vector<Tone> tones, double hz = 1000.0, double phase_degrees = 0.0,
       std::vector<double> offsets = {}, double fade_in_seconds = 0.0)
      : tones_(std::move(tones)),
        fade_in_frames_(fade_in_seconds * RATE),
        step_(2.0 * std::numbers::pi * hz / RATE),
        phase_(phase_degrees * std::numbers::pi / 180.0),
        offsets_(std::move(offsets)) {}

  // Up to `frames` further frames of `channels` channels; empty at the end.
  template <class T>
  std::vector<T> next(uint16_t channels, size_t frames) {
    std::vector<T> out;
    for (size_t f = 0; f < frames && tone_ < tones_.size(); ++f) {
      const double fade = n_ < fade_in_frames_ ? static_cast<double>(n_) / fade_in_frames_ : 1.0;
      const double x = fade * std::sin(step_ * static_cast<double>(n_) + phase_);
      if (gains_.size() != channels || gains_tone_ != tone_) {
        gains_.clear();
        for (uint16_t c = 0; c < channels; ++c) {
          const double db = tones_[tone_].dbfs + (c < offsets_.size() ? offsets_[c] : 0.0);
          gains_.push_back(std::pow(10.0, db / 20.0));
        }
        gains_tone_ = tone_;
      }
      for (uint16_t c = 0; c < channels; ++c) {
        out.push_back(as_sample<T>(gains_[c] * x));
      }
      ++n_;
      if (++in_tone_ >= std::llround(tones_[tone_].seconds * RATE)) {
        ++tone_;
        in_tone_ = 0;
      }
    }
    return out;
  }

 private:
  template <class T>
  static T as_sample(double x) {
    if constexpr (std::is_same_v<T, float>) {
      return static_cast<float>(x);
    } else if constexpr (std::is_same_v<T, int16_t>) {
      return static_cast<int16_t>(std::lround(x * 32767.0));
    } else {
      return static_cast<uint16_t>(std::lround(x * 32767.0) + 32768);
    }
  }

  std::vector<Tone> tones_;
  double fade_in_frames_;
  double step_;
  double phase_;
  std::vector<double> offsets_;
  std::vector<double> gains_;
  size_t gains_tone_ = 0;
  size_t tone_ = 0;
  long long in_tone_ = 0;
  long long n_ = 0;
};

// The bridge's /start, /stop and /meters over a scripted device layer: a
// stereo float microphone (the default), a mono input, a five-channel
// interface and a 16-bit stereo input.
class LoudnessRoutes : public ::testing::Test {
 protected:
  LoudnessRoutes() {
    layer_.default_input = layer_.add("Mic", {fixed_range(2, RATE, SF::F32)});
    layer_.add("Mono", {fixed_range(1, RATE, SF::F32)});
    layer_.add("Surround", {fixed_range(5, RATE, SF::F32)});
    layer_.add("Desk16", {fixed_range(2, RATE, SF::I16)});
    layer_.add("DeskU16", {fixed_range(2, RATE, SF::U16)});
  }

  MemoryRequest::Reply call(Handler handler, const std::string& method, const std::string& path,
                            const std::string& body = {}) {
    auto request = std::make_unique<MemoryRequest>(method, path, body);
    auto reply = request->reply();
    Status s = handler(std::move(request), context_);
    if (!s.ok()) {
      last_error_ = s.error().chain();
    }
    return *reply;
  }

  // Starts `device` with the given "loudness" member (its JSON text, or
  // nothing for none) and returns the stream.
  std::shared_ptr<FakeStreamControl> start(const std::string& device,
                                           const std::string& loudness = "true") {
    std::string body = R"({"deviceId":")" + device + "\"";
    if (!loudness.empty()) {
      body += R"(,"loudness":)" + loudness;
    }
    body += "}";
    auto reply = call(handle_start, "POST", "/start", body);
    EXPECT_EQ(200, reply.status) << body << ": " << last_error_;
    for (const auto& d : layer_.all) {
      if (d->name_text == device) {
        return d->last_stream();
      }
    }
    return nullptr;
  }

  std::string meters_body() { return call(handle_meters, "GET", "/meters").body; }
  json loudness() { return json::parse(meters_body())["loudness"]; }

  // Delivers the whole signal in buffers of `frames` frames.
  template <class T = float>
  void play(FakeStreamControl& stream, Sine sine, size_t frames = BUFFER_FRAMES) {
    const uint16_t channels = stream.request().channels;
    for (auto buffer = sine.next<T>(channels, frames); !buffer.empty();
         buffer = sine.next<T>(channels, frames)) {
      ASSERT_TRUE(stream.deliver(std::span<const T>(buffer)));
    }
  }

  FakeDeviceLayer layer_;
  StreamSlot slot_;
  RouteContext context_{std::make_shared<SharedState>(), &slot_, nullptr, &layer_};
  std::string last_error_;
};

// What follows the digits of "updatedMsAgo" in a /meters body.
std::string after_updated_ms_ago(const std::string& body) {
  const std::string key = ",\"updatedMsAgo\":";
  const size_t at = body.find(key);
  if (at == std::string::npos) {
    return "(no updatedMsAgo)";
  }
  return body.substr(body.find_first_not_of("0123456789", at + key.size()));
}

// The figures are written with one decimal; the documents' tolerances apply
// to what a user reads, so the comparisons allow for that rounding too.
constexpr double LU_TOLERANCE = 0.1 + 1e-9;

TEST_F(LoudnessRoutes, Tech3341Cases1And2ReadTheToneLevel) {
  for (double level : {-23.0, -33.0}) {
    auto stream = start("Mic");
    play(*stream, Sine({{level, 20.0}}));
    const json l = loudness();
    EXPECT_NEAR(level, l["momentary"].get<double>(), LU_TOLERANCE) << l;
    EXPECT_NEAR(level, l["shortTerm"].get<double>(), LU_TOLERANCE) << l;
    EXPECT_NEAR(level, l["integrated"].get<double>(), LU_TOLERANCE) << l;
  }
}

TEST_F(LoudnessRoutes, Tech3341Cases3To6GiveTheIntegratedLoudness) {
  struct Case {
    const char* name;
    const char* device;
    std::vector<Tone> tones;
    std::vector<double> offsets;
    double integrated;
  };
  const Case cases[] = {
      {"case 3", "Mic", {{-36, 10}, {-23, 60}, {-36, 10}}, {}, -23.0},
      {"case 4", "Mic", {{-72, 10}, {-36, 10}, {-23, 60}, {-36, 10}, {-72, 10}}, {}, -23.0},
      {"case 5", "Mic", {{-26, 20}, {-20, 20.1}, {-26, 20}}, {}, -23.0},
      // L and R at -28 dBFS, C at -24, Ls and Rs at -30: the document's
      // -23.0 counts all five channels. The bridge measures channels 1 and
      // 2 alone, which read -28.0 by the same rule.
      {"case 6", "Surround", {{-28, 20}}, {0, 0, 4, -2, -2}, -28.0},
  };
  for (const Case& c : cases) {
    auto stream = start(c.device);
    play(*stream, Sine(c.tones, 1000.0, 0.0, c.offsets));
    const json l = loudness();
    EXPECT_NEAR(c.integrated, l["integrated"].get<double>(), LU_TOLERANCE) << c.name << ": " << l;
  }
}

TEST_F(LoudnessRoutes, Tech3341TruePeakCases) {
  struct Case {
    const char* name;
    double hz;
    double dbfs;
    double phase_degrees;
  };
  // Sines at a quarter, a sixth and an eighth of the sample rate whose
  // samples miss the crest: the true peak is the sine's level. The
  // documents describe the steady tone; a sine switched on at full level
  // away from a zero crossing really does overshoot (by up to 0.7 dB here),
  // so each tone fades in over its first 100 ms.
  const Case cases[] = {
      {"case 15", RATE / 4.0, -6.0, 0.0},  {"case 16", RATE / 4.0, -6.0, 45.0},
      {"case 17", RATE / 6.0, -6.0, 60.0}, {"case 18", RATE / 8.0, -6.0, 67.5},
      {"case 19", RATE / 4.0, 3.0, 45.0},
  };
  for (const Case& c : cases) {
    auto stream = start("Mic");
    play(*stream, Sine({{c.dbfs, 2.0}}, c.hz, c.phase_degrees, {}, 0.1));
    const double peak = loudness()["truePeak"].get<double>();
    EXPECT_GE(peak, c.dbfs - 0.4 - 1e-9) << c.name;
    EXPECT_LE(peak, c.dbfs + 0.2 + 1e-9) << c.name;
  }
}

TEST_F(LoudnessRoutes, Tech3342Cases1To4GiveTheLoudnessRange) {
  struct Case {
    const char* name;
    std::vector<Tone> tones;
    double range;
  };
  const Case cases[] = {
      {"case 1", {{-20, 20}, {-30, 20}}, 10.0},
      {"case 2", {{-20, 20}, {-15, 20}}, 5.0},
      {"case 3", {{-40, 20}, {-20, 20}}, 20.0},
      {"case 4", {{-50, 20}, {-35, 20}, {-20, 20}, {-35, 20}, {-50, 20}}, 15.0},
  };
  for (const Case& c : cases) {
    auto stream = start("Mic");
    play(*stream, Sine(c.tones));
    EXPECT_NEAR(c.range, loudness()["range"].get<double>(), 1.0) << c.name;
  }
}

TEST_F(LoudnessRoutes, AMonoInputIsMeasuredAsOneChannel) {
  // BS.1770 sums the channels' power: one channel of a tone carries half
  // the power of the same tone on left and right.
  auto stream = start("Mono");
  play(*stream, Sine({{-20, 5}}));
  EXPECT_NEAR(-23.0, loudness()["integrated"].get<double>(), LU_TOLERANCE);
}

TEST_F(LoudnessRoutes, SixteenBitInputsReadLikeFloats) {
  for (const char* device : {"Desk16", "DeskU16"}) {
    auto stream = start(device);
    if (stream->format() == SF::I16) {
      play<int16_t>(*stream, Sine({{-23, 5}}));
    } else {
      play<uint16_t>(*stream, Sine({{-23, 5}}));
    }
    const json l = loudness();
    EXPECT_NEAR(-23.0, l["integrated"].get<double>(), LU_TOLERANCE) << device;
    EXPECT_NEAR(-23.0, l["truePeak"].get<double>(), 0.2) << device;
  }
}

TEST_F(LoudnessRoutes, NullUntil400MsThenShortTermNullUntil3s) {
  auto stream = start("Mic");
  EXPECT_EQ(json(nullptr), loudness());
  // 399 ms of silence, then the 400th.
  play(*stream, Sine({{-INFINITY, 0.399}}));
  EXPECT_EQ(json(nullptr), loudness());
  play(*stream, Sine({{-INFINITY, 0.001}}));
  // Digital silence reads as the floor; the member comes last.
  EXPECT_EQ(R"(,"loudness":{"momentary":-70.0,"shortTerm":null,"integrated":-70.0,"range":0.0,)"
            R"("truePeak":-70.0}})",
            after_updated_ms_ago(meters_body()));
  play(*stream, Sine({{-23, 2.5}}));
  EXPECT_TRUE(loudness()["shortTerm"].is_null());
  play(*stream, Sine({{-23, 0.1}}));
  EXPECT_NEAR(-23.0 - 10 * std::log10(3.0 / 2.6), loudness()["shortTerm"].get<double>(), 0.1);
}

TEST_F(LoudnessRoutes, WithoutTheSwitchTheReplyIsAsBefore) {
  for (const char* loudness : {"", "null", "false"}) {
    auto stream = start("Mic", loudness);
    play(*stream, Sine({{-6.0206, 1.0}}));
    const std::string body = meters_body();
    EXPECT_EQ("}", after_updated_ms_ago(body)) << loudness;
    std::vector<std::string> keys;
    const auto parsed = nlohmann::ordered_json::parse(body);
    for (const auto& [key, value] : parsed.items()) {
      keys.push_back(key);
    }
    EXPECT_EQ((std::vector<std::string>{"running", "sampleRate", "inputChannels", "meters",
                                        "updatedMsAgo"}),
              keys)
        << loudness << ": " << body;
  }
}

TEST_F(LoudnessRoutes, ALoudnessOfAnotherTypeFailsTheStartAndLeavesTheStreamAlone) {
  auto playing = start("Mic");
  for (const char* value : {"1", "0", "\"true\"", "[]", "{}"}) {
    auto reply = call(handle_start, "POST", "/start", std::string(R"({"loudness":)") + value + "}");
    EXPECT_EQ(500, reply.status) << value;
    EXPECT_EQ("invalid start payload\n  caused by: \"loudness\" must be a boolean", last_error_)
        << value;
  }
  EXPECT_TRUE(playing->playing());
  EXPECT_TRUE(json::parse(meters_body()).contains("loudness"));
}

TEST_F(LoudnessRoutes, StopEndsItAndANewStartBeginsAfresh) {
  auto stream = start("Mic");
  play(*stream, Sine({{-13, 2.0}}));
  ASSERT_EQ(200, call(handle_stop, "POST", "/stop").status);
  EXPECT_FALSE(json::parse(meters_body()).contains("loudness"));

  stream = start("Mic");
  EXPECT_EQ(json(nullptr), loudness());
  play(*stream, Sine({{-33, 2.0}}));
  const json l = loudness();
  EXPECT_NEAR(-33.0, l["integrated"].get<double>(), LU_TOLERANCE) << l;
  EXPECT_NEAR(-33.0, l["truePeak"].get<double>(), 0.2) << l;

  // A start without the switch shows no loudness, however the last began.
  stream = start("Mic", "false");
  play(*stream, Sine({{-33, 1.0}}));
  EXPECT_FALSE(json::parse(meters_body()).contains("loudness"));
}

TEST_F(LoudnessRoutes, AStreamErrorFreezesTheFiguresWithTheLevels) {
  auto stream = start("Mic");
  play(*stream, Sine({{-23, 1.0}}));
  const json frozen = loudness();
  ASSERT_TRUE(frozen.is_object());
  ::testing::internal::CaptureStderr();
  stream->fail("device unplugged");
  (void)::testing::internal::GetCapturedStderr();
  play(*stream, Sine({{-10, 1.0}}));
  const json m = json::parse(meters_body());
  EXPECT_EQ(false, m["running"]);
  EXPECT_EQ(frozen, m["loudness"]);
}

TEST_F(LoudnessRoutes, SamplesThatAreNotNumbersCountAsSilence) {
  auto stream = start("Mic");
  play(*stream, Sine({{-23, 5}}));
  std::vector<float> bad(2 * 10, std::numeric_limits<float>::quiet_NaN());
  bad[3] = std::numeric_limits<float>::infinity();
  ASSERT_TRUE(stream->deliver(std::span<const float>(bad)));
  play(*stream, Sine({{-23, 5}}));
  const json l = loudness();
  EXPECT_NEAR(-23.0, l["integrated"].get<double>(), LU_TOLERANCE) << l;
  EXPECT_NEAR(-23.0, l["momentary"].get<double>(), LU_TOLERANCE) << l;
}

TEST(LoudnessMeter, FiguresAreTakenAtEvery100MsOfAudio) {
  // A level that rises all the time, so that every refresh differs.
  auto rising = [](size_t frames, size_t from) {
    std::vector<float> out;
    for (size_t n = from; n < from + frames; ++n) {
      const float x = static_cast<float>(std::sin(2 * std::numbers::pi * 1000.0 * n / RATE) *
                                         (0.01 + 0.4 * n / (10.0 * RATE)));
      out.push_back(x);
      out.push_back(x);
    }
    return out;
  };
  auto small = LoudnessMeter::create(2, RATE);
  ASSERT_TRUE(small.ok());
  int refreshes = 0;
  std::optional<LoudnessFigures> previous;
  size_t n = 0;
  for (; n + BUFFER_FRAMES <= 10 * RATE; n += BUFFER_FRAMES) {
    auto buffer = rising(BUFFER_FRAMES, n);
    if ((*small)->add(std::span<const float>(buffer))) {
      ++refreshes;
      EXPECT_NE(previous, (*small)->figures());
      previous = (*small)->figures();
    } else {
      EXPECT_EQ(previous, (*small)->figures());
    }
  }
  // 100 points in 10 s, less the 3 before the first 400 ms and the one past
  // the last whole buffer.
  EXPECT_EQ(96, refreshes);

  // The same audio in one piece gives the figures of its last 100 ms point.
  auto whole = LoudnessMeter::create(2, RATE);
  auto all = rising(n, 0);
  EXPECT_TRUE((*whole)->add(std::span<const float>(all)));
  ASSERT_TRUE((*whole)->figures() && (*small)->figures());
  EXPECT_NEAR((*small)->figures()->momentary, (*whole)->figures()->momentary, 1e-9);
  EXPECT_NEAR(*(*small)->figures()->short_term, *(*whole)->figures()->short_term, 1e-9);
  EXPECT_NEAR((*small)->figures()->integrated, (*whole)->figures()->integrated, 1e-9);
}

TEST(LoudnessMeter, ChannelsAndRatesItCannotMeasureAreRefused) {
  EXPECT_EQ("the loudness meter needs at least one channel",
            LoudnessMeter::create(0, RATE).error().message());
  EXPECT_EQ("the loudness meter cannot measure at 0 Hz",
            LoudnessMeter::create(2, 0).error().message());
  EXPECT_TRUE(LoudnessMeter::create(48, 44100).ok());
}

TEST(LoudnessFigure, OneDecimalAndTheFloor) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<double, double> cases[] = {
      {-inf, -70.0},   {-70.04, -70.0}, {-200.0, -70.0}, {std::nan(""), -70.0},
      {-69.96, -70.0}, {-23.04, -23.0}, {-23.06, -23.1}, {-0.04, 0.0},
      {0.0, 0.0},      {3.01, 3.0},     {12.35, 12.4},
  };
  for (auto [x, shown] : cases) {
    EXPECT_EQ(shown, loudness_figure(x)) << x;
  }
  EXPECT_FALSE(std::signbit(loudness_figure(-0.04)));
}

}  // namespace
}  // namespace wf::bridge
