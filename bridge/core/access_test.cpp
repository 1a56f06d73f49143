#include "bridge/core/access.h"

#include <gtest/gtest.h>

#include "bridge/http/reply.h"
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

const std::string BEARER = std::string("Bearer ") + TOKEN;
std::string with_scheme(const char* scheme) {
  return std::string(scheme) + TOKEN;
}

// Which origin the reply names: "*" (the five headers as ever), one of the
// listed origins (with "Vary: Origin"), or none at all (with "Vary: Origin").
enum class Names { Any, App, Dev, Nobody };

HeaderList expected_headers(Names names) {
  switch (names) {
    case Names::Any:
      return reply_headers();
    case Names::App:
      return headers_for_origin(reply_headers(), APP);
    case Names::Dev:
      return headers_for_origin(reply_headers(), DEV);
    case Names::Nobody:
      return headers_for_origin(reply_headers(), "");
  }
  return {};
}

// The body follows from the status: the handler's answer for 200 (and only
// a 200 means the handler ran), the designed refusals, nothing for 204.
std::string expected_body(uint16_t status) {
  switch (status) {
    case 200:
      return R"({"handled":true})";
    case 401:
      return R"({"error":"Unauthorized"})";
    case 403:
      return R"({"error":"Origin not allowed"})";
    case 404:
      return R"({"error":"Not found"})";
  }
  return {};
}

struct Case {
  Setting setting;
  const char* method;
  const char* target;
  HeaderList headers;
  uint16_t status;
  Names names;
  const char* what;
};

const char* const EVIL = "http://evil.example";

std::vector<Case> cases() {
  using S = Setting;
  using N = Names;
  // clang-format off
  return {
      // The token alone.
      {S::Token, "GET", "/thing", {}, 401, N::Any, "no header"},
      {S::Token, "GET", "/thing", {{"Authorization", "Bearer 0123456789abcdef0123"}}, 401, N::Any, "wrong token"},
      {S::Token, "POST", "/act", {{"Authorization", BEARER.substr(0, BEARER.size() - 1)}}, 401, N::Any, "token cut short"},
      {S::Token, "POST", "/act", {{"Authorization", BEARER + "0"}}, 401, N::Any, "token with more"},
      {S::Token, "GET", "/thing", {{"Authorization", BEARER}}, 200, N::Any, "right token"},
      {S::Token, "POST", "/act", {{"aUTHORIZATION", with_scheme("bEARER ")}}, 200, N::Any, "name and scheme in any case"},
      {S::Token, "POST", "/act", {{"Authorization", with_scheme("Bearer   ")}}, 200, N::Any, "blanks after the scheme"},
      {S::Token, "GET", "/thing", {{"Authorization", with_scheme("Basic ")}}, 401, N::Any, "wrong scheme"},
      {S::Token, "GET", "/thing", {{"Authorization", with_scheme("Bearer")}}, 401, N::Any, "scheme without a blank"},
      {S::Token, "GET", "/thing", {{"Authorization", TOKEN}}, 401, N::Any, "bare token"},
      {S::Token, "GET", "/thing", {{"X-Token", BEARER}}, 401, N::Any, "token in another header"},
      {S::Token, "GET", "/nowhere", {}, 401, N::Any, "unknown route without token"},
      {S::Token, "GET", "/nowhere", {{"Authorization", BEARER}}, 404, N::Any, "unknown route with token"},
      {S::Token, "OPTIONS", "/act", {}, 204, N::Any, "OPTIONS needs no token"},
      {S::Token, "POST", "/act", {{"Origin", EVIL}, {"Authorization", BEARER}}, 200, N::Any, "any origin with the token alone"},
      // The origins alone.
      {S::Origins, "POST", "/act", {}, 200, N::Any, "no origin"},
      {S::Origins, "GET", "/thing", {{"Origin", APP}}, 200, N::App, "allowed origin"},
      {S::Origins, "POST", "/act", {{"origin", DEV}}, 200, N::Dev, "second allowed origin"},
      {S::Origins, "POST", "/act", {{"Origin", EVIL}}, 403, N::Nobody, "foreign origin"},
      {S::Origins, "POST", "/act", {{"Origin", "APP://wrenfield"}}, 403, N::Nobody, "origin differing in case"},
      {S::Origins, "POST", "/act", {{"Origin", "http://localhost:5174"}}, 403, N::Nobody, "origin differing in port"},
      {S::Origins, "POST", "/act", {{"Origin", "app://wrenfield.evil"}}, 403, N::Nobody, "origin with a suffix"},
      {S::Origins, "POST", "/act", {{"Origin", "null"}}, 403, N::Nobody, "opaque origin"},
      {S::Origins, "OPTIONS", "/act", {{"Origin", EVIL}}, 403, N::Nobody, "preflight from a foreign origin"},
      {S::Origins, "OPTIONS", "/act", {{"Origin", APP}}, 204, N::App, "preflight from an allowed origin"},
      {S::Origins, "GET", "/nowhere", {{"Origin", APP}}, 404, N::App, "unknown route from an allowed origin"},
      // Both: the origin first, then the token.
      {S::Both, "POST", "/act", {}, 401, N::Any, "no header"},
      {S::Both, "POST", "/act", {{"Authorization", "Bearer nope"}}, 401, N::Any, "wrong token"},
      {S::Both, "POST", "/act", {{"Authorization", BEARER}}, 200, N::Any, "right token, no origin"},
      {S::Both, "POST", "/act", {{"Authorization", with_scheme("Token ")}}, 401, N::Any, "wrong scheme"},
      {S::Both, "POST", "/act", {{"Origin", EVIL}, {"Authorization", BEARER}}, 403, N::Nobody, "foreign origin with the token"},
      {S::Both, "POST", "/act", {{"Origin", EVIL}}, 403, N::Nobody, "foreign origin without the token"},
      {S::Both, "POST", "/act", {{"Origin", APP}, {"Authorization", BEARER}}, 200, N::App, "allowed origin with the token"},
      {S::Both, "GET", "/thing", {{"Origin", APP}}, 401, N::App, "allowed origin without the token"},
      {S::Both, "OPTIONS", "/act", {{"Origin", APP}, {"Access-Control-Request-Method", "POST"}}, 204, N::App, "preflight from an allowed origin"},
      {S::Both, "OPTIONS", "/act", {{"Origin", EVIL}}, 403, N::Nobody, "preflight from a foreign origin"},
      {S::Both, "OPTIONS", "/act", {}, 204, N::Any, "preflight without origin"},
      // Both off: everyone is answered as ever.
      {S::Open, "POST", "/act", {{"Origin", EVIL}}, 200, N::Any, "foreign origin"},
      {S::Open, "GET", "/thing", {{"Authorization", "Bearer nope"}}, 200, N::Any, "wrong token"},
      {S::Open, "OPTIONS", "/act", {{"Origin", EVIL}}, 204, N::Any, "preflight"},
  };
  // clang-format on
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
    EXPECT_EQ(expected_headers(c.names), reply->headers);
    if (c.status != 204) {
      EXPECT_EQ(expected_body(c.status), reply->body);
    }
    EXPECT_EQ(c.status == 200 ? 1 : 0, handler_runs);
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
  EXPECT_EQ(expected_headers(Names::App), echoed->headers);

  auto fail = std::make_unique<MemoryRequest>("POST", "/fail", "", headers);
  auto failed = fail->reply();
  EXPECT_FALSE(dispatch(std::move(fail), context, table).ok());
  EXPECT_EQ(500, failed->status);
  EXPECT_TRUE(failed->headers.empty());
}

}  // namespace
}  // namespace wf::bridge
