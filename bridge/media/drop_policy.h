#pragma once

#include <chrono>
#include <cstdint>
#include <deque>

#include "bridge/media/flv_tags.h"

namespace wf::bridge {

/// Past this queue, in media time, a destination drops disposable video
/// frames (frames no other frame refers to).
inline constexpr std::chrono::milliseconds DROP_DISPOSABLE_LAG{700};
/// Past this queue it drops video up to the next keyframe.
inline constexpr std::chrono::milliseconds DROP_TO_KEYFRAME_LAG{900};

/// True for a coded video frame that no other frame refers to: FLV's
/// "disposable inter frame", or an AVC frame whose NAL units all have a
/// nal_ref_idc of 0 (a non-reference B-frame).
bool flv_disposable(const FlvTag& tag);

/// What one destination leaves out of its queue when it falls behind. Pure:
/// the queue and its length in media time are passed in.
///
/// Audio, sequence headers, metadata and keyframes are never dropped. Past
/// DROP_DISPOSABLE_LAG disposable video frames go; past
/// DROP_TO_KEYFRAME_LAG every video frame up to the next keyframe goes, and
/// so does every frame that comes after one dropped that way until the next
/// keyframe, so that what is sent always decodes: no frame is sent whose
/// reference was left out.
class DropPolicy {
 public:
  /// Whether `tag`, just handed to the destination, may be queued; false
  /// for a video frame after a dropped reference, until the next keyframe.
  bool admit(const FlvTag& tag);
  /// Drops from `queue` (handed, not yet sent; oldest first) what a queue
  /// of `lag` calls for. Returns the video frames dropped.
  uint64_t apply(std::deque<FlvTag>& queue, std::chrono::milliseconds lag);

 private:
  /// Video is dropped until the next keyframe.
  bool skipping_ = false;
};

}  // namespace wf::bridge
