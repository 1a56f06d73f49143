#pragma once

#include <nlohmann/json.hpp>

#include "bridge/core/clock.h"
#include "bridge/encoder/shared_destination.h"

namespace wf::bridge {

/// The status members of a shared destination at `now`, added to `o` in
/// ascending key order: "bitrateKbps", "bytesReceived", "diagnostic" (left
/// empty: the caller reads the log once the lock is released), "encoder",
/// "exitCode", "id", "name", "processId", "reconnects", "running" and
/// "state". Called with the engine's lock held; blocks on nothing.
void describe_shared(SharedDestination& d, Clock::TimePoint now, nlohmann::ordered_json& o);

}  // namespace wf::bridge
