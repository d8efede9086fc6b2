// The relay and device frames byte for byte, and the frames that are refused because a field
// would not fit its place (a misaligned frame would carry a valid CRC to the wrong output).
// Expected bytes, CRCs included, were worked out independently of the code under test.
#include "controller/logic/relay_frames.h"

#include <gtest/gtest.h>

#include "tests/unit/controller/serial_test_pty.h"

using namespace logic;
using serial_test::Bytes;
using serial_test::Hex;

namespace {

Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (std::size_t k = 0; k + 1 < hex.size(); k += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(k, 2), nullptr, 16)));
  return out;
}

model::RelayModel Relay(std::int64_t type, std::int64_t sub, std::int64_t number) {
  model::RelayModel r;
  r.RelayType = type;
  r.ModbusSubNo = sub;
  r.RelayNumber = number;
  return r;
}

TEST(RelayFrames, BuiltFramesByteForByte) {
  struct Case {
    const char* what;
    BuiltFrame frame;
    const char* hex;
  } cases[] = {
      {"relay 3 on, board 1", ModbusRelayFrame(1, 2, true), "010600020001e9ca"},
      {"relay 3 off, board 1", ModbusRelayFrame(1, 2, false), "010600020000280a"},
      {"board 0 is board 1", ModbusRelayFrame(0, 0, true), "010600000001480a"},
      {"register 52 on board 255", ModbusRelayFrame(255, 52, true), "ff06003400011c1a"},
      {"A0 channel 1 on", A0RelayFrame(0, true), "a00101a2"},
      {"A0 channel 1 off", A0RelayFrame(0, false), "a00100a1"},
      {"A0 channel 8 on", A0RelayFrame(7, true), "a00801a9"},
      {"A0 channel 0 (RelayNumber -1)", A0RelayFrame(-1, true), "a00001a1"},
      {"A0 channel 255 wraps its check byte", A0RelayFrame(254, true), "a0ff01a0"},
      {"all channels on board 2", AllChannelWriteFrame(2, {1, 0, 1, 0, 0, 0, 0, 0}),
       "021000000008100001000000010000000000000000000088d4"},
      {"flags other than 1 are off", AllChannelWriteFrame(2, {1, 2, 1, -1, 0, 0, 0, 0}),
       "021000000008100001000000010000000000000000000088d4"},
      {"all channels off on board 2", AllChannelOffFrame(2), "020600340000c837"},
      {"voltage 50 on regulator 3", VoltageFrame(3, 50), "030600010032583d"},
      {"register 0010 := 00ff on device 1", ModbusRegisterFrame(1, "0010", "00ff"), "0106001000ffc84f"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.frame.ok()) << c.what << ": " << c.frame.fault;
    EXPECT_EQ(Hex(c.frame.bytes), Hex(FromHex(c.hex))) << c.what;
  }
}

TEST(RelayFrames, CheckByteIsTheSumModulo256) {
  EXPECT_EQ(GetCheckData("a00101"), "a2");
  EXPECT_EQ(GetCheckData("ffff02"), "00");
  EXPECT_EQ(GetCheckData(""), "00");
}

TEST(RelayFrames, FieldsThatDoNotFitAreRefusedByName) {
  struct Case {
    BuiltFrame frame;
    const char* field;
  } cases[] = {
      {ModbusRelayFrame(256, 0, true), "ModbusSubNo 256"},
      {ModbusRelayFrame(-1, 0, true), "ModbusSubNo -1"},
      {ModbusRelayFrame(1, 256, true), "RelayNumber 256"},
      {ModbusRelayFrame(1, -1, false), "RelayNumber -1"},
      {A0RelayFrame(255, true), "RelayNumber 255"},
      {A0RelayFrame(-2, true), "RelayNumber -2"},
      {AllChannelWriteFrame(1, {1, 0, 1, 0, 0, 0, 0}), "RelayNumbers has 7 entries"},
      {AllChannelWriteFrame(1, {1, 0, 1, 0, 0, 0, 0, 0, 1}), "RelayNumbers has 9 entries"},
      {AllChannelWriteFrame(300, {1, 0, 1, 0, 0, 0, 0, 0}), "ModbusSubNo 300"},
      {AllChannelOffFrame(300), "ModbusSubNo 300"},
      {VoltageFrame(256, 50), "DeviceNo 256"},
      {ModbusRegisterFrame(-3, "0010", "00ff"), "DeviceNo -3"},
      {ModbusRegisterFrame(1, "10", "00ff"), "RegisterAddress \"10\""},
      {ModbusRegisterFrame(1, "00100", "00ff"), "RegisterAddress \"00100\""},
      {ModbusRegisterFrame(1, "00g0", "00ff"), "RegisterAddress \"00g0\""},
      {ModbusRegisterFrame(1, "0010", "0ff"), "Data \"0ff\""},
      {ModbusRegisterFrame(1, "0010", "00fz"), "Data \"00fz\""},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c.frame.ok()) << c.field;
    EXPECT_TRUE(c.frame.bytes.empty()) << c.field;
    EXPECT_NE(c.frame.fault.find(c.field), std::string::npos) << c.frame.fault;
  }
}

TEST(RelayFrames, RawBytesAreCutAtTheFirstBadCharacter) {
  EXPECT_EQ(Hex(RawHexFrame("A0010 1a2")), "a0 01");
  EXPECT_EQ(Hex(RawHexFrame("a00101a2")), "a0 01 01 a2");
  EXPECT_EQ(Hex(RawHexFrame("a00")), "a0");
  EXPECT_TRUE(RawHexFrame("zz").empty());
  model::DownDataModel down;
  down.Data = "0102x3";
  EXPECT_EQ(Hex(DownDataFrame(down)), "01 02");
  down.MsgType = 1;
  down.Data = "AB";
  EXPECT_EQ(Hex(DownDataFrame(down)), "41 42") << "any other MsgType sends the text itself";
}

TEST(RelayFrames, EachRelayTypeGetsItsOnAndOffFrames) {
  RelayFrames a0 = BuildRelayFrames(Relay(0, 5, 1));
  EXPECT_EQ(Hex(a0.on.bytes), "a0 02 01 a3");
  EXPECT_EQ(Hex(a0.off.bytes), "a0 02 00 a2");

  RelayFrames modbus = BuildRelayFrames(Relay(1, 0, 2));
  EXPECT_EQ(Hex(modbus.on.bytes), Hex(FromHex("010600020001e9ca")));
  EXPECT_EQ(Hex(modbus.off.bytes), Hex(FromHex("010600020000280a")));
  EXPECT_FALSE(modbus.allChannels);

  model::RelayModel all = Relay(1, 2, 0);
  all.RelayNumbers = {1, 0, 1, 0, 0, 0, 0, 0};
  RelayFrames board = BuildRelayFrames(all);
  EXPECT_TRUE(board.allChannels);
  EXPECT_EQ(Hex(board.off.bytes), Hex(FromHex("020600340000c837")));

  model::RelayModel raw = Relay(2, 0, 0);
  raw.DurationHex = "0a0b";
  raw.CloseDurationHex = "0c";
  RelayFrames bytes = BuildRelayFrames(raw);
  EXPECT_EQ(Hex(bytes.on.bytes), "0a 0b");
  EXPECT_EQ(Hex(bytes.off.bytes), "0c");

  EXPECT_TRUE(BuildRelayFrames(Relay(-1, 0, 0)).none);
  EXPECT_TRUE(BuildRelayFrames(Relay(7, 0, 0)).none);

  RelayFrames bad = BuildRelayFrames(Relay(1, 300, 0));
  EXPECT_FALSE(bad.ok());
  EXPECT_NE(bad.fault().find("ModbusSubNo 300"), std::string::npos);
}

}  // namespace
