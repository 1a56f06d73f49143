#include "channel/envelope.h"

#include <gtest/gtest.h>

#include "channel/nesting.h"

namespace wf::host {
namespace {

using nlohmann::json;

TEST(RouteLine, SendsOnlyProcessObjectsToTheAudioWorker) {
  struct Case {
    std::string line;
    Route route;
  };
  const Case cases[] = {
      {R"({"id":1,"op":"process","pcm":[]})", Route::Process},
      {"{\"op\":\"process\"}\r", Route::Process},
      {R"({"op":"Process"})", Route::Command},
      {R"({"op":"scan"})", Route::Command},
      {R"({"id":1})", Route::Command},
      {R"({"op":7})", Route::Command},
      {R"(["process"])", Route::Command},
      {R"({"op":"process"} x)", Route::Command},
      {"", Route::Command},
      {"   ", Route::Command},
  };
  for (const Case& c : cases) {
    QueuedLine parsed;
    EXPECT_EQ(c.route, routeLine(c.line, parsed)) << c.line;
  }
}

TEST(RouteLine, MarksEmptyLinesAndKeepsParseErrors) {
  QueuedLine parsed;
  routeLine("", parsed);
  EXPECT_TRUE(parsed.empty);

  routeLine(" ", parsed);
  EXPECT_FALSE(parsed.empty);
  ASSERT_TRUE(parsed.parseError.has_value());
  EXPECT_NE(std::string::npos, parsed.parseError->find("[json.exception.parse_error.101]"));
}

// `depth` objects, each the value of the one around it, with a number at
// their heart.
std::string nested(size_t depth) {
  std::string text;
  for (size_t i = 0; i < depth; ++i) {
    text += "{\"a\":";
  }
  text += "1";
  text += std::string(depth, '}');
  return text;
}

TEST(RouteLine, RefusesLinesNestedBeyondTheLimitAsUnparsable) {
  const std::string limitError = "[json.exception.parse_error.101] parse error at line 1, column " +
                                 std::to_string(2 + 5 * MAX_NESTING) +
                                 ": syntax error while parsing value - nesting deeper than " +
                                 std::to_string(MAX_NESTING) + " levels";
  struct Case {
    std::string line;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      // The request object and its "id" make two levels more than the id's own.
      {"{\"id\":" + nested(MAX_NESTING - 1) + ",\"op\":\"scan\"}", std::nullopt},
      {"{\"id\":" + nested(MAX_NESTING) + ",\"op\":\"scan\"}", limitError},
      {"{\"id\":" + nested(50000) + ",\"op\":\"scan\"}", limitError},
      {"{\"id\":" + nested(50000) + ",\"op\":\"process\",\"pcm\":[]}", limitError},
      // A line that goes wrong before it goes too deep gets the parser's error.
      {"{\"id\" 1," + nested(50000) + "}",
       "[json.exception.parse_error.101] parse error at line 1, column 7: syntax error while "
       "parsing object separator - unexpected number literal; expected ':'"},
      // Past the bracket nothing is read: the depth is the line's first fault.
      {"{\"id\":" + nested(MAX_NESTING) + "x", limitError},
  };
  for (const Case& c : cases) {
    QueuedLine parsed;
    EXPECT_EQ(Route::Command, routeLine(c.line, parsed)) << c.line.substr(0, 40);
    EXPECT_EQ(c.error, parsed.parseError) << c.line.substr(0, 40);
    if (c.error) {
      // Answered as any line the parser refuses: "error" alone.
      EXPECT_EQ((json{{"error", *c.error}}),
                runEnvelope(parsed, [](const json&) { return json(true); }));
    }
  }
}

TEST(RunEnvelope, CopiesTheIdOfAnyKind) {
  for (const char* id : {"1", "\"a\"", "null", "{\"k\":[1,2]}", "-2.5"}) {
    QueuedLine line;
    routeLine(std::string("{\"id\":") + id + ",\"op\":\"x\"}", line);
    json reply = runEnvelope(line, [](const json&) { return json(true); });
    EXPECT_EQ(json::parse(id), reply.at("id"));
    EXPECT_EQ(json(true), reply.at("result"));
    EXPECT_EQ(2u, reply.size());
  }
}

TEST(RunEnvelope, ReportsFailuresWithTheLibraryText) {
  struct Case {
    std::string line;
    json expected;
  };
  const Case cases[] = {
      {R"({"op":"x"})", {{"error", "[json.exception.out_of_range.403] key 'id' not found"}}},
      {R"([1,2])", {{"error", "[json.exception.type_error.304] cannot use at() with array"}}},
      {R"({"id":3,"op":"x"})", {{"error", "broken"}, {"id", 3}}},
  };
  for (const Case& c : cases) {
    QueuedLine line;
    routeLine(c.line, line);
    json reply = runEnvelope(line, [](const json&) -> json { throw std::runtime_error("broken"); });
    EXPECT_EQ(c.expected, reply) << c.line;
  }
}

TEST(ReplyLine, IsCompactSortedAndUnescaped) {
  json reply = {{"result", {{"zeta", 1}, {"alpha", "Grüße — ok"}}}, {"id", "x"}};
  EXPECT_EQ("{\"id\":\"x\",\"result\":{\"alpha\":\"Grüße — ok\",\"zeta\":1}}\n", replyLine(reply));
}

TEST(ReplyLine, ReplacesBytesThatAreNotUtf8) {
  json reply = {{"error", std::string("bad \xff\xfe name")}, {"id", 1}};
  EXPECT_EQ("{\"error\":\"bad \xEF\xBF\xBD\xEF\xBF\xBD name\",\"id\":1}\n", replyLine(reply));
}

}  // namespace
}  // namespace wf::host
