#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "isolation/insert_child.h"

namespace wf::host {

/// A child that lives in the test's own process: blocks are answered by a
/// hook working on a real BlockExchange, control lines by another, and it
/// "ends" when told to. Every launch, control line and kill goes to the
/// platform's log, for exact comparison.
class FakeInsertChild final : public InsertChild {
 public:
  FakeInsertChild(int pid, std::vector<std::string>& log);

  /// Runs the posted block; by default answers it with its samples
  /// unchanged. May set `end` to make the child end instead.
  std::function<Wait(BlockExchange&, std::optional<ChildEnd>& end)> onBlock;
  /// Answers a control line; by default "load" answers latency 0, "state"
  /// a component of one byte (the child's pid), anything else true.
  std::function<std::optional<std::string>(const std::string& line)> onCall;

  /// Ends the child as if the system had ended it.
  void end(ChildEnd how) { end_ = how; }

  BlockExchange& exchange() override { return *exchange_; }
  void wakeChild() override { ++wakes; }
  /// How often plugin-host woke the child's block thread.
  int wakes = 0;
  Wait waitAnswer(uint64_t number, std::chrono::nanoseconds limit, bool childAwake) override;
  std::optional<std::string> call(const std::string& line, std::chrono::nanoseconds limit,
                                  bool& timedOut) override;
  int endFd() const override { return -1; }
  std::optional<ChildEnd> ended() override { return end_; }
  void kill() override;
  void reap() override;
  int pid() const override { return pid_; }

 private:
  int pid_;
  std::vector<std::string>& log_;
  std::unique_ptr<BlockExchange> exchange_ = std::make_unique<BlockExchange>();
  std::optional<ChildEnd> end_;
};

/// Launches FakeInsertChild objects, handing each to `onLaunch` first so a
/// test can script it; the time is the test's.
class FakeInsertChildPlatform final : public InsertChildPlatform {
 public:
  std::unique_ptr<InsertChild> launch(std::string& error) override;
  std::chrono::steady_clock::time_point now() override { return time; }

  std::function<void(FakeInsertChild&)> onLaunch;
  std::chrono::steady_clock::time_point time{};
  std::vector<std::string> log;
  /// The children launched so far (owned by their inserts).
  std::vector<FakeInsertChild*> children;
};

}  // namespace wf::host
