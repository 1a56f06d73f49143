#include "testing/throttled_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "testing/token_bucket.h"

namespace wf::testing {

namespace {

constexpr int kPollMs = 50;

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Sends all of `data` without ever blocking for good: a peer that stops
// reading (SIGSTOP) must not keep the relay from ending with its test.
bool sendAll(int fd, const char* data, size_t size, const std::atomic<bool>& quit) {
  while (size > 0) {
    if (quit) {
      return false;
    }
    const ssize_t sent = ::send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) {
      data += sent;
      size -= static_cast<size_t>(sent);
      continue;
    }
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return false;
    }
    pollfd writable{fd, POLLOUT, 0};
    ::poll(&writable, 1, kPollMs);
  }
  return true;
}

}  // namespace

ThrottledRelay::ThrottledRelay(int target_port, double bytes_per_second, int receive_buffer)
    : target_port_(target_port), rate_(bytes_per_second), receive_buffer_(receive_buffer) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) {
    return;
  }
  // Set before listening, so accepted sockets start with the small window
  // rather than announcing a large one first.
  ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &receive_buffer_, sizeof receive_buffer_);
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 8) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listener_);
    listener_ = -1;
    return;
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

ThrottledRelay::~ThrottledRelay() {
  quit_ = true;
  if (acceptor_.joinable()) {
    acceptor_.join();
  }
  std::vector<std::thread> connections;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connections.swap(connections_);
  }
  for (auto& connection : connections) {
    connection.join();
  }
  if (listener_ >= 0) {
    ::close(listener_);
  }
}

void ThrottledRelay::acceptLoop() {
  while (!quit_) {
    pollfd incoming{listener_, POLLIN, 0};
    if (::poll(&incoming, 1, kPollMs) <= 0) {
      continue;
    }
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      continue;
    }
    ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &receive_buffer_, sizeof receive_buffer_);
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.emplace_back([this, client] { relay(client); });
  }
}

void ThrottledRelay::relay(int client) {
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in target = loopback(target_port_);
  if (server < 0 ||
      ::connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    if (server >= 0) {
      ::close(server);
    }
    ::close(client);
    return;
  }
  // A short burst keeps the pace even: a twentieth of a second's bytes.
  const auto bucketFor = [](double rate) {
    return TokenBucket(rate, std::max<size_t>(1500, static_cast<size_t>(rate / 20)),
                       TokenBucket::Clock::now());
  };
  double rate = rate_;
  TokenBucket bucket = bucketFor(rate);
  char buffer[16384];
  bool open = true;
  while (open && !quit_) {
    const auto now = TokenBucket::Clock::now();
    const bool throttled = throttled_;
    size_t allowance = sizeof buffer;
    int timeout = kPollMs;
    if (rate != rate_) {
      rate = rate_;
      bucket = bucketFor(rate);
    }
    if (throttled) {
      allowance = std::min(allowance, bucket.available(now));
      if (allowance == 0) {
        const auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(bucket.untilAvailable(now));
        timeout = static_cast<int>(std::clamp<long long>(wait.count() + 1, 1, kPollMs));
      }
    }
    // The client is read only when the link has room: what it sent beyond
    // that waits in its own socket and the small window behind it.
    pollfd fds[2] = {{server, POLLIN, 0}, {client, allowance > 0 ? short(POLLIN) : short(0), 0}};
    if (::poll(fds, 2, timeout) <= 0) {
      continue;
    }
    if (fds[0].revents != 0) {
      const ssize_t got = ::recv(server, buffer, sizeof buffer, 0);
      open = got > 0 && sendAll(client, buffer, static_cast<size_t>(got), quit_);
    }
    if (open && fds[1].revents != 0) {
      const ssize_t got = ::recv(client, buffer, allowance, 0);
      if (got > 0 && throttled) {
        bucket.take(static_cast<size_t>(got));
      }
      open = got > 0 && sendAll(server, buffer, static_cast<size_t>(got), quit_);
      if (open) {
        forwarded_ += static_cast<size_t>(got);
      }
    }
  }
  ::close(server);
  ::close(client);
}

}  // namespace wf::testing
