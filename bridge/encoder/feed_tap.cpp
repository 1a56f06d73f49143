#include "bridge/encoder/feed_tap.h"

#include <memory>

namespace wf::bridge {

std::optional<FeedContainer> container_of(const std::string& demuxer) {
  if (demuxer == "webm") {
    return FeedContainer::WebM;
  }
  if (demuxer == "mov") {
    return FeedContainer::Mp4;
  }
  return std::nullopt;
}

TapStart FeedTap::start(const std::string& demuxer) {
  TapStart out;
  auto container = container_of(demuxer);
  auto it = follows_.find(demuxer);
  if (it == follows_.end()) {
    if (container) {
      follows_.emplace(demuxer, Follow{FeedSegmenter(*container), {}, 0, {}});
    }
    return out;
  }
  const Follow& f = it->second;
  if (f.segmenter.position() == 0) {
    return out;
  }
  // The init segment and the recent feed from a keyframe fragment let the
  // child start now, a little behind live, which it catches up faster than
  // real time; without them it waits for the next such fragment.
  if (f.segmenter.init_complete() && !f.segmenter.failed() && !f.rewind.history().empty()) {
    out.now.push_back(std::make_shared<const std::string>(f.segmenter.init_segment()));
    out.now.push_back(std::make_shared<const std::string>(f.rewind.history()));
  } else {
    out.join.emplace();
  }
  return out;
}

std::vector<std::string> FeedTap::observe(const SharedBytes& chunk) {
  std::vector<std::string> losses;
  for (auto& [demuxer, f] : follows_) {
    f.chunk_position = f.segmenter.position();
    f.events.clear();
    if (Status s = f.segmenter.push(*chunk, f.events); !s) {
      losses.push_back("program feed: " + s.error().message());
    }
    f.rewind.observe(*chunk, f.chunk_position, f.events);
  }
  return losses;
}

std::vector<SharedBytes> FeedTap::admit(FeedJoin& join, const std::string& demuxer,
                                        const SharedBytes& chunk) {
  auto it = follows_.find(demuxer);
  if (it == follows_.end()) {
    return {};
  }
  const Follow& f = it->second;
  return join.admit(chunk, f.chunk_position, f.events, f.segmenter.init_segment());
}

void FeedTap::keep_only(const std::set<std::string>& demuxers) {
  for (auto it = follows_.begin(); it != follows_.end();) {
    it = demuxers.count(it->first) ? std::next(it) : follows_.erase(it);
  }
}

}  // namespace wf::bridge
