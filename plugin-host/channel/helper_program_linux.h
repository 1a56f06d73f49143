#pragma once

#include <string>

namespace wf::host {

/// The path of the helper program `name` installed beside the running
/// plugin-host, or `name` alone (searched in PATH) when the running program's
/// path cannot be read.
std::string helperProgramPath(const std::string& name);

/// Moves `fd` to a close-on-exec descriptor of 10 or above and closes the
/// original, so that a spawn's file actions never move a descriptor onto
/// itself; a negative `fd` comes back as it is.
int liftedFd(int fd);

}  // namespace wf::host
