#include "bridge/routes.h"

#include <gtest/gtest.h>

#include "bridge/console/console.h"
#include "bridge/console/console_page.h"
#include "bridge/devices/device_layer_fake.h"
#include "bridge/health.h"
#include "bridge/http/reply.h"
#include "bridge/http/request.h"
#include "bridge/metering/stream_slot.h"

namespace wf::bridge {
namespace {

TEST(Routes, PoisonedLockFailsHealthWhileDevicesStillAnswers) {
  FakeDeviceLayer layer;
  layer.add("Mic", {fixed_range(1, 48000)});
  StreamSlot slot;
  RouteContext context{std::make_shared<SharedState>(), &slot, nullptr, &layer};
  context.state->poison();

  for (const char* path : {"/health", "/meters"}) {
    auto request = std::make_unique<MemoryRequest>("GET", path);
    auto reply = request->reply();
    Status s = handle_request(std::move(request), context);
    ASSERT_FALSE(s.ok()) << path;
    EXPECT_EQ("state lock poisoned", s.error().message());
    EXPECT_EQ(500, reply->status);  // given up unanswered
    EXPECT_TRUE(reply->headers.empty());
  }

  auto request = std::make_unique<MemoryRequest>("GET", "/devices");
  auto reply = request->reply();
  ASSERT_TRUE(handle_request(std::move(request), context).ok());
  EXPECT_EQ(200, reply->status);
  EXPECT_NE(std::string::npos, reply->body.find("\"0:Mic\""));
}

TEST(Health, OnAPoisonedLockIsAGenericFailure) {
  RouteContext context{std::make_shared<SharedState>()};
  context.state->poison();
  const Route health[] = {{"GET", "/health", handle_health}};
  auto request = std::make_unique<MemoryRequest>("GET", "/health");
  auto reply = request->reply();
  Status s = dispatch(std::move(request), context, health);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ("state lock poisoned", s.error().message());
  EXPECT_EQ(500, reply->status);
}

std::shared_ptr<const MemoryRequest::Reply> console_request(const std::string& method,
                                                            const std::string& target) {
  RouteContext context{std::make_shared<SharedState>()};
  auto request = std::make_unique<MemoryRequest>(method, target);
  auto reply = request->reply();
  EXPECT_TRUE(handle_request(std::move(request), context).ok());
  return reply;
}

TEST(Console, IsOneHtmlPageWithTheCorsHeadersAndAStrictPolicy) {
  for (const char* target : {"/console", "/console?debug=1"}) {
    SCOPED_TRACE(target);
    auto reply = console_request("GET", target);
    EXPECT_EQ(200, reply->status);
    EXPECT_EQ(CONSOLE_PAGE, reply->body);
    EXPECT_EQ(console_headers(), reply->headers);
  }
  const HeaderList& headers = console_headers();
  ASSERT_GE(headers.size(), reply_headers().size());
  EXPECT_EQ(HeaderList::value_type("Content-Type", "text/html; charset=utf-8"), headers[0]);
  // The four cross-origin headers of every designed reply, in their order.
  for (size_t i = 1; i < reply_headers().size(); ++i) {
    EXPECT_EQ(reply_headers()[i], headers[i]);
  }
  std::string policy;
  for (const auto& [name, value] : headers) {
    if (name == "Content-Security-Policy")
      policy = value;
  }
  EXPECT_EQ(CONSOLE_POLICY, policy);
  for (const char* part : {"default-src 'none'", "script-src 'sha256-", "style-src 'sha256-",
                           "connect-src 'self'", "frame-ancestors 'none'"}) {
    EXPECT_NE(std::string::npos, policy.find(part)) << part;
  }
  for (const char* loose : {"unsafe-inline", "unsafe-eval", "*", "http:", "data:"}) {
    EXPECT_EQ(std::string::npos, policy.find(loose)) << loose;
  }
}

TEST(Console, IsSelfContained) {
  const std::string_view page = CONSOLE_PAGE;
  EXPECT_EQ(0u, page.find("<!doctype html>"));
  // One inline script and one inline style, which the policy names by hash;
  // nothing loaded from anywhere, no handler attributes, no style
  // attributes (the policy would refuse them).
  for (const char* banned :
       {"<script src", "<link", "@import", "url(", "<iframe", " onclick=", " onload=", " style=\"",
        "innerHTML", "insertAdjacentHTML", "document.write", "eval(", "localStorage",
        "sessionStorage", "document.cookie"}) {
    EXPECT_EQ(std::string::npos, page.find(banned)) << banned;
  }
}

TEST(Console, OtherMethodsAndNearbyPathsKeepTheirReplies) {
  for (const auto& [method, target] :
       std::vector<std::pair<std::string, std::string>>{{"HEAD", "/console"},
                                                        {"POST", "/console"},
                                                        {"PUT", "/console"},
                                                        {"GET", "/console/"},
                                                        {"GET", "/Console"},
                                                        {"GET", "/console.html"}}) {
    SCOPED_TRACE(method + " " + target);
    auto reply = console_request(method, target);
    EXPECT_EQ(404, reply->status);
    EXPECT_EQ(reply_headers(), reply->headers);
    if (method != "HEAD") {
      EXPECT_EQ(R"({"error":"Not found"})", reply->body);
    }
  }
  auto preflight = console_request("OPTIONS", "/console");
  EXPECT_EQ(204, preflight->status);
  EXPECT_EQ(reply_headers(), preflight->headers);
}

}  // namespace
}  // namespace wf::bridge
