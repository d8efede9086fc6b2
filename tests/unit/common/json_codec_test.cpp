// The record codec: the decoding rules, malformed input, UTF-8 repair, the
// encoder's output, explicit keys and recursive records.
#include "common/json_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include <boost/json/parse.hpp>

namespace codec_test {

struct Inner {
  int64_t N = 0;
  std::string S;
};
BOOST_DESCRIBE_STRUCT(Inner, (), (N, S))

struct Sample {
  int64_t Count = 0;
  int Small = 0;
  double Ratio = 0;
  bool On = false;
  std::string Name;
  std::vector<int64_t> Ints;
  Inner Child;
};
BOOST_DESCRIBE_STRUCT(Sample, (), (Count, Small, Ratio, On, Name, Ints, Child))

struct Wide {
  std::vector<std::string> Texts;
  std::vector<double> Doubles;
  std::vector<Inner> Items;
  std::vector<std::vector<int64_t>> Grid;
  boost::json::value Any;
};
BOOST_DESCRIBE_STRUCT(Wide, (), (Texts, Doubles, Items, Grid, Any))

struct Tree {
  std::string Name;
  std::vector<Tree> Kids;
};
BOOST_DESCRIBE_STRUCT(Tree, (), (Name, Kids))

struct Viewer {
  std::string Nickname;
  int64_t Score = 0;
  int64_t Level = 0;
};
BOOST_DESCRIBE_STRUCT(Viewer, (), (Nickname, Score, Level))
COMMON_JSON_KEYS(Viewer, {"Nickname", "nick_name"}, {"Score", "total_score"})

}  // namespace codec_test

namespace {

using codec_test::Sample;

constexpr const char* kZeroSample =
    R"({"Count":0,"Small":0,"Ratio":0,"On":false,"Name":"","Ints":[],"Child":{"N":0,"S":""}})";

// Well-formed documents: what lands in the record and the first error, if any.
struct RuleCase {
  const char* name;
  std::string text;
  std::string expected;  // EncodeJson of the decoded record
  std::string error;     // empty: the call succeeds
};

std::vector<RuleCase> RuleCases() {
  return {
      {"keys match in any case",
       R"({"count":1,"SMALL":2,"rAtIo":0.5,"on":true,"name":"x","ints":[1,2],"child":{"n":3,"s":"y"}})",
       R"({"Count":1,"Small":2,"Ratio":0.5,"On":true,"Name":"x","Ints":[1,2],"Child":{"N":3,"S":"y"}})",
       ""},
      {"unknown keys ignored at every level",
       R"({"Desc":"d","Count":1,"Child":{"SubKey":[1,{"x":2}],"N":2}})",
       R"({"Count":1,"Small":0,"Ratio":0,"On":false,"Name":"","Ints":[],"Child":{"N":2,"S":""}})",
       ""},
      {"null and missing leave zero",
       R"({"Count":null,"Name":null,"Child":null,"Ints":null})", kZeroSample, ""},
      {"empty object", "{}", kZeroSample, ""},
      {"text for an integer, rest applied", R"({"Count":"5","Name":"n"})",
       R"({"Count":0,"Small":0,"Ratio":0,"On":false,"Name":"n","Ints":[],"Child":{"N":0,"S":""}})",
       "Count: expected integer, got text"},
      {"number for a text", R"({"Name":5,"Count":1})",
       R"({"Count":1,"Small":0,"Ratio":0,"On":false,"Name":"","Ints":[],"Child":{"N":0,"S":""}})",
       "Name: expected text, got integer"},
      {"fraction for an integer", R"({"Count":1.5})", kZeroSample,
       "Count: expected integer, got number with fraction or exponent"},
      {"1.0 is not an integer", R"({"Count":1.0})", kZeroSample,
       "Count: expected integer, got number with fraction or exponent"},
      {"exponent is not an integer", R"({"Count":1e2})", kZeroSample,
       "Count: expected integer, got number with fraction or exponent"},
      {"largest int64 fits", R"({"Count":9223372036854775807,"Small":-2147483648})",
       R"({"Count":9223372036854775807,"Small":-2147483648,"Ratio":0,"On":false,"Name":"","Ints":[],"Child":{"N":0,"S":""}})",
       ""},
      {"int64 overflow", R"({"Count":9223372036854775808})", kZeroSample,
       "Count: number out of range"},
      {"int64 underflow", R"({"Count":-9223372036854775809})", kZeroSample,
       "Count: number out of range"},
      {"overflow of a narrower field", R"({"Small":4294967296})", kZeroSample,
       "Small: number out of range"},
      {"integer for a double", R"({"Ratio":3})",
       R"({"Count":0,"Small":0,"Ratio":3,"On":false,"Name":"","Ints":[],"Child":{"N":0,"S":""}})",
       ""},
      {"double beyond range", R"({"Ratio":1e400})", kZeroSample, "Ratio: number out of range"},
      {"number for a boolean", R"({"On":1})", kZeroSample, "On: expected boolean, got integer"},
      {"object for a list", R"({"Ints":{"a":1}})", kZeroSample, "Ints: expected list, got record"},
      {"list for a record", R"({"Child":[1]})", kZeroSample, "Child: expected record, got list"},
      {"bad list element stays zero, others kept", R"({"Ints":[1,"x",3]})",
       R"({"Count":0,"Small":0,"Ratio":0,"On":false,"Name":"","Ints":[1,0,3],"Child":{"N":0,"S":""}})",
       "Ints[1]: expected integer, got text"},
      {"only the first error is reported", R"({"Child":{"N":"x"},"Name":1})", kZeroSample,
       "Child.N: expected integer, got text"},
      {"repeated key: last wins", R"({"Count":1,"count":2,"Name":"a","NAME":null})",
       R"({"Count":2,"Small":0,"Ratio":0,"On":false,"Name":"","Ints":[],"Child":{"N":0,"S":""}})",
       ""},
      {"repeated record key replaces the whole record",
       R"({"Child":{"N":1,"S":"a"},"child":{"N":2}})",
       R"({"Count":0,"Small":0,"Ratio":0,"On":false,"Name":"","Ints":[],"Child":{"N":2,"S":""}})",
       ""},
      {"top level list", "[1,2]", kZeroSample, "document: expected record, got list"},
      {"top level text", R"("x")", kZeroSample, "document: expected record, got text"},
      {"byte order mark skipped", "\xEF\xBB\xBF{\"Count\":1}",
       R"({"Count":1,"Small":0,"Ratio":0,"On":false,"Name":"","Ints":[],"Child":{"N":0,"S":""}})",
       ""},
  };
}

TEST(JsonDecode, RulesTable) {
  for (const RuleCase& c : RuleCases()) {
    SCOPED_TRACE(c.name);
    Sample out;
    out.Count = 99;  // well-formed input replaces whatever was there
    out.Ints = {7};
    const common::Status status = common::DecodeJson(c.text, out);
    EXPECT_EQ(common::EncodeJson(out), c.expected);
    EXPECT_EQ(status.ok(), c.error.empty());
    EXPECT_EQ(status.message(), c.error);
  }
}

std::string Nested(std::size_t depth) {
  return "{\"Count\":1,\"Ints\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

TEST(JsonDecode, MalformedTextLeavesRecordUntouched) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty text", ""},
      {"only spaces", "   "},
      {"unclosed object", R"({"Count":1)"},
      {"trailing comma", R"({"Count":1,})"},
      {"unquoted key", R"({Count:1})"},
      {"comment", R"({"Count":1 /* c */})"},
      {"text after the document", R"({"Count":1} {})"},
      {"truncated literal", R"({"On":tru})"},
      {"control character in a string", "{\"Name\":\"a\nb\"}"},
      {"100,000 nested lists", Nested(100000)},
      {"one level past the depth cap", Nested(common::kJsonMaxDepth)},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    Sample out;
    out.Count = 42;
    out.Name = "kept";
    const common::Status status = common::DecodeJson(text, out);
    EXPECT_FALSE(status.ok());
    EXPECT_NE(status.message().find("not well-formed JSON"), std::string::npos)
        << status.message();
    EXPECT_EQ(out.Count, 42);
    EXPECT_EQ(out.Name, "kept");
  }
  // The deepest nesting allowed still decodes: the outer object is one level.
  Sample out;
  const common::Status status = common::DecodeJson(Nested(common::kJsonMaxDepth - 1), out);
  EXPECT_EQ(status.message(), "Ints[0]: expected integer, got list");
  EXPECT_EQ(out.Count, 1);
}

// Parses with the strict parser, which rejects invalid UTF-8.
boost::json::value StrictParse(const std::string& text) {
  boost::json::parse_options options;
  options.max_depth = 256;
  return boost::json::parse(text, {}, options);
}

TEST(JsonDecode, InvalidUtf8IsRepairedNotRejected) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\xFF" "b", "a" + fffd + "b"},
      {"\xE4\xBD", fffd + fffd},                   // truncated sequence
      {"\xC0\xAF", fffd + fffd},                   // overlong '/'
      {"\xED\xA0\x80", fffd + fffd + fffd},        // encoded surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\xE7\x8E\xAB\xE7\x91\xB0 \xF0\x9F\x8C\xB9", "\xE7\x8E\xAB\xE7\x91\xB0 \xF0\x9F\x8C\xB9"},
  };
  for (const auto& [raw, repaired] : cases) {
    Sample out;
    const common::Status status = common::DecodeJson("{\"Name\":\"" + raw + "\",\"Count\":3}", out);
    EXPECT_TRUE(status.ok()) << status.message();
    EXPECT_EQ(out.Name, repaired);
    EXPECT_EQ(out.Count, 3);
  }

  // Keys and strings inside a field of any JSON value are repaired too.
  codec_test::Wide wide;
  ASSERT_TRUE(common::DecodeJson("{\"Any\":{\"k\xFF\":[\"\xFE\",1]}}", wide).ok());
  const std::string encoded = common::EncodeJson(wide);
  EXPECT_EQ(StrictParse(encoded).at("Any"), StrictParse("{\"k" + fffd + "\":[\"" + fffd + "\",1]}"));
}

TEST(JsonDecode, LoneSurrogateEscapesBecomeReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::string rose = "\xF0\x9F\x8C\xB9";  // U+1F339, escaped as \ud83c\udf39
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(ab\ud800)", "ab" + fffd},                  // high surrogate cut off at the end
      {R"(\ud800x)", fffd + "x"},                    // high surrogate before a plain character
      {R"(\uD83D\u0041)", fffd + "A"},               // high surrogate before a non-surrogate escape
      {R"(\udc00z)", fffd + "z"},                    // low surrogate alone
      {R"(\udf39\ud83c)", fffd + fffd},              // a pair in the wrong order
      {R"(\ud83d\ud83c\udf39)", fffd + rose},        // a stray high, then a proper pair
      {R"(\ud83c\udf39)", rose},                     // a proper pair stays the emoji
      {R"(\\ud800)", R"(\ud800)"},                   // an escaped backslash: literal text
      {R"(\\\ud800)", "\\" + fffd},                  // escaped backslash, then a real escape
  };
  for (const auto& [escaped, decoded] : cases) {
    SCOPED_TRACE(escaped);
    Sample out;
    const common::Status status = common::DecodeJson("{\"Name\":\"" + escaped + "\",\"Count\":3}", out);
    EXPECT_TRUE(status.ok()) << status.message();
    EXPECT_EQ(out.Name, decoded);
    EXPECT_EQ(out.Count, 3);
  }

  // In a key, too; and the record still reads back through the strict parser.
  codec_test::Wide wide;
  ASSERT_TRUE(common::DecodeJson(R"({"Any":{"k\udc00":["\ud800"]}})", wide).ok());
  EXPECT_EQ(StrictParse(common::EncodeJson(wide)).at("Any"), StrictParse("{\"k" + fffd + "\":[\"" + fffd + "\"]}"));

  // A broken escape is still not JSON, and the error names the same byte as without the repair.
  Sample out;
  const common::Status broken = common::DecodeJson(R"({"Name":"\ud800","Ints":[1,]})", out);
  const common::Status plain = common::DecodeJson(R"({"Name":"\u0041","Ints":[1,]})", out);
  EXPECT_FALSE(broken.ok());
  EXPECT_EQ(broken.message(), plain.message());
  EXPECT_FALSE(common::DecodeJson(R"({"Name":"\ud80"})", out).ok());
}

TEST(JsonEncode, CompactDeclarationOrderAndEscapes) {
  Sample in;
  in.Count = INT64_MIN;
  in.Small = -1;
  in.Ratio = 0.1;
  in.On = true;
  in.Name = std::string("q\"b\\s/\n\t\x01\x1F\xE7\x8E\xAB", 13);
  in.Ints = {1, -2};
  in.Child = {5, ""};
  EXPECT_EQ(common::EncodeJson(in),
            R"({"Count":-9223372036854775808,"Small":-1,"Ratio":0.1,"On":true,)"
            R"("Name":"q\"b\\s/\n\t\u0001\u001f)" "\xE7\x8E\xAB"
            R"(","Ints":[1,-2],"Child":{"N":5,"S":""}})");

  // Numbers: shortest text that reads back exactly; JSON has no inf or NaN.
  const std::vector<std::pair<double, std::string>> numbers = {
      {0.1, "0.1"}, {1, "1"}, {-2.5, "-2.5"}, {1e21, "1e+21"}, {1.0 / 3, "0.3333333333333333"},
      {std::numeric_limits<double>::infinity(), "null"}, {std::nan(""), "null"}};
  for (const auto& [number, text] : numbers) {
    codec_test::Wide wide;
    wide.Doubles = {number};
    EXPECT_EQ(common::EncodeJson(wide.Doubles), "[" + text + "]");
  }

  // Invalid UTF-8 anywhere still gives valid JSON.
  codec_test::Wide wide;
  wide.Texts = {"ok", "bad\xC3", "\x80"};
  wide.Any = boost::json::object{{"k\xFF", "v\xFE"}};
  const std::string encoded = common::EncodeJson(wide);
  EXPECT_NO_THROW(StrictParse(encoded)) << encoded;
}

TEST(JsonEncode, RoundTripsEveryFieldKind) {
  codec_test::Wide in;
  in.Texts = {"a", "", "\xE4\xBD\xA0"};
  in.Doubles = {0.5, -1e-300, 123456789.125};
  in.Items = {{1, "x"}, {-2, "y"}};
  in.Grid = {{1, 2}, {}, {3}};
  in.Any = boost::json::parse(R"({"MsgType":3,"Datas":[1,2.5,"x",null,true,{"a":{}}]})");
  const std::string encoded = common::EncodeJson(in);

  codec_test::Wide out;
  ASSERT_TRUE(common::DecodeJson(encoded, out).ok());
  EXPECT_EQ(common::EncodeJson(out), encoded);
  EXPECT_EQ(out.Doubles, in.Doubles);
  EXPECT_EQ(out.Any, in.Any);
  EXPECT_EQ(out.Grid, in.Grid);
}

TEST(JsonKeys, ExplicitKeysAreUsedBothWays) {
  codec_test::Viewer in{"Ann", 12, 3};
  EXPECT_EQ(common::EncodeJson(in), R"({"nick_name":"Ann","total_score":12,"Level":3})");

  codec_test::Viewer out;
  ASSERT_TRUE(common::DecodeJson(R"({"NICK_NAME":"Bo","total_score":7,"level":2})", out).ok());
  EXPECT_EQ(out.Nickname, "Bo");
  EXPECT_EQ(out.Score, 7);
  EXPECT_EQ(out.Level, 2);

  // The field names themselves are no longer keys of the record.
  codec_test::Viewer by_name;
  ASSERT_TRUE(common::DecodeJson(R"({"Nickname":"Cy","Score":9})", by_name).ok());
  EXPECT_EQ(by_name.Nickname, "");
  EXPECT_EQ(by_name.Score, 0);
}

TEST(JsonRecords, RecursiveRecordsAndValueHelpers) {
  codec_test::Tree tree;
  const common::Status status = common::DecodeJson(
      R"({"Name":"root","Kids":[{"Name":"a","Kids":[{"name":"a1"}]},{"Name":"b","Kids":[{"Name":7}]}]})",
      tree);
  EXPECT_EQ(status.message(), "Kids[1].Kids[0].Name: expected text, got integer");
  ASSERT_EQ(tree.Kids.size(), 2u);
  EXPECT_EQ(tree.Kids[0].Kids[0].Name, "a1");
  EXPECT_EQ(common::EncodeJson(tree),
            R"({"Name":"root","Kids":[{"Name":"a","Kids":[{"Name":"a1","Kids":[]}]},)"
            R"({"Name":"b","Kids":[{"Name":"","Kids":[]}]}]})");

  // A record as a JSON value (for envelopes), and decoding from a parsed value.
  const boost::json::value as_value = common::ToJsonValue(codec_test::Viewer{"Ann", 1, 2});
  EXPECT_EQ(as_value, boost::json::parse(R"({"nick_name":"Ann","total_score":1,"Level":2})"));
  codec_test::Viewer back;
  ASSERT_TRUE(common::DecodeJsonValue(as_value, back).ok());
  EXPECT_EQ(back.Nickname, "Ann");
  EXPECT_EQ(back.Level, 2);
}

}  // namespace
