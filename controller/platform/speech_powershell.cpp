#include "controller/platform/speech_powershell.h"

#include <string_view>

namespace platform {
namespace {

// UTF-8 of the typographic single quotes PowerShell also ends a single-quoted string on.
bool IsTypographicQuote(std::string_view rest) {
  return rest.size() >= 3 && rest[0] == '\xE2' && rest[1] == '\x80' && rest[2] >= '\x98' && rest[2] <= '\x9B';
}

constexpr const char* kLoad =
    "Add-Type -AssemblyName System.Speech\n"
    "$synth = New-Object System.Speech.Synthesis.SpeechSynthesizer\n"
    "$voices = $synth.GetInstalledVoices()\n";

constexpr const char* kListVoices =
    "foreach ($v in $voices) { Write-Host ('  - ' + $v.VoiceInfo.Name + ' [' + $v.VoiceInfo.Culture.Name + ']')"
    " -ForegroundColor Gray }\n";

constexpr const char* kSelectChinese =
    "$zh = $voices | Where-Object { $_.VoiceInfo.Culture.Name -eq 'zh-CN' } | Select-Object -First 1\n"
    "if ($zh) {\n"
    "  $synth.SelectVoice($zh.VoiceInfo.Name)\n"
    "  Write-Host ('已选择中文语音: ' + $zh.VoiceInfo.Name) -ForegroundColor Green\n"
    "} else {\n"
    "  Write-Host '未找到中文语音，将使用系统默认语音。' -ForegroundColor Yellow\n"
    "  Write-Host '可用的语音列表:' -ForegroundColor Cyan\n"
    "  ";

}  // namespace

std::string PowerShellQuote(const std::string& text) {
  std::string out = "'";
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t len = IsTypographicQuote(rest) ? 3 : 1;
    std::string_view ch = rest.substr(0, len);
    out.append(ch);
    if (len == 3 || ch == "'") out.append(ch);
    rest.remove_prefix(len);
  }
  return out + "'";
}

std::string PowerShellSpeechScript(const SpeechRequest& request) {
  std::string script = kLoad;
  if (request.voice == SpeechVoice::kChinese) {
    script += kSelectChinese;
    script += kListVoices;
    script += "}\n";
  } else {
    script += kListVoices;
  }
  script += "$synth.Rate = 0\n";
  script += "$synth.Volume = " + std::to_string(ClampVolume(request.volume)) + "\n";
  script += "$synth.Speak(" + PowerShellQuote(request.text) + ")\n";
  script += "$synth.Dispose()\n";
  return script;
}

std::vector<std::string> PowerShellSpeechCommand(const SpeechRequest& request) {
  return {"powershell", "-Command", PowerShellSpeechScript(request)};
}

}  // namespace platform
