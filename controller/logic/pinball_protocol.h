// The pinball machine's two wire protocols without any I/O: type 0 binary frames
// (8A, L, command, data, checksum, DD) and type 1 JSON objects; the splitters that cut what a
// serial port delivers into whole messages with bounded buffers; the frame tag sequence; and the
// filter of repeated result reports. Used by the controller's pinball link and by the virtual
// pinball machine. The free functions are pure (any task); a splitter belongs to one reader task;
// RepeatedResultFilter may be shared between tasks.
#pragma once

#include <boost/describe.hpp>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pinball {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kFrameHead = 0x8A;
inline constexpr std::uint8_t kFrameTail = 0xDD;
// Head, length byte and tail: a frame is L + kFrameOverhead bytes long.
inline constexpr std::size_t kFrameOverhead = 3;
// L is one byte, so no frame is longer than this; a splitter never holds more of an unfinished one.
inline constexpr std::size_t kMaxFrameBytes = 255 + kFrameOverhead;
// The machine acknowledges a feed, launch or vibrate command with this many bytes (L = 3).
inline constexpr std::size_t kAckFrameBytes = 6;
// Positions (from the head at 0) of the values the controller reads in the machine's reports.
inline constexpr std::size_t kCommandByte = 2;
inline constexpr std::size_t kResultByte = 5;      // 0: round lost, anything else: won
inline constexpr std::size_t kMultiplierByte = 6;

enum Command : std::uint8_t {
  kFeed = 0x02,
  kLaunch = 0x03,
  kMultiplierReport = 0x06,
  kResultReport = 0x07,
  kVibrate = 0x09,
};

// The highest frame tag; the tag after it is 0.
inline constexpr std::uint8_t kMaxTag = 254;
inline std::uint8_t NextTag(std::uint8_t tag) { return tag >= kMaxTag ? 0 : static_cast<std::uint8_t>(tag + 1); }
// The first tag from one random byte: 255 is not a tag and counts as the one after 254.
inline std::uint8_t FirstTag(std::uint8_t random_byte) { return random_byte > kMaxTag ? 0 : random_byte; }

// Sum of the bytes modulo 256: the checksum of a frame, over L, the command and the data.
std::uint8_t Checksum(std::span<const std::uint8_t> bytes);

// 8A, L, command, data, checksum, DD.
Bytes BuildFrame(std::uint8_t command, std::span<const std::uint8_t> data);

// The controller's commands.
Bytes FeedFrame(std::uint8_t tag, std::uint8_t balls);  // 8A 06 02 01 tag n 00 S DD
Bytes LaunchFrame(std::uint8_t strength);              // 8A 04 03 01 v S DD
Bytes VibrateFrame();                                  // 8A 03 09 01 0D DD
Bytes MultiplierAckFrame();                            // 8A 03 06 04 0D DD
Bytes ResultAckFrame();                                // 8A 03 07 04 0E DD

// The machine's messages, as the virtual pinball machine sends them. `round` makes the report of
// each round differ from the last, so the controller can tell a new result from a repeated one.
Bytes MachineAckFrame(std::uint8_t command);                             // 8A 03 C 01 S DD
Bytes MultiplierReportFrame(std::uint8_t round, std::uint8_t multiplier);  // 8A 06 06 round 00 00 m S DD
Bytes ResultReportFrame(std::uint8_t round, bool won);                   // 8A 06 07 round 00 r 00 S DD

// A frame the splitter accepted can be read with these; false when it is too short to hold them.
bool ReadMultiplier(std::span<const std::uint8_t> frame, std::uint8_t& multiplier);
bool ReadResult(std::span<const std::uint8_t> frame, bool& won);

// "8a 06 02" for consoles.
std::string SpacedHex(std::span<const std::uint8_t> bytes);

// One piece of what a port delivered: a whole frame (head, length, checksum and tail all right)
// or bytes that belong to none and were dropped.
struct FramePiece {
  bool frame = false;
  Bytes bytes;
};

// Cuts a byte stream into frames. Bytes before a head, frames with a wrong tail or checksum and
// a head whose frame is never finished are handed back as rejected pieces, and the search goes on
// from the byte after that head, so a frame hidden behind noise is still found. Holds at most one
// unfinished frame between calls.
class FrameSplitter {
 public:
  // Appends `bytes` and takes out every piece that is complete.
  void Push(std::span<const std::uint8_t> bytes, std::vector<FramePiece>& out);
  // The line went quiet: what is held will not be finished, so it is taken out too.
  void Flush(std::vector<FramePiece>& out);
  // Bytes are held for a frame still coming.
  bool unfinished() const { return !held_.empty(); }

 private:
  void Scan(bool final, std::vector<FramePiece>& out);

  Bytes held_;
};

// Longest JSON message taken from the machine; its messages are a few dozen bytes.
inline constexpr std::size_t kMaxJsonMessageBytes = 4096;
// Of text outside any object, at most this much is kept for the console.
inline constexpr std::size_t kMaxJunkShown = 256;

struct JsonPiece {
  enum Kind {
    kMessage,    // one whole top-level JSON object
    kJunk,       // printable bytes outside any object (whitespace between messages is not junk)
    kOversize,   // an object longer than kMaxJsonMessageBytes; `dropped` says how long
    kTruncated,  // an object the line went quiet in the middle of
  };
  Kind kind = kMessage;
  std::string text;  // the message, or the start of what was dropped
  std::size_t dropped = 0;
};

// Cuts a text stream into top-level JSON objects by counting braces outside strings, whether or
// not the machine ends them with a line break. Holds at most kMaxJsonMessageBytes.
class JsonSplitter {
 public:
  void Push(std::string_view bytes, std::vector<JsonPiece>& out);
  void Flush(std::vector<JsonPiece>& out);
  // An object has begun and not ended.
  bool unfinished() const { return depth_ > 0; }

 private:
  void Inside(char c, std::vector<JsonPiece>& out);
  void EndJunk(std::vector<JsonPiece>& out);

  std::string current_;     // the object so far, while it is not too long
  std::size_t dropped_ = 0;  // bytes of an object that outgrew the limit
  std::size_t depth_ = 0;   // open braces; 0 outside any object
  bool in_string_ = false;
  bool escaped_ = false;
  std::string junk_;         // outside text, at most kMaxJunkShown of it
  std::size_t junk_count_ = 0;
};

// Remembers the last result report (lowercase hex) for the whole run. Accept is true for a report
// that differs from the last one, which it then remembers; false for a repeat. Any task.
class RepeatedResultFilter {
 public:
  bool Accept(const std::string& hex);
  std::string last() const;

 private:
  mutable std::mutex mu_;
  std::string lastWinHex_;  // guarded by mu_
};

// Type 1: what the controller writes (keys always in this order) ...
struct PinBallDownModel {
  std::int64_t F = 0;  // frame tag
  std::int64_t T = 0;
  std::int64_t D = 0;
  std::int64_t K = 0;
};
BOOST_DESCRIBE_STRUCT(PinBallDownModel, (), (F, T, D, K))

// ... and what the machine sends: Ping > 0 is to be discarded; G marks the end of a round, B then
// tells a win; while G is false P is the current multiplier.
struct PinBallUpModel {
  std::int64_t F = 0;
  std::int64_t T = 0;
  std::int64_t J = 0;
  std::int64_t P = 0;
  bool B = false;
  bool G = false;
  std::int64_t Ping = 0;
};
BOOST_DESCRIBE_STRUCT(PinBallUpModel, (), (F, T, J, P, B, G, Ping))

// The type 1 commands.
PinBallDownModel FeedMessage(std::uint8_t tag);                          // T 1, D 0, K 0
PinBallDownModel StartMessage(std::uint8_t tag);                         // T 1, D 1, K 1
PinBallDownModel LaunchMessage(std::uint8_t tag, std::uint8_t strength);  // T 1, D v, K 2
PinBallDownModel VibrateMessage(std::uint8_t tag);                       // T 6, D 1, K 0
PinBallDownModel RecoverMessage(std::uint8_t tag);                       // T 0, D 0, K 3

}  // namespace pinball
