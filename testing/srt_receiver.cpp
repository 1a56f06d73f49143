#include "testing/srt_receiver.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "testing/wait_for.h"

namespace wf::testing {

namespace {

// True once a UDP socket is bound to `port` on the loopback address.
bool bound(int port) {
  std::ifstream in("/proc/net/udp");
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(local) != std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace

SrtReceiver::SrtReceiver(std::string passphrase) : passphrase_(std::move(passphrase)) {
  // A TCP port free a moment ago is almost always free for UDP too.
  port_ = freePort();
  launch();
}

SrtReceiver::~SrtReceiver() {
  kill();
}

std::string SrtReceiver::url(const std::string& stream_id) const {
  return "srt://127.0.0.1:" + std::to_string(port_) + "?streamid=" + stream_id +
         "&passphrase=" + passphrase_;
}

std::string SrtReceiver::output() const {
  return dir_.file("run-" + std::to_string(run_) + ".ts");
}

size_t SrtReceiver::received() const {
  struct stat st {};
  return ::stat(output().c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

void SrtReceiver::kill() {
  if (daemon_.pid() > 0 && daemon_.running()) {
    daemon_.kill();
  }
}

void SrtReceiver::restart() {
  kill();
  ++run_;
  launch();
}

void SrtReceiver::launch() {
  SpawnOptions o;
  o.pipeStdin = false;
  o.pipeStdout = false;
  o.pipeStderr = false;
  // The shell only redirects; exec leaves the receiver as the child.
  daemon_ = Child::spawn(
      {"sh", "-c",
       "exec srt-live-transmit -q 'srt://127.0.0.1:" + std::to_string(port_) +
           "?mode=listener&passphrase=" + passphrase_ + "' file://con > '" + output() + "'"},
      o);
  waitFor([&] { return bound(port_) || !daemon_.running(); }, std::chrono::seconds(10),
          "srt-live-transmit to listen");
}

}  // namespace wf::testing
