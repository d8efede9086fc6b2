// The machine's serial port layer against pseudo-terminals reached through a link.
#include "controller/platform/serial_port.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/descriptors.h"
#include "tests/unit/controller/serial_test_pty.h"

using serial_test::Bytes;
using serial_test::FakeSerialDevice;
using namespace std::chrono_literals;

namespace {

const std::string kDir = serial_test::TempDir();

std::shared_ptr<platform::SerialPort> MustOpen(const std::string& name, std::int64_t baud, std::int64_t bits) {
  std::shared_ptr<platform::SerialPort> port;
  common::Status s = platform::OpenSerialPort(name, baud, bits, port);
  EXPECT_TRUE(s.ok()) << s.message();
  return port;
}

TEST(SerialPort, RawBytesBothWaysWithTheLineSettingsAsked) {
  FakeSerialDevice device(kDir + "/raw");
  device.SetStopBits2();  // left over from whoever used the line before
  auto port = MustOpen(device.link(), 38400, 8);
  ASSERT_TRUE(port);

  // Line feeds, carriage returns and XON/XOFF must pass untouched: Modbus frames are binary.
  Bytes frame{0x01, 0x0a, 0x0d, 0x11, 0x13, 0x00, 0xff, 0x7f};
  ASSERT_TRUE(port->Write(frame).ok());
  EXPECT_EQ(device.WaitBytes(frame.size(), 2s), frame);

  // A pseudo-terminal keeps 8 data bits and no parity whatever is asked; stop bits and speed show.
  termios tio = device.Settings();
  EXPECT_FALSE(tio.c_cflag & CSTOPB);
  EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B38400));

  device.WriteFromDevice(frame);
  Bytes got, more;
  auto deadline = std::chrono::steady_clock::now() + 2s;
  while (got.size() < frame.size() && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(port->Read(256, 500ms, more).ok());
    got.insert(got.end(), more.begin(), more.end());
  }
  EXPECT_EQ(got, frame);

  ASSERT_TRUE(port->Read(256, 20ms, more).ok());
  EXPECT_TRUE(more.empty()) << "nothing more was sent";
}

TEST(SerialPort, OpenFailures) {
  FakeSerialDevice device(kDir + "/bad");
  std::shared_ptr<platform::SerialPort> port;
  struct Case { std::string name; std::int64_t baud, bits; } cases[] = {
      {kDir + "/absent", 9600, 8},
      {device.link(), 0, 8},       // no speed configured
      {device.link(), 12345, 8},   // not a speed the line knows
      {device.link(), 9600, 9},
      {"/dev/null", 9600, 8},      // opens, but is not a serial port
      {device.link() + std::string("\0junk", 5), 9600, 8},  // would open the device before the NUL
  };
  for (const auto& c : cases) {
    common::Status s = platform::OpenSerialPort(c.name, c.baud, c.bits, port);
    EXPECT_FALSE(s.ok()) << c.name.c_str() << " " << c.baud << " " << c.bits;
    EXPECT_FALSE(s.message().empty());
  }
}

TEST(SerialPort, DescriptorIsClosedOnExec) {
  FakeSerialDevice device(kDir + "/cloexec");
  const auto before = testsupport::OpenDescriptors();
  auto port = MustOpen(device.link(), 9600, 8);
  ASSERT_TRUE(port);
  const auto opened = testsupport::NewDescriptors(before, testsupport::OpenDescriptors());
  ASSERT_EQ(opened.size(), 1u);
  const int fd = *opened.begin();
  EXPECT_EQ(testsupport::DescriptorTarget(fd), std::filesystem::read_symlink(device.link()).string());
  EXPECT_TRUE(testsupport::CloseOnExec(fd)) << "a started program would inherit the port";
}

TEST(SerialPort, UnpluggedDeviceFailsWritesAndReads) {
  FakeSerialDevice device(kDir + "/unplug");
  auto port = MustOpen(device.link(), 9600, 8);
  ASSERT_TRUE(port);
  device.Unplug();
  EXPECT_FALSE(port->Write(Bytes{1, 2, 3}).ok());
  Bytes got;
  EXPECT_FALSE(port->Read(16, 200ms, got).ok());

  device.PlugIn();
  auto again = MustOpen(device.link(), 9600, 8);
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->Write(Bytes{4, 5}).ok());
  EXPECT_EQ(device.WaitBytes(2, 2s), (Bytes{4, 5}));
}

// Frames larger than the terminal's buffer are written in several pieces; writers on other tasks
// must not slip their bytes in between.
TEST(SerialPort, ConcurrentWritersNeverInterleaveFrames) {
  FakeSerialDevice device(kDir + "/many");
  auto port = MustOpen(device.link(), 4000000, 8);
  ASSERT_TRUE(port);
  constexpr int kWriters = 4, kFrames = 20;
  constexpr std::size_t kFrameSize = 6000;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int f = 0; f < kFrames; ++f) {
        Bytes frame(kFrameSize, static_cast<std::uint8_t>(w * kFrames + f));
        EXPECT_TRUE(port->Write(frame).ok());
      }
    });
  }
  for (auto& t : writers) t.join();
  Bytes all = device.WaitBytes(kWriters * kFrames * kFrameSize, 10s);
  ASSERT_EQ(all.size(), kWriters * kFrames * kFrameSize);
  for (std::size_t start = 0; start < all.size(); start += kFrameSize) {
    for (std::size_t k = 1; k < kFrameSize; ++k) {
      ASSERT_EQ(all[start + k], all[start]) << "frame at " << start << " mixed at byte " << k;
    }
  }
}

}  // namespace
