#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "isolation/block_exchange.h"
#include "scan/scan_child.h"

namespace wf::host {

/// One running child process of an isolated insert (`plugin-host-insert`).
/// Blocks cross in the shared BlockExchange, woken each way without any
/// message; the insert's other operations go over a control channel as one
/// JSON text line each way.
///
/// Threads: exchange(), wakeChild() and waitAnswer() are used by one thread
/// at a time, the one that holds the insert's lock (the audio worker, or a
/// thread that wakes the child ahead of a block);
/// the main thread uses call(), ended(), reap() and endFd(); kill() is safe
/// from either.
class InsertChild {
 public:
  virtual ~InsertChild();

  enum class Wait { Answered, Ended, TimedOut };

  virtual BlockExchange& exchange() = 0;
  /// Tells the child a block is posted.
  virtual void wakeChild() = 0;
  /// Waits until the child answers request `number`, ends, or `limit`
  /// passes. Answered may be spurious: check the reply number. `childAwake`
  /// says the child was awake when the block was posted (it was not woken
  /// for it), so the answer is worth looking for before sleeping.
  virtual Wait waitAnswer(uint64_t number, std::chrono::nanoseconds limit, bool childAwake) = 0;

  /// Sends one control line and returns the child's one reply line; none
  /// when the child ended first or `limit` passed (`timedOut` then says
  /// which).
  virtual std::optional<std::string> call(const std::string& line, std::chrono::nanoseconds limit,
                                          bool& timedOut) = 0;

  /// Readable once the child has ended.
  virtual int endFd() const = 0;
  /// How the child ended, without reaping it; none while it runs.
  virtual std::optional<ChildEnd> ended() = 0;
  /// Ends the child with SIGKILL; it stays to be reaped.
  virtual void kill() = 0;
  /// Kills the child if it still runs and reaps it.
  virtual void reap() = 0;
  virtual int pid() const = 0;
};

/// What isolated inserts need of the system: starting a child, and the time.
class InsertChildPlatform {
 public:
  virtual ~InsertChildPlatform();
  /// Starts a child; null with `error` set when it cannot be started.
  virtual std::unique_ptr<InsertChild> launch(std::string& error) = 0;
  virtual std::chrono::steady_clock::time_point now() = 0;
};

/// The system's children: the program `plugin-host-insert` beside the
/// running executable, found as the scanner is.
std::unique_ptr<InsertChildPlatform> makeInsertChildPlatform();

/// The descriptors a child finds its channels on.
struct InsertChildFds {
  static constexpr int CONTROL = 3;
  static constexpr int EXCHANGE = 4;
  static constexpr int TO_CHILD = 5;
  static constexpr int TO_HOST = 6;
};

}  // namespace wf::host
