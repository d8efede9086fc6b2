// A talk-script file as the streamer wrote it (any bytes, any line length), through the parsing
// of its sections and the keywords of each section key.
#include <cstddef>
#include <cstdint>

#include "controller/logic/talk_scripts.h"
#include "controller/logic/utf8_text.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  logic::ScriptSections sections;
  logic::ParseScriptSections(fuzz::AsText(data, size), &sections);
  for (const auto& [key, lines] : sections) {
    FUZZ_CHECK(!key.empty() && logic::TrimUnicodeSpace(key) == key);
    for (const auto& line : lines) FUZZ_CHECK(!line.empty() && line.find('\n') == std::string::npos);
    std::size_t words = 0;
    for (std::string_view word : logic::ScriptKeyWords(key)) {
      FUZZ_CHECK(word.data() >= key.data() && word.data() + word.size() <= key.data() + key.size());
      ++words;
    }
    FUZZ_CHECK(words >= 1);
  }
  return 0;
}
