#pragma once

#include <cstdint>

namespace wf::bridge {

/// One captured sample as a 32-bit float in full scale: a float unchanged,
/// a signed 16-bit v as v / 32768, an unsigned 16-bit v as (v - 32768) / 32768.
/// The level and the loudness measurements read samples the same way.
inline float sample_value(float x) {
  return x;
}
inline float sample_value(int16_t v) {
  return static_cast<float>(v) * (1.0f / 32768.0f);
}
inline float sample_value(uint16_t v) {
  return static_cast<float>(static_cast<int32_t>(v) - 32768) * (1.0f / 32768.0f);
}

}  // namespace wf::bridge
