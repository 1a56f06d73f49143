#include "isolation/isolated_insert.h"

#include <csignal>

#include <gtest/gtest.h>

#include "channel/host_state.h"
#include "insert/plugin.h"
#include "isolation/insert_child_fake.h"

namespace wf::host {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class IsolatedInsertTest : public ::testing::Test {
 protected:
  IsolatedInsertTest() {
    insert = std::make_unique<IsolatedInsert>(platform, [this] { ++wakes; });
    insert->load(descriptor, 48000.0);
  }

  std::vector<float> block(float level = 0.5f) { return std::vector<float>(2048, level); }

  // Runs one block and returns its fault text ("" when it processed).
  std::string run(std::vector<float>& samples) {
    insert->process(samples, json::array(), 120.0, 0.0, false);
    return insert->fault() ? *insert->fault() : "";
  }

  // Makes the current child end with `how` at its next block.
  void crashNextBlock(ChildEnd how) {
    platform->children.back()->onBlock = [how](BlockExchange&, std::optional<ChildEnd>& end) {
      end = how;
      return InsertChild::Wait::Ended;
    };
  }

  void turn() {
    std::vector<int> fds;
    insert->service(fds);
  }

  std::shared_ptr<FakeInsertChildPlatform> platform = std::make_shared<FakeInsertChildPlatform>();
  json descriptor = {{"path", "gain.vst3"}, {"classId", "X"}, {"name", "Gain"}};
  std::unique_ptr<IsolatedInsert> insert;
  HostState host;
  int wakes = 0;
};

TEST_F(IsolatedInsertTest, ABlockCrossesToTheChildAndBack) {
  platform->children.back()->onBlock = [](BlockExchange& exchange, std::optional<ChildEnd>&) {
    std::vector<float> doubled(exchange.samples, exchange.samples + exchange.sampleCount);
    for (float& s : doubled) {
      s *= 2.0f;
    }
    answerBlock(exchange, exchange.request.load(), doubled, 0, nullptr);
    return InsertChild::Wait::Answered;
  };
  std::vector<float> samples = block();
  EXPECT_EQ("", run(samples));
  EXPECT_EQ(block(1.0f), samples);
}

TEST_F(IsolatedInsertTest, TheChildIsWokenOnlyWhileItSleepsAndAheadOfABlock) {
  FakeInsertChild& child = *platform->children.back();
  std::vector<float> samples = block();
  // Asleep: each block and each block ahead wakes it.
  run(samples);
  EXPECT_EQ(1, child.wakes);
  EXPECT_TRUE(insert->expectBlock());
  EXPECT_EQ(2, child.wakes);
  // Awake, looking for requests: neither wakes it.
  childWoke(child.exchange());
  run(samples);
  EXPECT_TRUE(insert->expectBlock());
  EXPECT_EQ(2, child.wakes);
  // Down: nothing to wake.
  child.exchange().childAwake.store(0);
  crashNextBlock(ChildEnd{SIGSEGV, 0});
  run(samples);
  const int before = child.wakes;
  EXPECT_TRUE(insert->expectBlock());
  EXPECT_EQ(before, child.wakes);
}

TEST_F(IsolatedInsertTest, AFailedBlockFailsWithTheChildsText) {
  platform->children.back()->onBlock = [](BlockExchange& exchange, std::optional<ChildEnd>&) {
    answerBlock(exchange, exchange.request.load(), {}, 0, "Invalid plugin audio");
    return InsertChild::Wait::Answered;
  };
  std::vector<float> samples = block();
  try {
    run(samples);
    FAIL() << "no failure";
  } catch (const PluginError& e) {
    EXPECT_STREQ("Invalid plugin audio", e.what());
  }
}

TEST_F(IsolatedInsertTest, AnEndedChildTakesTheInsertDownUntilTheMainThreadRestartsIt) {
  struct Case {
    InsertChild::Wait wait;
    ChildEnd end;
    std::string text;
  };
  const std::vector<Case> cases = {
      {InsertChild::Wait::Ended, {SIGSEGV, 0}, "Plug-in crashed (SIGSEGV)"},
      {InsertChild::Wait::Ended, {0, 3}, "Plug-in exited (status 3)"},
      {InsertChild::Wait::TimedOut, {}, "Plug-in stopped responding and was stopped"},
  };
  for (const Case& c : cases) {
    platform->time += 61s;  // each case its own crash window
    FakeInsertChild* child = platform->children.back();
    if (c.wait == InsertChild::Wait::TimedOut) {
      child->onBlock = [](BlockExchange&, std::optional<ChildEnd>&) {
        return InsertChild::Wait::TimedOut;
      };
    } else {
      crashNextBlock(c.end);
    }
    const int wakesBefore = wakes;
    std::vector<float> samples = block();
    EXPECT_EQ(c.text, run(samples));
    EXPECT_EQ(block(), samples);  // passed through, latency 0
    EXPECT_EQ(wakesBefore + 1, wakes);
    EXPECT_EQ(-1, insert->childPid());
    samples = block();
    EXPECT_EQ(IsolatedInsert::RESTARTING, run(samples));
    turn();
    EXPECT_EQ(platform->children.back()->pid(), insert->childPid());
    samples = block();
    EXPECT_EQ("", run(samples));
  }
}

TEST_F(IsolatedInsertTest, ARestartGetsTheLastStateAndBypassAndTheThirdCrashDisables) {
  insert->setBypass(true);
  std::string loaded;
  for (int crash = 1; crash <= 3; ++crash) {
    crashNextBlock({SIGSEGV, 0});
    std::vector<float> samples = block();
    EXPECT_EQ("Plug-in crashed (SIGSEGV)", run(samples));
    platform->time += 10s;
    platform->log.clear();
    platform->onLaunch = [&](FakeInsertChild& child) {
      child.onCall = [&](const std::string& line) -> std::optional<std::string> {
        loaded = line;
        return R"({"result":{"latency":0}})";
      };
    };
    turn();
    platform->onLaunch = nullptr;
    if (crash < 3) {
      const json load = json::parse(loaded);
      EXPECT_EQ(json({{"component", {1}}}), load["descriptor"]["state"]);
      EXPECT_EQ(json(true), load["descriptor"]["bypass"]);
      EXPECT_EQ("reap " + std::to_string(crash), platform->log.front());
    } else {
      EXPECT_EQ(std::vector<std::string>{"reap 3"}, platform->log);
      samples = block();
      EXPECT_EQ(IsolatedInsert::DISABLED, run(samples));
      EXPECT_THROW(insert->perform("parameters", {{"index", 0}}, {}, host), PluginError);
      // A save still has the insert.
      EXPECT_EQ(json({{"component", {1}}}), insert->state());
    }
  }
}

TEST_F(IsolatedInsertTest, ARestartShowsTheEditorAgainUnlessTheUserClosedIt) {
  for (const bool closed : {false, true}) {
    insert->perform("editor", {{"index", 0}, {"op", "editor"}}, {}, host);
    if (closed) {
      // The window manager's close button, in the child.
      platform->children.back()->exchange().editorShown.store(0);
    }
    crashNextBlock({SIGSEGV, 0});
    std::vector<float> samples = block();
    run(samples);
    platform->log.clear();
    turn();
    const std::string pid = std::to_string(platform->children.back()->pid());
    const std::vector<std::string> shown = {"launch " + pid, pid + " load", pid + " editor"};
    const std::vector<std::string> started(platform->log.begin() + 1, platform->log.end());
    EXPECT_EQ(closed ? std::vector<std::string>(shown.begin(), shown.end() - 1) : shown, started)
        << closed;
  }
}

TEST_F(IsolatedInsertTest, ALoadThatEndsTheChildNamesHowItEnded) {
  IsolatedInsert other(platform, nullptr);
  platform->onLaunch = [](FakeInsertChild& child) {
    child.onCall = [&child](const std::string&) -> std::optional<std::string> {
      child.end({SIGABRT, 0});
      return std::nullopt;
    };
  };
  try {
    other.load(descriptor, 48000.0);
    FAIL() << "loaded";
  } catch (const PluginError& e) {
    EXPECT_STREQ("Plug-in crashed while loading (SIGABRT)", e.what());
  }
}

TEST_F(IsolatedInsertTest, AParameterChangeIsSavedAtMostEveryTwoSeconds) {
  platform->log.clear();
  insert->perform("parameter",
                  {{"index", 0}, {"op", "parameter"}, {"parameter", 0}, {"value", 0.5}}, {}, host);
  platform->time += 1s;
  turn();
  EXPECT_EQ(std::vector<std::string>{"1 parameter"}, platform->log);
  platform->time += 1s;
  turn();
  EXPECT_EQ((std::vector<std::string>{"1 parameter", "1 state"}), platform->log);
}

}  // namespace
}  // namespace wf::host
