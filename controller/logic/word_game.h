// The word-guessing game: the chat-completion service picks a secret Chinese word of 2 to 4
// characters, viewers guess it by commenting, and every guess is answered aloud (and mostly on
// paper, through the print queue): a repeat, the characters in the right place, or the service's
// rating of how close the guess is. The exact word wins the round, prints the winner's avatar and
// starts the next word. The single live source calls AIPrintLiveMsgs in a task per message when
// DeviceType is 5; the word fetcher runs in a task of its own. Owns the current word and the
// round's guesses, each under its lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "controller/logic/comment_commands.h"

namespace logic {

inline constexpr char kWordPrompt[] = "随机生成一个词语，2-4个字之间，要求是中文的，日常常用词语,直接回复词语";
inline constexpr char kSimilarityPrompt[] = " 判断这两个词语的相似度,不用分析,直接回复百分比";
// A comment with more Chinese characters than this is a remark, read out, not a guess.
inline constexpr std::int64_t kMaxGuessChinese = 4;
// Characters of a guess sent to the service. A word has at most 4; the rest of a long comment
// could only steer the rating towards revealing the word.
inline constexpr std::size_t kMaxGuessCharsSent = 16;
// Similarity requests under way at once. Each holds a task until the service answers; a guess
// over the cap is answered at once as a failed request (nothing said), never queued.
inline constexpr std::size_t kMaxSimilarityRequests = 16;
// Guess replies go to the printer only while fewer jobs than this wait, so a flood of guesses
// cannot fill the print queue and hold every event task waiting for it. Round results (the
// winner, the new word) are always printed.
inline constexpr std::size_t kWordReplyPrintBelow = 10;
// Distinct guesses remembered per round; beyond it new guesses are not remembered as repeats.
inline constexpr std::size_t kMaxRoundGuesses = 50000;
// The first word is asked for this long after start; a failed request is retried after
// kWordRetryFirst, doubling up to kWordRetryMax, until a word arrives.
inline constexpr std::chrono::seconds kFirstWordDelay{5};
inline constexpr std::chrono::seconds kWordRetryFirst{5};
inline constexpr std::chrono::seconds kWordRetryMax{120};

// What one comment came to, for observers (benchmarks): the reply spoken (may be empty) and the
// time spent waiting for the chat-completion service.
struct WordGameReply {
  std::string text;
  std::chrono::nanoseconds serviceTime{0};
};

// Where the game's speech goes, and who hears about each reply. Real() speaks with KOSpeak and
// tells nobody. Both may be called from any task at once.
struct WordGameActions {
  std::function<void(const std::string& text)> speak;
  std::function<void(const WordGameReply& reply)> replied;  // may be empty
  static WordGameActions Real();
};
// Replaces the actions for events that start from now on. Any task; meant for tests.
void SetWordGameActions(WordGameActions actions);

// True when the word was guessed before in this round; otherwise remembers it.
bool CheckAndAdd(const std::string& word);
// Forgets the round's guesses.
void ClearWordList();

// One live event of the single source (DeviceType 5).
void AIPrintLiveMsgs(const std::string& bytes);

// Asks for a word after `delay` (clock time) and, while that fails, again with growing pauses,
// in a task of its own; does nothing while such a task is already under way. Any task.
void StartWordFetch(std::chrono::nanoseconds delay);
// Start-up step: kFirstWordDelay after start, asks for the first word when DeviceType is 5.
void StartFirstWordTask();

// The current word ("" while there is none), and replacing it with a fresh round (tests).
std::string CurrentWord();
void ResetWordGame(const std::string& word);

struct WordGameStats {
  bool hasWord = false;
  std::uint64_t hits = 0;
  std::uint64_t similarityAsked = 0;    // requests sent
  std::uint64_t similarityRefused = 0;  // guesses over the cap
  std::uint64_t similarityFailed = 0;   // sent but failed, or no usable rating
  std::size_t similarityInFlight = 0;
  std::size_t peakSimilarityInFlight = 0;
  std::uint64_t wordRequestsFailed = 0;
  std::uint64_t speechSkipped = 0;      // replies not spoken because speech was busy
};
WordGameStats WordGameStatistics();
// Rows for the diagnostics page (never the word, never the key).
std::vector<std::pair<std::string, std::string>> WordGameDiagnostics();

// Installs AIPrintLiveMsgs in the live routing. Called once before the sources start.
void InstallWordGame();

}  // namespace logic
