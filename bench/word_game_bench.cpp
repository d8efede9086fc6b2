// The word game under a guessing flood: 50 guesses/s for 60 s (WORD_GAME_BENCH_SECONDS shortens
// the run) go through the live routing of a single source into AIPrintLiveMsgs, against a loopback
// stand-in for the chat-completion service that answers every request after 2 s. Most guesses
// share no character with the word and need a rating; some share one, some repeat. The print
// sender runs and hands its jobs to the overlay queue, which a drainer empties; speech is the real
// one-at-a-time rule over a stand-in synthesiser that takes 1.5 s per utterance.
// Prints: peak threads (process, pool, the stand-in service's connections), resident memory,
// guess -> reply decided (speech requested, print job queued) p50/p99 with the service's time
// taken out, replies by kind, utterances dropped by the one-at-a-time rule, and the print queue's
// depth.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "common/task.h"
#include "controller/app/state.h"
#include "controller/logic/deepseek_client.h"
#include "controller/logic/live_sources.h"
#include "controller/logic/print_game_sender.h"
#include "controller/logic/word_game.h"
#include "controller/platform/speech.h"
#include "tests/support/chat_stub.h"
#include "tests/support/proc_stats.h"

using namespace std::chrono_literals;

namespace {

constexpr int kGuessesPerSecond = 50;
constexpr auto kServiceDelay = 2000ms;
constexpr auto kUtterance = 1500ms;
constexpr char kWord[] = "苹果";
// Characters the flood's guesses are made of; none is in the word.
const std::vector<std::string> kChars{"天", "地", "人", "山", "水", "火", "木", "金", "土", "日", "月", "星",
                                      "风", "雨", "雪", "花", "草", "树", "鱼", "鸟", "马", "牛", "羊", "狗",
                                      "猫", "龙", "虎", "书", "笔", "纸", "灯", "门", "窗", "桌", "椅", "床",
                                      "车", "船", "路", "桥", "河", "海", "云", "石", "沙", "田", "米", "面",
                                      "茶", "酒", "糖", "盐", "红", "黄", "蓝", "白", "黑", "绿", "紫", "金"};

int Seconds() {
  const char* env = std::getenv("WORD_GAME_BENCH_SECONDS");
  const int s = env ? std::atoi(env) : 60;
  return s > 0 ? s : 60;
}

// Guess k: every 10th shares the word's first character, every 10th (offset 5) repeats an
// earlier guess, the rest are new two-character words that need a rating.
std::string GuessText(int k) {
  if (k % 10 == 0) return std::string("苹") + kChars[static_cast<std::size_t>(k / 10) % kChars.size()];
  if (k % 10 == 5 && k >= 10) k -= 9;
  const std::size_t n = kChars.size();
  return kChars[static_cast<std::size_t>(k) % n] + kChars[(static_cast<std::size_t>(k) / n + 1 + static_cast<std::size_t>(k)) % n];
}

std::string Comment(int k, std::int64_t sentMicros) {
  return R"({"Platform":"Douyin","Type":3,"Data":{"MsgId":")" + std::to_string(sentMicros) + R"(","Content":")" +
         GuessText(k) + R"(","User":{"Id":"v)" + std::to_string(k) + R"(","NickName":"观众)" + std::to_string(k) +
         R"(","Avatar":"https://img.example/a.png"}}})";
}

std::int64_t SteadyMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A synthesiser that takes kUtterance per text and counts them.
struct CountingSpeech : platform::SpeechEngine {
  std::atomic<int> spoken{0};
  common::Status Say(const platform::SpeechRequest&) override {
    ++spoken;
    std::this_thread::sleep_for(kUtterance);
    return common::Status::OK();
  }
};

struct Samples {
  std::mutex mu;
  std::vector<double> decidedUs;   // guarded by mu: all replies
  std::vector<double> ratedUs;     // guarded by mu: replies that waited for a rating
  int spokenRequests = 0;          // guarded by mu: non-empty replies
  int empty = 0;                   // guarded by mu
};

thread_local std::int64_t tSentMicros = 0;

std::int64_t SentStamp(const std::string& bytes) {
  const auto at = bytes.find(R"("MsgId":")");
  return at == std::string::npos ? 0 : std::atoll(bytes.c_str() + at + 9);
}

void BM_WordGameFlood(benchmark::State& state) {
  for (auto _ : state) {
    const int seconds = Seconds();
    const int guesses = kGuessesPerSecond * seconds;
    testsupport::ChatStub stub(testsupport::WordGameAnswers({kWord}, "相似度为35%", kServiceDelay));
    logic::DeepSeekOptions options;
    options.baseURL = stub.BaseUrl();
    options.apiKey = "sk-bench";
    logic::SetDeepSeekClientInstance(std::make_shared<logic::DeepSeekClient>(options));
    CountingSpeech speech;
    platform::ScopedSpeechOverride speechOverride(speech);
    Samples samples;
    logic::WordGameActions actions = logic::WordGameActions::Real();
    actions.replied = [&](const logic::WordGameReply& reply) {
      const double us = static_cast<double>(SteadyMicros() - tSentMicros) -
                        std::chrono::duration<double, std::micro>(reply.serviceTime).count();
      std::lock_guard<std::mutex> lock(samples.mu);
      samples.decidedUs.push_back(us);
      if (reply.serviceTime > 0ns) samples.ratedUs.push_back(us);
      if (reply.text.empty()) ++samples.empty;
      else ++samples.spokenRequests;
    };
    logic::SetWordGameActions(actions);
    logic::ResetWordGame(kWord);
    logic::RegisterLiveHandler(logic::LiveHandlerKind::AIPrintLiveMsgs, [](const std::string& bytes, int) {
      tSentMicros = SentStamp(bytes);
      logic::AIPrintLiveMsgs(bytes);
    });
    logic::StartPrintSender();
    std::atomic<bool> done{false};
    std::atomic<long> overlayMessages{0};
    std::thread drainer([&] {
      while (!done) {
        if (app::Chanwebsokemsg.try_take()) ++overlayMessages;
        else std::this_thread::sleep_for(5ms);
      }
    });
    auto dispatcher = logic::LiveDispatcher::Create(-1, [] { return logic::LiveHandlerKind::AIPrintLiveMsgs; });

    const long rssBefore = testsupport::StatusOf(::getpid(), "VmRSS");
    long peakThreads = 0;
    std::size_t peakDepth = 0;
    double depthSum = 0;
    int depthSamples = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < guesses; ++k) {
      std::this_thread::sleep_until(start + k * std::chrono::microseconds(1000000 / kGuessesPerSecond));
      dispatcher->Deliver(Comment(k, SteadyMicros()));
      if (k % 5 == 0) {
        peakThreads = std::max(peakThreads, testsupport::StatusOf(::getpid(), "Threads"));
        const std::size_t depth = app::chanPrintMsgs.size();
        peakDepth = std::max(peakDepth, depth);
        depthSum += static_cast<double>(depth);
        ++depthSamples;
      }
    }
    // The last ratings come kServiceDelay after the last guess.
    const auto settleDeadline = std::chrono::steady_clock::now() + kServiceDelay + 5s;
    while (std::chrono::steady_clock::now() < settleDeadline) {
      {
        std::lock_guard<std::mutex> lock(samples.mu);
        if (samples.decidedUs.size() >= static_cast<std::size_t>(guesses)) break;
      }
      peakThreads = std::max(peakThreads, testsupport::StatusOf(::getpid(), "Threads"));
      std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(kUtterance + 200ms);  // the last utterance ends
    const long rss = testsupport::StatusOf(::getpid(), "VmRSS"), hwm = testsupport::StatusOf(::getpid(), "VmHWM");
    const auto stats = logic::WordGameStatistics();
    const auto pool = common::pool_stats();
    const auto dispatch = dispatcher->Stats();

    std::lock_guard<std::mutex> lock(samples.mu);
    std::printf("word game flood: %d guesses at %d/s for %d s, the service answering in %lld ms (cap %zu requests at once)\n",
                guesses, kGuessesPerSecond, seconds, static_cast<long long>(kServiceDelay.count()), logic::kMaxSimilarityRequests);
    std::printf("replies decided: %zu of %d (%d empty: refused over the cap or failed)\n", samples.decidedUs.size(), guesses,
                samples.empty);
    std::printf("similarity requests: %llu sent, %llu failed, %llu refused at once over the cap; most at once %zu\n",
                static_cast<unsigned long long>(stats.similarityAsked), static_cast<unsigned long long>(stats.similarityFailed),
                static_cast<unsigned long long>(stats.similarityRefused), stats.peakSimilarityInFlight);
    std::printf("guess -> reply decided, service time taken out: p50 %.0f us, p99 %.0f us, max %.0f us (all replies)\n",
                bench::Percentile(samples.decidedUs, 0.5), bench::Percentile(samples.decidedUs, 0.99),
                bench::Percentile(samples.decidedUs, 1.0));
    std::printf("  of which rated by the service (%zu): p50 %.0f us, p99 %.0f us\n", samples.ratedUs.size(),
                bench::Percentile(samples.ratedUs, 0.5), bench::Percentile(samples.ratedUs, 0.99));
    const int spoken = speech.spoken.load();
    std::printf("utterances: %d requested, %d spoken, %d dropped by the one-at-a-time rule (%llu of them not even started)\n",
                samples.spokenRequests, spoken, samples.spokenRequests - spoken,
                static_cast<unsigned long long>(stats.speechSkipped));
    std::printf("print queue depth: peak %zu, mean %.1f (replies printed while fewer than %zu wait); %ld jobs sent to the overlay\n",
                peakDepth, depthSamples ? depthSum / depthSamples : 0.0, logic::kWordReplyPrintBelow, overlayMessages.load());
    std::printf("threads: process peak %ld (pool peak %zu, live handler tasks peak %zu, stand-in service connections peak %zu)\n",
                peakThreads, pool.peak_threads, dispatch.peakRunning, stub.PeakConnections());
    std::printf("resident memory: %ld KiB before the flood, %ld KiB after, peak %ld KiB\n", rssBefore, rss, hwm);
    state.counters["p50_us"] = bench::Percentile(samples.decidedUs, 0.5);
    state.counters["p99_us"] = bench::Percentile(samples.decidedUs, 0.99);
    state.counters["peak_threads"] = static_cast<double>(peakThreads);
    done = true;
    drainer.join();
    logic::SetDeepSeekClientInstance(nullptr);
  }
}
BENCHMARK(BM_WordGameFlood)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
