// "scan" through the built plugin-host against the test bundles.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "host_session.h"
#include "testing/temp_dir.h"
#include "testing/wait_for.h"

namespace wf::host::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The numeric entries of a /proc folder, sorted.
std::vector<int> numberedEntries(const std::string& folder) {
  std::vector<int> numbers;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      char* end = nullptr;
      const long number = std::strtol(entry->d_name, &end, 10);
      if (end != entry->d_name && *end == '\0') {
        numbers.push_back(static_cast<int>(number));
      }
    }
    ::closedir(dir);
  }
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

// The process running `program` whose parent is `parent`, or -1.
int childRunning(int parent, const std::string& program) {
  for (const int pid : numberedEntries("/proc")) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The parent is the second field after the parenthesised name.
    const size_t close = text.rfind(')');
    int ppid = -1;
    char state = 0;
    if (close == std::string::npos ||
        std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != parent) {
      continue;
    }
    std::vector<char> exe(4096);
    const ssize_t n =
        ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe.data(), exe.size() - 1);
    const std::string path(exe.data(), n > 0 ? static_cast<size_t>(n) : 0);
    if (path.size() >= program.size() &&
        path.compare(path.size() - program.size(), program.size(), program) == 0) {
      return pid;
    }
  }
  return -1;
}

TEST(Scan, ListsAudioClassesInFactoryOrderWithTheInstrumentTest) {
  HostSession host;
  const std::string path = bundle("multi");
  const json classes = host.result({{"op", "scan"}, {"path", path}});
  const json expected = {
      {{"classId", classId(MULTI, 1)},
       {"instrument", false},
       {"name", "Multi Effect"},
       {"path", path},
       {"vendor", "Wrenfield Tests"}},
      {{"classId", classId(MULTI, 2)},
       {"instrument", true},
       {"name", "Multi Synth"},
       {"path", path},
       {"vendor", "Wrenfield Tests"}},
      {{"classId", classId(MULTI, 4)},
       {"instrument", false},
       {"name", "Multi Lower"},
       {"path", path},
       {"vendor", ""}},
      // Latin-1 bytes are not UTF-8: the reply carries U+FFFD in their place.
      {{"classId", classId(MULTI, 5)},
       {"instrument", false},
       {"name", "Caf\uFFFD"},
       {"path", path},
       {"vendor", "M\uFFFDller"}},
  };
  EXPECT_EQ(expected, classes);
}

TEST(Scan, ReportsTheLoaderReason) {
  HostSession host;
  wf::testing::TempDir dir;
  const std::string text = dir.write("plain.vst3", "not a module");
  const std::string empty = dir.path() + "/Empty.vst3";
  ASSERT_EQ(0, ::mkdir(empty.c_str(), 0755));
  const std::string noEntry = bundle("noentry") + "/Contents/x86_64-linux/noentry.so";
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {dir.path() + "/missing.vst3", "VST3 module not found: " + dir.path() + "/missing.vst3"},
      {empty,
       "VST3 bundle has no library for x86_64-linux: " + empty + "/Contents/x86_64-linux/Empty.so"},
      {bundle("noentry"), "VST3 module does not export GetPluginFactory: " + noEntry},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error, host.error({{"op", "scan"}, {"path", c.path}})) << c.path;
  }
  EXPECT_EQ(0u, host.error({{"op", "scan"}, {"path", text}}).find("Could not load VST3 module: "));
  EXPECT_EQ("[json.exception.type_error.302] type must be string, but is number",
            host.error({{"op", "scan"}, {"path", 5}}));
  EXPECT_EQ("[json.exception.out_of_range.403] key 'path' not found", host.error({{"op", "scan"}}));
}

TEST(Scan, ScanningALoadedModuleLeavesTheInsertRunning) {
  HostSession host;
  host.result(loadRequest({insert("gain", GAIN, 1, {{"state", floatState(0.25f)}})}));
  const json classes = host.result({{"op", "scan"}, {"path", bundle("gain") + "/"}});
  ASSERT_EQ(1u, classes.size());
  EXPECT_EQ(classId(GAIN, 1), classes[0].at("classId"));
  EXPECT_EQ(bundle("gain") + "/", classes[0].at("path"));
  const auto out = samplesOf(host.result(processRequest(std::vector<float>(2048, 0.5f))));
  EXPECT_EQ(std::vector<float>(2048, 0.25f), out);
}

// A module that crashes, exits or hangs while being scanned costs only its
// scan: the chain keeps processing meanwhile, and the host scans and loads
// a good module afterwards.
TEST(Scan, AModuleThatCrashesExitsOrHangsCostsOnlyItsScan) {
  HostSession host;
  host.result(loadRequest({insert("gain", GAIN, 1, {{"state", floatState(0.25f)}})}));
  struct Case {
    std::string bundle;
    std::string error;
  };
  const Case cases[] = {
      {"scan_crash", "Plug-in crashed while scanning (SIGSEGV)"},
      // exit(3); a sanitizer build may report its own status instead.
      {"scan_exit", "Plug-in exited while scanning (status "},
      {"scan_hang", "Plug-in did not finish scanning within 20 s and was stopped"},
  };
  for (const Case& c : cases) {
    host.send({{"id", c.bundle}, {"op", "scan"}, {"path", bundle(c.bundle)}});
    // Blocks sent while the scan runs come back processed, in turn.
    for (int i = 0; i < 20; ++i) {
      json block = processRequest(std::vector<float>(2048, 0.5f));
      block["id"] = i;
      host.send(block);
    }
    json scanReply;
    int blocks = 0;
    while (scanReply.is_null() || blocks < 20) {
      const json reply = host.read();
      if (reply.value("id", json()) == c.bundle) {
        scanReply = reply;
        continue;
      }
      ASSERT_TRUE(reply.contains("result")) << reply.dump().substr(0, 200);
      EXPECT_EQ(std::vector<float>(2048, 0.25f), samplesOf(reply.at("result"))) << c.bundle;
      ++blocks;
    }
    ASSERT_TRUE(scanReply.contains("error")) << scanReply.dump();
    EXPECT_EQ(0u, scanReply.at("error").get<std::string>().find(c.error)) << scanReply.at("error");
  }
  EXPECT_EQ(classId(GAIN, 1),
            host.result({{"op", "scan"}, {"path", bundle("gain")}})[0].at("classId"));
  EXPECT_EQ(0, host.result(loadRequest({insert("gain", GAIN, 1)})).at("latency"));
}

// The scanner gets its standard streams and its message pipe, and none of
// the other descriptors plugin-host holds, close-on-exec or not: here a pipe
// plugin-host inherited and keeps, as it would keep a plug-in's own files.
TEST(Scan, TheScannerHoldsOnlyItsStandardStreamsAndMessagePipe) {
  int held[2];
  ASSERT_EQ(0, ::pipe(held));
  HostSession host;
  ::close(held[0]);
  ::close(held[1]);
  const int hostPid = host.child().pid();
  const std::vector<int> hostFds = numberedEntries("/proc/" + std::to_string(hostPid) + "/fd");
  ASSERT_NE(hostFds.end(), std::find(hostFds.begin(), hostFds.end(), held[1]));

  host.send({{"id", "hang"}, {"op", "scan"}, {"path", bundle("scan_hang")}});
  int scanner = -1;
  ASSERT_TRUE(wf::testing::waitFor(
      [&] { return (scanner = childRunning(hostPid, "/plugin-host-scanner")) > 0; }, 20s,
      "the scanner child"));
  const std::string fdFolder = "/proc/" + std::to_string(scanner) + "/fd";
  std::vector<int> fds;
  EXPECT_TRUE(wf::testing::waitFor(
      [&] {
        return (fds = numberedEntries(fdFolder)) == std::vector<int>{0, 1, 2, 3};
      },
      10s, "the scanner's descriptors to be 0-3"))
      << ::testing::PrintToString(fds);
  // Ends the hung scan early; the host answers it as a crash.
  ::kill(scanner, SIGKILL);
  const json reply = host.read();
  EXPECT_EQ("hang", reply.at("id"));
  EXPECT_TRUE(reply.contains("error")) << reply.dump();
}

// A scanner left hung by a host that was killed ends with it: nothing else
// would ever end it.
TEST(Scan, AHungScannerEndsWithAKilledHost) {
  HostSession host;
  const int hostPid = host.child().pid();
  host.send({{"id", "hang"}, {"op", "scan"}, {"path", bundle("scan_hang")}});
  int scanner = -1;
  ASSERT_TRUE(wf::testing::waitFor(
      [&] { return (scanner = childRunning(hostPid, "/plugin-host-scanner")) > 0; }, 20s,
      "the scanner child"));
  host.child().kill();
  const std::string stat = "/proc/" + std::to_string(scanner) + "/stat";
  EXPECT_TRUE(wf::testing::waitFor(
      [&] {
        std::ifstream file(stat);
        std::string line;
        return !std::getline(file, line) || line.find(") Z") != std::string::npos;
      },
      10s, "the scanner to end"));
}

// Commands sent behind a scan wait their turn, and are answered in order.
TEST(Scan, CommandsBehindAScanWaitTheirTurn) {
  HostSession host;
  host.send({{"id", "hang"}, {"op", "scan"}, {"path", bundle("scan_hang")}});
  host.send({{"id", "after"}, {"op", "state"}});
  EXPECT_EQ("hang", host.read().at("id"));
  EXPECT_EQ((json{{"id", "after"}, {"result", json::array()}}), host.read());
}

// A module replaced at the same path is scanned again, not answered from
// what was remembered of the old one.
TEST(Scan, AReplacedModuleIsScannedAgain) {
  HostSession host;
  wf::testing::TempDir dir;
  const std::string path = dir.path() + "/swap.vst3";
  const std::string library = path + "/Contents/x86_64-linux/swap.so";
  ASSERT_EQ(0, std::system(("mkdir -p " + path + "/Contents/x86_64-linux").c_str()));
  auto install = [&](const std::string& from) {
    const std::string source = bundle(from) + "/Contents/x86_64-linux/" + from + ".so";
    // A new file, as a package upgrade puts it in place.
    ASSERT_EQ(0, std::system(
                     ("cp " + source + " " + library + ".new && mv " + library + ".new " + library)
                         .c_str()));
  };
  install("gain");
  for (int i = 0; i < 2; ++i) {
    const json classes = host.result({{"op", "scan"}, {"path", path}});
    ASSERT_EQ(1u, classes.size());
    EXPECT_EQ(classId(GAIN, 1), classes[0].at("classId"));
  }
  install("multi");
  EXPECT_EQ(4u, host.result({{"op", "scan"}, {"path", path}}).size());
}

}  // namespace
}  // namespace wf::host::testing
