#include "controller/logic/word_game.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include "common/clock.h"
#include "common/console.h"
#include "common/json_codec.h"
#include "common/task.h"
#include "controller/app/state.h"
#include "controller/logic/deepseek_client.h"
#include "controller/logic/live_event_helpers.h"
#include "controller/logic/live_sources.h"
#include "controller/logic/print_game.h"
#include "controller/logic/print_game_sender.h"
#include "controller/logic/repeated_failure.h"
#include "controller/logic/sysspeak.h"
#include "controller/logic/utf8_text.h"

namespace logic {

namespace {

constexpr std::int64_t kWordGameDevice = 5;

// The round: the word and whether a task is fetching the next one. Compare-and-clear of the word
// happens under wordMu, so two simultaneous right guesses cannot both win.
struct Round {
  std::mutex wordMu;
  std::string CurCIYU;    // guarded by wordMu; "" while there is no word
  bool fetching = false;  // guarded by wordMu: a StartWordFetch task is under way

  std::shared_mutex mu;
  std::unordered_set<std::string> wordMap;  // guarded by mu
};
Round& TheRound() {
  static auto* round = new Round();  // event tasks may run while the process exits
  return *round;
}

struct Counters {
  std::atomic<std::uint64_t> hits{0}, similarityAsked{0}, similarityRefused{0}, similarityFailed{0};
  std::atomic<std::uint64_t> wordRequestsFailed{0}, speechSkipped{0};
  std::atomic<std::size_t> inFlight{0}, peakInFlight{0};
};
Counters& Stats() {
  static auto* counters = new Counters();
  return *counters;
}

// Refusals come in floods; the log gets a line per run, not per guess.
RepeatedFailureLog& RefusalLog() {
  static auto* log = new RepeatedFailureLog("word game");
  return *log;
}

std::shared_ptr<const WordGameActions>& ActionsSlot() {
  static auto* slot = new std::shared_ptr<const WordGameActions>(std::make_shared<WordGameActions>(WordGameActions::Real()));
  return *slot;
}

std::vector<char32_t> CodePoints(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t at = 0; at < text.size();) out.push_back(NextCodePoint(text, &at));
  return out;
}

// Positions, up to the shorter length, where guess and word have the same character.
std::int64_t SamePlaceCharacters(std::string_view guess, std::string_view word) {
  const auto a = CodePoints(guess), b = CodePoints(word);
  std::int64_t same = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) same += a[i] == b[i];
  return same;
}

void Speak(const WordGameActions& actions, std::string text) {
  // Nothing to say, or a synthesiser busy with another reply (which drops the text anyway).
  if (text.empty()) return;
  if (isSpeak.load(std::memory_order_relaxed)) {
    Stats().speechSkipped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  common::spawn([speak = actions.speak, text = std::move(text)] { speak(text); });
}

// A guess reply goes on paper while the printer keeps up.
void PrintReply(const std::string& text) {
  if (PrintQueueLength() < kWordReplyPrintBelow) QueuePrintText(text);
}

std::string NewWordLine(std::int64_t characters) {
  return "已经生成新的词语,目标词语" + std::to_string(characters) + "个字";
}

// Asks the service for a word. An empty reply is no word.
common::Status AskWord(std::string* word) {
  common::Status asked = DeepSeekClientInstance()->Ask(kWordPrompt, word);
  if (asked.ok() && TrimUnicodeSpace(*word).empty()) asked = common::Status::Error("未收到回复");
  if (!asked.ok()) {
    Stats().wordRequestsFailed.fetch_add(1, std::memory_order_relaxed);
    common::Print("错误: " + asked.message());
    return asked;
  }
  common::Print("DeepSeek: " + *word + "\n");
  return asked;
}

// Starts a round with `word` unless one is under way. False when one was.
bool SetWordIfNone(const std::string& word) {
  Round& r = TheRound();
  std::lock_guard<std::mutex> lock(r.wordMu);
  if (!r.CurCIYU.empty()) return false;
  r.CurCIYU = word;
  return true;
}

// The fetcher: tries until a word arrives, pausing longer after each failure.
void FetchWordLoop(std::chrono::nanoseconds delay) {
  std::chrono::nanoseconds pause = kWordRetryFirst;
  for (;;) {
    common::Clock::sleep_for(delay);
    std::string word;
    if (AskWord(&word).ok()) {
      if (SetWordIfNone(word)) QueuePrintText(NewWordLine(CountChinese(word)));
      break;
    }
    delay = pause;
    common::Print("词语生成失败, " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(delay).count()) +
                  " 秒后重试");
    pause = std::min<std::chrono::nanoseconds>(pause * 2, kWordRetryMax);
  }
  std::lock_guard<std::mutex> lock(TheRound().wordMu);
  TheRound().fetching = false;
}

// Ends the round when `guess` is its word: the word is cleared in the same step.
bool TakeWordIfHit(const std::string& guess) {
  Round& r = TheRound();
  std::lock_guard<std::mutex> lock(r.wordMu);
  if (r.CurCIYU.empty() || guess != r.CurCIYU) return false;
  r.CurCIYU.clear();
  return true;
}

std::string HitReply(const model::LiveMsgModel& msg, WordGameReply* reply) {
  const auto& d = msg.Data;
  const std::string congratulation = "恭喜" + d.User.NickName + " 成功猜出词语 " + d.Content;
  Stats().hits.fetch_add(1, std::memory_order_relaxed);
  QueuePrintText(congratulation);
  QueuePrintPicture(d.User.Avatar);
  ClearWordList();
  std::string word;
  const auto asked = common::Clock::now();
  const bool got = AskWord(&word).ok();
  reply->serviceTime += common::Clock::now() - asked;
  if (!got) {
    StartWordFetch(kWordRetryFirst);  // the next round starts once the service answers again
    return congratulation;
  }
  if (!SetWordIfNone(word)) return congratulation;
  const std::int64_t m = CountChinese(word);
  if (PrintQueueLength() <= 1) QueuePrintText(NewWordLine(m));
  return congratulation + " 新的目标词语已经生成 一共" + std::to_string(m) + "个字";
}

// Holds one of the kMaxSimilarityRequests places for a request.
class SimilaritySlot {
 public:
  SimilaritySlot() {
    const std::size_t now = Stats().inFlight.fetch_add(1) + 1;
    held_ = now <= kMaxSimilarityRequests;
    if (!held_) {
      Stats().inFlight.fetch_sub(1);
      return;
    }
    std::size_t peak = Stats().peakInFlight.load();
    while (now > peak && !Stats().peakInFlight.compare_exchange_weak(peak, now)) {
    }
  }
  ~SimilaritySlot() {
    if (held_) Stats().inFlight.fetch_sub(1);
  }
  bool held() const { return held_; }

 private:
  bool held_ = false;
};

std::string SimilarityReply(const model::LiveMsgModel& msg, const std::string& word, WordGameReply* reply) {
  const auto& d = msg.Data;
  SimilaritySlot slot;
  if (!slot.held()) {
    Stats().similarityRefused.fetch_add(1, std::memory_order_relaxed);
    RefusalLog().Record(common::Status::Error("similarity requests over the cap of " +
                                              std::to_string(kMaxSimilarityRequests) + ", guess answered as failed"));
    return {};
  }
  Stats().similarityAsked.fetch_add(1, std::memory_order_relaxed);
  const std::string question = std::string(FirstChars(d.Content, kMaxGuessCharsSent)) + " " + word + kSimilarityPrompt;
  std::string answer;
  const auto asked = common::Clock::now();
  common::Status status = DeepSeekClientInstance()->Ask(question, &answer);
  reply->serviceTime += common::Clock::now() - asked;
  RefusalLog().Record(common::Status::OK());
  if (status.ok()) common::Print("DeepSeek: " + answer + "\n");
  // Only the rating is repeated: the rest of the answer may name the word.
  std::optional<int> percent = status.ok() ? SimilarityPercent(answer) : std::nullopt;
  if (status.ok() && !percent) status = common::Status::Error("回复中没有0到100的百分比");
  if (!status.ok()) {
    Stats().similarityFailed.fetch_add(1, std::memory_order_relaxed);
    common::Print("错误: " + status.message());
    return {};
  }
  std::string text = d.User.NickName + " " + d.Content + " " + std::to_string(*percent) + "%";
  PrintReply(text);
  return text;
}

std::string CommentReply(const model::LiveMsgModel& msg, WordGameReply* reply) {
  const auto& d = msg.Data;
  const std::string& nick = d.User.NickName;
  if (CountChinese(d.Content) > kMaxGuessChinese) return nick + " 说 " + d.Content;
  if (TakeWordIfHit(d.Content)) return HitReply(msg, reply);
  const std::string word = CurrentWord();
  // Between rounds there is nothing to compare with, and a guess now belongs to no round.
  if (word.empty()) return {};
  if (CheckAndAdd(d.Content)) return nick + " 猜的 " + d.Content + " 本轮已经有人猜过";
  if (std::int64_t same = SamePlaceCharacters(d.Content, word); same >= 1) {
    std::string text = nick + " 猜的 " + d.Content + "猜对了" + std::to_string(same) + "个字";
    PrintReply(text);
    return text;
  }
  return SimilarityReply(msg, word, reply);
}

}  // namespace

WordGameActions WordGameActions::Real() {
  WordGameActions a;
  a.speak = [](const std::string& text) { KOSpeak(text); };
  return a;
}

void SetWordGameActions(WordGameActions actions) {
  std::atomic_store(&ActionsSlot(),
                    std::shared_ptr<const WordGameActions>(std::make_shared<WordGameActions>(std::move(actions))));
}

bool CheckAndAdd(const std::string& word) {
  // A long comment is remembered by a prefix and a digest, so guesses cost the round little.
  std::string key = JoinedMapKey("guess", word);
  Round& r = TheRound();
  std::unique_lock lock(r.mu);
  if (r.wordMap.count(key) > 0) return true;
  if (r.wordMap.size() < kMaxRoundGuesses) r.wordMap.insert(std::move(key));
  return false;
}

void ClearWordList() {
  Round& r = TheRound();
  std::unordered_set<std::string> old;
  {
    std::unique_lock lock(r.mu);
    old.swap(r.wordMap);
  }  // freed outside the lock
}

void AIPrintLiveMsgs(const std::string& bytes) {
  const auto actions = std::atomic_load(&ActionsSlot());
  model::LiveMsgModel msg;
  if (!common::DecodeJson(bytes, msg).ok() || msg.Type == model::kLiveIgnored) return;
  auto& d = msg.Data;
  if (msg.Type == model::kLiveGift && d.RepeatEnd == 0) d.GiftCount = CorrectGiftCount(d.User.Id, d.GiftName, d.GiftCount);
  if (msg.Type != model::kLiveComment) {
    // Greetings, likes and thanks are those of the print game.
    if (auto text = PrintAnnouncement(msg, app::SettingModel.SpeakSetting)) Speak(*actions, std::move(*text));
    return;
  }
  WordGameReply reply;
  reply.text = CommentReply(msg, &reply);
  Speak(*actions, reply.text);
  if (actions->replied) actions->replied(reply);
}

void StartWordFetch(std::chrono::nanoseconds delay) {
  {
    std::lock_guard<std::mutex> lock(TheRound().wordMu);
    if (TheRound().fetching) return;
    TheRound().fetching = true;
  }
  if (common::spawn([delay] { FetchWordLoop(delay); })) return;
  common::LogLine("word game: no task for fetching a word; the game waits for the next right guess");
  std::lock_guard<std::mutex> lock(TheRound().wordMu);
  TheRound().fetching = false;
}

void StartFirstWordTask() {
  common::spawn([] {
    common::Clock::sleep_for(kFirstWordDelay);
    // The configuration is read once at start, well within the delay; a slow disk is waited for.
    while (!app::SettingLoaded.load(std::memory_order_acquire)) common::Clock::sleep_for(std::chrono::milliseconds(100));
    if (app::SettingModel.DeviceType == kWordGameDevice) StartWordFetch(std::chrono::nanoseconds(0));
  });
}

std::string CurrentWord() {
  std::lock_guard<std::mutex> lock(TheRound().wordMu);
  return TheRound().CurCIYU;
}

void ResetWordGame(const std::string& word) {
  ClearWordList();
  std::lock_guard<std::mutex> lock(TheRound().wordMu);
  TheRound().CurCIYU = word;
}

WordGameStats WordGameStatistics() {
  const Counters& c = Stats();
  WordGameStats s;
  s.hasWord = !CurrentWord().empty();
  s.hits = c.hits.load();
  s.similarityAsked = c.similarityAsked.load();
  s.similarityRefused = c.similarityRefused.load();
  s.similarityFailed = c.similarityFailed.load();
  s.similarityInFlight = c.inFlight.load();
  s.peakSimilarityInFlight = c.peakInFlight.load();
  s.wordRequestsFailed = c.wordRequestsFailed.load();
  s.speechSkipped = c.speechSkipped.load();
  return s;
}

std::vector<std::pair<std::string, std::string>> WordGameDiagnostics() {
  const WordGameStats s = WordGameStatistics();
  return {
      {"word game: word chosen", s.hasWord ? "yes" : "no"},
      {"word game: rounds won", std::to_string(s.hits)},
      {"word game: similarity requests (in flight / most at once / cap)",
       std::to_string(s.similarityInFlight) + " / " + std::to_string(s.peakSimilarityInFlight) + " / " +
           std::to_string(kMaxSimilarityRequests)},
      {"word game: similarity requests (sent / failed / refused over the cap)",
       std::to_string(s.similarityAsked) + " / " + std::to_string(s.similarityFailed) + " / " + std::to_string(s.similarityRefused)},
      {"word game: word requests failed", std::to_string(s.wordRequestsFailed)},
      {"chat-completion key", !app::SettingLoaded.load(std::memory_order_acquire) ? "loading"
                              : app::SettingModel.DeepSeek.ApiKey.empty()        ? "not set"
                                                                                 : "set"},
  };
}

void InstallWordGame() {
  RegisterLiveHandler(LiveHandlerKind::AIPrintLiveMsgs, [](const std::string& bytes, int) { AIPrintLiveMsgs(bytes); });
}

}  // namespace logic
