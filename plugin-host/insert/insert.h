#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "channel/registry.h"

namespace wf::host {

class Plugin;

/// One insert of the active chain, whichever way it runs: in plugin-host's
/// own process (InProcessInsert) or in a child process of its own
/// (isolation/isolated_insert.h), chosen at load by the descriptor's
/// "isolated" member. The chain and the operations see only this interface.
///
/// Threads: process() runs on the audio worker under the chain lock; every
/// other call is made on the main thread.
class Insert {
 public:
  virtual ~Insert();

  /// The descriptor exactly as "load" received it.
  virtual const nlohmann::json& descriptor() const = 0;
  /// Runs one block of interleaved stereo samples in place. Throws
  /// PluginError (or the JSON library's exception) as Plugin::process does.
  virtual void process(std::vector<float>& samples, const nlohmann::json& events, double tempo,
                       double beat, bool playing) = 0;
  /// A block is on its way (any thread, without waiting): an insert that
  /// runs elsewhere gets ready for it, so the block does not wait for that.
  /// True when the insert runs elsewhere.
  virtual bool expectBlock() { return false; }
  /// Why the last block passed this insert's input through instead of
  /// processing it ("faults" of the reply); null when it processed. Audio
  /// worker, after process().
  virtual const std::string* fault() const { return nullptr; }
  /// The latency the insert works with, in samples.
  virtual uint32_t latency() const = 0;
  /// A fresh state object (or the last known one of an insert that is down).
  virtual nlohmann::json state() = 0;
  virtual bool bypassed() const = 0;
  virtual void setBypass(bool on) = 0;
  /// Runs a per-insert operation ("parameters", "parameter", "bypass",
  /// "editor", "editor-dock") found in the registry under `op`.
  virtual nlohmann::json perform(const std::string& op, const nlohmann::json& request,
                                 const InsertOperation& operation, HostState& host) = 0;
  /// The plug-in itself when it runs in this process; null otherwise. The
  /// main thread's per-turn services (latency changes, output parameters)
  /// reach in-process plug-ins through it.
  virtual Plugin* plugin() { return nullptr; }
  /// Main thread, once per turn: work the insert does by itself (an
  /// isolated insert notices its child's end, restarts it, saves its state).
  /// Adds the descriptors whose readiness calls for the next turn to `fds`
  /// and returns how long the loop may sleep without one; none for no limit.
  virtual std::optional<std::chrono::nanoseconds> service(std::vector<int>& fds) {
    (void)fds;
    return std::nullopt;
  }
};

/// An insert whose plug-in runs in plugin-host's own process.
class InProcessInsert final : public Insert {
 public:
  explicit InProcessInsert(std::unique_ptr<Plugin> plugin);
  ~InProcessInsert() override;

  const nlohmann::json& descriptor() const override;
  void process(std::vector<float>& samples, const nlohmann::json& events, double tempo, double beat,
               bool playing) override;
  uint32_t latency() const override;
  nlohmann::json state() override;
  bool bypassed() const override;
  void setBypass(bool on) override;
  nlohmann::json perform(const std::string& op, const nlohmann::json& request,
                         const InsertOperation& operation, HostState& host) override;
  Plugin* plugin() override { return plugin_.get(); }

 private:
  std::unique_ptr<Plugin> plugin_;
};

}  // namespace wf::host
