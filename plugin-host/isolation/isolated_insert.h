#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "insert/delay_line.h"
#include "insert/insert.h"
#include "isolation/insert_child.h"
#include "isolation/restart_policy.h"

namespace wf::host {

/// An insert whose plug-in runs in a child process of its own, so that a
/// crash or a hang costs only this insert, and only for a moment.
///
/// While its child runs the insert is up: each block crosses to the child in
/// shared memory and must come back within BLOCK_LIMIT. When the child ends
/// (any signal, any exit) or misses that limit (it is then killed), the
/// insert is down: it passes its input through the same latency-aligned dry
/// copy that bypass uses, and each such block names it in the reply's
/// "faults". The main thread then starts a new child, restores the last
/// known state, bypass and a shown editor, and swaps it in between two
/// blocks. The third end within a minute disables the insert until the next
/// "load".
///
/// Threads: process() and fault() on the audio worker, which holds `lock_`
/// for a whole block; expectBlock() on any thread, only when `lock_` is free;
/// everything else on the main thread, which takes `lock_` only to take a
/// child out or put one in.
class IsolatedInsert final : public Insert {
 public:
  static constexpr std::chrono::milliseconds BLOCK_LIMIT{250};
  static constexpr std::chrono::seconds LOAD_LIMIT{20};
  static constexpr const char* RESTARTING = "Plug-in is restarting";
  static constexpr const char* HUNG = "Plug-in stopped responding and was stopped";
  static constexpr const char* DISABLED =
      "Plug-in crashed 3 times within a minute and was disabled; reload the chain";

  /// `wakeMain` wakes the main loop from the audio worker when the insert
  /// goes down.
  IsolatedInsert(std::shared_ptr<InsertChildPlatform> platform, std::function<void()> wakeMain);
  /// Ends the child.
  ~IsolatedInsert() override;

  /// Starts the child and has it load the insert from `descriptor` as an
  /// in-process load does (warm-up block included). Throws PluginError with
  /// the child's text, or a text saying how the child ended while loading.
  void load(const nlohmann::json& descriptor, double sampleRate);

  const nlohmann::json& descriptor() const override { return descriptor_; }
  void process(std::vector<float>& samples, const nlohmann::json& events, double tempo, double beat,
               bool playing) override;
  /// Wakes the child ahead of a block, unless a block or a swap holds the
  /// insert.
  bool expectBlock() override;
  const std::string* fault() const override { return faulted_ ? &fault_ : nullptr; }
  uint32_t latency() const override { return latency_.load(); }
  nlohmann::json state() override;
  bool bypassed() const override { return bypass_.load(); }
  void setBypass(bool on) override { bypass_.exchange(on); }
  nlohmann::json perform(const std::string& op, const nlohmann::json& request,
                         const InsertOperation& operation, HostState& host) override;
  std::optional<std::chrono::nanoseconds> service(std::vector<int>& fds) override;

  /// The running child's process ID, or -1 while the insert is down.
  int childPid() const;

 private:
  enum class Status { Up, Down, Disabled };

  /// Starts a child and loads the insert from `descriptor` in it; throws
  /// PluginError as load() describes.
  std::unique_ptr<InsertChild> startChild(const nlohmann::json& descriptor, double sampleRate);
  /// One control request; throws PluginError with the child's "error", or,
  /// when the child ends or misses `limit`, takes the insert down and throws
  /// the text of that end.
  nlohmann::json call(const nlohmann::json& message, std::chrono::nanoseconds limit);
  /// Marks the insert down with the text of how its child ended (or hung).
  /// Takes `lock_` unless the audio worker already holds it.
  void goDown(std::string text);
  void restart();
  void saveState();

  std::shared_ptr<InsertChildPlatform> platform_;
  std::function<void()> wakeMain_;
  nlohmann::json descriptor_;
  double sampleRate_ = 48000.0;

  std::mutex lock_;
  std::unique_ptr<InsertChild> child_;
  std::atomic<Status> status_{Status::Down};
  /// The text of the end that took the insert down, for the first block
  /// that meets it; later blocks say it is restarting. Under `lock_`.
  std::string downText_;
  bool downTextShown_ = true;

  // Audio worker.
  std::string fault_;
  bool faulted_ = false;
  std::string answerError_;
  std::vector<float> dry_;
  std::vector<BlockEvent> events_;
  bool instrument_ = false;
  DelayLine dryDelay_;

  std::atomic<uint32_t> latency_{0};
  std::atomic<bool> bypass_{false};

  // Main thread.
  nlohmann::json lastState_;
  SnapshotSchedule snapshots_;
  uint32_t seenEdits_ = 0;
  CrashWindow crashes_;
  bool editorShown_ = false;
};

/// "Plug-in crashed (SIGSEGV)" or "Plug-in exited (status N)", with
/// `during` (such as " while loading") after "crashed" or "exited".
std::string endText(const ChildEnd& end, const std::string& during = "");

}  // namespace wf::host
