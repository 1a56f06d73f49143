#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "channel/envelope.h"
#include "channel/host_state.h"

namespace wf::host {

/// Handles one "process" line on the audio worker and returns its reply line:
/// reads "pcm" (2048 samples, or 512 when "instrument" is true), runs it
/// through every insert of the active chain in order while holding the chain
/// lock, and answers the processed samples. Takes the line's samples when the
/// reader has already decoded them.
std::string processRequest(QueuedLine& line, HostState& host);

/// The body of "process": runs `samples` through the chain in place, with the
/// request's other members (events, transport) from `request`. Returns the
/// chain's total latency when an insert ran with a newly adopted latency in
/// this block (the reply then carries it as "latency"); none otherwise.
/// Each insert that was down for this block appends its element of the
/// reply's "faults" array to `faults` (without the closing bracket) when
/// given.
std::optional<uint64_t> processBlock(const nlohmann::json& request, std::vector<float>& samples,
                                     HostState& host, std::string* faults = nullptr);

/// A block may be on its way (the reader has its line but has not decoded
/// it): wakes the first insert that runs elsewhere, so that its wake-up
/// overlaps the decoding. Does nothing while the chain is held.
void expectBlock(HostState& host);

}  // namespace wf::host
