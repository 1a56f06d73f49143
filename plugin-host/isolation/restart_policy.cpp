#include "isolation/restart_policy.h"

namespace wf::host {

bool CrashWindow::record(std::chrono::steady_clock::time_point now) {
  ends_.push_back(now);
  while (!ends_.empty() && now - ends_.front() >= SPAN) {
    ends_.pop_front();
  }
  if (static_cast<int>(ends_.size()) >= LIMIT) {
    disabled_ = true;
  }
  return disabled_;
}

std::optional<std::chrono::nanoseconds> SnapshotSchedule::dueIn(
    std::chrono::steady_clock::time_point now) const {
  if (!stale_) {
    return std::nullopt;
  }
  if (!last_ || now - *last_ >= INTERVAL) {
    return std::chrono::nanoseconds(0);
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(*last_ + INTERVAL - now);
}

}  // namespace wf::host
