#include "editor/json_indent.h"

#include <gtest/gtest.h>

#include <boost/describe.hpp>

#include "common/config_limits.h"
#include "common/json_codec.h"

namespace editor {
namespace {

struct IndentCase {
  const char* name;
  std::string input;
  int indent;
  std::string expected;
};

TEST(IndentJson, ReindentsWithoutTouchingTokens) {
  const IndentCase cases[] = {
      {"two spaces", R"({"a":1})", 2, "{\n  \"a\": 1\n}"},
      {"nested four", R"({"a":[1,{"b":null}],"c":true})", 4,
       "{\n    \"a\": [\n        1,\n        {\n            \"b\": null\n        }\n    ],\n    \"c\": true\n}"},
      {"empty containers stay on their line", "{ \"a\" : [ ] , \"b\" : {\n} }", 2, "{\n  \"a\": [],\n  \"b\": {}\n}"},
      {"numbers keep their spelling", "[0.5,1e3,-0,1E+2,10.50,12345678901234567890]", 0,
       "[\n0.5,\n1e3,\n-0,\n1E+2,\n10.50,\n12345678901234567890\n]"},
      {"escapes and text stay", R"({"s":"a\u00e9\n\"q\"\/ 礼物 ,:{}[]"})", 1, "{\n \"s\": \"a\\u00e9\\n\\\"q\\\"\\/ 礼物 ,:{}[]\"\n}"},
      {"duplicate members and order stay", R"({"b":1,"a":2,"b":3})", 1, "{\n \"b\": 1,\n \"a\": 2,\n \"b\": 3\n}"},
      {"top-level scalar", "  \"x\"  ", 4, "\"x\""},
      {"already indented text is normalised", "{\r\n\t\"a\":\t1\r\n}", 2, "{\n  \"a\": 1\n}"},
  };
  for (const auto& c : cases) {
    std::string out;
    common::Status status = IndentJson(c.input, c.indent, out);
    ASSERT_TRUE(status.ok()) << c.name << ": " << status.message();
    EXPECT_EQ(out, c.expected) << c.name;
    EXPECT_TRUE(CheckJson(out).ok()) << c.name;
  }
}

TEST(CheckJson, RejectsWhatIsNotJson) {
  const std::pair<const char*, std::string> cases[] = {
      {"bare key", "{a:1}"},
      {"trailing comma", "[1,2,]"},
      {"leading zero", "[01]"},
      {"bare decimal point", "[1.]"},
      {"plus sign", "[+1]"},
      {"single quotes", "{'a':1}"},
      {"unknown escape", R"(["\x"])"},
      {"short unicode escape", R"(["\u12"])"},
      {"raw control character", std::string("[\"a\tb\"]")},
      {"invalid UTF-8", std::string("[\"\xC3\x28\"]")},
      {"surrogate encoded as UTF-8", std::string("[\"\xED\xA0\x80\"]")},
      {"unterminated string", "[\"abc"},
      {"unclosed object", "{\"a\":1"},
      {"missing colon", "{\"a\" 1}"},
      {"two values", "{} {}"},
      {"misspelt literal", "[tru]"},
      {"NaN", "[NaN]"},
      {"nothing", ""},
      {"too deep", std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']')},
  };
  for (const auto& [name, text] : cases) {
    EXPECT_FALSE(CheckJson(text).ok()) << name;
    std::string out;
    EXPECT_FALSE(IndentJson(text, 2, out).ok()) << name;
  }
  EXPECT_TRUE(CheckJson(std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']')).ok());
}

TEST(CheckJson, ErrorNamesTheCharacterAndOffset) {
  common::Status status = CheckJson("{\"a\":1,}");
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.message().find("'}'"), std::string::npos) << status.message();
  EXPECT_NE(status.message().find("offset 7"), std::string::npos) << status.message();
  EXPECT_EQ(CheckJson("[1").message(), "unexpected end of JSON input");
}

// Indentation grows with depth times width; a text whose indented form would not fit in memory
// is refused instead of built.
TEST(IndentJson, RefusesOutputBeyondTheLimit) {
  std::string deep = std::string(9000, '[') + std::string(9000, ']');
  ASSERT_TRUE(CheckJson(deep).ok());
  std::string out;
  common::Status status = IndentJson(deep, 16, out);
  EXPECT_FALSE(status.ok());
  EXPECT_NE(status.message().find("exceed"), std::string::npos) << status.message();
}

// `levels` objects, each but the innermost (empty) one holding the next.
std::string NestedObjects(size_t levels) {
  std::string text;
  for (size_t i = 1; i < levels; ++i) text += "{\"n\":";
  text += "{}";
  text.append(levels - 1, '}');
  return text;
}

struct AnyRecord {
  int a = 0;
};
BOOST_DESCRIBE_STRUCT(AnyRecord, (), (a))

TEST(MeasureJson, CountsDepthAsTheControllerDoesAndSizeAsIndentJsonWrites) {
  const std::pair<std::string, size_t> depths[] = {{"1", 0}, {"[]", 1}, {R"({"a":[{}],"b":[[1]]})", 3}, {"[[],[[]]]", 3}};
  for (const auto& [text, depth] : depths) {
    JsonShape shape;
    ASSERT_TRUE(MeasureJson(text, 4, shape).ok()) << text;
    EXPECT_EQ(shape.depth, depth) << text;
    std::string indented;
    ASSERT_TRUE(IndentJson(text, 4, indented).ok());
    EXPECT_EQ(shape.indented_size, indented.size()) << text;
  }
  // The controller's decoder reads the deepest document the editor lets through, and not one more.
  for (size_t levels : {common::kConfigMaxDepth, common::kConfigMaxDepth + 1}) {
    JsonShape shape;
    ASSERT_TRUE(MeasureJson(NestedObjects(levels), 4, shape).ok());
    EXPECT_EQ(shape.depth, levels);
    AnyRecord record;
    EXPECT_EQ(common::DecodeJson(NestedObjects(levels), record).ok(), levels <= common::kConfigMaxDepth) << levels;
  }
  JsonShape shape;
  EXPECT_FALSE(MeasureJson("[1,]", 4, shape).ok());
}

}  // namespace
}  // namespace editor
