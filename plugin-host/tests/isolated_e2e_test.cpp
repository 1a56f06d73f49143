// Isolated inserts: a chain [good, faulty (isolated), good] keeps playing while
// the faulty insert's child crashes, exits or hangs; the insert comes back with
// its last state, and is disabled after its third end within a minute.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "host_session.h"

namespace wf::host::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr int CRASHES = 10;
constexpr int CRASH_GAIN = 1;
constexpr int CRASH_ACTIVATE = 2;
constexpr int CRASH_GET_STATE = 4;
constexpr int CRASH_SET_STATE = 5;
constexpr int FAULT_PARAMETER = 1;

const std::string RESTARTING = "Plug-in is restarting";
const std::string DISABLED =
    "Plug-in crashed 3 times within a minute and was disabled; reload the chain";

// True when none of `pids` runs any more (a zombie counts as gone).
bool allGone(const std::set<int>& pids) {
  for (int pid : pids) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (std::getline(stat, line) && line.find(") Z") == std::string::npos) {
      return false;
    }
  }
  return true;
}

bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) {
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

json crashInsert(int cls, const json& extra = json::object()) {
  json descriptor = insert("crashes", CRASHES, cls, extra);
  descriptor["isolated"] = true;
  descriptor["name"] = "Faulty";
  return descriptor;
}

// Good gains before and after: x0.5 and x2 (the gain factor is 2 x value).
json chainOf(const json& faulty) {
  return loadRequest({insert("gain", GAIN, 1, {{"state", floatState(0.25f)}}), faulty,
                      insert("gain", GAIN, 1, {{"state", floatState(1.0f)}})});
}

// The chain's output for `in` when the middle insert has gain factor `middle`
// (1 when it is passed through).
std::vector<float> expected(const std::vector<float>& in, float middle) {
  std::vector<float> out = in;
  for (float& sample : out) {
    sample = sample * 0.5f * middle * 2.0f;
  }
  return out;
}

class IsolatedChain : public ::testing::Test {
 protected:
  // Sends blocks until one is processed by every insert; every block must be
  // answered, each down block passed through exactly, with `downTexts`
  // allowed in its faults. Returns the texts seen, in order.
  std::vector<std::string> playUntilBack(const std::vector<std::string>& allowed,
                                         float middle = 1.5f) {
    std::vector<std::string> seen;
    const std::vector<float> in = ramp(1024, 1 + 1024 * blocks_++);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      const json reply = host.call(processRequest(in));
      EXPECT_TRUE(reply.contains("result")) << reply.dump().substr(0, 200);
      if (!reply.contains("faults")) {
        EXPECT_EQ(expected(in, middle), samplesOf(reply.value("result", json())));
        return seen;
      }
      const json& faults = reply["faults"];
      EXPECT_EQ(1u, faults.size());
      EXPECT_EQ(1, faults[0].value("index", -1));
      const std::string text = faults[0].value("error", "");
      EXPECT_NE(std::find(allowed.begin(), allowed.end(), text), allowed.end()) << text;
      if (seen.empty() || seen.back() != text) {
        seen.push_back(text);
      }
      EXPECT_EQ(expected(in, 1.0f), samplesOf(reply.value("result", json())));
      if (text == DISABLED) {
        return seen;
      }
    }
    ADD_FAILURE() << "the insert did not come back";
    return seen;
  }

  void setParameter(int parameter, double value) {
    EXPECT_EQ(json(true),
              host.result(
                  {{"op", "parameter"}, {"index", 1}, {"parameter", parameter}, {"value", value}}));
  }

  HostSession host;
  int blocks_ = 0;
};

struct ProcessFault {
  double value;
  std::string text;
};

class IsolatedProcessFault : public IsolatedChain,
                             public ::testing::WithParamInterface<ProcessFault> {};

TEST_P(IsolatedProcessFault, ChainPlaysOnAndTheInsertComesBackWithItsStateUntilDisabled) {
  const ProcessFault& fault = GetParam();
  host.result(chainOf(crashInsert(CRASH_GAIN)));
  setParameter(0, 0.75);
  EXPECT_TRUE(playUntilBack({}).empty());
  // The state at this request is the one a restart goes back to.
  const json saved = host.result({{"op", "state"}});
  ASSERT_EQ(3u, saved.size());
  EXPECT_EQ(json(true), saved[1]["isolated"]);
  EXPECT_EQ(floatState(0.75f)["component"], saved[1]["state"]["component"]);

  for (int crash = 1; crash <= 3; ++crash) {
    setParameter(FAULT_PARAMETER, fault.value);
    const auto texts = playUntilBack({fault.text, RESTARTING, DISABLED});
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(fault.text, texts.front());
    if (crash < 3) {
      EXPECT_EQ(json(saved[1]["state"]), host.result({{"op", "state"}})[1]["state"]);
    } else {
      EXPECT_EQ(DISABLED, texts.back());
    }
  }
  // Disabled: blocks still pass it through, its operations say why, and a
  // save still has its state.
  EXPECT_EQ(std::vector<std::string>{DISABLED}, playUntilBack({DISABLED}));
  EXPECT_EQ(DISABLED, host.error({{"op", "parameters"}, {"index", 1}}));
  EXPECT_EQ(saved, host.result({{"op", "state"}}));
}

void PrintTo(const ProcessFault& fault, std::ostream* out) {
  *out << fault.text;
}

std::string faultName(const ::testing::TestParamInfo<ProcessFault>& info) {
  return info.param.text.substr(std::string("Plug-in ").size(),
                                info.param.text.find(' ', 8) - std::string("Plug-in ").size());
}

INSTANTIATE_TEST_SUITE_P(Faults, IsolatedProcessFault,
                         ::testing::Values(ProcessFault{0.25, "Plug-in crashed (SIGSEGV)"},
                                           ProcessFault{0.5, "Plug-in exited (status 3)"},
                                           ProcessFault{
                                               0.75, "Plug-in stopped responding and was stopped"}),
                         faultName);

TEST_F(IsolatedChain, AHungBlockIsAnsweredAndTheRestOfTheChainProcessesIt) {
  host.result(chainOf(crashInsert(CRASH_GAIN)));
  setParameter(FAULT_PARAMETER, 0.75);
  // The block the child never returns is answered all the same (the
  // deadline's cost is a benchmark's matter, not this test's).
  const std::vector<float> in = ramp(1024);
  const json reply = host.call(processRequest(in));
  EXPECT_EQ("Plug-in stopped responding and was stopped", reply["faults"][0]["error"]);
  EXPECT_EQ(expected(in, 1.0f), samplesOf(reply["result"]));
}

TEST_F(IsolatedChain, ACrashWhileLoadingFailsTheLoadAndKeepsTheChain) {
  host.result(loadRequest({insert("gain", GAIN, 1, {{"state", floatState(1.0f)}})}));
  EXPECT_EQ("Faulty: Plug-in crashed while loading (SIGSEGV)",
            host.error(chainOf(crashInsert(CRASH_ACTIVATE))));
  const auto in = ramp(1024);
  std::vector<float> doubled = in;
  for (float& sample : doubled) {
    sample *= 2.0f;
  }
  EXPECT_EQ(doubled, samplesOf(host.result(processRequest(in))));
  EXPECT_EQ("Faulty: Plug-in crashed while loading (SIGSEGV)",
            host.error(chainOf(crashInsert(CRASH_SET_STATE, {{"state", floatState(1.0f)}}))));
}

TEST_F(IsolatedChain, ACrashWhileSavingAnswersTheLastKnownState) {
  host.result(chainOf(crashInsert(CRASH_GET_STATE)));
  const json atLoad = host.result({{"op", "state"}});
  // A block that is not silent arms the crash in getState.
  EXPECT_TRUE(playUntilBack({}, 1.0f).empty());
  EXPECT_EQ(atLoad, host.result({{"op", "state"}}));
  const auto texts = playUntilBack({"Plug-in crashed (SIGSEGV)", RESTARTING}, 1.0f);
  EXPECT_TRUE(texts.empty() || texts.front() == "Plug-in crashed (SIGSEGV)" ||
              texts.front() == RESTARTING);
}

TEST_F(IsolatedChain, ACrashInRestoringTheStateDisablesTheInsert) {
  host.result(chainOf(crashInsert(CRASH_SET_STATE)));
  setParameter(FAULT_PARAMETER, 0.25);
  const auto texts = playUntilBack({"Plug-in crashed (SIGSEGV)", RESTARTING, DISABLED}, 1.0f);
  EXPECT_EQ(DISABLED, texts.back());
}

TEST_F(IsolatedChain, OperationsOfADownInsertSayItIsRestartingAndBypassWaitsForIt) {
  host.result(chainOf(crashInsert(CRASH_GAIN)));
  setParameter(FAULT_PARAMETER, 0.25);
  host.call(processRequest(ramp(1024)));
  // The operation either finds the insert down or already back.
  const json reply = host.call({{"op", "parameters"}, {"index", 1}});
  if (reply.contains("error")) {
    EXPECT_EQ(RESTARTING, reply["error"]);
  }
  EXPECT_EQ(json(true), host.result({{"op", "bypass"}, {"index", 1}, {"value", true}}));
  playUntilBack({"Plug-in crashed (SIGSEGV)", RESTARTING}, 1.0f);
  EXPECT_EQ(json(true), host.result({{"op", "state"}})[1]["bypass"]);
}

TEST_F(IsolatedChain, AMistypedSwitchFailsTheLoadWithTheLibrarysText) {
  json descriptor = crashInsert(CRASH_GAIN);
  descriptor["isolated"] = 1;
  EXPECT_EQ("Faulty: [json.exception.type_error.302] type must be boolean, but is number",
            host.error(loadRequest({descriptor})));
  descriptor["isolated"] = nullptr;
  host.result(loadRequest({descriptor}));
  EXPECT_TRUE(insertChildren(host.child().pid()).empty());
}

TEST_F(IsolatedChain, ChildrenEndWithTheirChain) {
  host.result(loadRequest({crashInsert(CRASH_GAIN), crashInsert(CRASH_GAIN)}));
  const std::set<int> children = insertChildren(host.child().pid());
  EXPECT_EQ(2u, children.size());
  host.result(loadRequest(json::array()));
  EXPECT_TRUE(eventually([&] { return allGone(children); }));
}

TEST(IsolatedHost, NoChildOutlivesAKilledHost) {
  HostSession host;
  host.result(loadRequest({crashInsert(CRASH_GAIN), crashInsert(CRASH_GAIN)}));
  const std::set<int> children = insertChildren(host.child().pid());
  ASSERT_EQ(2u, children.size());
  host.child().kill();
  EXPECT_TRUE(eventually([&] { return allGone(children); }));
}

}  // namespace
}  // namespace wf::host::testing
