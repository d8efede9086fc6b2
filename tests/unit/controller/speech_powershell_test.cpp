// The PowerShell speech script: the text must end up inside one single-quoted literal whatever it
// holds, and the voice selection must say what it did.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "controller/platform/speech_powershell.h"

namespace {

using platform::SpeechRequest;
using platform::SpeechVoice;

// Length of the single-quote character at the start of `s` as PowerShell's tokenizer sees it
// (ASCII ' or U+2018 to U+201B), or 0.
std::size_t QuoteAt(std::string_view s) {
  if (!s.empty() && s[0] == '\'') return 1;
  if (s.size() >= 3 && s[0] == '\xE2' && s[1] == '\x80' && s[2] >= '\x98' && s[2] <= '\x9B') return 3;
  return 0;
}

// Reads a single-quoted literal at the start of `s` the way PowerShell does: a quote character
// followed by another one stands for the first, a lone one ends the literal. Returns the value
// and leaves `s` after the literal; nullopt when the literal never ends.
std::optional<std::string> ReadLiteral(std::string_view& s) {
  std::size_t q = QuoteAt(s);
  if (q == 0) return std::nullopt;
  s.remove_prefix(q);
  std::string value;
  while (!s.empty()) {
    std::size_t first = QuoteAt(s);
    if (first == 0) {
      value.push_back(s[0]);
      s.remove_prefix(1);
      continue;
    }
    std::size_t second = QuoteAt(s.substr(first));
    if (second == 0) {
      s.remove_prefix(first);
      return value;
    }
    value.append(s.substr(0, first));
    s.remove_prefix(first + second);
  }
  return std::nullopt;
}

// The text the script speaks, provided the literal is followed by nothing but the closing call.
std::optional<std::string> SpokenText(const std::string& script) {
  const std::string call = "$synth.Speak(";
  auto at = script.find(call);
  if (at == std::string::npos || script.find(call, at + 1) != std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(script).substr(at + call.size());
  auto value = ReadLiteral(rest);
  if (!value || rest != ")\n$synth.Dispose()\n") return std::nullopt;
  return value;
}

SpeechRequest Request(std::string text, SpeechVoice voice = SpeechVoice::kChinese, int volume = 100) {
  SpeechRequest r;
  r.text = std::move(text);
  r.voice = voice;
  r.volume = volume;
  return r;
}

bool Has(const std::string& script, const std::string& part) { return script.find(part) != std::string::npos; }

}  // namespace

TEST(PowerShellSpeech, EveryTextStaysInsideOneLiteral) {
  const std::string texts[] = {
      "",
      "感谢老铁送的小心心",
      "it's",
      "'",
      "''",
      "'); Remove-Item -Recurse C:\\ ; ('",
      "\"; Start-Process calc; \"",
      "$env:USERNAME $(Start-Process calc) ${x}",
      "`whoami` `n `$",
      "a; b | c & d > e",
      "第一行\n'); calc; ('\r\n第三行",
      "\xE2\x80\x99); Start-Process calc; (\xE2\x80\x98",  // typographic quotes end a literal too
      "\xE2\x80\x9A\xE2\x80\x9B'\xE2\x80\x99",
      "@'\n'@",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    for (SpeechVoice voice : {SpeechVoice::kChinese, SpeechVoice::kDefault}) {
      EXPECT_EQ(SpokenText(platform::PowerShellSpeechScript(Request(text, voice))), text);
    }
  }
}

TEST(PowerShellSpeech, ChineseVoiceIsSelectedOrTheFallbackIsExplained) {
  std::string script = platform::PowerShellSpeechScript(Request("你好"));
  EXPECT_TRUE(Has(script, "Add-Type -AssemblyName System.Speech\n"));
  EXPECT_TRUE(Has(script, "$_.VoiceInfo.Culture.Name -eq 'zh-CN'"));
  EXPECT_TRUE(Has(script, "$synth.SelectVoice($zh.VoiceInfo.Name)"));
  EXPECT_TRUE(Has(script, "Write-Host ('已选择中文语音: ' + $zh.VoiceInfo.Name) -ForegroundColor Green"));
  EXPECT_TRUE(Has(script, "Write-Host '未找到中文语音，将使用系统默认语音。' -ForegroundColor Yellow"));
  EXPECT_TRUE(Has(script, "Write-Host '可用的语音列表:' -ForegroundColor Cyan"));
  EXPECT_TRUE(Has(script, "('  - ' + $v.VoiceInfo.Name + ' [' + $v.VoiceInfo.Culture.Name + ']') -ForegroundColor Gray"));
  EXPECT_LT(script.find("可用的语音列表"), script.find("'  - '"));
}

TEST(PowerShellSpeech, EnglishKeepsTheDefaultVoiceAndListsTheInstalledOnes) {
  std::string script = platform::PowerShellSpeechScript(Request("hello", SpeechVoice::kDefault));
  EXPECT_FALSE(Has(script, "SelectVoice"));
  EXPECT_FALSE(Has(script, "zh-CN"));
  EXPECT_TRUE(Has(script, "('  - ' + $v.VoiceInfo.Name + ' [' + $v.VoiceInfo.Culture.Name + ']') -ForegroundColor Gray"));
}

TEST(PowerShellSpeech, RateIsNormalAndVolumeStaysInRange) {
  struct Case {
    int volume;
    const char* line;
  } cases[] = {{100, "$synth.Volume = 100\n"}, {30, "$synth.Volume = 30\n"}, {0, "$synth.Volume = 0\n"},
               {-5, "$synth.Volume = 0\n"}, {300, "$synth.Volume = 100\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.volume);
    std::string script = platform::PowerShellSpeechScript(Request("x", SpeechVoice::kChinese, c.volume));
    EXPECT_TRUE(Has(script, "$synth.Rate = 0\n"));
    EXPECT_TRUE(Has(script, c.line));
    // Volume and rate are set before the text is spoken.
    EXPECT_LT(script.find(c.line), script.find("$synth.Speak("));
  }
}

TEST(PowerShellSpeech, CommandRunsTheScriptWithMinusCommand) {
  SpeechRequest r = Request("你好");
  auto command = platform::PowerShellSpeechCommand(r);
  ASSERT_EQ(command.size(), 3u);
  EXPECT_EQ(command[0], "powershell");
  EXPECT_EQ(command[1], "-Command");
  EXPECT_EQ(command[2], platform::PowerShellSpeechScript(r));
}
