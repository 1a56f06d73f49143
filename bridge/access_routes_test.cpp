// The access policy in front of the complete route table: a request that is
// turned away leaves every fake behind the routes untouched.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "bridge/console/console.h"
#include "bridge/core/access.h"
#include "bridge/devices/device_layer_fake.h"
#include "bridge/encoder/encoder_process.h"
#include "bridge/encoder/fake_child.h"
#include "bridge/encoder/fake_feed_pipe.h"
#include "bridge/encoder/feed_writer.h"
#include "bridge/http/reply.h"
#include "bridge/http/request.h"
#include "bridge/metering/stream_slot.h"
#include "bridge/routes.h"
#include "testing/wait_for.h"

namespace wf::bridge {
namespace {

const char* const TOKEN = "s3cret-t0ken-0123456789";
const char* const APP = "app://wrenfield";

// A body that would make each route act, were it let through.
std::string body_for(std::string_view path) {
  if (path == "/start")
    return R"({"deviceId":"0:Mic"})";
  if (path == "/encoder/start" || path == "/encoder/output/start") {
    return R"({"outputs":[{"id":"other","name":"Other","rtmpUrl":"rtmp://127.0.0.1/live/x"}]})";
  }
  if (path == "/encoder/output/stop")
    return R"({"id":"main"})";
  if (path == "/encoder/chunk")
    return "feed bytes";
  return {};
}

class AccessRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    device_ = layer_.add("Mic", {fixed_range(1, 48000)});
    layer_.default_input = device_;
    auto child = std::make_unique<FakeChild>(7, log_);
    child->exit_after_polls = 0;
    encoders_.processes().push_back(EncoderProcess{
        "main", "Main", std::move(child),
        std::make_unique<FeedWriter>(std::make_unique<FakeFeedPipe>(pipe_)), "/nonexistent.log"});
    policy_ = parse_access_policy(TOKEN, "app://wrenfield,http://localhost:5173").value();
    context_.access = &policy_;
  }

  std::shared_ptr<const MemoryRequest::Reply> run(std::string_view method, std::string_view path,
                                                  HeaderList headers) {
    auto request = std::make_unique<MemoryRequest>(std::string(method), std::string(path),
                                                   body_for(path), std::move(headers));
    auto reply = request->reply();
    EXPECT_TRUE(handle_request(std::move(request), context_).ok());
    return reply;
  }

  // Nothing behind the routes has been touched.
  void expect_untouched() {
    ASSERT_EQ(1u, encoders_.processes().size());
    EXPECT_EQ("main", encoders_.processes()[0].id);
    EXPECT_EQ(0u, encoders_.processes()[0].bytes_received());
    EXPECT_TRUE(log_->empty()) << (*log_)[0];
    {
      std::lock_guard hold(pipe_->mutex);
      EXPECT_TRUE(pipe_->received.empty());  // no feed bytes reached the pipe
    }
    EXPECT_EQ(0u, encoders_.processes()[0].feed->pending());
    EXPECT_TRUE(slot_.empty());
    EXPECT_TRUE(device_->streams().empty());
    auto state = context_.state->lock();
    ASSERT_TRUE(state);
    EXPECT_FALSE((*state)->running);
    EXPECT_FALSE((*state)->active_device_id);
  }

  FakeDeviceLayer layer_;
  std::shared_ptr<FakeDevice> device_;
  StreamSlot slot_;
  FakeEventLog log_ = std::make_shared<std::vector<std::string>>();
  EncoderList encoders_;
  std::shared_ptr<FakePipeState> pipe_ = std::make_shared<FakePipeState>();
  AccessPolicy policy_;
  RouteContext context_{std::make_shared<SharedState>(), &slot_, &encoders_, &layer_};
};

TEST_F(AccessRoutesTest, EveryRouteTurnsAwayWhatThePolicyRefuses) {
  const std::string bearer = std::string("Bearer ") + TOKEN;
  HeaderList with_origin = headers_for_origin(reply_headers(), APP);
  HeaderList unreadable = headers_for_origin(reply_headers(), "");
  const struct {
    const char* what;
    HeaderList headers;
    uint16_t status;
    const HeaderList& reply_headers;
    const char* body;
  } refusals[] = {
      {"no header", {}, 401, reply_headers(), R"({"error":"Unauthorized"})"},
      {"wrong token",
       {{"Authorization", "Bearer s3cret-t0ken-0123456788"}},
       401,
       reply_headers(),
       R"({"error":"Unauthorized"})"},
      {"wrong scheme",
       {{"Authorization", std::string("Basic ") + TOKEN}},
       401,
       reply_headers(),
       R"({"error":"Unauthorized"})"},
      {"allowed origin without token",
       {{"Origin", APP}},
       401,
       with_origin,
       R"({"error":"Unauthorized"})"},
      {"foreign origin with token",
       {{"Origin", "http://127.0.0.1:8000"}, {"Authorization", bearer}},
       403,
       unreadable,
       R"({"error":"Origin not allowed"})"},
  };
  for (const Route& route : route_table()) {
    for (const auto& r : refusals) {
      // A page served without the token is still refused to a foreign
      // origin (see TheConsolePageNeedsNoTokenButAnAllowedOrigin).
      if (!route.needs_token && r.status == 401) {
        continue;
      }
      SCOPED_TRACE(std::string(route.method) + " " + std::string(route.path) + ", " + r.what);
      auto reply = run(route.method, route.path, r.headers);
      EXPECT_EQ(r.status, reply->status);
      EXPECT_EQ(r.reply_headers, reply->headers);
      EXPECT_EQ(r.body, reply->body);
      expect_untouched();
    }
  }
}

TEST_F(AccessRoutesTest, PreflightsAnswerWithoutRunningAnything) {
  for (const Route& route : route_table()) {
    SCOPED_TRACE(route.path);
    auto allowed = run("OPTIONS", route.path, {{"Origin", APP}});
    EXPECT_EQ(204, allowed->status);
    EXPECT_EQ(headers_for_origin(reply_headers(), APP), allowed->headers);
    auto foreign = run("OPTIONS", route.path, {{"Origin", "http://127.0.0.1:8000"}});
    EXPECT_EQ(403, foreign->status);
    EXPECT_EQ(headers_for_origin(reply_headers(), ""), foreign->headers);
    expect_untouched();
  }
}

TEST_F(AccessRoutesTest, TheFrontEndWithTheTokenStillActs) {
  const HeaderList front_end = {{"Origin", APP}, {"Authorization", std::string("Bearer ") + TOKEN}};
  auto chunk = run("POST", "/encoder/chunk", front_end);
  EXPECT_EQ(200, chunk->status);
  EXPECT_EQ(headers_for_origin(reply_headers(), APP), chunk->headers);
  wf::testing::waitFor([&] { return encoders_.processes()[0].bytes_received() == 10u; },
                       std::chrono::seconds(10), "the chunk to reach the pipe");

  // A program that is not a browser sends no origin, only the token.
  auto stop = run("POST", "/encoder/stop", {{"authorization", std::string("bearer ") + TOKEN}});
  EXPECT_EQ(200, stop->status);
  EXPECT_EQ(reply_headers(), stop->headers);
  EXPECT_TRUE(encoders_.processes().empty());
}

// A browser loads the console before it can know the token; the page
// holds no data of the system, which it reads with the token afterwards.
TEST_F(AccessRoutesTest, TheConsolePageNeedsNoTokenButAnAllowedOrigin) {
  auto anonymous = run("GET", "/console", {});
  EXPECT_EQ(200, anonymous->status);
  EXPECT_EQ(console_headers(), anonymous->headers);

  auto own = run("GET", "/console", {{"Origin", APP}});
  EXPECT_EQ(200, own->status);
  EXPECT_EQ(headers_for_origin(console_headers(), APP), own->headers);

  auto foreign = run("GET", "/console", {{"Origin", "http://127.0.0.1:8000"}});
  EXPECT_EQ(403, foreign->status);
  EXPECT_EQ(R"({"error":"Origin not allowed"})", foreign->body);

  // Only GET on the page itself goes without the token.
  for (const char* method : {"HEAD", "POST", "PUT"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(401, run(method, "/console", {})->status);
  }
  expect_untouched();
}

}  // namespace
}  // namespace wf::bridge
