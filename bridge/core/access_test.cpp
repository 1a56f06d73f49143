#include "bridge/core/access.h"

#include <gtest/gtest.h>

#include "bridge/core/reply.h"
#include "bridge/core/route_context.h"

namespace wf::bridge {
namespace {

const char* const TOKEN = "s3cret-t0ken-0123456789";
const char* const APP = "app://wrenfield";
const char* const DEV = "http://localhost:5173";

std::string message(const Result<AccessPolicy>& r) {
  return r ? "ok" : r.error().message();
}

TEST(AccessPolicyParse, UnsetOrEmptyIsOpen) {
  for (auto text : {std::optional<std::string_view>(), std::optional<std::string_view>("")}) {
    auto policy = parse_access_policy(text, text);
    ASSERT_TRUE(policy);
    EXPECT_TRUE(policy->open());
  }
}

TEST(AccessPolicyParse, KeepsTheTokenAndTheOriginsInOrder) {
  auto policy =
      parse_access_policy(TOKEN, " app://wrenfield ,http://localhost:5173,\thttp://[::1]:8080");
  ASSERT_TRUE(policy) << message(policy);
  EXPECT_EQ(TOKEN, policy->token);
  EXPECT_EQ((std::vector<std::string>{APP, DEV, "http://[::1]:8080"}), policy->origins);
}

TEST(AccessPolicyParse, AcceptsOriginsAsBrowsersSendThem) {
  for (const char* origin : {"app://wrenfield", "http://localhost:5173",
                             "https://studio.example.com", "http://127.0.0.1:65535", "http://[::1]",
                             "chrome-extension://abcdef", "http://a_b.local:1"}) {
    EXPECT_EQ("ok", message(parse_access_policy(std::nullopt, origin))) << origin;
  }
}

TEST(AccessPolicyParse, RefusesOriginsThatCouldNeverMatch) {
  for (const char* origin : {"localhost:5173",
                             "http://",
                             "://host",
                             "http:/host",
                             "http://host/",
                             "http://host/path",
                             "http://host:",
                             "http://host:65536",
                             "http://host:0800",
                             "http://host:80a",
                             "http://user@host",
                             "HTTP://host",
                             "http://Host",
                             "http://host?x",
                             "null",
                             "*",
                             "1http://host",
                             "http://[::1",
                             "http://[]",
                             "http://ho st"}) {
    EXPECT_EQ("WRENFIELD_BRIDGE_ORIGINS: \"" + std::string(origin) +
                  "\" is not of the form scheme://host[:port] in lower case",
              message(parse_access_policy(std::nullopt, origin)))
        << origin;
  }
}

TEST(AccessPolicyParse, RefusesEmptyEntries) {
  for (const char* list : {",", "app://wrenfield,", ",app://wrenfield", "app://a,,app://b", " "}) {
    EXPECT_EQ("WRENFIELD_BRIDGE_ORIGINS has an empty entry",
              message(parse_access_policy(std::nullopt, list)))
        << list;
  }
}

TEST(AccessPolicyParse, RefusesUnusableTokensWithoutQuotingThem) {
  EXPECT_EQ("ok", message(parse_access_policy("0123456789abcdef", std::nullopt)));
  const std::pair<std::string, std::string> cases[] = {
      {"0123456789abcde", "WRENFIELD_BRIDGE_TOKEN is shorter than 16 bytes"},
      {"x", "WRENFIELD_BRIDGE_TOKEN is shorter than 16 bytes"},
      {"0123456789 abcdef", "WRENFIELD_BRIDGE_TOKEN may hold visible ASCII characters only"},
      {"0123456789abcdef\n", "WRENFIELD_BRIDGE_TOKEN may hold visible ASCII characters only"},
      {"0123456789abcdef\xc3\xa9", "WRENFIELD_BRIDGE_TOKEN may hold visible ASCII characters only"},
  };
  for (const auto& [token, expected] : cases) {
    EXPECT_EQ(expected, message(parse_access_policy(token, std::nullopt))) << token;
  }
  // A bad token is reported even when the origins are fine, and the other way round.
  EXPECT_EQ("WRENFIELD_BRIDGE_TOKEN is shorter than 16 bytes",
            message(parse_access_policy("short", APP)));
  EXPECT_EQ("WRENFIELD_BRIDGE_ORIGINS has an empty entry",
            message(parse_access_policy(TOKEN, ",")));
}

TEST(SameSecret, MatchesOnlyTheWholeSecret) {
  EXPECT_TRUE(same_secret(TOKEN, TOKEN));
  const std::string t = TOKEN;
  for (const std::string& other :
       {std::string(), t.substr(0, t.size() - 1), t + "x", "x" + t, std::string(t.size(), 'a'),
        t.substr(0, t.size() - 1) + "X", std::string(t.data(), t.size()) + '\0'}) {
    EXPECT_FALSE(same_secret(other, t)) << other;
  }
}

TEST(HeadersForOrigin, ReplacesTheWildcardAndAddsVary) {
  HeaderList expected = reply_headers();
  expected[1].second = APP;
  expected.emplace_back("Vary", "Origin");
  EXPECT_EQ(expected, headers_for_origin(reply_headers(), APP));
}

TEST(HeadersForOrigin, NamesNoOriginForAnEmptyOne) {
  HeaderList expected = reply_headers();
  expected.erase(expected.begin() + 1);
  expected.emplace_back("Vary", "Origin");
  EXPECT_EQ(expected, headers_for_origin(reply_headers(), ""));
}

// Requests × settings through dispatch, with handlers that count their runs.

int handler_runs = 0;

Status answer(RequestPtr request, RouteContext&) {
  ++handler_runs;
  return send_json(std::move(request), 200, nlohmann::json{{"handled", true}});
}

const Route TABLE[] = {
    {"GET", "/thing", answer},
    {"POST", "/act", answer},
};

enum class Setting { Open, Token, Origins, Both };

const char* setting_name(Setting s) {
  switch (s) {
    case Setting::Open:
      return "open";
    case Setting::Token:
      return "token";
    case Setting::Origins:
      return "origins";
    case Setting::Both:
      return "both";
  }
  return "?";
}

AccessPolicy policy_for(Setting s) {
  const bool token = s == Setting::Token || s == Setting::Both;
  const bool origins = s == Setting::Origins || s == Setting::Both;
  auto p = parse_access_policy(
      token ? std::optional<std::string_view>(TOKEN) : std::nullopt,
      origins ? std::optional<std::string_view>("app://wrenfield,http://localhost:5173")
              : std::nullopt);
  return *p;
}

HeaderList five() {
  return reply_headers();
}
HeaderList for_origin(const char* origin) {
  return headers_for_origin(reply_headers(), origin);
}
// A refusal that no page can read.
HeaderList unreadable() {
  return headers_for_origin(reply_headers(), "");
}

const std::string BEARER = std::string("Bearer ") + TOKEN;
const std::string UNAUTHORIZED = R"({"error":"Unauthorized"})";
const std::string FORBIDDEN = R"({"error":"Origin not allowed"})";
const std::string HANDLED = R"({"handled":true})";

struct Case {
  const char* what;
  Setting setting;
  const char* method;
  const char* target;
  HeaderList headers;
  uint16_t status;
  HeaderList reply_headers;
  std::string body;  // "" for 204
  bool handled;
};

std::vector<Case> cases() {
  using S = Setting;
  return {
      // The token alone.
      {"no header", S::Token, "GET", "/thing", {}, 401, five(), UNAUTHORIZED, false},
      {"wrong token",
       S::Token,
       "GET",
       "/thing",
       {{"Authorization", "Bearer 0123456789abcdef0123"}},
       401,
       five(),
       UNAUTHORIZED,
       false},
      {"token cut short",
       S::Token,
       "POST",
       "/act",
       {{"Authorization", BEARER.substr(0, BEARER.size() - 1)}},
       401,
       five(),
       UNAUTHORIZED,
       false},
      {"token with more",
       S::Token,
       "POST",
       "/act",
       {{"Authorization", BEARER + "0"}},
       401,
       five(),
       UNAUTHORIZED,
       false},
      {"right token",
       S::Token,
       "GET",
       "/thing",
       {{"Authorization", BEARER}},
       200,
       five(),
       HANDLED,
       true},
      {"name and scheme in any case",
       S::Token,
       "POST",
       "/act",
       {{"aUTHORIZATION", std::string("bEARER ") + TOKEN}},
       200,
       five(),
       HANDLED,
       true},
      {"wrong scheme",
       S::Token,
       "GET",
       "/thing",
       {{"Authorization", std::string("Basic ") + TOKEN}},
       401,
       five(),
       UNAUTHORIZED,
       false},
      {"scheme without a space",
       S::Token,
       "GET",
       "/thing",
       {{"Authorization", std::string("Bearer") + TOKEN}},
       401,
       five(),
       UNAUTHORIZED,
       false},
      {"bare token",
       S::Token,
       "GET",
       "/thing",
       {{"Authorization", TOKEN}},
       401,
       five(),
       UNAUTHORIZED,
       false},
      {"token in another header",
       S::Token,
       "GET",
       "/thing",
       {{"X-Token", BEARER}},
       401,
       five(),
       UNAUTHORIZED,
       false},
      {"unknown route without token",
       S::Token,
       "GET",
       "/nowhere",
       {},
       401,
       five(),
       UNAUTHORIZED,
       false},
      {"unknown route with token",
       S::Token,
       "GET",
       "/nowhere",
       {{"Authorization", BEARER}},
       404,
       five(),
       R"({"error":"Not found"})",
       false},
      {"OPTIONS needs no token", S::Token, "OPTIONS", "/act", {}, 204, five(), "", false},
      {"any origin with the token alone",
       S::Token,
       "POST",
       "/act",
       {{"Origin", "http://evil.example"}, {"Authorization", BEARER}},
       200,
       five(),
       HANDLED,
       true},
      // The origins alone.
      {"no origin", S::Origins, "POST", "/act", {}, 200, five(), HANDLED, true},
      {"allowed origin",
       S::Origins,
       "GET",
       "/thing",
       {{"Origin", APP}},
       200,
       for_origin(APP),
       HANDLED,
       true},
      {"second allowed origin",
       S::Origins,
       "POST",
       "/act",
       {{"origin", DEV}},
       200,
       for_origin(DEV),
       HANDLED,
       true},
      {"foreign origin",
       S::Origins,
       "POST",
       "/act",
       {{"Origin", "http://evil.example"}},
       403,
       unreadable(),
       FORBIDDEN,
       false},
      {"origin differing in case",
       S::Origins,
       "POST",
       "/act",
       {{"Origin", "APP://wrenfield"}},
       403,
       unreadable(),
       FORBIDDEN,
       false},
      {"origin differing in port",
       S::Origins,
       "POST",
       "/act",
       {{"Origin", "http://localhost:5174"}},
       403,
       unreadable(),
       FORBIDDEN,
       false},
      {"origin with a suffix",
       S::Origins,
       "POST",
       "/act",
       {{"Origin", "app://wrenfield.evil"}},
       403,
       unreadable(),
       FORBIDDEN,
       false},
      {"opaque origin",
       S::Origins,
       "POST",
       "/act",
       {{"Origin", "null"}},
       403,
       unreadable(),
       FORBIDDEN,
       false},
      {"preflight from a foreign origin",
       S::Origins,
       "OPTIONS",
       "/act",
       {{"Origin", "http://evil.example"}},
       403,
       unreadable(),
       FORBIDDEN,
       false},
      {"preflight from an allowed origin",
       S::Origins,
       "OPTIONS",
       "/act",
       {{"Origin", APP}},
       204,
       for_origin(APP),
       "",
       false},
      {"unknown route from an allowed origin",
       S::Origins,
       "GET",
       "/nowhere",
       {{"Origin", APP}},
       404,
       for_origin(APP),
       R"({"error":"Not found"})",
       false},
      // Both: the origin first, then the token.
      {"both, no header", S::Both, "POST", "/act", {}, 401, five(), UNAUTHORIZED, false},
      {"both, wrong token",
       S::Both,
       "POST",
       "/act",
       {{"Authorization", "Bearer nope"}},
       401,
       five(),
       UNAUTHORIZED,
       false},
      {"both, right token",
       S::Both,
       "POST",
       "/act",
       {{"Authorization", BEARER}},
       200,
       five(),
       HANDLED,
       true},
      {"both, wrong scheme",
       S::Both,
       "POST",
       "/act",
       {{"Authorization", std::string("Token ") + TOKEN}},
       401,
       five(),
       UNAUTHORIZED,
       false},
      {"both, foreign origin with the token",
       S::Both,
       "POST",
       "/act",
       {{"Origin", "http://evil.example"}, {"Authorization", BEARER}},
       403,
       unreadable(),
       FORBIDDEN,
       false},
      {"both, foreign origin without the token",
       S::Both,
       "POST",
       "/act",
       {{"Origin", "http://evil.example"}},
       403,
       unreadable(),
       FORBIDDEN,
       false},
      {"both, allowed origin with the token",
       S::Both,
       "POST",
       "/act",
       {{"Origin", APP}, {"Authorization", BEARER}},
       200,
       for_origin(APP),
       HANDLED,
       true},
      {"both, allowed origin without the token",
       S::Both,
       "GET",
       "/thing",
       {{"Origin", APP}},
       401,
       for_origin(APP),
       UNAUTHORIZED,
       false},
      {"both, preflight from an allowed origin",
       S::Both,
       "OPTIONS",
       "/act",
       {{"Origin", APP}, {"Access-Control-Request-Method", "POST"}},
       204,
       for_origin(APP),
       "",
       false},
      {"both, preflight from a foreign origin",
       S::Both,
       "OPTIONS",
       "/act",
       {{"Origin", "http://evil.example"}},
       403,
       unreadable(),
       FORBIDDEN,
       false},
      {"both, preflight without origin", S::Both, "OPTIONS", "/act", {}, 204, five(), "", false},
      // Both off: everyone is answered as ever.
      {"open, foreign origin",
       S::Open,
       "POST",
       "/act",
       {{"Origin", "http://evil.example"}},
       200,
       five(),
       HANDLED,
       true},
      {"open, wrong token",
       S::Open,
       "GET",
       "/thing",
       {{"Authorization", "Bearer nope"}},
       200,
       five(),
       HANDLED,
       true},
      {"open, preflight",
       S::Open,
       "OPTIONS",
       "/act",
       {{"Origin", "http://evil.example"}},
       204,
       five(),
       "",
       false},
  };
}

TEST(AccessDispatch, RequestsBySettings) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(std::string(setting_name(c.setting)) + ": " + c.what);
    const AccessPolicy policy = policy_for(c.setting);
    RouteContext context{std::make_shared<SharedState>()};
    context.access = &policy;
    auto request = std::make_unique<MemoryRequest>(c.method, c.target, "body", c.headers);
    auto reply = request->reply();
    handler_runs = 0;
    EXPECT_TRUE(dispatch(std::move(request), context, TABLE).ok());
    EXPECT_TRUE(reply->answered);
    EXPECT_EQ(c.status, reply->status);
    EXPECT_EQ(c.reply_headers, reply->headers);
    if (c.status != 204) {
      EXPECT_EQ(c.body, reply->body);
    }
    EXPECT_EQ(c.handled ? 1 : 0, handler_runs);
  }
}

Status give_up(RequestPtr, RouteContext&) {
  return Error("handler failed");
}

Status echo_body(RequestPtr request, RouteContext&) {
  std::string body = request->take_body();
  return send_json(std::move(request), 200, nlohmann::json{{"body", body}});
}

TEST(AccessDispatch, AnAllowedOriginsRequestKeepsItsBodyAndItsEmpty500) {
  const AccessPolicy policy = policy_for(Setting::Both);
  RouteContext context{std::make_shared<SharedState>()};
  context.access = &policy;
  const Route table[] = {{"POST", "/echo", echo_body}, {"POST", "/fail", give_up}};
  const HeaderList headers = {{"Origin", APP}, {"Authorization", BEARER}};

  auto echo = std::make_unique<MemoryRequest>("POST", "/echo?x=1", "bytes\x01", headers);
  auto echoed = echo->reply();
  ASSERT_TRUE(dispatch(std::move(echo), context, table).ok());
  EXPECT_EQ(R"({"body":"bytes\u0001"})", echoed->body);
  EXPECT_EQ(for_origin(APP), echoed->headers);

  auto fail = std::make_unique<MemoryRequest>("POST", "/fail", "", headers);
  auto failed = fail->reply();
  EXPECT_FALSE(dispatch(std::move(fail), context, table).ok());
  EXPECT_EQ(500, failed->status);
  EXPECT_TRUE(failed->headers.empty());
}

}  // namespace
}  // namespace wf::bridge
