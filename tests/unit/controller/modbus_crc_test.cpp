#include "controller/PubCode/ModbusCRC.h"

#include <gtest/gtest.h>

using namespace pubcode;

TEST(ModbusCRC, KnownFramesLowByteFirst) {
  struct Case { const char* hex; const char* crc; } cases[] = {
      {"010400000008", "f1cc"},  // read input registers: travels as 01 04 00 00 00 08 F1 CC
      {"01030000000a", "c5cd"},
      {"010600040001", "09cb"},  // write single register 4 = 1
      {"010400000008ZZ", "f1cc"}, // decoding stops at the first non-hex character
      {"0104 0000", "01e3"},
      {"01040", "01e3"},          // a lone last digit is not a byte
      {"", "ffff"},
      {"0F0F", "4444"},           // upper-case digits decode too
  };
  for (const auto& c : cases) EXPECT_EQ(ModbusCRC(c.hex), c.crc) << c.hex;
}

TEST(HexBytes, RoundTripAndStopAtNonHex) {
  std::vector<std::uint8_t> bytes = HexToBytes("00ff7Fa0g1");
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x00, 0xff, 0x7f, 0xa0}));
  EXPECT_EQ(BytesToHex(bytes), "00ff7fa0");
}
