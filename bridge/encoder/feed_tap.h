#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bridge/media/feed_segments.h"

namespace wf::bridge {

/// How a new encoding child begins on the program feed: the bytes to give
/// it at once, and, when those are not enough to start decoding, the gate
/// that holds the feed back until a fragment it can start at.
struct TapStart {
  std::vector<SharedBytes> now;
  std::optional<FeedJoin> join;
};

/// The shared mode's view of the program feed: per container, the feed's
/// structure (its init segment, where fragments begin, which open with a
/// keyframe) and the recent feed from the latest such fragment, so that an
/// encoding child can start on a running feed. The dispatch thread's alone:
/// no lock, no I/O, no process.
class FeedTap {
 public:
  /// What an encoding child reading `demuxer` that starts now gets: nothing
  /// and no gate on a feed not yet seen (it takes the feed from the next
  /// chunk on, as the first child does); the init segment and the history
  /// from the latest keyframe fragment when both are known; otherwise a
  /// gate that waits for the next keyframe fragment.
  TapStart start(const std::string& demuxer);

  /// Follows `chunk`, the next piece of the feed, in every container
  /// followed. Returns one line for each loss: a place where the feed could
  /// not be followed, and from where on the tap looks for the next
  /// fragment.
  std::vector<std::string> observe(const SharedBytes& chunk);

  /// What a child waiting behind `join` gets of the chunk just observed.
  std::vector<SharedBytes> admit(FeedJoin& join, const std::string& demuxer,
                                 const SharedBytes& chunk);

  /// Forgets the containers no child reads any more.
  void keep_only(const std::set<std::string>& demuxers);

 private:
  struct Follow {
    FeedSegmenter segmenter;
    std::vector<FeedEvent> events;
    uint64_t chunk_position = 0;
    // The feed from its latest keyframe fragment, so that a new encoding
    // child can start at once rather than at the next such fragment.
    FeedRewind rewind;
  };
  std::map<std::string, Follow> follows_;
};

/// The container behind an input demuxer name ("webm", "mov"), if the tap
/// can follow it.
std::optional<FeedContainer> container_of(const std::string& demuxer);

}  // namespace wf::bridge
