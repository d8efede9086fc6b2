#include "editor/serial_ports.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

namespace editor {
namespace {

using Names = std::vector<std::string>;

TEST(ConfiguredPortNames, DistinctTrimmedNamesInFileOrder) {
  const std::pair<std::string, Names> cases[] = {
      {R"({"SerialSettings":[{"SerialPortNumber":" /dev/ttyUSB1 "},{"SerialPortNumber":""},
          {"serialportnumber":"COM3"},{"SerialPortNumber":"/dev/ttyUSB1"},{"Other":1}]})",
       {"/dev/ttyUSB1", "COM3"}},
      {R"({"serialsettings":[{"SerialPortNumber":"/dev/ttyS0"}]})", {"/dev/ttyS0"}},
      {R"({"SerialSettings":[{"SerialPortNumber":5},{"SerialPortNumber":"/dev/ttyS0"}]})", {}},
      {"{\n}", {}},
      {"not json", {}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(ConfiguredPortNames(text), expected) << text;
}

TEST(SortPortNames, ByStemThenNumberWithoutDuplicates) {
  Names names{"/dev/ttyUSB10", "/dev/ttyS1", "/dev/ttyUSB2", "/dev/ttyUSB10", "/dev/ttyACM0", "COM10", "COM3"};
  SortPortNames(names);
  EXPECT_EQ(names, (Names{"/dev/ttyACM0", "/dev/ttyS1", "/dev/ttyUSB2", "/dev/ttyUSB10", "COM3", "COM10"}));
}

TEST(PortStatuses, FreeMissingAndUnknown) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  std::string free_port = ::ptsname(master);

  auto items = PortStatuses({free_port, "/dev/no-such-serial-port", "COM3", "ttyUSB0"});
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].name, free_port);
  EXPECT_EQ(items[0].status, "free");
  EXPECT_EQ(items[1].status, "missing");
  EXPECT_EQ(items[2].status, "unknown");
  EXPECT_EQ(items[3].status, "unknown");
  ::close(master);
}

}  // namespace
}  // namespace editor
