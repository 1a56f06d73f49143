// What isolating an insert costs, and how fast it comes back:
// - inside plugin-host, without the JSON codec: one gain insert's block run
//   in process against the same gain isolated (the shared-memory crossing and
//   the two wake-ups), measured on the same block in turn;
// - round trips through the built plugin-host: eight in-process gains against
//   seven in-process and one isolated, and against all eight isolated, at
//   1024 and at 256 frames, measured in turn;
// - an idle child: wake-ups and CPU over a few seconds without blocks, and its
//   resident memory against what one in-process gain adds to plugin-host;
// - recovery: from the reply that reports the crash to the first block the
//   restarted insert processes with its restored state.
#include "bench/plugin_host_isolated.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/line_child.h"
#include "hosting/host_context.h"
#include "insert/insert.h"
#include "insert/plugin.h"
#include "isolation/isolated_insert.h"
#include "public.sdk/source/vst/hosting/hostclasses.h"
#include "testing/process.h"

namespace wf::bench {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

const std::string GAIN_PATH = std::string(WF_TEST_PLUGIN_DIR) + "/gain.vst3";
const std::string GAIN_CLASS = "57460001000000000000000000000001";

struct Percentiles {
  double p50;
  double p99;
};

Percentiles percentiles(std::vector<double> micros) {
  std::sort(micros.begin(), micros.end());
  return {micros[micros.size() / 2], micros[micros.size() * 99 / 100]};
}

json gain(bool isolated) {
  json descriptor = {{"path", GAIN_PATH}, {"classId", GAIN_CLASS}};
  if (isolated) {
    descriptor["isolated"] = true;
  }
  return descriptor;
}

std::vector<float> noise(int frames) {
  std::mt19937 random(42);
  std::uniform_real_distribution<float> level(-0.5f, 0.5f);
  std::vector<float> samples(2 * static_cast<size_t>(frames));
  for (float& s : samples) {
    s = level(random);
  }
  return samples;
}

double blockOnce(host::Insert& insert, std::vector<float>& samples) {
  static const json NO_EVENTS = json::array();
  const auto start = Clock::now();
  insert.process(samples, NO_EVENTS, 120.0, 0.0, false);
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

void measureInside(int iterations) {
  Steinberg::Vst::HostApplication context;
  hosting::setHostContext(&context);
  auto plugin = std::make_unique<host::Plugin>();
  plugin->load(gain(false), 48000.0);
  host::InProcessInsert inProcess(std::move(plugin));
  host::IsolatedInsert isolated(host::makeInsertChildPlatform(), nullptr);
  isolated.load(gain(true), 48000.0);

  std::printf("\none gain insert's block inside plugin-host, %d blocks (microseconds)\n",
              iterations);
  std::printf("%-6s %10s %10s %10s %10s %10s %10s\n", "frames", "in p50", "in p99", "iso p50",
              "iso p99", "added p50", "added p99");
  for (int frames : {1024, 256}) {
    const std::vector<float> block = noise(frames);
    std::vector<double> in;
    std::vector<double> iso;
    std::vector<double> added;
    for (int i = 0; i < 50 + iterations; ++i) {
      std::vector<float> a = block;
      std::vector<float> b = block;
      const double t1 = blockOnce(inProcess, a);
      const double t2 = blockOnce(isolated, b);
      if (isolated.fault() != nullptr) {
        throw std::runtime_error("isolated gain went down: " + *isolated.fault());
      }
      if (i >= 50) {
        in.push_back(t1);
        iso.push_back(t2);
        added.push_back(t2 - t1);
      }
    }
    const Percentiles pi = percentiles(in);
    const Percentiles ps = percentiles(iso);
    const Percentiles pa = percentiles(added);
    std::printf("%-6d %10.1f %10.1f %10.1f %10.1f %10.1f %10.1f\n", frames, pi.p50, pi.p99, ps.p50,
                ps.p99, pa.p50, pa.p99);
  }
  std::printf("goal: added median at most 20 us, p99 at most 100 us\n");
  hosting::setHostContext(nullptr);
}

void load(LineChild& host, const json& plugins) {
  host.write(json{{"id", "load"}, {"op", "load"}, {"plugins", plugins}}.dump() + "\n");
  const std::string reply = host.readLine();
  if (reply.find("\"ready\":true") == std::string::npos) {
    throw std::runtime_error("load failed: " + reply);
  }
}

std::string processLine(int frames) {
  const std::vector<float> samples = noise(frames);
  json request = {{"id", 1}, {"op", "process"}, {"pcm", samples}};
  if (frames == 256) {
    request["instrument"] = true;
  }
  return request.dump() + "\n";
}

double tripOnce(LineChild& host, const std::string& line) {
  const auto start = Clock::now();
  host.write(line);
  const std::string reply = host.readLine();
  const double micros = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  if (reply.find("\"result\"") == std::string::npos ||
      reply.find("\"faults\"") != std::string::npos) {
    throw std::runtime_error("process failed: " + reply.substr(0, 200));
  }
  return micros;
}

void measureRoundTrips(int iterations) {
  const std::string path = std::string(WF_BIN_DIR) + "/plugin-host";
  LineChild base({path});
  LineChild one({path});
  LineChild all({path});
  json plain = json::array();
  json oneIsolated = json::array();
  json allIsolated = json::array();
  for (int i = 0; i < 8; ++i) {
    plain.push_back(gain(false));
    oneIsolated.push_back(gain(i == 2));
    allIsolated.push_back(gain(true));
  }
  load(base, plain);
  load(one, oneIsolated);
  load(all, allIsolated);
  std::printf("\nround trips through plugin-host, 8 gains, %d per case (microseconds)\n",
              iterations);
  std::printf("%-6s %10s %10s %10s %10s %8s %10s %10s %8s\n", "frames", "8 in p50", "8 in p99",
              "1 iso p50", "1 iso p99", "x 8 in", "8 iso p50", "8 iso p99", "budget");
  for (int frames : {1024, 256}) {
    const std::string line = processLine(frames);
    std::vector<double> b;
    std::vector<double> o;
    std::vector<double> a;
    for (int i = 0; i < 50 + iterations; ++i) {
      // Each takes its turn at going first.
      double tb = 0;
      double to = 0;
      double ta = 0;
      switch (i % 3) {
        case 0:
          tb = tripOnce(base, line), to = tripOnce(one, line), ta = tripOnce(all, line);
          break;
        case 1:
          to = tripOnce(one, line), ta = tripOnce(all, line), tb = tripOnce(base, line);
          break;
        default:
          ta = tripOnce(all, line), tb = tripOnce(base, line), to = tripOnce(one, line);
      }
      if (i >= 50) {
        b.push_back(tb);
        o.push_back(to);
        a.push_back(ta);
      }
    }
    const Percentiles pb = percentiles(b);
    const Percentiles po = percentiles(o);
    const Percentiles pa = percentiles(a);
    const double budget = frames == 1024 ? 21333.0 : 5333.0;
    std::printf("%-6d %10.1f %10.1f %10.1f %10.1f %7.2fx %10.1f %10.1f %7.1f%%\n", frames, pb.p50,
                pb.p99, po.p50, po.p99, po.p50 / pb.p50, pa.p50, pa.p99, 100.0 * pa.p99 / budget);
  }
  std::printf(
      "x 8 in = one isolated among eight, p50 / eight in process (goal at most 1.10x);\n"
      "budget = all eight isolated, p99 / block duration (goal under 5%% at 1024, 10%% at 256)\n");
}

// A "Name: value" line of /proc/PID/status, or of every thread's status
// summed; 0 when absent.
long statusValue(const std::string& file, const std::string& name) {
  std::ifstream status(file);
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name + ":", 0) == 0) {
      return std::atol(line.c_str() + name.size() + 1);
    }
  }
  return 0;
}

long switches(int pid) {
  long total = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = ::opendir(dir.c_str());
  while (dirent* entry = tasks ? ::readdir(tasks) : nullptr) {
    if (entry->d_name[0] == '.') {
      continue;
    }
    const std::string status = dir + "/" + entry->d_name + "/status";
    total += statusValue(status, "voluntary_ctxt_switches") +
             statusValue(status, "nonvoluntary_ctxt_switches");
  }
  if (tasks) {
    ::closedir(tasks);
  }
  return total;
}

double cpuSeconds(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t close = line.rfind(')');
  std::string rest = line.substr(close + 2);
  std::vector<std::string> fields;
  size_t at = 0;
  while (at < rest.size()) {
    const size_t space = rest.find(' ', at);
    fields.push_back(rest.substr(at, space - at));
    at = space == std::string::npos ? rest.size() : space + 1;
  }
  // utime and stime are fields 14 and 15 of the whole line, 12 and 13 here.
  return (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) /
         static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void measureIdle() {
  const std::string path = std::string(WF_BIN_DIR) + "/plugin-host";
  LineChild empty({path});
  load(empty, json::array());
  LineChild inProcess({path});
  load(inProcess, json::array({gain(false)}));
  LineChild host({path});
  load(host, json::array({gain(true)}));
  const std::vector<int> children = wf::testing::childProcesses(host.pid());
  if (children.size() != 1) {
    throw std::runtime_error("expected one insert child");
  }
  const int child = children.front();
  const auto span = std::chrono::seconds(5);
  const long switchesBefore = switches(child);
  const double cpuBefore = cpuSeconds(child);
  std::this_thread::sleep_for(span);
  const double seconds = std::chrono::duration<double>(span).count();
  const double wakeups = static_cast<double>(switches(child) - switchesBefore) / seconds;
  const double cpu = 100.0 * (cpuSeconds(child) - cpuBefore) / seconds;
  const auto rss = [](int pid) {
    return static_cast<double>(statusValue("/proc/" + std::to_string(pid) + "/status", "VmRSS")) /
           1024.0;
  };
  const double gainInProcess = rss(inProcess.pid()) - rss(empty.pid());
  std::printf("\nan idle child (one isolated gain, no blocks, %.0f s)\n", seconds);
  std::printf(
      "wake-ups/s %.2f, CPU %.3f%%, RSS %.1f MiB (one in-process gain adds %.1f MiB to "
      "plugin-host, so the child adds %.1f MiB)\n",
      wakeups, cpu, rss(child), gainInProcess, rss(child) - gainInProcess);
  std::printf("goals: 0 wake-ups/s, under 0.05%% CPU, at most 10 MiB beyond the plug-in's own\n");
}

void measureRecovery(int rounds) {
  const std::string path = std::string(WF_BIN_DIR) + "/plugin-host";
  LineChild host({path});
  const json crashGain = {{"path", std::string(WF_TEST_PLUGIN_DIR) + "/crashes.vst3"},
                          {"classId", "5746000A000000000000000000000001"},
                          {"isolated", true}};
  const std::string block = processLine(1024);
  std::vector<double> millis;
  for (int round = 0; round < rounds; ++round) {
    // A fresh load each time: three crashes within a minute disable the
    // insert.
    load(host, json::array({crashGain}));
    auto call = [&](const json& request) {
      host.write(request.dump() + "\n");
      return host.readLine();
    };
    call({{"id", 1}, {"op", "parameter"}, {"index", 0}, {"parameter", 0}, {"value", 0.75}});
    call({{"id", 2}, {"op", "state"}});
    call({{"id", 3}, {"op", "parameter"}, {"index", 0}, {"parameter", 1}, {"value", 0.25}});
    Clock::time_point crashed;
    bool down = false;
    for (int i = 0; i < 100000; ++i) {
      host.write(block);
      const std::string reply = host.readLine();
      const bool faults = reply.find("\"faults\"") != std::string::npos;
      if (faults && !down) {
        down = true;
        crashed = Clock::now();
      } else if (!faults && down) {
        millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - crashed).count());
        break;
      }
    }
  }
  const Percentiles p = percentiles(millis);
  std::printf(
      "\nrecovery of the crashing test gain, %d crashes: median %.1f ms, p99 %.1f ms "
      "(goal: median at most 1000 ms)\n",
      rounds, p.p50, p.p99);
}

}  // namespace

void measureIsolated(int iterations) {
  measureInside(iterations);
  measureRoundTrips(iterations);
  measureIdle();
  measureRecovery(20);
}

}  // namespace wf::bench
