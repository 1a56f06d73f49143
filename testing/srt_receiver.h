#pragma once

#include <string>

#include "testing/process.h"
#include "testing/temp_dir.h"

namespace wf::testing {

/// A private SRT listener for one test: `srt-live-transmit` listening on a
/// loopback UDP port with a passphrase, writing what one caller sends to a
/// file of its own. It is killed when the object goes away.
class SrtReceiver {
 public:
  explicit SrtReceiver(std::string passphrase);
  ~SrtReceiver();
  SrtReceiver(const SrtReceiver&) = delete;
  SrtReceiver& operator=(const SrtReceiver&) = delete;

  int port() const { return port_; }
  /// The URL a caller publishes stream `stream_id` to, passphrase included.
  std::string url(const std::string& stream_id) const;
  /// Where the current run writes what it receives.
  std::string output() const;
  /// Bytes received by the current run so far.
  size_t received() const;

  /// Kills the receiver, as a crash would.
  void kill();
  /// Starts it again on the same port, writing to a new file.
  void restart();

 private:
  void launch();

  TempDir dir_;
  std::string passphrase_;
  Child daemon_;
  int port_ = 0;
  int run_ = 0;
};

}  // namespace wf::testing
