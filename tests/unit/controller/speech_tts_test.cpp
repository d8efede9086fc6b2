// Speech through a stand-in espeak-ng placed first on PATH, which records its arguments and its
// standard input for every run.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "controller/app/state.h"
#include "controller/logic/sysspeak.h"

using namespace logic;

namespace fs = std::filesystem;

namespace {

const std::string kStandIn = std::string(SOURCE_DIR) + "/tests/support/speech";
const std::string kSystemPath = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";

struct Recorded {
  std::vector<std::string> args;
  std::string input;
};

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A fresh record folder per test, the stand-in first on PATH.
class Speech : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("speech_" + std::to_string(::getpid()) + "_" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::setenv("ESPEAK_STANDIN_DIR", dir_.c_str(), 1);
    ::setenv("ESPEAK_STANDIN_SECONDS", "0", 1);
    ::setenv("PATH", (kStandIn + ":" + kSystemPath).c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("ESPEAK_STANDIN_NOISE");
    ::unsetenv("ESPEAK_STANDIN_EXIT");
    fs::remove_all(dir_);
  }

  std::vector<Recorded> Runs() const {
    std::vector<fs::path> folders;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.is_directory()) folders.push_back(e.path());
    }
    std::sort(folders.begin(), folders.end());
    std::vector<Recorded> runs;
    for (const auto& f : folders) {
      Recorded r;
      std::istringstream args(ReadFile(f / "args"));
      for (std::string a; std::getline(args, a);) r.args.push_back(a);
      r.input = ReadFile(f / "stdin");
      runs.push_back(r);
    }
    return runs;
  }

  fs::path dir_;
};

using Args = std::vector<std::string>;
const Args kMandarinFull = {"-b", "1", "-a", "100", "-v", "cmn", "--stdin"};

}  // namespace

TEST_F(Speech, EachOperationPicksItsVoiceAndVolume) {
  struct Case {
    const char* name;
    std::function<void()> speak;
    Args args;
  } cases[] = {
      {"Speak", [] { TTS{}.Speak("欢迎来到直播间"); }, kMandarinFull},
      {"SpeakVolume", [] { TTS{}.SpeakVolume("欢迎来到直播间", 55); }, {"-b", "1", "-a", "55", "-v", "cmn", "--stdin"}},
      {"SpeakVolume silent", [] { TTS{}.SpeakVolume("欢迎来到直播间", 0); }, {"-b", "1", "-a", "0", "-v", "cmn", "--stdin"}},
      {"SpeakVolume above range", [] { TTS{}.SpeakVolume("欢迎来到直播间", 250); }, kMandarinFull},
      {"Speak_EN", [] { TTS{}.Speak_EN("欢迎来到直播间"); }, {"-b", "1", "-a", "100", "--stdin"}},
      {"KOSpeak unset volume",
       [] {
         app::MutableSettingModel().SpeakSetting.Volume = 0;
         KOSpeak("欢迎来到直播间");
       },
       {"-b", "1", "-a", "30", "-v", "cmn", "--stdin"}},
      {"KOSpeak configured volume",
       [] {
         app::MutableSettingModel().SpeakSetting.Volume = 70;
         KOSpeak("欢迎来到直播间");
       },
       {"-b", "1", "-a", "70", "-v", "cmn", "--stdin"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    c.speak();
    auto runs = Runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].args, c.args);
    EXPECT_EQ(runs[0].input, "欢迎来到直播间");
  }
  app::MutableSettingModel().SpeakSetting.Volume = 0;
}

TEST_F(Speech, OneUtteranceAtATimeOthersAreDropped) {
  ::setenv("ESPEAK_STANDIN_SECONDS", "0.5", 1);
  std::atomic<bool> go{false};
  std::vector<double> seconds(12);
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < seconds.size(); ++i) {
    callers.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      auto start = std::chrono::steady_clock::now();
      TTS{}.Speak("第" + std::to_string(i) + "位");
      seconds[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    });
  }
  go = true;
  for (auto& t : callers) t.join();
  auto runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  int waited = 0;
  for (double s : seconds) waited += s >= 0.5;
  EXPECT_EQ(waited, 1) << "only the caller that speaks waits for the synthesiser";

  EXPECT_FALSE(isSpeak.load());
  TTS{}.Speak("下一句");
  ASSERT_EQ(Runs().size(), 2u);
}

TEST_F(Speech, EmptyTextStillStartsTheSynthesizer) {
  TTS{}.Speak("");
  auto runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].input, "");
}

TEST_F(Speech, HostileTextsArriveVerbatimAndRunNothing) {
  const fs::path mark = dir_ / "ran";
  const std::string m = mark.string();
  const std::string texts[] = {
      "$(touch " + m + ")",
      "`touch " + m + "`",
      "'; touch " + m + "; echo '",
      "\"; touch " + m + " #",
      "-w " + m,
      "--stdout > " + m,
      "第一行\n; touch " + m + "\r\n第三行",
      std::string(200000, 'a') + " 长文本",  // larger than a pipe's buffer
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    TTS{}.Speak(text);
    auto runs = Runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].args, Args(kMandarinFull));
    EXPECT_TRUE(runs[0].input == text) << "standin received " << runs[0].input.size() << " bytes";
    EXPECT_FALSE(fs::exists(mark));
  }
}

TEST_F(Speech, MissingSynthesizerSpeaksNothingAndTheNextRequestTriesAgain) {
  ::setenv("PATH", dir_.c_str(), 1);
  EXPECT_TRUE(TTS{}.Speak("没有语音引擎").ok());
  EXPECT_FALSE(isSpeak.load());
  EXPECT_TRUE(Runs().empty());

  ::setenv("PATH", (kStandIn + ":" + kSystemPath).c_str(), 1);
  TTS{}.Speak("又有了");
  auto runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].input, "又有了");
}

// On a machine without a sound card the synthesiser writes a screen of audio-library errors per
// utterance. The controller's output gets one log line for the run instead, and one when it works again.
TEST_F(Speech, FailingSynthesizerGivesOneLogLineNotItsNoise) {
  struct Case {
    const char* name;
    const char* exit_status;
    bool missing;
    std::string reason;
  } cases[] = {
      {"exits 0 after its errors", "0", false,
       "speech failed: espeak-ng reported: ALSA lib conf.c:5703:(snd_config_expand) Evaluate error: No such file "
       "or directory | ALSA lib pcm.c:2666:(snd_pcm_open_noupdate) Unknown PCM default | error: No such file or "
       "directory"},
      {"exits with an error", "3", false, "speech failed: espeak-ng exited with status 3: "},
      {"not installed", "0", true, "speech failed: espeak-ng could not be started: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("ESPEAK_STANDIN_NOISE", "1", 1);
    ::setenv("ESPEAK_STANDIN_EXIT", c.exit_status, 1);
    if (c.missing) ::setenv("PATH", dir_.c_str(), 1);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(TTS{}.Speak("没有声卡").ok());
    ::unsetenv("ESPEAK_STANDIN_NOISE");
    ::unsetenv("ESPEAK_STANDIN_EXIT");
    ::setenv("PATH", (kStandIn + ":" + kSystemPath).c_str(), 1);
    TTS{}.Speak("又好了");
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u) << log;
    EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("speech works again after 5 failures"), std::string::npos) << lines[1];
    EXPECT_EQ(Runs().size(), c.missing ? 1u : 6u);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
}
