#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace wf::host {

/// The path of the helper program `name` installed beside the running
/// plugin-host, or `name` alone (searched in PATH) when the running program's
/// path cannot be read.
std::string helperProgramPath(const std::string& name);

/// Moves `fd` to a close-on-exec descriptor of 10 or above and closes the
/// original, so that a spawn's file actions never move a descriptor onto
/// itself; a negative `fd` comes back as it is.
int liftedFd(int fd);

/// Starts the helper program at `program` with `arguments` after its name.
/// It reads nothing (standard input is /dev/null), and what it prints goes
/// to our standard error, since our standard output carries the replies.
/// Each pair of `descriptors` (ours, the child's number) is put in place, and
/// every other descriptor above them is closed: ours are close-on-exec, but a
/// loaded plug-in's may not be. SIGPIPE, which we ignore, is back at its
/// default. Returns the process ID, or -1 with errno set.
pid_t spawnHelper(const std::string& program, const std::vector<std::string>& arguments,
                  const std::vector<std::pair<int, int>>& descriptors);

}  // namespace wf::host
