// The pinball machine's wire protocols: frames byte for byte, the tag sequence, the splitters on
// split, joined, noisy, broken and endless input, and the repeated-result filter.
#include "controller/logic/pinball_protocol.h"

#include <gtest/gtest.h>

#include <random>

#include "common/json_codec.h"
#include "controller/PubCode/ModbusCRC.h"

using namespace pinball;

namespace {

Bytes Hex(const std::string& hex) { return pubcode::HexToBytes(hex); }
std::string Text(const Bytes& b) { return pubcode::BytesToHex(b); }

std::vector<Bytes> Frames(const std::vector<FramePiece>& pieces) {
  std::vector<Bytes> out;
  for (const auto& p : pieces)
    if (p.frame) out.push_back(p.bytes);
  return out;
}
std::size_t Rejected(const std::vector<FramePiece>& pieces) {
  std::size_t n = 0;
  for (const auto& p : pieces)
    if (!p.frame) n += p.bytes.size();
  return n;
}

}  // namespace

TEST(PinBallFrames, CommandsAndReportsByteForByte) {
  const std::pair<Bytes, std::string> cases[] = {
      {FeedFrame(0x11, 1), "8a060201110100" "1bdd"},
      {LaunchFrame(100), "8a04030164" "6cdd"},
      {VibrateFrame(), "8a0309010ddd"},
      {MultiplierAckFrame(), "8a0306040ddd"},
      {ResultAckFrame(), "8a0307040edd"},
      {MachineAckFrame(kFeed), "8a03020106dd"},
      {MultiplierReportFrame(5, 3), "8a060605000003" "14dd"},
      {ResultReportFrame(5, true), "8a060705000100" "13dd"},
  };
  for (const auto& [frame, hex] : cases) EXPECT_EQ(Text(frame), hex);

  std::uint8_t m = 0;
  bool won = true;
  EXPECT_TRUE(ReadMultiplier(MultiplierReportFrame(1, 7), m));
  EXPECT_EQ(m, 7);
  EXPECT_TRUE(ReadResult(ResultReportFrame(1, false), won));
  EXPECT_FALSE(won);
  // Too short to hold the value among its data bytes.
  EXPECT_FALSE(ReadMultiplier(Hex("8a050601020cdd"), m));
  EXPECT_FALSE(ReadResult(Hex("8a0407010cdd"), won));
}

TEST(PinBallFrames, TagRunsFromZeroTo254) {
  EXPECT_EQ(NextTag(17), 18);
  EXPECT_EQ(NextTag(253), 254);
  EXPECT_EQ(NextTag(254), 0);
  EXPECT_EQ(FirstTag(255), 0);
  EXPECT_EQ(FirstTag(254), 254);
  EXPECT_EQ(FirstTag(0), 0);
}

TEST(PinBallFrameSplitter, FindsFramesWhereverTheReadsCut) {
  const Bytes stream = [] {
    Bytes s = MachineAckFrame(kFeed);  // an acknowledgement, then a result in the same burst
    for (const auto& f : {ResultReportFrame(2, true), MultiplierReportFrame(3, 4)}) s.insert(s.end(), f.begin(), f.end());
    return s;
  }();
  for (std::size_t cut = 1; cut <= stream.size(); ++cut) {
    FrameSplitter splitter;
    std::vector<FramePiece> pieces;
    for (std::size_t at = 0; at < stream.size(); at += cut)
      splitter.Push(std::span(stream).subspan(at, std::min(cut, stream.size() - at)), pieces);
    ASSERT_EQ(Frames(pieces).size(), 3u) << "reads of " << cut;
    EXPECT_EQ(Frames(pieces)[1], ResultReportFrame(2, true));
    EXPECT_EQ(Rejected(pieces), 0u);
    EXPECT_FALSE(splitter.unfinished());
  }
}

TEST(PinBallFrameSplitter, DropsNoiseAndBrokenFramesAndKeepsTheGoodOnes) {
  const Bytes good = ResultReportFrame(9, false);
  struct Case {
    const char* name;
    std::string before;  // hex put before the good frame
    std::size_t rejected;
  } cases[] = {
      {"noise", "0102ff", 3},
      {"bad checksum", "8a0309010edd", 6},
      {"bad tail", "8a0309010d00", 6},
      {"length too small for command and checksum", "8a01", 2},
      {"a head inside noise", "8a8a8a", 3},
      {"the start of a frame that never ends", "8a06070900", 5},
  };
  for (const auto& c : cases) {
    FrameSplitter splitter;
    std::vector<FramePiece> pieces;
    Bytes in = Hex(c.before);
    in.insert(in.end(), good.begin(), good.end());
    splitter.Push(in, pieces);
    splitter.Flush(pieces);
    ASSERT_EQ(Frames(pieces).size(), 1u) << c.name;
    EXPECT_EQ(Frames(pieces)[0], good) << c.name;
    EXPECT_EQ(Rejected(pieces), c.rejected) << c.name;
  }
}

TEST(PinBallFrameSplitter, AHeadPromisingALongFrameIsDroppedWhenTheLineGoesQuiet) {
  FrameSplitter splitter;
  std::vector<FramePiece> pieces;
  Bytes in = Hex("8aff");  // waits for 258 bytes
  const Bytes good = MultiplierReportFrame(1, 2);
  in.insert(in.end(), good.begin(), good.end());
  splitter.Push(in, pieces);
  EXPECT_TRUE(Frames(pieces).empty());
  EXPECT_TRUE(splitter.unfinished());
  splitter.Flush(pieces);
  ASSERT_EQ(Frames(pieces).size(), 1u);
  EXPECT_EQ(Frames(pieces)[0], good);
  EXPECT_FALSE(splitter.unfinished());
}

TEST(PinBallFrameSplitter, RandomBytesNeverGrowItsBuffer) {
  std::mt19937 rng(42);
  FrameSplitter splitter;
  std::size_t frames = 0;
  for (int read = 0; read < 2000; ++read) {
    Bytes chunk(rng() % 500);
    for (auto& b : chunk) b = rng() % 4 == 0 ? kFrameHead : static_cast<std::uint8_t>(rng());
    if (read % 100 == 0) {
      const Bytes good = ResultReportFrame(static_cast<std::uint8_t>(read / 100), true);
      chunk.insert(chunk.end(), good.begin(), good.end());
    }
    std::vector<FramePiece> pieces;
    splitter.Push(chunk, pieces);
    if (read % 100 == 0) splitter.Flush(pieces);
    for (const auto& f : Frames(pieces)) frames += f[kCommandByte] == kResultReport;
    // At most one unfinished frame stays behind.
    std::vector<FramePiece> held;
    FrameSplitter copy = splitter;
    copy.Flush(held);
    std::size_t kept = 0;
    for (const auto& p : held) kept += p.bytes.size();
    ASSERT_LT(kept, kMaxFrameBytes);
  }
  EXPECT_GE(frames, 20u) << "every planted report is found";
}

namespace {

std::vector<JsonPiece> SplitJson(const std::vector<std::string>& reads, bool flush = false) {
  JsonSplitter splitter;
  std::vector<JsonPiece> pieces;
  for (const auto& r : reads) splitter.Push(r, pieces);
  if (flush) splitter.Flush(pieces);
  return pieces;
}

}  // namespace

TEST(PinBallJsonSplitter, CutsObjectsJoinedSplitOrOnLinesOfTheirOwn) {
  const std::string a = R"({"P":3,"G":false})", b = R"({"F":1,"J":"{not a brace\"}","G":true})";
  const std::vector<std::vector<std::string>> ways = {
      {a + b},
      {a + "\r\n", b + "\n"},
      {a.substr(0, 5), a.substr(5) + b.substr(0, 20), b.substr(20)},
  };
  for (const auto& reads : ways) {
    auto pieces = SplitJson(reads);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].kind, JsonPiece::kMessage);
    EXPECT_EQ(pieces[0].text, a);
    EXPECT_EQ(pieces[1].text, b);
  }
}

TEST(PinBallJsonSplitter, NoiseOverlongAndUnfinishedObjectsAreReportedAndTheNextOneStillCounts) {
  auto pieces = SplitJson({"garbage", R"({"Ping":1})"});
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].kind, JsonPiece::kJunk);
  EXPECT_EQ(pieces[0].text, "garbage");
  EXPECT_EQ(pieces[1].kind, JsonPiece::kMessage);

  const std::string huge = R"({"P":")" + std::string(1 << 20, '{') + R"("})";
  JsonSplitter splitter;
  std::vector<JsonPiece> out;
  for (std::size_t at = 0; at < huge.size(); at += 500) splitter.Push(std::string_view(huge).substr(at, 500), out);
  splitter.Push(R"({"P":5})", out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].kind, JsonPiece::kOversize);
  EXPECT_EQ(out[0].dropped, huge.size());
  EXPECT_LE(out[0].text.size(), kMaxJunkShown);
  EXPECT_EQ(out[1].text, R"({"P":5})");

  pieces = SplitJson({R"({"P":4,"G")"}, true);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].kind, JsonPiece::kTruncated);
}

TEST(PinBallJsonSplitter, EndlessOpeningBracesHoldBoundedMemory) {
  JsonSplitter splitter;
  std::vector<JsonPiece> out;
  const std::string braces(4096, '{');
  for (int i = 0; i < 1000; ++i) splitter.Push(braces, out);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(splitter.unfinished());
  splitter.Flush(out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].kind, JsonPiece::kTruncated);
  EXPECT_EQ(out[0].dropped, braces.size() * 1000);
  splitter.Push(R"({"G":true})", out);
  EXPECT_EQ(out.back().text, R"({"G":true})");
}

TEST(PinBallRepeatedResults, OnlyADifferentReportCountsEvenRoundsLater) {
  RepeatedResultFilter filter;
  EXPECT_TRUE(filter.Accept("8a0607"));
  EXPECT_FALSE(filter.Accept("8a0607"));
  EXPECT_TRUE(filter.Accept("8a0608"));
  EXPECT_TRUE(filter.Accept("8a0607"));
  EXPECT_EQ(filter.last(), "8a0607");
}

TEST(PinBallJson, CommandsKeepTheirKeyOrderAndReportsDecode) {
  EXPECT_EQ(common::EncodeJson(FeedMessage(17)), R"({"F":17,"T":1,"D":0,"K":0})");
  EXPECT_EQ(common::EncodeJson(StartMessage(18)), R"({"F":18,"T":1,"D":1,"K":1})");
  EXPECT_EQ(common::EncodeJson(LaunchMessage(3, 80)), R"({"F":3,"T":1,"D":80,"K":2})");
  EXPECT_EQ(common::EncodeJson(VibrateMessage(3)), R"({"F":3,"T":6,"D":1,"K":0})");
  EXPECT_EQ(common::EncodeJson(RecoverMessage(4)), R"({"F":4,"T":0,"D":0,"K":3})");
  PinBallUpModel up;
  ASSERT_TRUE(common::DecodeJson(R"({"f":1,"p":6,"b":true,"g":true,"ping":0,"extra":[1]})", up).ok());
  EXPECT_EQ(up.P, 6);
  EXPECT_TRUE(up.B && up.G);
}
