#include "editor/options.h"

#include <charconv>
#include <optional>

namespace editor {
namespace {

enum class Kind { kText, kFlag, kInteger };

struct OptionDef {
  const char* name;
  Kind kind;
  const char* help;
  const char* shown_default;  // nullptr when the zero value is the default
};

// Sorted by name: the help text lists them in this order.
constexpr OptionDef kOptions[] = {
    {"addr", Kind::kText, "监听地址", "\"127.0.0.1:8770\""},
    {"app-window", Kind::kFlag, "用 Edge/Chrome 的独立应用窗口打开（像内置浏览器）", "true"},
    {"file", Kind::kText, "liveData.json 路径，默认为程序同目录或当前目录的 liveData.json", nullptr},
    {"indent", Kind::kInteger, "保存时的缩进空格数", "4"},
    {"no-browser", Kind::kFlag, "启动后不自动打开浏览器", nullptr},
};

std::optional<bool> ParseBool(const std::string& text) {
  for (const char* yes : {"1", "t", "T", "true", "TRUE", "True"})
    if (text == yes) return true;
  for (const char* no : {"0", "f", "F", "false", "FALSE", "False"})
    if (text == no) return false;
  return std::nullopt;
}

std::optional<int> ParseInt(const std::string& text) {
  int value = 0;
  const char* begin = text.data();
  if (!text.empty() && text[0] == '+') ++begin;
  auto [end, ec] = std::from_chars(begin, text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || begin == text.data() + text.size()) return std::nullopt;
  return value;
}

// Stores `value` into the option; returns an error text or "".
std::string Apply(const OptionDef& def, const std::string& value, Options& out) {
  std::string name = def.name;
  auto invalid = [&](const std::string& why) { return "invalid value \"" + value + "\" for flag -" + name + ": " + why; };
  if (def.kind == Kind::kFlag) {
    auto flag = ParseBool(value);
    if (!flag) return invalid("parse error");
    (name == "no-browser" ? out.no_browser : out.app_window) = *flag;
    return "";
  }
  if (def.kind == Kind::kInteger) {
    auto number = ParseInt(value);
    if (!number) return invalid("parse error");
    // A negative width cannot be written; refusing it here beats failing every save later.
    if (*number < 0) return invalid("must not be negative");
    out.indent = *number;
    return "";
  }
  (name == "addr" ? out.addr : out.file) = value;
  return "";
}

const OptionDef* FindOption(const std::string& name) {
  for (const auto& def : kOptions)
    if (name == def.name) return &def;
  return nullptr;
}

}  // namespace

ParsedOptions ParseOptions(const std::vector<std::string>& args) {
  ParsedOptions parsed;
  auto fail = [&](std::string error) {
    parsed.outcome = ParsedOptions::Outcome::kError;
    parsed.error = std::move(error);
    return parsed;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // options end at the first other argument
    if (arg == "--") break;
    std::string body = arg.substr(arg[1] == '-' ? 2 : 1);
    size_t eq = body.find('=');
    std::string name = body.substr(0, eq);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    if (name == "h" || name == "help") {
      parsed.outcome = ParsedOptions::Outcome::kHelp;
      return parsed;
    }
    const OptionDef* def = FindOption(name);
    if (!def) return fail("flag provided but not defined: -" + name);
    std::string value;
    if (eq != std::string::npos) value = body.substr(eq + 1);
    else if (def->kind == Kind::kFlag) value = "true";
    else if (i + 1 < args.size()) value = args[++i];
    else return fail("flag needs an argument: -" + name);
    if (std::string error = Apply(*def, value, parsed.options); !error.empty()) return fail(error);
  }
  return parsed;
}

std::string Usage(const std::string& program) {
  std::string text = "Usage of " + program + ":\n";
  for (const auto& def : kOptions) {
    text += std::string("  -") + def.name;
    if (def.kind == Kind::kText) text += " string";
    if (def.kind == Kind::kInteger) text += " int";
    text += std::string("\n    \t") + def.help;
    if (def.shown_default) text += std::string(" (default ") + def.shown_default + ")";
    text += "\n";
  }
  return text;
}

}  // namespace editor
