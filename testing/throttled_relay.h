#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace wf::testing {

/// A TCP relay on loopback that plays a slow uplink: whatever a client sends
/// reaches `target_port` at most at `bytes_per_second`, and the accepted
/// socket's receive buffer is small, so the client's own send buffer fills
/// soon after the link does, as it would behind a real narrow link. Replies
/// from the target pass unthrottled. `clearThrottle()` lifts the limit while
/// connections stay up. Every connection and thread ends with the object.
class ThrottledRelay {
 public:
  ThrottledRelay(int target_port, double bytes_per_second, int receive_buffer = 8192);
  ~ThrottledRelay();
  ThrottledRelay(const ThrottledRelay&) = delete;
  ThrottledRelay& operator=(const ThrottledRelay&) = delete;

  /// The loopback port to connect to instead of the target's; 0 if the
  /// relay could not listen.
  int port() const { return port_; }
  /// From now on bytes pass at most at `bytes_per_second`.
  void throttle(double bytes_per_second) {
    rate_ = bytes_per_second;
    throttled_ = true;
  }
  /// From now on bytes pass as fast as the target takes them.
  void clearThrottle() { throttled_ = false; }
  /// Bytes passed on toward the target so far.
  size_t forwarded() const { return forwarded_; }

 private:
  void acceptLoop();
  void relay(int client);

  int target_port_;
  std::atomic<double> rate_;
  int receive_buffer_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> throttled_{true};
  std::atomic<bool> quit_{false};
  std::atomic<size_t> forwarded_{0};
  std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace wf::testing
