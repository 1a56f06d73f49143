#include "operations/process.h"

#include "channel/sample_text.h"
#include "insert/plugin.h"
#include "operations/latency_changes.h"

namespace wf::host {

using nlohmann::json;

namespace {
constexpr size_t BLOCK_SAMPLES = 2048;
constexpr size_t INSTRUMENT_BLOCK_SAMPLES = 512;

// One element of "faults": {"error": text, "index": i}, keys in ascending
// order, after any earlier element.
void appendFault(std::string& faults, size_t index, const std::string& text) {
  faults += faults.empty() ? "[" : ",";
  faults += "{\"error\":";
  faults += json(text).dump();
  faults += ",\"index\":" + std::to_string(index) + "}";
}
}  // namespace

std::optional<uint64_t> processBlock(const json& request, std::vector<float>& samples,
                                     HostState& host, std::string* faults) {
  const bool accepted =
      samples.size() == BLOCK_SAMPLES ||
      (samples.size() == INSTRUMENT_BLOCK_SAMPLES && request.value("instrument", false));
  if (!accepted) {
    throw PluginError("Invalid audio block size");
  }
  std::lock_guard<std::mutex> hold(host.chainLock);
  static const json NO_EVENTS = json::array();
  bool newLatency = false;
  size_t ran = 0;
  try {
    for (auto& entry : host.chain) {
      // The next insert, if it runs elsewhere, wakes while this one runs.
      if (ran + 1 < host.chain.size()) {
        host.chain[ran + 1]->expectBlock();
      }
      const auto found = request.find("events");
      const json& events = found != request.end() ? *found : NO_EVENTS;
      Plugin* insert = entry->plugin();
      if (insert != nullptr) {
        insert->tookNewLatency = false;
      }
      ++ran;
      entry->process(samples, events, request.value("tempo", 120.0), request.value("beat", 0.0),
                     request.value("playing", false));
      newLatency = newLatency || (insert != nullptr && insert->tookNewLatency);
      if (const std::string* fault = entry->fault(); fault != nullptr && faults != nullptr) {
        appendFault(*faults, ran - 1, *fault);
      }
    }
  } catch (...) {
    // A failed block has no reply to carry the new latency: the next
    // successful one does.
    for (size_t i = 0; i < ran; ++i) {
      Plugin* insert = host.chain[i]->plugin();
      if (insert != nullptr && insert->tookNewLatency) {
        insert->latencyAdopted.store(true);
      }
    }
    throw;
  }
  if (!newLatency) {
    return std::nullopt;
  }
  return chainLatency(host.chain);
}

void expectBlock(HostState& host) {
  std::unique_lock<std::mutex> hold(host.chainLock, std::try_to_lock);
  if (!hold) {
    return;
  }
  for (auto& insert : host.chain) {
    if (insert->expectBlock()) {
      return;
    }
  }
}

std::string processRequest(QueuedLine& line, HostState& host) {
  std::vector<float> samples;
  std::optional<uint64_t> latency;
  // Stays empty (and unallocated) while every insert processes.
  std::string faults;
  // The envelope settles the id and every failure; its result is a stand-in,
  // because the samples are written straight into the reply line.
  const json reply = runEnvelope(line, [&](const json& request) {
    samples = line.samples ? std::move(*line.samples) : request.at("pcm").get<std::vector<float>>();
    faults.clear();
    latency = processBlock(request, samples, host, &faults);
    return json();
  });
  if (reply.contains("error")) {
    return replyLine(reply);
  }
  // Members in ascending order, as every reply: "faults" when an insert was
  // down, "id", then "result".
  std::string text = "{";
  if (!faults.empty()) {
    text += "\"faults\":" + faults + "],";
  }
  text += "\"id\":";
  text += reply.at("id").dump(-1, ' ', false, json::error_handler_t::replace);
  if (latency) {
    // Members in ascending order: "latency" sits between the two.
    text += ",\"latency\":" + std::to_string(*latency);
  }
  text += ",\"result\":";
  appendSamples(text, samples);
  text += "}\n";
  return text;
}

}  // namespace wf::host
