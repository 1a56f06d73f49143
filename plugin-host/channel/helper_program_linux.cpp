#include "channel/helper_program_linux.h"

#include <fcntl.h>
#include <unistd.h>

#include <vector>

namespace wf::host {

std::string helperProgramPath(const std::string& name) {
  std::vector<char> buffer(4096);
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) {
    return name;
  }
  std::string self(buffer.data(), static_cast<size_t>(n));
  return self.substr(0, self.find_last_of('/') + 1) + name;
}

int liftedFd(int fd) {
  if (fd < 0) {
    return fd;
  }
  const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return high;
}

}  // namespace wf::host
