#include "isolation/insert_child_fake.h"

#include <csignal>

#include <nlohmann/json.hpp>

namespace wf::host {

FakeInsertChild::FakeInsertChild(int pid, std::vector<std::string>& log) : pid_(pid), log_(log) {}

InsertChild::Wait FakeInsertChild::waitAnswer(uint64_t, std::chrono::nanoseconds, bool) {
  if (end_) {
    return Wait::Ended;
  }
  if (onBlock) {
    const Wait wait = onBlock(*exchange_, end_);
    return end_ ? Wait::Ended : wait;
  }
  const uint64_t number = exchange_->request.load();
  const std::vector<float> samples(exchange_->samples, exchange_->samples + exchange_->sampleCount);
  answerBlock(*exchange_, number, samples, 0, nullptr);
  return Wait::Answered;
}

std::optional<std::string> FakeInsertChild::call(const std::string& line, std::chrono::nanoseconds,
                                                 bool& timedOut) {
  timedOut = false;
  const nlohmann::json request = nlohmann::json::parse(line);
  const std::string op = request.value("op", "");
  log_.push_back(std::to_string(pid_) + " " + op);
  if (end_) {
    return std::nullopt;
  }
  if (onCall) {
    std::optional<std::string> reply = onCall(line);
    if (!reply && !end_) {
      timedOut = true;
    }
    return reply;
  }
  if (op == "load") {
    return R"({"result":{"latency":0}})";
  }
  if (op == "state") {
    return nlohmann::json({{"result", {{{"state", {{"component", {pid_}}}}}}}}).dump();
  }
  // The editor shows or hides as the child's would.
  if (op == "editor" || op == "editor-dock") {
    exchange_->editorShown.store(request.value("hide", false) ? 0 : 1);
  }
  return R"({"result":true})";
}

void FakeInsertChild::kill() {
  log_.push_back("kill " + std::to_string(pid_));
  if (!end_) {
    end_ = ChildEnd{SIGKILL, 0};
  }
}

void FakeInsertChild::reap() {
  log_.push_back("reap " + std::to_string(pid_));
}

std::unique_ptr<InsertChild> FakeInsertChildPlatform::launch(std::string&) {
  auto child = std::make_unique<FakeInsertChild>(static_cast<int>(children.size()) + 1, log);
  children.push_back(child.get());
  log.push_back("launch " + std::to_string(child->pid()));
  if (onLaunch) {
    onLaunch(*child);
  }
  return child;
}

}  // namespace wf::host
