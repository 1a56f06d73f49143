#include "isolation/isolated_insert.h"

#include <algorithm>
#include <cstring>

#include "insert/plugin.h"
#include "operations/latency_changes.h"

namespace wf::host {

using nlohmann::json;

namespace {

std::string signalName(int signal) {
  const char* name = ::sigabbrev_np(signal);
  return name ? std::string("SIG") + name : "signal " + std::to_string(signal);
}

}  // namespace

std::string endText(const ChildEnd& end, const std::string& during) {
  if (end.signal != 0) {
    return "Plug-in crashed" + during + " (" + signalName(end.signal) + ")";
  }
  return "Plug-in exited" + during + " (status " + std::to_string(end.status) + ")";
}

IsolatedInsert::IsolatedInsert(std::shared_ptr<InsertChildPlatform> platform,
                               std::function<void()> wakeMain)
    : platform_(std::move(platform)), wakeMain_(std::move(wakeMain)) {
  // Everything a block touches gets its room here, so blocks never
  // allocate: the dry copy, and a dry delay long enough for the largest
  // latency a chain may have.
  dry_.reserve(BlockExchange::MAX_SAMPLES);
  dryDelay_.reserve(2 * static_cast<size_t>(MAX_CHAIN_LATENCY));
  answerError_.reserve(BlockExchange::ERROR_BYTES);
  events_.reserve(BlockExchange::MAX_EVENTS);
  fault_.reserve(128);
}

IsolatedInsert::~IsolatedInsert() {
  std::lock_guard<std::mutex> hold(lock_);
  child_.reset();
}

int IsolatedInsert::childPid() const {
  return status_.load() == Status::Up && child_ ? child_->pid() : -1;
}

std::unique_ptr<InsertChild> IsolatedInsert::startChild(const json& descriptor, double sampleRate) {
  std::string error;
  std::unique_ptr<InsertChild> child = platform_->launch(error);
  if (!child) {
    throw PluginError(error);
  }
  const json message = {{"descriptor", descriptor}, {"op", "load"}, {"sampleRate", sampleRate}};
  bool timedOut = false;
  const std::optional<std::string> line = child->call(message.dump(), LOAD_LIMIT, timedOut);
  if (!line) {
    if (timedOut) {
      child->kill();
      throw PluginError("Plug-in did not finish loading within 20 s and was stopped");
    }
    const std::optional<ChildEnd> end = child->ended();
    throw PluginError(endText(end.value_or(ChildEnd{}), " while loading"));
  }
  const json reply = json::parse(*line);
  if (const auto failed = reply.find("error"); failed != reply.end()) {
    throw PluginError(failed->get<std::string>());
  }
  latency_.store(reply.at("result").at("latency").get<uint32_t>());
  return child;
}

void IsolatedInsert::load(const json& descriptor, double sampleRate) {
  descriptor_ = descriptor;
  sampleRate_ = sampleRate;
  std::unique_ptr<InsertChild> child = startChild(descriptor, sampleRate);
  // The child has read both members as an in-process load does.
  bypass_.exchange(descriptor.value("bypass", false));
  instrument_ = descriptor.value("instrument", false);
  {
    std::lock_guard<std::mutex> hold(lock_);
    child_ = std::move(child);
    status_.store(Status::Up);
  }
  // The state at load is the first one a restart can go back to. A plug-in
  // that refuses to save loads as it does in process; a restart then goes
  // back to the descriptor's state.
  try {
    lastState_ = state();
  } catch (const PluginError&) {
    if (status_.load() != Status::Up) {
      throw;
    }
    lastState_ = descriptor.value("state", json());
  }
}

void IsolatedInsert::process(std::vector<float>& samples, const json& events, double tempo,
                             double beat, bool playing) {
  std::lock_guard<std::mutex> hold(lock_);
  faulted_ = false;
  // An instrument's events are read here, so a malformed one fails the block
  // with the same text as in process; an effect's are not read at all.
  events_.clear();
  if (instrument_) {
    for (const json& item : events) {
      if (events_.size() < BlockExchange::MAX_EVENTS) {
        events_.push_back(readBlockEvent(item));
      }
    }
  }
  // The dry copy runs through the delay on every block, up or down, so the
  // pass-through of a down insert is aligned from its first block.
  if (instrument_) {
    dry_.assign(samples.size(), 0.0f);
  } else {
    dry_.assign(samples.begin(), samples.end());
  }
  dryDelay_.run(dry_, latency_.load());

  if (status_.load() == Status::Up) {
    BlockExchange& exchange = child_->exchange();
    const uint64_t number =
        postBlock(exchange, samples, events_, Transport{tempo, beat, playing, bypass_.load()});
    const bool childAwake = !childAsleep(exchange);
    if (!childAwake) {
      child_->wakeChild();
    }
    const auto deadline = std::chrono::steady_clock::now() + BLOCK_LIMIT;
    for (;;) {
      const InsertChild::Wait wait =
          child_->waitAnswer(number, deadline - std::chrono::steady_clock::now(), childAwake);
      if (wait == InsertChild::Wait::Answered) {
        const Answer answer = takeAnswer(exchange, number, samples, answerError_);
        if (answer == Answer::None) {
          continue;
        }
        latency_.store(std::min<uint32_t>(exchange.latency, MAX_CHAIN_LATENCY));
        if (answer == Answer::Failed) {
          throw PluginError(answerError_);
        }
        return;
      }
      if (wait == InsertChild::Wait::Ended) {
        const std::optional<ChildEnd> end = child_->ended();
        downText_ = endText(end.value_or(ChildEnd{}));
      } else {
        child_->kill();
        downText_ = HUNG;
      }
      downTextShown_ = false;
      status_.store(Status::Down);
      if (wakeMain_) {
        wakeMain_();
      }
      break;
    }
  }

  faulted_ = true;
  if (!downTextShown_) {
    fault_ = downText_;
    downTextShown_ = true;
  } else {
    fault_ = status_.load() == Status::Disabled ? DISABLED : RESTARTING;
  }
  std::copy(dry_.begin(), dry_.end(), samples.begin());
}

bool IsolatedInsert::expectBlock() {
  // Never waits: the audio worker may hold the lock with a block, or the
  // main loop while it swaps the child.
  std::unique_lock<std::mutex> hold(lock_, std::try_to_lock);
  if (hold && status_.load() == Status::Up && childAsleep(child_->exchange())) {
    child_->wakeChild();
  }
  return true;
}

void IsolatedInsert::goDown(std::string text) {
  std::lock_guard<std::mutex> hold(lock_);
  if (status_.load() != Status::Up) {
    return;
  }
  downText_ = std::move(text);
  downTextShown_ = false;
  status_.store(Status::Down);
}

json IsolatedInsert::call(const json& message, std::chrono::nanoseconds limit) {
  bool timedOut = false;
  const std::optional<std::string> line = child_->call(message.dump(), limit, timedOut);
  if (!line) {
    std::string text;
    if (timedOut) {
      child_->kill();
      text = HUNG;
    } else {
      text = endText(child_->ended().value_or(ChildEnd{}));
    }
    goDown(text);
    throw PluginError(text);
  }
  json reply = json::parse(*line);
  if (const auto failed = reply.find("error"); failed != reply.end()) {
    throw PluginError(failed->get<std::string>());
  }
  return std::move(reply.at("result"));
}

json IsolatedInsert::state() {
  if (status_.load() != Status::Up) {
    return lastState_;
  }
  try {
    json saved = call({{"id", 0}, {"op", "state"}}, LOAD_LIMIT);
    lastState_ = std::move(saved.at(0).at("state"));
    snapshots_.saved(platform_->now());
  } catch (const PluginError&) {
    // A child that ended while saving leaves the last known state, so a
    // save never loses the insert; a plug-in that refused to save fails as
    // it does in process.
    if (status_.load() == Status::Up) {
      throw;
    }
  }
  return lastState_;
}

json IsolatedInsert::perform(const std::string& op, const json& request, const InsertOperation&,
                             HostState&) {
  // Bypass is the host's own flag: each block hands it to the child, so a
  // restarted child gets it too, and it can be set while the insert is down.
  if (op == "bypass") {
    setBypass(request.at("value").get<bool>());
    return true;
  }
  const Status status = status_.load();
  if (status != Status::Up) {
    throw PluginError(status == Status::Disabled ? DISABLED : RESTARTING);
  }
  json forwarded = request;
  forwarded["id"] = 0;
  forwarded["index"] = 0;
  json result = call(forwarded, LOAD_LIMIT);
  if (op == "parameter") {
    snapshots_.changed();
  } else if (op == "editor") {
    editorShown_ = true;
  } else if (op == "editor-dock") {
    editorShown_ = !request.value("hide", false);
  }
  return result;
}

void IsolatedInsert::restart() {
  std::unique_ptr<InsertChild> old;
  {
    std::lock_guard<std::mutex> hold(lock_);
    old = std::move(child_);
  }
  if (old) {
    // An editor the user closed stays closed.
    editorShown_ = editorShown_ && old->exchange().editorShown.load() != 0;
    old->reap();
    old.reset();
  }
  if (crashes_.record(platform_->now())) {
    std::lock_guard<std::mutex> hold(lock_);
    status_.store(Status::Disabled);
    return;
  }
  json descriptor = descriptor_;
  if (descriptor.is_object()) {
    descriptor["bypass"] = bypass_.load();
    descriptor["state"] = lastState_;
  }
  std::unique_ptr<InsertChild> fresh;
  try {
    fresh = startChild(descriptor, sampleRate_);
  } catch (const std::exception&) {
    // Counted with the next turn's try; the insert stays down meanwhile.
    return;
  }
  if (editorShown_) {
    bool timedOut = false;
    fresh->call(json({{"id", 0}, {"index", 0}, {"op", "editor"}}).dump(), LOAD_LIMIT, timedOut);
  }
  seenEdits_ = fresh->exchange().edits.load();
  std::lock_guard<std::mutex> hold(lock_);
  child_ = std::move(fresh);
  status_.store(Status::Up);
}

void IsolatedInsert::saveState() {
  try {
    state();
  } catch (const std::exception&) {
    // A refused save keeps the last known state; the next change tries
    // again.
  }
}

std::optional<std::chrono::nanoseconds> IsolatedInsert::service(std::vector<int>& fds) {
  if (status_.load() == Status::Up && child_->ended()) {
    goDown(endText(*child_->ended()));
  }
  if (status_.load() == Status::Down) {
    restart();
    if (status_.load() == Status::Down) {
      // A restart that failed is tried again at once; the crash window
      // ends the tries.
      return std::chrono::nanoseconds(0);
    }
  }
  if (status_.load() != Status::Up) {
    return std::nullopt;
  }
  fds.push_back(child_->endFd());
  const uint32_t edits = child_->exchange().edits.load();
  if (edits != seenEdits_) {
    seenEdits_ = edits;
    snapshots_.changed();
  }
  const auto now = platform_->now();
  std::optional<std::chrono::nanoseconds> due = snapshots_.dueIn(now);
  if (due && due->count() == 0) {
    saveState();
    due = snapshots_.dueIn(now);
  }
  if (!due && editorShown_) {
    // Edits in a shown editor are looked for at the snapshot interval.
    due = SnapshotSchedule::INTERVAL;
  }
  return due;
}

}  // namespace wf::host
