// Isolated inserts' children on Linux: the block in a memfd both processes
// map, an eventfd each way for the wake-ups, a stream socket for the control
// lines, and a pidfd that tells the end of the child to poll() and lets a
// kill never reach a recycled process ID.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "channel/helper_program_linux.h"
#include "isolation/insert_child.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace wf::host {

namespace {

// How long the audio worker looks for a block's answer before it sleeps:
// most plug-ins answer well within it.
constexpr std::chrono::microseconds ANSWER_SPIN{200};

timespec spanOf(std::chrono::nanoseconds limit) {
  if (limit.count() < 0) {
    limit = std::chrono::nanoseconds(0);
  }
  return timespec{static_cast<time_t>(limit.count() / 1000000000),
                  static_cast<long>(limit.count() % 1000000000)};
}

class LinuxInsertChild final : public InsertChild {
 public:
  LinuxInsertChild(pid_t pid, int pidFd, int control, int exchangeFd, BlockExchange* exchange,
                   int toChild, int toHost)
      : pid_(pid),
        pidFd_(pidFd),
        control_(control),
        exchangeFd_(exchangeFd),
        exchange_(exchange),
        toChild_(toChild),
        toHost_(toHost) {}

  ~LinuxInsertChild() override {
    reap();
    ::munmap(exchange_, sizeof(BlockExchange));
    for (int fd : {pidFd_, control_, exchangeFd_, toChild_, toHost_}) {
      ::close(fd);
    }
  }

  BlockExchange& exchange() override { return *exchange_; }

  void wakeChild() override {
    const uint64_t one = 1;
    (void)!::write(toChild_, &one, sizeof one);
  }

  Wait waitAnswer(uint64_t number, std::chrono::nanoseconds limit, bool childAwake) override {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // A child that was awake runs on another core: looking for its answer
    // keeps this core awake, where a sleep would let it halt and cost a
    // wake-up through the hypervisor on the way back. A child just woken is
    // best run on this core, which a sleep hands it at once.
    const auto spinUntil = childAwake
                               ? std::min(deadline, std::chrono::steady_clock::now() + ANSWER_SPIN)
                               : std::chrono::steady_clock::time_point{};
    do {
      if (exchange_->reply.load(std::memory_order_acquire) == number) {
        return Wait::Answered;
      }
      // Gives the core to the child when the two share it after all.
      ::sched_yield();
    } while (std::chrono::steady_clock::now() < spinUntil);
    if (!sleepForAnswer(*exchange_, number)) {
      return Wait::Answered;
    }
    const Wait wait = sleepOnAnswer(deadline);
    sleepEnded(*exchange_);
    return wait;
  }

  std::optional<std::string> call(const std::string& line, std::chrono::nanoseconds limit,
                                  bool& timedOut) override {
    timedOut = false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string out = line + "\n";
    size_t sent = 0;
    while (sent < out.size()) {
      const ssize_t n = ::send(control_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0 && errno == EAGAIN) {
        if (!waitFor(POLLOUT, deadline, timedOut)) {
          return std::nullopt;
        }
        continue;
      }
      if (n <= 0) {
        awaitEnd(deadline, timedOut);
        return std::nullopt;
      }
      sent += static_cast<size_t>(n);
    }
    for (;;) {
      const size_t end = pending_.find('\n');
      if (end != std::string::npos) {
        std::string reply = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return reply;
      }
      if (!waitFor(POLLIN, deadline, timedOut)) {
        return std::nullopt;
      }
      char buffer[65536];
      const ssize_t n = ::recv(control_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        continue;
      }
      if (n <= 0) {
        // The socket closes while the child is torn down, a moment before
        // its end can be read: wait for that, so the caller can say how it
        // ended.
        awaitEnd(deadline, timedOut);
        return std::nullopt;
      }
      pending_.append(buffer, static_cast<size_t>(n));
    }
  }

  int endFd() const override { return pidFd_; }

  std::optional<ChildEnd> ended() override {
    // Asked by the audio worker after a block and by the main loop's
    // service alike.
    std::lock_guard<std::mutex> hold(endLock_);
    if (end_) {
      return end_;
    }
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidFd_), &info,
                 WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid == 0) {
      return std::nullopt;
    }
    ChildEnd end;
    if (info.si_code == CLD_EXITED) {
      end.status = info.si_status;
    } else {
      end.signal = info.si_status;
    }
    end_ = end;
    return end;
  }

  void kill() override {
    if (!reaped_) {
      ::syscall(SYS_pidfd_send_signal, pidFd_, SIGKILL, nullptr, 0);
    }
  }

  void reap() override {
    if (reaped_) {
      return;
    }
    if (!ended()) {
      kill();
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }

  int pid() const override { return pid_; }

 private:
  // Waits until `fd` is ready for `events` (Answered), the child ends, or
  // the deadline passes. Readiness seen with the end still counts: an answer
  // written just before the child ended is taken.
  Wait waitOn(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      pollfd fds[2] = {{fd, events, 0}, {pidFd_, POLLIN, 0}};
      const timespec span = spanOf(deadline - std::chrono::steady_clock::now());
      const int n = ::ppoll(fds, 2, &span, nullptr);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n > 0 && (fds[0].revents & (events | POLLHUP | POLLERR)) != 0) {
        return Wait::Answered;
      }
      if (n > 0 && fds[1].revents != 0) {
        return Wait::Ended;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        return Wait::TimedOut;
      }
    }
  }

  // Sleeps until the child says it answered, or ends, or the deadline.
  Wait sleepOnAnswer(std::chrono::steady_clock::time_point deadline) {
    const Wait wait = waitOn(toHost_, POLLIN, deadline);
    if (wait == Wait::Answered) {
      uint64_t count = 0;
      (void)!::read(toHost_, &count, sizeof count);
    }
    return wait;
  }

  // Waits for the control socket, or the child's end; false when it ended
  // or the deadline passed.
  bool waitFor(short events, std::chrono::steady_clock::time_point deadline, bool& timedOut) {
    const Wait wait = waitOn(control_, events, deadline);
    timedOut = wait == Wait::TimedOut;
    return wait == Wait::Answered;
  }

  void awaitEnd(std::chrono::steady_clock::time_point deadline, bool& timedOut) {
    for (;;) {
      pollfd fd = {pidFd_, POLLIN, 0};
      const timespec span = spanOf(deadline - std::chrono::steady_clock::now());
      const int n = ::ppoll(&fd, 1, &span, nullptr);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n == 0) {
        timedOut = true;
      }
      return;
    }
  }

  pid_t pid_;
  int pidFd_;
  int control_;
  int exchangeFd_;
  BlockExchange* exchange_;
  int toChild_;
  int toHost_;
  std::string pending_;
  std::mutex endLock_;
  std::optional<ChildEnd> end_;
  bool reaped_ = false;
};

class LinuxInsertChildPlatform final : public InsertChildPlatform {
 public:
  std::unique_ptr<InsertChild> launch(std::string& error) override {
    auto fail = [&](const char* what) {
      error = std::string("Plug-in process could not be started: ") + what + ": " +
              std::strerror(errno);
      return nullptr;
    };
    const int exchangeFd = liftedFd(::memfd_create("wf-insert-block", MFD_CLOEXEC));
    if (exchangeFd < 0 || ::ftruncate(exchangeFd, sizeof(BlockExchange)) != 0) {
      if (exchangeFd >= 0) {
        ::close(exchangeFd);
      }
      return fail("memfd");
    }
    void* memory =
        ::mmap(nullptr, sizeof(BlockExchange), PROT_READ | PROT_WRITE, MAP_SHARED, exchangeFd, 0);
    if (memory == MAP_FAILED) {
      ::close(exchangeFd);
      return fail("mmap");
    }
    auto* exchange = new (memory) BlockExchange();
    int sockets[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
      ::munmap(memory, sizeof(BlockExchange));
      ::close(exchangeFd);
      return fail("socketpair");
    }
    const int control = liftedFd(sockets[0]);
    ::fcntl(control, F_SETFL, O_NONBLOCK);
    const int childControl = liftedFd(sockets[1]);
    const int toChild = liftedFd(::eventfd(0, EFD_CLOEXEC));
    const int toHost = liftedFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));

    const std::string program = helperProgramPath("plugin-host-insert");
    // The child checks that this process is still its parent once it has
    // asked to be killed with it, so it cannot outlive a parent that died
    // in between.
    const pid_t pid = spawnHelper(program, {std::to_string(::getpid())},
                                  {{childControl, InsertChildFds::CONTROL},
                                   {exchangeFd, InsertChildFds::EXCHANGE},
                                   {toChild, InsertChildFds::TO_CHILD},
                                   {toHost, InsertChildFds::TO_HOST}});
    const int spawnError = errno;
    ::close(childControl);
    if (pid < 0) {
      ::munmap(memory, sizeof(BlockExchange));
      for (int fd : {control, exchangeFd, toChild, toHost}) {
        ::close(fd);
      }
      errno = spawnError;
      return fail(program.c_str());
    }
    const int pidFd = liftedFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    return std::make_unique<LinuxInsertChild>(pid, pidFd, control, exchangeFd, exchange, toChild,
                                              toHost);
  }

  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
};

}  // namespace

InsertChild::~InsertChild() = default;
InsertChildPlatform::~InsertChildPlatform() = default;

std::unique_ptr<InsertChildPlatform> makeInsertChildPlatform() {
  return std::make_unique<LinuxInsertChildPlatform>();
}

}  // namespace wf::host
