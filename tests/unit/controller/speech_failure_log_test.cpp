// One log line per run of the same failure: the counting rules, and speech reporting its engine's
// failures through them (with a stand-in engine in place of the synthesiser).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "controller/logic/repeated_failure.h"
#include "controller/logic/sysspeak.h"
#include "controller/platform/speech.h"

using namespace logic;

namespace {

common::Status Fail(const std::string& why) { return common::Status::Error(why); }

struct Step {
  common::Status outcome;
  int times;
  std::string detail;
};

std::vector<std::string> LinesFor(const std::vector<Step>& steps) {
  std::vector<std::string> lines;
  RepeatedFailureLog log("speech", [&](std::string_view line) { lines.emplace_back(line); });
  for (const Step& s : steps) {
    for (int i = 0; i < s.times; ++i) log.Record(s.outcome, s.detail);
  }
  return lines;
}

// Fails every utterance with the reason the test sets, and counts them.
class FailingEngine final : public platform::SpeechEngine {
 public:
  common::Status Say(const platform::SpeechRequest&) override {
    ++said;
    return reason.empty() ? common::Status::OK() : Fail(reason);
  }
  std::string reason;
  int said = 0;
};

}  // namespace

TEST(RepeatedFailureLog, OneLinePerRunOfTheSameFailure) {
  const auto ok = common::Status::OK();
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> lines;
  } cases[] = {
      {"successes only", {{ok, 5, ""}}, {}},
      {"a run, then success", {{Fail("no device"), 7, ""}, {ok, 2, ""}},
       {"speech failed: no device", "speech works again after 7 failures"}},
      {"one failure", {{Fail("no device"), 1, ""}, {ok, 1, ""}},
       {"speech failed: no device", "speech works again after 1 failure"}},
      {"summary every hundred repeats", {{Fail("no device"), 1 + 2 * RepeatedFailureLog::kSummaryEvery + 3, ""}},
       {"speech failed: no device", "speech failed 100 more times (101 in a row): no device",
        "speech failed 100 more times (201 in a row): no device"}},
      {"the reason changes", {{Fail("no device"), 4, ""}, {Fail("not installed"), 2, ""}},
       {"speech failed: no device", "speech failed: not installed (the previous failure repeated 3 more times)"}},
      {"a library words it differently each time", {{Fail("no device"), 1, "card 0"}, {Fail("no device"), 5, "card 1"}},
       {"speech failed: no device (card 0)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LinesFor(c.steps), c.lines);
  }
}

TEST(RepeatedFailureLog, SpeechReportsItsEngineThroughIt) {
  FailingEngine engine;
  platform::ScopedSpeechOverride use(engine);
  engine.reason = "espeak-ng exited with status 1";
  testing::internal::CaptureStderr();
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(TTS{}.Speak("第" + std::to_string(i) + "句").ok());
  engine.reason.clear();
  KOSpeak("好了");
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(engine.said, 5);
  EXPECT_NE(log.find("speech failed: espeak-ng exited with status 1\n"), std::string::npos) << log;
  EXPECT_NE(log.find("speech works again after 4 failures\n"), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  EXPECT_FALSE(isSpeak.load());
}
