// What several benchmarks share: percentiles of a sample, and the live-room script of gift
// messages stamped with their send time (for send-to-handler latency).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// The value below which a fraction `p` (0 to 1) of the samples lie; 0 for no samples.
inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Wall-clock microseconds, the unit the live room stamps into {{send_us}}.
inline std::int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A live-room script of `count` gift messages, `delay_ms` apart, each stamped with its send time.
inline std::string GiftScript(std::size_t count, double delay_ms) {
  std::string line = std::to_string(delay_ms) +
                     R"( {"Platform":"Douyin","Type":6,"Data":{"GiftName":"rose","GiftCount":1,"TimeSpan":{{send_us}},)"
                     R"("User":{"Id":"u1","NickName":"viewer"}}})" "\n";
  std::string text;
  text.reserve(line.size() * count);
  for (std::size_t i = 0; i < count; ++i) text += line;
  return text;
}

}  // namespace bench
