// The print game in process, on the manual clock: the sender's pauses after pictures and lines,
// the job JSON on the overlay queue, the queue-length limits of the greeting and of each kind of
// registration, copies and gift groups, cooling per viewer and per key, the larger Douyin avatar,
// speech by badge level, the gift log, and bad events that must neither crash nor flood the printer.
#include "controller/logic/print_game.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/json_codec.h"
#include "common/task.h"
#include "controller/app/state.h"
#include "controller/logic/Log.h"
#include "controller/logic/live_event_helpers.h"
#include "controller/logic/print_game_sender.h"
#include "tests/unit/controller/overlay_test_client.h"

using namespace logic;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using overlay_test::WaitUntil;
using Strings = std::vector<std::string>;

namespace {

// A job as "<MsgType>:<Datas>".
std::string Describe(const model::PointsGameWebData& job) {
  const auto* text = job.Datas.if_string();
  return std::to_string(job.MsgType) + ":" + (text ? std::string(text->data(), text->size()) : "?");
}

long Elapsed(common::Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(common::Clock::now() - since).count();
}

void Drain() {
  while (app::chanPrintMsgs.try_take()) {
  }
}

// `n` jobs waiting, as if the printer were busy.
void Backlog(std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) QueuePrintText("busy");
}

model::ControlMsgModel Reg(std::string type, std::string key = "", std::int64_t copies = 0, std::int64_t useType = 0,
                           std::int64_t time = 0) {
  model::ControlMsgModel r;
  r.Type = std::move(type);
  r.Key = std::move(key);
  r.ExcKey.ExcKeyMaxCount = copies;
  r.UseType = useType;
  r.Time = time;
  return r;
}

struct Viewer {
  std::string id = "u";
  std::string nick = "N";
  std::string avatar = "https://img/a.png";
  std::string badges;  // JSON list, empty for none
};

std::string Event(int type, const Viewer& v, const std::string& extra = "", const std::string& platform = "Douyin") {
  std::string user = R"("User":{"Id":")" + v.id + R"(","NickName":")" + v.nick + R"(","Avatar":")" + v.avatar + "\"" +
                     (v.badges.empty() ? "" : R"(,"Badges":)" + v.badges) + "}";
  return R"({"Platform":")" + platform + R"(","Type":)" + std::to_string(type) + R"(,"Data":{)" + user +
         (extra.empty() ? "" : "," + extra) + "}}";
}
std::string Comment(const Viewer& v, const std::string& text) { return Event(3, v, R"("Content":")" + text + "\""); }
std::string Gift(const Viewer& v, const std::string& name, const std::string& more = "", const std::string& platform = "Douyin") {
  return Event(6, v, R"("GiftName":")" + name + "\"" + (more.empty() ? "" : "," + more), platform);
}

class PrintGameTest : public testing::Test {
 protected:
  void SetUp() override {
    common::Clock::SetManual();
    baseline_ = common::pool_stats().running();
    PrintGameActions a;
    a.speak = [this](const std::string& text) {
      std::lock_guard lock(mu_);
      speech_.push_back(text);
    };
    SetPrintGameActions(a);
    app::MutableSettingModel() = {};
    Drain();
  }
  void TearDown() override {
    Settle();
    Drain();
    SetPrintGameActions(PrintGameActions::Real());
    app::MutableSettingModel() = {};
    common::Clock::set_speed(1);
  }
  // Listed sources with these registrations, one per platform given.
  void Configure(std::vector<model::ControlMsgModel> regs, Strings platforms = {"Douyin"}) {
    auto& sources = app::MutableSettingModel().WebSoketLiveDatas;
    sources.clear();
    for (auto& platform : platforms) {
      model::WebSoketLiveDataModel source;
      source.Platform = platform;
      source.PrintGame.RegistrationMsgs = regs;
      sources.push_back(source);
    }
  }
  void Settle() {
    ASSERT_TRUE(WaitUntil([&] {
      auto s = common::pool_stats();
      return s.running() <= baseline_ && s.backlog == 0;
    }));
  }
  // The jobs waiting now, taken off the queue.
  Strings Jobs() {
    Strings jobs;
    while (auto job = app::chanPrintMsgs.try_take()) jobs.push_back(Describe(*job));
    return jobs;
  }
  Strings Speech() {
    Settle();
    std::lock_guard lock(mu_);
    return std::exchange(speech_, {});
  }
  // The jobs `events` add, taken off the queue as they come by a stand-in printer.
  template <class Fn>
  std::size_t PrintedWhile(Fn events) {
    std::atomic<std::size_t> printed{0};
    std::atomic<bool> stop{false};
    std::thread printer([&] {
      while (!stop) {
        if (app::chanPrintMsgs.try_take()) ++printed;
        std::this_thread::yield();
      }
    });
    events();
    stop = true;
    printer.join();
    return printed + Jobs().size();
  }
  // Unique viewer ids: the cooling map is process-wide.
  Viewer Fresh(std::string nick = "N") {
    static std::atomic<int> n{0};
    Viewer v;
    v.id = "p" + std::to_string(n++);
    v.nick = std::move(nick);
    return v;
  }

  std::size_t baseline_ = 0;
  std::mutex mu_;
  Strings speech_;  // guarded by mu_
};

// --- the print sender ---

TEST(PrintSender, PausesLongerAfterAPictureThanAfterALine) {
  common::Clock::SetManual();
  const auto start = common::Clock::now();
  common::Chan<model::PointsGameWebData> jobs(100);
  std::mutex mu;
  std::vector<std::pair<long, std::string>> sent;  // guarded by mu: ms after start, job
  auto count = [&] {
    std::lock_guard lock(mu);
    return sent.size();
  };
  for (auto [type, data] : std::vector<std::pair<int, const char*>>{{1, "p1"}, {0, "t1"}, {1, "p2"}, {0, "t2"}, {1, "p3"}})
    jobs.put({type, boost::json::string(data)});
  std::atomic<long> finished{-1};  // ms after start at which the sender's loop returned
  std::thread sender([&] {
    RunPrintSender(jobs, [&](const model::PointsGameWebData& job) {
      std::lock_guard lock(mu);
      sent.emplace_back(Elapsed(start), Describe(job));
    });
    finished = Elapsed(start);
  });
  // 10 ms of clock time per step, each once the sender sleeps: a job handed over early shows.
  while (count() < 5) {
    ASSERT_TRUE(common::Clock::AwaitWaiters(1));
    common::Clock::Advance(10ms);
  }
  jobs.close();
  while (finished < 0)
    if (common::Clock::AwaitWaiters(1, 10ms)) common::Clock::Advance(10ms);
  sender.join();
  std::vector<std::pair<long, std::string>> want{{0, "1:p1"}, {200, "0:t1"}, {250, "1:p2"}, {450, "0:t2"}, {500, "1:p3"}};
  EXPECT_EQ(sent, want);
  EXPECT_EQ(finished, 700) << "three pictures and two lines take 3 x 200 + 2 x 50 ms";
  common::Clock::set_speed(1);
}

TEST(PrintSender, JobsReachTheOverlayQueueAsMsgTypeAndDatas) {
  while (app::Chanwebsokemsg.try_take()) {
  }
  SendPrintData(kPrintTextJob, "N 说 \"引号\" \\");
  SendPrintData(kPrintPictureJob, "https://img/a.png");
  EXPECT_EQ(app::Chanwebsokemsg.try_take(), std::optional<std::string>(R"({"MsgType":0,"Datas":"N 说 \"引号\" \\"})"));
  EXPECT_EQ(app::Chanwebsokemsg.try_take(), std::optional<std::string>(R"({"MsgType":1,"Datas":"https://img/a.png"})"));
}

TEST(PrintSender, LongLinesAreCutAtACharacterAndLongUrlsDropped) {
  Drain();
  std::string line;
  while (line.size() < kMaxPrintData + 10) line += "字";
  QueuePrintText(line);
  EXPECT_FALSE(QueuePrintPicture("https://img/" + std::string(kMaxPrintData, 'a')));
  auto job = app::chanPrintMsgs.try_take();
  ASSERT_TRUE(job);
  const std::string printed(job->Datas.as_string());
  EXPECT_LE(printed.size(), kMaxPrintData);
  EXPECT_EQ(printed.size() % 3, 0u) << "no character split";
  EXPECT_EQ(line.compare(0, printed.size(), printed), 0);
  EXPECT_FALSE(app::chanPrintMsgs.try_take()) << "the over-long URL is not queued";
}

// --- the greeting and the registrations ---

TEST_F(PrintGameTest, EnteringViewerIsGreetedOnceWhileTheQueueIsShort) {
  Configure({Reg("2")});
  PrintLiveMsgs(Event(2, Fresh("甲")));
  EXPECT_EQ(Jobs(), (Strings{"0:甲 来了"})) << "the registration needs an empty queue, and the greeting is in it";
  EXPECT_EQ(Speech(), (Strings{"甲 来了"}));
  // Two jobs waiting: the greeting is spoken but not printed.
  Backlog(2);
  PrintLiveMsgs(Event(2, Fresh("乙")));
  EXPECT_EQ(Jobs(), (Strings{"0:busy", "0:busy"}));
  EXPECT_EQ(Speech(), (Strings{"乙 来了"}));
  // A badge below the welcome level: no greeting, so the registration prints into the empty queue.
  app::MutableSettingModel().SpeakSetting.WelcomeSpeakSetting.Level = 5;
  Viewer low = Fresh("丙");
  low.badges = R"([{"Name":"粉丝","Level":2}])";
  PrintLiveMsgs(Event(2, low));
  EXPECT_EQ(Jobs(), (Strings{"0:丙 来了"}));
  EXPECT_EQ(Speech(), Strings{});
}

TEST_F(PrintGameTest, EachKindStopsAtItsQueueLength) {
  struct Case {
    const char* what;
    int type;
    std::size_t waiting;
    std::size_t added;
  };
  Configure({Reg("3", "", 3), Reg("4"), Reg("6", "玫瑰")});
  for (const Case& c : {Case{"comment below 6", 3, 5, 3}, Case{"comment at 6", 3, 6, 0}, Case{"like below 4", 4, 3, 1},
                        Case{"like at 4", 4, 4, 0}, Case{"gift at 10", 6, 10, 1}, Case{"gift above 10", 6, 11, 0}}) {
    Backlog(c.waiting);
    const Viewer v = Fresh();
    PrintLiveMsgs(c.type == 3 ? Comment(v, "hi") : c.type == 6 ? Gift(v, "玫瑰") : Event(c.type, v));
    EXPECT_EQ(Jobs().size(), c.waiting + c.added) << c.what;
  }
  PrintLiveMsgs(Comment(Fresh("丁"), "你好"));
  EXPECT_EQ(Jobs(), Strings(3, "0:丁 说 你好")) << "ExcKeyMaxCount copies of any comment";
}

TEST_F(PrintGameTest, GiftGroupsTimesCopiesOfTheNamedGiftOnly) {
  Configure({Reg("6", "玫瑰", 2), Reg("6", "跑车")});
  const Viewer v = Fresh("戊");
  PrintLiveMsgs(Gift(v, "玫瑰", R"("GroupCount":2)"));
  EXPECT_EQ(Jobs(), Strings(4, "0:戊 送 玫瑰"));
  EXPECT_EQ(Speech(), (Strings{"戊感谢送的玫瑰"}));
  PrintLiveMsgs(Gift(v, "跑车"));
  EXPECT_EQ(Jobs(), (Strings{"0:戊 送 跑车"})) << "GroupCount 0 is one group, ExcKeyMaxCount 0 one copy";
  Speech();
  PrintLiveMsgs(Gift(v, "玫瑰", R"("RepeatEnd":1,"GroupCount":2)"));
  PrintLiveMsgs(Gift(v, "小心心"));
  EXPECT_EQ(Jobs(), Strings{}) << "an ended combo and an unregistered gift print nothing";
  EXPECT_EQ(Speech(), (Strings{"戊感谢送的小心心"})) << "only the ended combo goes unthanked";
}

TEST_F(PrintGameTest, SourcesOfTheEventsPlatformEachAddTheirJobs) {
  Configure({Reg("4")}, {"Douyin", "Bilibili", "Douyin"});
  PrintLiveMsgs(Event(4, Fresh("己")));
  EXPECT_EQ(Jobs(), Strings(2, "0:己 点赞了"));
}

TEST_F(PrintGameTest, CoolingPerViewerPerKeyOrNever) {
  struct Case {
    std::int64_t mode;
    Strings afterThreeEvents;  // viewer A, viewer A again, viewer B, all within the window
  };
  for (const Case& c : {Case{0, {"0:A 点赞了", "0:B 点赞了"}}, Case{1, {"0:A 点赞了"}}, Case{2, {}}}) {
    app::MutableSettingModel().MsgTimeType = c.mode;
    Configure({Reg("4", "like" + std::to_string(c.mode), 0, 0, 10)});
    const Viewer a = Fresh("A"), b = Fresh("B");
    PrintLiveMsgs(Event(4, a));
    common::Clock::Advance(5s);
    PrintLiveMsgs(Event(4, a));
    PrintLiveMsgs(Event(4, b));
    EXPECT_EQ(Jobs(), c.afterThreeEvents) << "MsgTimeType " << c.mode;
    common::Clock::Advance(6s);  // 11 s after A's first like
    PrintLiveMsgs(Event(4, a));
    EXPECT_EQ(Jobs().size(), c.mode == 2 ? 0u : 1u) << "MsgTimeType " << c.mode;
  }
}

TEST_F(PrintGameTest, ABusyPrinterSkipsTheRegistrationBeforeItsCooling) {
  Configure({Reg("6", "玫瑰", 0, 0, 10)});
  const Viewer v = Fresh();
  Backlog(11);
  PrintLiveMsgs(Gift(v, "玫瑰"));
  EXPECT_EQ(Jobs().size(), 11u);
  PrintLiveMsgs(Gift(v, "玫瑰"));
  EXPECT_EQ(Jobs().size(), 1u) << "the skipped gift started no cooling window";
}

TEST_F(PrintGameTest, PicturesCarryTheAvatarLargerOnDouyin) {
  struct Case {
    const char* platform;
    int type;
    std::int64_t copies;
    const char* avatar;
    const char* printed;
  };
  for (const Case& c : {
           Case{"Douyin", 3, 0, "https://p/100X100/a.jpeg", "1:https://p/200x200/a.jpeg"},
           Case{"Douyin", 6, 0, "https://p/100X100/a.jpeg", "1:https://p/200x200/a.jpeg"},
           Case{"Douyin", 6, 1, "https://p/100x100/a.jpeg", "1:https://p/200x200/a.jpeg"},
           Case{"Douyin", 6, 1, "https://p/100X100/a.jpeg", "1:https://p/100X100/a.jpeg"},
           Case{"Bilibili", 3, 0, "https://p/100X100/a.jpeg", "1:https://p/100X100/a.jpeg"},
       }) {
    Configure({Reg(std::to_string(c.type), "花", c.copies, 1)}, {c.platform});
    Viewer v = Fresh();
    v.avatar = c.avatar;
    PrintLiveMsgs(c.type == 3 ? Event(3, v, R"("Content":"x")", c.platform) : Gift(v, "花", "", c.platform));
    EXPECT_EQ(Jobs(), Strings{c.printed}) << c.platform << " type " << c.type << " copies " << c.copies << " " << c.avatar;
  }
}

TEST_F(PrintGameTest, SpeechByBadgeLevel) {
  auto& speak = app::MutableSettingModel().SpeakSetting;
  speak.WelcomeSpeakSetting.Level = 3;
  speak.LikeSpeakSetting.Level = 3;
  speak.CommentSpeakSetting.Level = 3;
  speak.GiftSpeakSetting.Level = 3;
  struct Case {
    std::string event;
    std::optional<std::string> said;
  };
  Viewer none = Fresh("无"), low = Fresh("低"), high = Fresh("高");
  low.badges = R"([{"Level":2},{"Level":9}])";  // only the first badge counts
  high.badges = R"([{"Level":3}])";
  for (const Case& c : {Case{Event(2, none), "无 来了"}, Case{Event(2, low), std::nullopt}, Case{Event(2, high), "高 来了"},
                        Case{Event(4, none), "无 点赞了"}, Case{Event(4, low), std::nullopt},
                        Case{Comment(high, "嗨"), "高 说 嗨"}, Case{Comment(low, "嗨"), std::nullopt},
                        Case{Gift(high, "花"), "高感谢送的花"}, Case{Gift(low, "花"), std::nullopt},
                        Case{Gift(none, "花", R"("RepeatEnd":1)"), std::nullopt}, Case{Event(5, none), std::nullopt},
                        Case{Event(7, none), std::nullopt}}) {
    model::LiveMsgModel msg;
    ASSERT_TRUE(common::DecodeJson(c.event, msg).ok());
    EXPECT_EQ(PrintAnnouncement(msg, speak), c.said) << c.event;
  }
  PrintLiveMsgs(Comment(high, "嗨"));
  EXPECT_EQ(Speech(), (Strings{"高 说 嗨"}));
}

TEST_F(PrintGameTest, GiftsAreLoggedAndTheirComboCounted) {
  std::string tmpl = (fs::temp_directory_path() / "print-log-XXXXXX").string();
  const std::string logDir = mkdtemp(tmpl.data());
  auto* logger = new RotatingLogger(NewLogFactory({logDir, "app", 30s, 50, false}).CreateLogger());
  app::Logger = logger;
  const Viewer v = Fresh();
  for (int count = 1; count <= 2; ++count) PrintLiveMsgs(Gift(v, "心", R"("GiftCount":)" + std::to_string(count)));
  PrintLiveMsgs(Comment(v, "不记"));
  app::Logger = nullptr;
  const std::string file = logDir + "/" + logger->CurrentFileName();
  delete logger;
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("[INFO] " + Gift(v, "心", R"("GiftCount":2)")), std::string::npos) << text;
  EXPECT_EQ(text.find("不记"), std::string::npos);
  EXPECT_EQ(CorrectGiftCount(v.id, "心", 3), 1) << "the combo's last count was kept";
  fs::remove_all(logDir);
}

// --- bad input ---

TEST_F(PrintGameTest, BadEventsNeitherCrashNorFloodThePrinter) {
  Configure({Reg("2"), Reg("3", "", 2), Reg("4", "", 0, 1), Reg("6", "玫瑰", 5), Reg("6", "")});
  for (const std::string& bad : {std::string("not json"), std::string("[]"), std::string(R"({"Type":12,"Data":{}})"),
                                 std::string(R"({"Type":"3","Data":7})"), std::string(R"({"Platform":"Douyin","Type":99})")})
    PrintLiveMsgs(bad);
  EXPECT_EQ(Jobs(), Strings{});
  // No user at all: the nickname is empty, nothing else changes.
  PrintLiveMsgs(R"({"Platform":"Douyin","Type":3,"Data":{"Content":"hi"}})");
  EXPECT_EQ(Jobs(), Strings(2, "0: 说 hi"));
  // Huge nickname and comment: the lines are cut; a huge avatar prints no picture.
  Viewer huge = Fresh(std::string(1 << 20, 'n'));
  huge.avatar = "https://img/" + std::string(1 << 20, 'a');
  PrintLiveMsgs(Comment(huge, std::string(1 << 20, 'c')));
  PrintLiveMsgs(Event(4, huge));
  auto jobs = Jobs();
  ASSERT_EQ(jobs.size(), 2u);
  for (const auto& job : jobs) EXPECT_EQ(job.size(), 2 + kMaxPrintData);
  // Counts: a thousand groups of five copies would be 5000 slips and a billion would never end;
  // both are cut to kMaxPrintJobsPerEvent, and a negative count is one group.
  const Viewer v = Fresh();
  ASSERT_EQ(PrintedWhile([&] { PrintLiveMsgs(Gift(v, "玫瑰", R"("GroupCount":1000)")); }),
            static_cast<std::size_t>(kMaxPrintJobsPerEvent));
  EXPECT_EQ(PrintedWhile([&] {
              PrintLiveMsgs(Gift(v, "玫瑰", R"("GroupCount":-5)"));
              PrintLiveMsgs(Gift(v, "玫瑰", R"("GroupCount":9223372036854775807,"GiftCount":-9223372036854775807)"));
            }),
            5u + kMaxPrintJobsPerEvent);
}

}  // namespace
