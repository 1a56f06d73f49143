// The console page in a real browser against the built bridge: a private
// sound server's sine as the input, real RTMP servers as destinations, and
// what a person sees on the page while they work and while one fails.
// Screenshots are kept under the build directory (artefacts/console).

#include <filesystem>

#include "bridge/tests/encoder_harness.h"
#include "bridge/tests/realtime_feed.h"
#include "testing/browser.h"
#include "testing/pulse_server.h"
#include "testing/rtmp_server.h"
#include "testing/wait_for.h"

namespace wf::encoder_test {
namespace {

using nlohmann::json;

const char* const TOKEN = "console-Token_0123456789abcdef";
const char* const MARKUP = "<img src=x onerror=alert(1)>";

// Runs until its input closes, as an encoder does, and says something with
// markup in it on its log.
const char* const STAND_IN = R"(#!/bin/sh
[ "$1" = "-version" ] && { echo "stand-in version"; exit 0; }
echo "stand-in <img src=x onerror=alert(3)> encoding" >&2
exec cat > /dev/null
)";

// What a person can read off the page, as JSON.
const char* const PAGE_STATE = R"(
const q = (s) => document.querySelector(s);
const shown = (s) => !q(s).hidden;
const cards = [...document.querySelectorAll('.card')].map((c) => ({
  id: c.dataset.id,
  name: c.querySelector('h3').textContent,
  state: c.querySelector('.badge').textContent,
  badgeColour: getComputedStyle(c.querySelector('.badge')).backgroundColor,
  rate: c.querySelector('.rate').hidden ? null : c.querySelector('.rate-now b').textContent,
  facts: Object.fromEntries([...c.querySelectorAll('.facts > div')].filter((d) => !d.hidden)
    .map((d) => [d.querySelector('dt').textContent, d.querySelector('dd').textContent])),
  diagnostic: c.querySelector('pre').textContent,
}));
const bars = [...document.querySelectorAll('.meter-row')].map((r) => {
  const bar = r.querySelector('.bar').getBoundingClientRect();
  const peak = r.querySelector('.bar-peak').getBoundingClientRect();
  return {
    peakX: peak.right - bar.left,
    width: bar.width,
    peak: r.querySelector('.meter-figures b').textContent,
    rms: r.querySelector('.meter-figures > span').textContent,
  };
});
return {
  cards,
  bars,
  noInput: shown('#no-input'),
  notLive: shown('#not-live'),
  device: q('#input-device').textContent,
  format: q('#input-format').textContent,
  devices: [...document.querySelectorAll('#device-inputs .label, #device-outputs .label')]
    .map((e) => e.firstChild ? e.firstChild.textContent : ''),
  link: q('#link').textContent,
  onAir: q('#on-air').textContent,
  stale: q('#main').classList.contains('stale'),
  main: shown('#main'),
  refusal: shown('#access') ? q('#refusal').textContent : null,
  tokenAsked: shown('#access') && shown('#token-form'),
  images: document.querySelectorAll('img').length,
};
)";

// Every element whose box reaches past the viewport's sides (less a
// vertical scroll bar) or out of its panel, and the document's own width
// when it scrolls sideways. The collapsed diagnostics are opened for the
// check, as a person may open them, and closed again.
const char* const OVERFLOW = R"(
const closed = [...document.querySelectorAll('details:not([open])')];
closed.forEach((d) => { d.open = true; });
const width = document.documentElement.clientWidth;
const out = [];
if (document.documentElement.scrollWidth > width) {
  out.push('document scrolls to ' + document.documentElement.scrollWidth);
}
for (const e of document.querySelectorAll('body *')) {
  const r = e.getBoundingClientRect();
  if (r.width === 0 && r.height === 0) continue;
  const panel = e.closest('.panel');
  const box = panel && panel !== e ? panel.getBoundingClientRect() : {left: 0, right: width};
  if (r.left < box.left - 0.5 || r.right > box.right + 0.5) {
    out.push(e.tagName + '.' + e.className + ' ' + r.left + '..' + r.right);
  }
}
closed.forEach((d) => { d.open = false; });
return {viewport: window.innerWidth, out};
)";

json page_state(testing::Browser& browser) {
  auto state = browser.run(PAGE_STATE);
  return state && state->is_object() ? *state : json::object();
}

json card_of(const json& page, const std::string& id) {
  for (const json& c : page.value("cards", json::array())) {
    if (c.value("id", "") == id)
      return c;
  }
  return json::object();
}

size_t bar_count(const json& page) {
  return page.value("bars", json::array()).size();
}

bool page_shows(testing::Browser& browser, const std::function<bool(const json&)>& done,
                std::chrono::milliseconds limit, const std::string& what) {
  return testing::waitFor([&] { return done(page_state(browser)); }, limit, what);
}

// A level as the page writes it ("−9.0", with a true minus sign).
double level(const json& text) {
  std::string s = text.is_string() ? text.get<std::string>() : "";
  const std::string minus = "\xe2\x88\x92";
  if (s.rfind(minus, 0) == 0) {
    s = "-" + s.substr(minus.size());
  }
  return s.empty() ? 0 : std::stod(s);
}

std::string artefact(const std::string& name) {
  const std::string dir = testing::binDir() + "/../artefacts/console";
  std::filesystem::create_directories(dir);
  return dir + "/" + name;
}

void expect_fits(testing::Browser& browser, int width) {
  ASSERT_TRUE(browser.setViewport(width, 900));
  // Layout follows the new width at once; one frame lets the page settle.
  browser.runAsync("requestAnimationFrame(() => arguments[0](true));");
  auto overflow = browser.run(OVERFLOW);
  ASSERT_TRUE(overflow);
  EXPECT_EQ(width, (*overflow)["viewport"]) << *overflow;
  EXPECT_EQ(json::array(), (*overflow)["out"]) << "at " << width << " px";
}

class Console : public ::testing::Test {
 protected:
  void SetUp() override {
    profile_ = dir_.file("profile");
    std::filesystem::create_directories(profile_);
  }

  void open_console(EncoderBridge& bridge) {
    browser_ = testing::Browser::start(profile_);
    ASSERT_TRUE(browser_);
    ASSERT_TRUE(browser_->setViewport(1920, 1080));
    ASSERT_TRUE(browser_->open("http://127.0.0.1:" + std::to_string(bridge.port) + "/console"));
  }

  testing::TempDir dir_;
  std::string profile_;
  std::unique_ptr<testing::Browser> browser_;
};

TEST_F(Console, ShowsTheInputAndTwoLiveDestinationsThenOneReconnecting) {
  testing::PulseServer pulse;
  ASSERT_TRUE(pulse.ready());
  testing::RtmpServer steady;
  testing::RtmpServer blinking;
  ASSERT_TRUE(steady.ready()) << steady.log();
  ASSERT_TRUE(blinking.ready()) << blinking.log();
  Env env = pulse.clientEnv();
  env.emplace_back("FFMPEG_PATH", "ffmpeg");
  auto bridge = EncoderBridge::start(dir_.path(), env);
  ASSERT_TRUE(bridge);

  // Nothing runs yet: the page says so in words.
  open_console(*bridge);
  ASSERT_TRUE(page_shows(
      *browser_,
      [](const json& p) { return p.value("noInput", false) && p.value("notLive", false); }, 20s,
      "the page to say nothing runs"));

  ASSERT_EQ(200, bridge->post("/start").status);
  const int seconds = 16;
  const std::string feed = make_feed(dir_, seconds);
  const json payload = {
      {"sharedEncoding", true},
      {"hasAudio", true},
      {"fps", 24},
      {"outputs",
       {{{"id", "steady"}, {"name", "Main stream"}, {"rtmpUrl", steady.url("steady")}},
        {{"id", "blink"}, {"name", "Backup stream"}, {"rtmpUrl", blinking.url("blink")}}}}};
  Reply r = bridge->post("/encoder/start", payload.dump());
  ASSERT_EQ(200, r.status) << r.body;
  RealTimeFeed sender(bridge->port, feed, seconds);
  sender.start();

  json page;
  ASSERT_TRUE(page_shows(
      *browser_,
      [&](const json& p) {
        page = p;
        return card_of(p, "steady").value("state", "") == "live" &&
               card_of(p, "blink").value("state", "") == "live" && bar_count(p) == 1;
      },
      30s, "both cards live and the input's bar"))
      << page.dump(1) << bridge->status();
  EXPECT_FALSE(page["noInput"]);
  EXPECT_FALSE(page["notLive"]);
  EXPECT_EQ("48000 Hz \u00b7 1 channel \u00b7 levels in dBFS", page["format"]);
  EXPECT_NE("", page["device"]);
  for (const char* id : {"steady", "blink"}) {
    const json card = card_of(page, id);
    EXPECT_EQ(id, card["id"]);
    ASSERT_TRUE(card["rate"].is_string()) << card;
    EXPECT_EQ("0", card["facts"].value("Reconnects", "")) << card;
    EXPECT_TRUE(card["facts"].contains("Encoder fps")) << card;
    EXPECT_TRUE(card["facts"].contains("Speed")) << card;
    EXPECT_EQ(std::string::npos, card.dump().find("rtmp://")) << card;
  }
  EXPECT_EQ("Main stream", card_of(page, "steady")["name"]);
  // The sine's level, which the bar shows: peak about -6 dBFS.
  EXPECT_NEAR(-6.0, level(page["bars"][0]["peak"]), 0.5) << page["bars"];

  // The level bar moves: the same source, a quarter of the volume.
  ASSERT_TRUE(browser_->screenshot(artefact("console-1920.png")));
  const double loud_x = page["bars"][0]["peakX"];
  pulse.pactl({"set-source-volume", "sine", "50%"});
  ASSERT_TRUE(page_shows(
      *browser_,
      [&](const json& p) {
        page = p;
        return bar_count(p) == 1 && level(p["bars"][0]["peak"]) < -15.0;
      },
      10s, "the bar to follow the quieter input"))
      << page["bars"];
  ASSERT_TRUE(browser_->screenshot(artefact("console-1920-quieter.png")));
  EXPECT_LT(page["bars"][0]["peakX"].get<double>(), loud_x - 50) << page["bars"];
  EXPECT_NE(testing::readFile(artefact("console-1920.png")),
            testing::readFile(artefact("console-1920-quieter.png")));

  // Both widths, with everything on the page.
  expect_fits(*browser_, 1920);
  expect_fits(*browser_, 360);
  ASSERT_TRUE(browser_->screenshot(artefact("console-360.png")));

  // One server dies: its card turns "reconnecting", the other stays live.
  blinking.kill();
  ASSERT_TRUE(bridge->wait_status([](const json& s) {
    for (const json& o : s["outputs"]) {
      if (o["id"] == "blink" && o.value("state", "") == "reconnecting")
        return true;
    }
    return false;
  })) << bridge->status();
  const auto reported_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(page_shows(
      *browser_,
      [&](const json& p) {
        page = p;
        return card_of(p, "blink").value("state", "") == "reconnecting";
      },
      2s, "the card to say reconnecting"))
      << page.dump(1);
  RecordProperty("reconnecting_shown_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - reported_at)
                                      .count()));
  EXPECT_EQ("live", card_of(page, "steady")["state"]) << page.dump(1);
  EXPECT_NE(card_of(page, "steady")["badgeColour"], card_of(page, "blink")["badgeColour"]);
  ASSERT_TRUE(browser_->screenshot(artefact("console-360-reconnecting.png")));
  expect_fits(*browser_, 1920);
  ASSERT_TRUE(browser_->screenshot(artefact("console-1920-reconnecting.png")));
  // Just past the width where the panels go side by side.
  expect_fits(*browser_, 1280);
  ASSERT_TRUE(browser_->screenshot(artefact("console-1280-reconnecting.png")));

  sender.stop();
  EXPECT_EQ(200, bridge->post("/encoder/stop").status);
  EXPECT_EQ(200, bridge->post("/stop").status);
  EXPECT_TRUE(page_shows(
      *browser_,
      [](const json& p) { return p.value("noInput", false) && p.value("notLive", false); }, 10s,
      "the page to say nothing runs again"));
}

// Device, destination and diagnostic texts with markup in them are shown as
// those characters and run nothing.
TEST_F(Console, ShowsMarkupAsText) {
  testing::PulseServer pulse;
  ASSERT_TRUE(pulse.ready());
  testing::ExitStatus loaded;
  pulse.pactl({"load-module", "module-null-sink", "sink_name=odd",
               std::string("sink_properties='device.description=\"") + MARKUP + "\"'"},
              &loaded);
  ASSERT_TRUE(loaded.exited && loaded.code == 0);
  Env env = pulse.clientEnv();
  env.emplace_back("FFMPEG_PATH", dir_.write("ffmpeg-standin", STAND_IN, 0755));
  auto bridge = EncoderBridge::start(dir_.path(), env);
  ASSERT_TRUE(bridge);
  const std::string monitor = std::string("Monitor of ") + MARKUP;
  ASSERT_EQ(200, bridge->post("/start", json{{"deviceId", monitor}}.dump()).status);
  const json launch = {
      {"outputs", {{{"id", "odd"}, {"name", MARKUP}, {"rtmpUrl", "rtmp://127.0.0.1/live/k"}}}}};
  ASSERT_EQ(200, bridge->post("/encoder/start", launch.dump()).status);

  open_console(*bridge);
  json page;
  ASSERT_TRUE(page_shows(
      *browser_,
      [&](const json& p) {
        page = p;
        const json card = card_of(p, "odd");
        return p.value("device", "") == monitor && card.value("name", "") == MARKUP &&
               card.value("diagnostic", "").find("<img src=x onerror=alert(3)>") !=
                   std::string::npos &&
               p.value("devices", json::array()).size() >= 2;
      },
      20s, "the texts with markup on the page"))
      << page.dump(1);
  EXPECT_NE(page["devices"].end(),
            std::find(page["devices"].begin(), page["devices"].end(), json(monitor)))
      << page["devices"];
  EXPECT_NE(page["devices"].end(),
            std::find(page["devices"].begin(), page["devices"].end(), json(MARKUP)))
      << page["devices"];
  // No element was made of them, and no handler ran (an open alert would
  // have failed the browser's commands above).
  EXPECT_EQ(0, page["images"]);

  // The policy lets the page's own script and style run, and no other.
  auto injected = browser_->run(R"(
const s = document.createElement('script');
s.textContent = 'window.injectedRan = true;';
document.body.appendChild(s);
return {ran: window.injectedRan === true,
        styled: getComputedStyle(document.body).backgroundColor};
)");
  ASSERT_TRUE(injected);
  EXPECT_EQ(false, (*injected)["ran"]);
  EXPECT_EQ("rgb(14, 16, 20)", (*injected)["styled"]);
}

// With the token and an origin list set, the page loads from the bridge's
// own origin, shows the bridge's refusal until it is given the right token,
// and keeps that token nowhere but in its memory.
TEST_F(Console, AsksForTheTokenAndShowsTheRefusal) {
  Env env = {{"FFMPEG_PATH", dir_.write("ffmpeg-standin", STAND_IN, 0755)},
             {"PULSE_SERVER", "unix:" + dir_.file("no-sound-server")},
             {"WRENFIELD_BRIDGE_TOKEN", TOKEN},
             {"WRENFIELD_BRIDGE_ORIGINS", "app://wrenfield"}};
  auto bridge = EncoderBridge::start(dir_.path(), env);
  ASSERT_TRUE(bridge);
  open_console(*bridge);

  json page;
  ASSERT_TRUE(page_shows(
      *browser_,
      [&](const json& p) {
        page = p;
        return p.value("refusal", json()).is_string();
      },
      20s, "the refusal without a token"))
      << page.dump(1);
  EXPECT_EQ("The bridge asks for its access token: Unauthorized (401)", page["refusal"]);
  EXPECT_TRUE(page["tokenAsked"]);
  EXPECT_FALSE(page["main"]);

  const auto give = [&](const std::string& token) {
    ASSERT_TRUE(browser_->run("document.getElementById('token').value = " + json(token).dump() +
                              "; document.getElementById('token-form').requestSubmit();"));
  };
  give("wrong-token-0123456789abcdef");
  ASSERT_TRUE(page_shows(
      *browser_,
      [&](const json& p) {
        page = p;
        return p.value("refusal", json()) == "The bridge refused this token: Unauthorized (401)";
      },
      20s, "the refusal of a wrong token"))
      << page.dump(1);
  EXPECT_TRUE(page["tokenAsked"]);
  EXPECT_FALSE(page["main"]);

  give(TOKEN);
  ASSERT_TRUE(page_shows(
      *browser_,
      [&](const json& p) {
        page = p;
        return p.value("main", false) && p.value("refusal", json()).is_null() &&
               p.value("notLive", false) && p.value("noInput", false) &&
               p.value("link", "") == "Connected";
      },
      20s, "the page to work with the right token"))
      << page.dump(1);

  // The page goes on working without asking again.
  ASSERT_EQ(
      200,
      bridge
          ->post(
              "/encoder/start",
              json{{"outputs",
                    {{{"id", "main"}, {"name", "Main"}, {"rtmpUrl", "rtmp://127.0.0.1/live/k"}}}}}
                  .dump(),
              {{"Authorization", std::string("Bearer ") + TOKEN}})
          .status);
  ASSERT_TRUE(page_shows(
      *browser_,
      [&](const json& p) {
        page = p;
        return card_of(p, "main").value("state", "") == "running";
      },
      20s, "the destination on the page"))
      << page.dump(1);
  EXPECT_TRUE(page["refusal"].is_null());

  auto kept = browser_->run(
      "return {local: localStorage.length, session: sessionStorage.length, "
      "cookie: document.cookie, address: location.href, field: "
      "document.getElementById('token').value};");
  ASSERT_TRUE(kept);
  EXPECT_EQ(0, (*kept)["local"]);
  EXPECT_EQ(0, (*kept)["session"]);
  EXPECT_EQ("", (*kept)["cookie"]);
  EXPECT_EQ("", (*kept)["field"]);
  EXPECT_EQ(std::string::npos, (*kept)["address"].get<std::string>().find(TOKEN));

  // The bridge dies: the page says so, and the destination it showed no
  // longer looks as if it ran.
  bridge->child.kill();
  ASSERT_TRUE(page_shows(
      *browser_,
      [&](const json& p) {
        page = p;
        return p.value("link", "") == "Bridge not reachable";
      },
      20s, "the page to notice the bridge is gone"))
      << page.dump(1);
  EXPECT_TRUE(page["stale"]);
  EXPECT_EQ("State unknown", page["onAir"]);
}

}  // namespace
}  // namespace wf::encoder_test
