#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "bridge/core/bridge_state.h"
#include "bridge/http/error.h"

namespace wf::bridge {

/// A loudness figure as /meters writes it: rounded to one decimal, with
/// minus infinity (digital silence), anything below -70.0 and a value that
/// is not a number written as -70.0, the floor of the levels.
double loudness_figure(double x);

/// The broadcast loudness of one input stream as ITU-R BS.1770-4 and EBU
/// Tech 3341 and 3342 define it (K-weighting, gating, loudness range, true
/// peak), measured by libebur128. Samples in, figures out; no I/O, no lock.
///
/// Channels 1 and 2 are measured as left and right and a one-channel input
/// as mono; further channels are not part of the measurement.
///
/// Everything it needs is allocated by `create`: adding audio allocates
/// nothing and never waits, so the capture callback can feed it. Not
/// thread-safe: one thread adds and reads.
class LoudnessMeter {
 public:
  /// Frames converted and handed to the library at a time.
  static constexpr size_t CHUNK_FRAMES = 1024;

  /// A meter for interleaved buffers of `channels` channels at
  /// `sample_rate` Hz, or an error when the library cannot measure that.
  static Result<std::unique_ptr<LoudnessMeter>> create(uint16_t channels, uint32_t sample_rate);

  ~LoudnessMeter();
  LoudnessMeter(const LoudnessMeter&) = delete;
  LoudnessMeter& operator=(const LoudnessMeter&) = delete;

  /// Adds one buffer of interleaved samples (int16_t, uint16_t or float,
  /// read as the levels read them); a trailing partial frame is left out.
  /// A sample that is not a finite number counts as silence, so one bad
  /// sample cannot spoil the figures for the rest of the stream. The figures
  /// are computed at every 100 ms of audio (the library's block step), at
  /// the last such point the buffer reaches; true when they were (from
  /// 400 ms on).
  template <class T>
  bool add(std::span<const T> samples);

  /// The figures at the latest 100 ms point, absent until 400 ms of audio.
  const std::optional<LoudnessFigures>& figures() const { return figures_; }

 private:
  // The library's state, kept out of this header.
  struct Library;

  LoudnessMeter(std::unique_ptr<Library> library, uint16_t channels, uint32_t sample_rate);
  /// Takes the figures at the current 100 ms point; false before 400 ms.
  bool refresh();

  std::unique_ptr<Library> library_;
  size_t channels_;
  size_t measured_;
  size_t block_frames_;
  size_t into_block_ = 0;
  uint64_t blocks_ = 0;
  std::vector<float> scratch_;
  std::optional<LoudnessFigures> figures_;
};

}  // namespace wf::bridge
