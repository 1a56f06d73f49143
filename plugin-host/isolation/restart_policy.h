#pragma once

#include <chrono>
#include <deque>
#include <optional>

namespace wf::host {

/// When an isolated insert that went down may come back: every end of its
/// child (crash, exit, hang, a failed restart) is counted, and the third
/// within a minute disables the insert until the chain is loaded again.
/// Time is passed in.
class CrashWindow {
 public:
  static constexpr int LIMIT = 3;
  static constexpr std::chrono::seconds SPAN{60};

  /// Counts one end at `now`; true when the insert is now disabled.
  bool record(std::chrono::steady_clock::time_point now);
  bool disabled() const { return disabled_; }

 private:
  std::deque<std::chrono::steady_clock::time_point> ends_;
  bool disabled_ = false;
};

/// How often an isolated insert's state is saved after changes: a change
/// marks it stale, and a stale state is saved at most once every two
/// seconds. Every save, asked for or not, restarts the interval.
class SnapshotSchedule {
 public:
  static constexpr std::chrono::seconds INTERVAL{2};

  void changed() { stale_ = true; }
  void saved(std::chrono::steady_clock::time_point now) {
    stale_ = false;
    last_ = now;
  }
  bool stale() const { return stale_; }
  /// How long until a stale state is due; zero when it is due now, none
  /// when nothing is stale.
  std::optional<std::chrono::nanoseconds> dueIn(std::chrono::steady_clock::time_point now) const;

 private:
  bool stale_ = false;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

}  // namespace wf::host
