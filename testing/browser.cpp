#include "testing/browser.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>

#include "testing/http_client.h"
#include "testing/wait_for.h"

namespace wf::testing {

namespace {

using namespace std::chrono_literals;

std::string chromiumBinary() {
  // The launcher script in /usr/bin only adds desktop defaults; the driver
  // wants the browser itself.
  const char* real = "/usr/lib/chromium/chromium";
  return ::access(real, X_OK) == 0 ? real : "/usr/bin/chromium";
}

// The bytes of standard base64 text; stops at padding or the first byte
// outside the alphabet.
std::string fromBase64(const std::string& text) {
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '+') {
      v = 62;
    } else if (c == '/') {
      v = 63;
    } else {
      break;
    }
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  return out;
}

}  // namespace

std::unique_ptr<Browser> Browser::start(const std::string& profileDir) {
  std::unique_ptr<Browser> b(new Browser());
  for (int attempt = 0; attempt < 3 && b->port_ == 0; ++attempt) {
    const int port = freePort();
    SpawnOptions options;
    options.pipeStdin = false;
    b->driver_ =
        Child::spawn({"chromedriver", "--port=" + std::to_string(port), "--silent"}, options);
    // A driver that exits (its port was taken meanwhile) ends the wait early
    // and is tried again on another port.
    waitFor(
        [&] {
          auto r = httpRequest(port, "GET", "/status", {}, {}, 5s);
          if (r && r->status == 200) {
            b->port_ = port;
            return true;
          }
          return !b->driver_.running();
        },
        30s, "chromedriver to answer /status");
  }
  if (b->port_ == 0) {
    ADD_FAILURE() << "chromedriver did not come up";
    return nullptr;
  }
  // Headless as root needs no sandbox; the rest keeps a browser without a
  // network from busying itself with updates, sync and first-run pages.
  const nlohmann::json args = {
      "--headless=new",
      "--no-sandbox",
      "--disable-gpu",
      "--no-first-run",
      "--disable-sync",
      "--disable-background-networking",
      "--disable-component-update",
      "--user-data-dir=" + profileDir,
  };
  const nlohmann::json capabilities = {
      {"capabilities",
       {{"alwaysMatch",
         {{"goog:chromeOptions", {{"binary", chromiumBinary()}, {"args", args}}}}}}}};
  auto created = b->command("POST", "/session", capabilities);
  if (!created || !created->contains("sessionId")) {
    ADD_FAILURE() << "the browser did not start";
    return nullptr;
  }
  b->session_ = (*created)["sessionId"].get<std::string>();
  b->browserPid_ = created->value("/capabilities/goog:processID"_json_pointer, 0);
  return b;
}

Browser::~Browser() {
  if (!session_.empty()) {
    command("DELETE", "/session/" + session_, nullptr);
  }
  driver_.kill();
  // The driver's child outlives it when the session could not be ended.
  if (browserPid_ > 0 && ::kill(browserPid_, 0) == 0) {
    ::kill(browserPid_, SIGKILL);
  }
}

std::optional<nlohmann::json> Browser::command(const std::string& method, const std::string& path,
                                               const nlohmann::json& body) {
  const std::string text = body.is_null() ? std::string() : body.dump();
  auto r = httpRequest(port_, method, path, text, {{"Content-Type", "application/json"}}, 120s);
  if (!r) {
    ADD_FAILURE() << "chromedriver gave no answer to " << method << " " << path;
    return std::nullopt;
  }
  auto reply = nlohmann::json::parse(r->body, nullptr, false);
  if (r->status != 200 || !reply.is_object()) {
    ADD_FAILURE() << method << " " << path << ": " << r->status << " " << r->body;
    return std::nullopt;
  }
  return reply["value"];
}

bool Browser::open(const std::string& url) {
  return command("POST", "/session/" + session_ + "/url", {{"url", url}}).has_value();
}

std::optional<nlohmann::json> Browser::runAsync(const std::string& script) {
  return command("POST", "/session/" + session_ + "/execute/async",
                 {{"script", script}, {"args", nlohmann::json::array()}});
}

std::optional<nlohmann::json> Browser::run(const std::string& script) {
  return command("POST", "/session/" + session_ + "/execute/sync",
                 {{"script", script}, {"args", nlohmann::json::array()}});
}

std::optional<nlohmann::json> Browser::devtools(const std::string& name,
                                                const nlohmann::json& params) {
  return command("POST", "/session/" + session_ + "/goog/cdp/execute",
                 {{"cmd", name}, {"params", params}});
}

bool Browser::setViewport(int width, int height) {
  return devtools(
             "Emulation.setDeviceMetricsOverride",
             {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}})
      .has_value();
}

bool Browser::screenshot(const std::string& path) {
  auto metrics = devtools("Page.getLayoutMetrics", nlohmann::json::object());
  if (!metrics || !metrics->contains("cssContentSize")) {
    return false;
  }
  const nlohmann::json& size = (*metrics)["cssContentSize"];
  auto shot = devtools("Page.captureScreenshot", {{"format", "png"},
                                                  {"captureBeyondViewport", true},
                                                  {"clip",
                                                   {{"x", 0},
                                                    {"y", 0},
                                                    {"width", size.value("width", 0.0)},
                                                    {"height", size.value("height", 0.0)},
                                                    {"scale", 1}}}});
  if (!shot || !(*shot)["data"].is_string()) {
    return false;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << fromBase64((*shot)["data"].get<std::string>());
  return static_cast<bool>(out.flush());
}

}  // namespace wf::testing
