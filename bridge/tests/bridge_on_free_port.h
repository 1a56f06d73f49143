#pragma once

// audio-bridge started on a free loopback port, as the end-to-end tests of
// metering and of the sound server's faults run it.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "testing/process.h"

namespace wf::bridge_test {

/// Starts audio-bridge into `bridge` with `env` added to its environment, on
/// a port that was free a moment ago; tries again on another one when the
/// bridge does not come up (the port may have been taken meanwhile). The port
/// it listens on, or 0 when it never came up.
inline int startBridgeOnFreePort(wf::testing::Child& bridge,
                                 const std::vector<std::pair<std::string, std::string>>& env) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int port = wf::testing::freePort();
    wf::testing::SpawnOptions options;
    options.env = env;
    bridge = wf::testing::Child::spawn(
        {wf::testing::binPath("audio-bridge"), "--port", std::to_string(port)}, options);
    if (bridge.readLine(std::chrono::seconds(30))) {
      return port;
    }
  }
  return 0;
}

}  // namespace wf::bridge_test
