#include "bridge/metering/loudness.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "bridge/metering/sample_value.h"

namespace wf::bridge {

namespace {

// Momentary loudness needs 4 blocks of 100 ms, short-term loudness 30.
constexpr uint64_t MOMENTARY_BLOCKS = 4;
constexpr uint64_t SHORT_TERM_BLOCKS = 30;

// The histogram keeps the integrated loudness and the range in fixed-size
// tables (0.1 dB bins): without it the library allocates a list entry every
// 100 ms in the capture callback, grows without bound over a long stream,
// and sorts the whole history for every range it is asked for.
constexpr int MODE = EBUR128_MODE_M | EBUR128_MODE_S | EBUR128_MODE_I | EBUR128_MODE_LRA |
                     EBUR128_MODE_TRUE_PEAK | EBUR128_MODE_HISTOGRAM;

}  // namespace

struct LoudnessMeter::Library {
  explicit Library(ebur128_state* s) : state(s) {}
  ~Library() { ebur128_destroy(&state); }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  ebur128_state* state;
};

double loudness_figure(double x) {
  if (!(x > -70.0)) {
    return -70.0;
  }
  // Adding 0.0 turns a -0.0 into 0.0.
  return std::round(x * 10.0) / 10.0 + 0.0;
}

Result<std::unique_ptr<LoudnessMeter>> LoudnessMeter::create(uint16_t channels,
                                                             uint32_t sample_rate) {
  const unsigned measured = std::min<unsigned>(channels, 2);
  if (measured == 0) {
    return Error("the loudness meter needs at least one channel");
  }
  ebur128_state* state = ebur128_init(measured, sample_rate, MODE);
  if (!state) {
    return Error("the loudness meter cannot measure at " + std::to_string(sample_rate) + " Hz");
  }
  auto library = std::make_unique<Library>(state);
  if (measured == 1) {
    ebur128_set_channel(state, 0, EBUR128_CENTER);
  }
  return std::unique_ptr<LoudnessMeter>(
      new LoudnessMeter(std::move(library), channels, sample_rate));
}

LoudnessMeter::LoudnessMeter(std::unique_ptr<Library> library, uint16_t channels,
                             uint32_t sample_rate)
    : library_(std::move(library)),
      channels_(channels),
      measured_(std::min<size_t>(channels, 2)),
      // The library's own 100 ms block, rounded as it rounds it.
      block_frames_((sample_rate + 5) / 10),
      scratch_(CHUNK_FRAMES * measured_) {}

LoudnessMeter::~LoudnessMeter() = default;

template <class T>
bool LoudnessMeter::add(std::span<const T> samples) {
  const size_t frames = samples.size() / channels_;
  const T* in = samples.data();
  bool refreshed = false;
  for (size_t done = 0; done < frames;) {
    // A piece never crosses a 100 ms point, so the figures can be taken
    // exactly there.
    const size_t n = std::min({frames - done, CHUNK_FRAMES, block_frames_ - into_block_});
    float* out = scratch_.data();
    for (size_t f = 0; f < n; ++f) {
      const T* frame = in + (done + f) * channels_;
      for (size_t c = 0; c < measured_; ++c) {
        const float x = sample_value(frame[c]);
        *out++ = std::isfinite(x) ? x : 0.0f;
      }
    }
    ebur128_add_frames_float(library_->state, scratch_.data(), n);
    done += n;
    into_block_ += n;
    if (into_block_ == block_frames_) {
      into_block_ = 0;
      ++blocks_;
      // Figures taken at an earlier point of the same buffer would be
      // replaced before anyone could read them.
      if (frames - done < block_frames_) {
        refreshed = refresh();
      }
    }
  }
  return refreshed;
}

bool LoudnessMeter::refresh() {
  if (blocks_ < MOMENTARY_BLOCKS) {
    return false;
  }
  LoudnessFigures f;
  ebur128_loudness_momentary(library_->state, &f.momentary);
  if (blocks_ >= SHORT_TERM_BLOCKS) {
    double short_term = 0.0;
    ebur128_loudness_shortterm(library_->state, &short_term);
    f.short_term = short_term;
  }
  ebur128_loudness_global(library_->state, &f.integrated);
  ebur128_loudness_range(library_->state, &f.range);
  double peak = 0.0;
  for (unsigned c = 0; c < measured_; ++c) {
    double p = 0.0;
    ebur128_true_peak(library_->state, c, &p);
    peak = std::max(peak, p);
  }
  f.true_peak = peak > 0.0 ? 20.0 * std::log10(peak) : -HUGE_VAL;
  figures_ = f;
  return true;
}

template bool LoudnessMeter::add(std::span<const int16_t>);
template bool LoudnessMeter::add(std::span<const uint16_t>);
template bool LoudnessMeter::add(std::span<const float>);

}  // namespace wf::bridge
