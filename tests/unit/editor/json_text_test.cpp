#include "editor/json_text.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace editor {
namespace {

TEST(AppendJsonString, EscapesOnlyWhatJsonRequires) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain 礼物", "\"plain 礼物\""},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"line\nnext\r\ttab", R"("line\nnext\r\ttab")"},
      {std::string("\x01\x1f\b\f", 4), R"("\u0001\u001f\b\f")"},
      {std::string("nul\0end", 7), R"("nul\u0000end")"},
  };
  for (const auto& [text, expected] : cases) {
    std::string out = "prefix:";
    AppendJsonString(out, text);
    EXPECT_EQ(out, "prefix:" + expected);
    EXPECT_EQ(JsonStringSize(text), expected.size());
    EXPECT_EQ(boost::json::parse(expected).as_string(), text);
  }
}

}  // namespace
}  // namespace editor
