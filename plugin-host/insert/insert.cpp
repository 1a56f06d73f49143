#include "insert/insert.h"

#include "insert/plugin.h"

namespace wf::host {

Insert::~Insert() = default;

InProcessInsert::InProcessInsert(std::unique_ptr<Plugin> plugin) : plugin_(std::move(plugin)) {}

InProcessInsert::~InProcessInsert() = default;

const nlohmann::json& InProcessInsert::descriptor() const {
  return plugin_->descriptor;
}

void InProcessInsert::process(std::vector<float>& samples, const nlohmann::json& events,
                              double tempo, double beat, bool playing) {
  plugin_->process(samples, events, tempo, beat, playing);
}

uint32_t InProcessInsert::latency() const {
  return plugin_->reportedLatency.load();
}

nlohmann::json InProcessInsert::state() {
  return plugin_->state();
}

bool InProcessInsert::bypassed() const {
  return plugin_->bypass.load();
}

void InProcessInsert::setBypass(bool on) {
  plugin_->bypass.exchange(on);
}

nlohmann::json InProcessInsert::perform(const std::string&, const nlohmann::json& request,
                                        const InsertOperation& operation, HostState& host) {
  return operation(request, *plugin_, host);
}

}  // namespace wf::host
