#include "bridge/media/drop_policy.h"

#include <algorithm>

namespace wf::bridge {

namespace {

// FLV video tag: an 11-byte header, then the frame type (high nibble) and
// codec (low nibble), then for AVC the packet type and a 3-byte
// composition time, then the NAL units with 4-byte lengths.
constexpr size_t TAG_HEADER = 11;
constexpr unsigned FRAME_DISPOSABLE = 3;
constexpr unsigned CODEC_AVC = 7;

bool is_video_frame(const FlvTag& tag) {
  return tag.kind == FlvTagKind::VideoFrame;
}

}  // namespace

bool flv_disposable(const FlvTag& tag) {
  if (!is_video_frame(tag) || !tag.bytes || tag.bytes->size() < TAG_HEADER + 1) {
    return false;
  }
  const std::string& b = *tag.bytes;
  const auto first = static_cast<unsigned char>(b[TAG_HEADER]);
  if ((first >> 4) == FRAME_DISPOSABLE) {
    return true;
  }
  if ((first & 0x0F) != CODEC_AVC || b.size() < TAG_HEADER + 5 + 4) {
    return false;
  }
  // The body ends where the trailing PreviousTagSize begins.
  const size_t end = b.size() - 4;
  size_t at = TAG_HEADER + 5;
  bool any = false;
  while (at + 4 < end) {
    const uint32_t length = (static_cast<uint32_t>(static_cast<unsigned char>(b[at])) << 24) |
                            (static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16) |
                            (static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8) |
                            static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3]));
    at += 4;
    if (length == 0 || length > end - at) {
      return false;  // not what it seems: keep it
    }
    if ((static_cast<unsigned char>(b[at]) & 0x60) != 0) {
      return false;  // nal_ref_idc: some frame refers to it
    }
    any = true;
    at += length;
  }
  return any && at == end;
}

bool DropPolicy::admit(const FlvTag& tag) {
  if (tag.kind == FlvTagKind::VideoKeyframe) {
    skipping_ = false;
  }
  return !(skipping_ && is_video_frame(tag));
}

uint64_t DropPolicy::apply(std::deque<FlvTag>& queue, std::chrono::milliseconds lag) {
  if (lag <= DROP_DISPOSABLE_LAG) {
    return 0;
  }
  const bool to_keyframe = lag > DROP_TO_KEYFRAME_LAG;
  uint64_t dropped = 0;
  bool skipping = false;
  // Walks the queue as the publisher will read it: a frame after a dropped
  // reference goes too, until a keyframe.
  auto kept = std::remove_if(queue.begin(), queue.end(), [&](const FlvTag& tag) {
    if (tag.kind == FlvTagKind::VideoKeyframe) {
      skipping = false;
      return false;
    }
    if (!is_video_frame(tag)) {
      return false;
    }
    if (to_keyframe) {
      skipping = true;
    }
    const bool drop = skipping || flv_disposable(tag);
    dropped += drop ? 1 : 0;
    return drop;
  });
  queue.erase(kept, queue.end());
  // Frames still to come depend on the last ones dropped, unless a
  // keyframe followed them in the queue.
  skipping_ = skipping_ || skipping;
  return dropped;
}

}  // namespace wf::bridge
