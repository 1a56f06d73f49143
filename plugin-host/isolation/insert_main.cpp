// plugin-host-insert: the child that plugin-host starts for each isolated
// insert. It loads the one insert plugin-host names, exactly as an in-process
// load does, then serves it: blocks arrive in shared memory on an audio
// thread of its own, and the insert's other operations arrive as JSON lines
// on the control socket, answered by the same operations plugin-host runs in
// process, so every reply and text is the same. A plug-in that crashes or
// hangs here takes only this process with it.
//
// Usage: plugin-host-insert PARENT-PID   (descriptors 3-6 open, see
// isolation/insert_child.h)
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include "channel/dispatcher.h"
#include "editor/desktop_event_pump.h"
#include "editor/editor_ops.h"
#include "editor/editor_window.h"
#include "hosting/host_context.h"
#include "insert/insert.h"
#include "insert/plugin.h"
#include "isolation/insert_child.h"
#include "operations/latency_changes.h"
#include "operations/output_parameters.h"
#include "operations/state.h"
#include "public.sdk/source/vst/hosting/hostclasses.h"

namespace {

using nlohmann::json;
using wf::host::BlockExchange;
using Fds = wf::host::InsertChildFds;

bool sendAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// How long the block thread, woken ahead of a block, looks for it before it
// sleeps again: long enough for a block to be decoded and for the inserts
// before this one to run.
constexpr std::chrono::microseconds REQUEST_SPIN{500};

// Sleeps until plugin-host wakes this thread; ends the process when
// plugin-host has gone.
void sleepForWake() {
  for (;;) {
    uint64_t count = 0;
    const ssize_t n = ::read(Fds::TO_CHILD, &count, sizeof count);
    if (n > 0) {
      return;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    std::_Exit(0);
  }
}

// Serves blocks until the process ends. Nothing here allocates once the
// vectors have their room: the block is copied in and out of shared memory.
void serveBlocks(BlockExchange& exchange, wf::host::Plugin& plugin) {
  using Clock = std::chrono::steady_clock;
  std::vector<float> samples;
  samples.reserve(BlockExchange::MAX_SAMPLES);
  uint64_t answered = 0;
  wf::host::Transport transport;
  bool awake = false;
  Clock::time_point lookUntil;
  for (;;) {
    if (!awake) {
      sleepForWake();
      wf::host::childWoke(exchange);
      awake = true;
      lookUntil = Clock::now() + REQUEST_SPIN;
    }
    const std::optional<uint64_t> number =
        wf::host::takeRequest(exchange, answered, samples, transport);
    if (!number) {
      if (Clock::now() < lookUntil) {
        // Gives the core to plugin-host's threads when they share it.
        ::sched_yield();
        continue;
      }
      awake = !wf::host::childMaySleep(exchange, answered);
      continue;
    }
    plugin.bypass.store(transport.bypass);
    bool wake = false;
    try {
      plugin.process(samples, exchange.events, exchange.eventCount, transport.tempo, transport.beat,
                     transport.playing);
      wake =
          wf::host::answerBlock(exchange, *number, samples, plugin.reportedLatency.load(), nullptr);
    } catch (const std::exception& e) {
      wake = wf::host::answerBlock(exchange, *number, samples, plugin.reportedLatency.load(),
                                   e.what());
    }
    answered = *number;
    if (wake) {
      const uint64_t one = 1;
      (void)!::write(Fds::TO_HOST, &one, sizeof one);
    }
    // The next block is a block's time away: sleep until plugin-host wakes
    // this thread for it.
    awake = !wf::host::childMaySleep(exchange, answered);
    lookUntil = Clock::now() + REQUEST_SPIN;
  }
}

class Child {
 public:
  explicit Child(BlockExchange& exchange) : exchange_(exchange) {
    wf::host::registerStateOperations(registry_);
    wf::editor::registerEditorOperations(registry_);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    state_.wakeMain = [this] {
      const uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
    };
  }

  // The main loop: control lines and the editors' events, sleeping until
  // one of them has work, so an idle child makes no wake-ups.
  void run() {
    wf::editor::DesktopEventPump pump(wf::editor::sharedDesktop());
    std::vector<int> ready;
    for (;;) {
      pump.pump(ready);
      ready.clear();
      publishEditor();
      wf::host::deliverOutputParameters(state_);
      wf::host::serviceLatencyChanges(state_);

      std::vector<int> fds;
      const std::optional<std::chrono::nanoseconds> timeout = pump.prepareWait(fds);
      std::vector<pollfd> polled = {{Fds::CONTROL, POLLIN, 0}, {wake_, POLLIN, 0}};
      for (int fd : fds) {
        polled.push_back({fd, POLLIN, 0});
      }
      timespec span{};
      if (timeout) {
        span = {static_cast<time_t>(timeout->count() / 1000000000),
                static_cast<long>(timeout->count() % 1000000000)};
      }
      const int n = ::ppoll(polled.data(), polled.size(), timeout ? &span : nullptr, nullptr);
      if (n < 0) {
        continue;
      }
      for (size_t i = 2; i < polled.size(); ++i) {
        if (polled[i].revents != 0) {
          ready.push_back(polled[i].fd);
        }
      }
      if (polled[1].revents != 0) {
        uint64_t count = 0;
        (void)!::read(wake_, &count, sizeof count);
      }
      if (polled[0].revents != 0 && !readControl()) {
        return;
      }
    }
  }

 private:
  // False once plugin-host has closed the control socket.
  bool readControl() {
    char buffer[65536];
    const ssize_t n = ::recv(Fds::CONTROL, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0) {
      return errno == EINTR || errno == EAGAIN;
    }
    if (n == 0) {
      return false;
    }
    pending_.append(buffer, static_cast<size_t>(n));
    size_t end;
    while ((end = pending_.find('\n')) != std::string::npos) {
      const std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      const std::string reply = handle(line);
      // Before the reply, so plugin-host never reads a shown editor as
      // closed.
      publishEditor();
      if (!sendAll(Fds::CONTROL, reply)) {
        return false;
      }
    }
    return true;
  }

  // Tells plugin-host whether the editor is shown, so a restart shows it
  // again only when the user has not closed it.
  void publishEditor() {
    const bool shown = plugin_ != nullptr && plugin_->frame.window != nullptr &&
                       plugin_->frame.window->isVisible();
    exchange_.editorShown.store(shown ? 1 : 0);
  }

  std::string handle(const std::string& line) {
    wf::host::QueuedLine request;
    wf::host::routeLine(line, request);
    if (request.value.is_object() && request.value.value("op", "") == "load" && !plugin_) {
      return wf::host::replyLine(load(request.value));
    }
    return wf::host::replyLine(wf::host::handleCommand(request, registry_, state_));
  }

  json load(const json& message) {
    auto plugin = std::make_unique<wf::host::Plugin>();
    plugin->handler.wake = state_.wakeMain;
    std::atomic<uint32_t>& edits = exchange_.edits;
    plugin->handler.edited = [&edits] { edits.fetch_add(1); };
    try {
      plugin->load(message.at("descriptor"), message.at("sampleRate").get<double>());
    } catch (const std::exception& e) {
      return {{"error", e.what()}};
    }
    plugin_ = plugin.get();
    const uint32_t latency = plugin->reportedLatency.load();
    state_.chain.push_back(std::make_unique<wf::host::InProcessInsert>(std::move(plugin)));
    std::thread(serveBlocks, std::ref(exchange_), std::ref(*plugin_)).detach();
    return {{"result", {{"latency", latency}}}};
  }

  BlockExchange& exchange_;
  wf::host::Registry registry_;
  wf::host::HostState state_;
  wf::host::Plugin* plugin_ = nullptr;
  int wake_ = -1;
  std::string pending_;
};

}  // namespace

int main(int argc, char** argv) {
  // Never outlive plugin-host, even when it is killed: the kernel ends this
  // process with it. A parent that died before the request took effect is
  // seen by the check that follows.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (argc != 2 || ::getppid() != static_cast<pid_t>(std::atol(argv[1]))) {
    return 2;
  }
  // Descriptors a plug-in could inherit beyond our own are closed.
  ::close_range(Fds::TO_HOST + 1, ~0U, 0);

  void* memory =
      ::mmap(nullptr, sizeof(BlockExchange), PROT_READ | PROT_WRITE, MAP_SHARED, Fds::EXCHANGE, 0);
  if (memory == MAP_FAILED) {
    return 2;
  }
  Steinberg::Vst::HostApplication context;
  wf::hosting::setHostContext(&context);
  Child child(*static_cast<BlockExchange*>(memory));
  child.run();
  // The audio thread may be inside the plug-in: end without tearing down
  // what it uses.
  std::_Exit(0);
}
