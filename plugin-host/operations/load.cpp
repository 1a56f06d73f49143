#include "channel/host_state.h"
#include "insert/plugin.h"
#include "isolation/isolated_insert.h"
#include "operations/latency_changes.h"
#include "operations/register_operations.h"

namespace wf::host {

using nlohmann::json;

namespace {

constexpr size_t MAX_INSERTS = 8;

// "plugins" as a list: an array or the values of an object, nothing for
// null, else the one value.
std::vector<const json*> descriptorList(const json& plugins) {
  std::vector<const json*> list;
  if (plugins.is_null()) {
    return list;
  }
  if (plugins.is_array() || plugins.is_object()) {
    for (const json& item : plugins) {
      list.push_back(&item);
    }
    return list;
  }
  list.push_back(&plugins);
  return list;
}

// "isolated": absent, null or false runs the insert in process; any other
// type than a boolean fails as any mistyped member does.
bool isolated(const json& descriptor) {
  if (!descriptor.is_object()) {
    return false;
  }
  const auto member = descriptor.find("isolated");
  return member != descriptor.end() && !member->is_null() && member->get<bool>();
}

std::unique_ptr<Insert> loadInsert(const json& descriptor, double sampleRate, HostState& host) {
  if (isolated(descriptor)) {
    if (!host.isolation) {
      host.isolation = makeInsertChildPlatform();
    }
    auto insert = std::make_unique<IsolatedInsert>(host.isolation, host.wakeMain);
    insert->load(descriptor, sampleRate);
    return insert;
  }
  auto plugin = std::make_unique<Plugin>();
  plugin->handler.wake = host.wakeMain;
  plugin->load(descriptor, sampleRate);
  return std::make_unique<InProcessInsert>(std::move(plugin));
}

// Builds the new chain beside the running one, swaps it in under the chain
// lock, and tears the old one down afterwards, outside the lock.
json load(const json& request, HostState& host) {
  const json& plugins = request.at("plugins");
  const auto descriptors = descriptorList(plugins);
  if (descriptors.size() > MAX_INSERTS) {
    throw PluginError("Maximum eight inserts");
  }
  const double sampleRate = request.value("sampleRate", 48000.0);

  Chain fresh;
  for (const json* descriptor : descriptors) {
    try {
      fresh.push_back(loadInsert(*descriptor, sampleRate, host));
    } catch (const std::exception& e) {
      throw PluginError(Plugin::displayName(*descriptor) + ": " + e.what());
    }
  }

  {
    std::lock_guard<std::mutex> hold(host.chainLock);
    host.chain.swap(fresh);
  }
  // Summed wide: reported latencies are 32-bit, and a sum that wrapped
  // around would pass the limit.
  uint64_t latency = 0;
  for (auto& insert : host.chain) {
    Plugin* plugin = insert->plugin();
    latency += plugin != nullptr ? plugin->latency() : insert->latency();
  }
  while (!fresh.empty()) {
    fresh.pop_back();
  }
  if (latency > MAX_CHAIN_LATENCY) {
    throw PluginError("Plugin latency exceeds one second");
  }
  return {{"latency", latency}, {"ready", true}};
}

}  // namespace

void registerLoad(Registry& registry) {
  registry.addChainOperation("load", load);
}

}  // namespace wf::host
