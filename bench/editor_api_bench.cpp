// Latency of the editor's /api/load and /api/save on the largest configuration the controller reads
// (just under 1,024,000 bytes), and of refusing a 5 MB one, measured over real HTTP against the
// running cuedesk. Prints Google Benchmark's table, then the median and p99 of every request and
// the editor's peak resident memory.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <cstdio>
#include <map>

#include "common/config_limits.h"
#include "editor/json_indent.h"
#include "tests/fixtures/editor/cuedesk_process.h"

namespace {

namespace http = boost::beast::http;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

// A configuration shaped like a big studio's: controllers with many linkages and their outputs,
// indented as the page sends it and as it lies on disk. With `at_most` it is the largest such file
// of at most `target_bytes`, else the smallest of at least that size.
std::string BigConfiguration(size_t target_bytes, bool at_most) {
  json::array controllers;
  std::string text, smaller;
  for (int c = 0; text.size() < target_bytes; ++c) {
    smaller = text;
    json::array linkages;
    for (int k = 0; k < 40; ++k) {
      json::array relays, musics, speaks;
      for (int r = 0; r < 6; ++r)
        relays.push_back({{"ModbusSubNo", 1 + r % 8}, {"RelayType", 1}, {"RelayNumber", r}, {"TimeType", 1},
                          {"Duration", 1000}, {"CloseDuration", 500}, {"Frequency", 1}});
      musics.push_back({{"Probability", 1}, {"Music", "mp3/开场/欢迎" + std::to_string(k) + ".mp3"}, {"MusicPlayTime", 1000}});
      speaks.push_back({{"Probability", 1}, {"Speak", "感谢{user}送出的礼物，编号" + std::to_string(k)}});
      linkages.push_back({{"Key", std::to_string(c) + "-" + std::to_string(k)}, {"MonitorCode", "01"}, {"ExecutionMethod", 0},
                          {"Desc", "备注"}, {"KeyMusics", musics}, {"KeySpeaks", speaks}, {"RelayModels", relays}});
    }
    controllers.push_back({{"SerialDesc", "设备" + std::to_string(c)}, {"SerialPortNumber", "/dev/ttyUSB" + std::to_string(c)},
                           {"BaudRate", 38400}, {"DataBit", 8}, {"CheckBit", 0}, {"StopBits", 1}, {"SerialType", 1},
                           {"KeyBoardLinkages", linkages}});
    std::string compact = json::serialize(json::object{{"SerialSettings", controllers}, {"WebSoketPath", "ws://localhost:8888"}});
    if (!editor::IndentJson(compact, 4, text).ok()) return compact;
    text.push_back('\n');
  }
  return at_most && text.size() > target_bytes ? smaller : text;
}

struct Fixture {
  editor_test::TempFolder folder{"editor_bench"};
  std::string config = BigConfiguration(common::kConfigReadLimit, true);
  std::string save_body = json::serialize(json::object{{"content", config}});
  std::string oversize_body = json::serialize(json::object{{"content", BigConfiguration(5u << 20, false)}});
  std::unique_ptr<editor_test::Cuedesk> editor;
  std::map<std::string, std::vector<double>> latencies_ms;  // per benchmark

  Fixture() {
    editor_test::WriteFile(folder.path() / "liveData.json", config);
    editor = std::make_unique<editor_test::Cuedesk>(folder.path(), std::vector<std::string>{"-no-browser", "-addr", "127.0.0.1:0"});
  }
};

// Made on first use, so benchmarks filtered out cost nothing; removed at the end of main.
std::unique_ptr<Fixture> shared_fixture;

Fixture& Shared() {
  if (!shared_fixture) shared_fixture = std::make_unique<Fixture>();
  return *shared_fixture;
}

void Measure(benchmark::State& state, const char* name, http::verb method, const char* target, const std::string& body,
             int expected_status = 200) {
  Fixture& fixture = Shared();
  if (fixture.editor->port() == 0) return state.SkipWithError("cuedesk did not start");
  size_t bytes = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto answer = editor_test::Http(fixture.editor->port(), method, target, body);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (answer.status != expected_status) return state.SkipWithError(("status " + std::to_string(answer.status)).c_str());
    state.SetIterationTime(seconds);
    fixture.latencies_ms[name].push_back(seconds * 1e3);
    bytes += answer.body.size() + body.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_Load(benchmark::State& state) { Measure(state, "/api/load", http::verb::get, "/api/load", ""); }
void BM_Save(benchmark::State& state) { Measure(state, "/api/save", http::verb::post, "/api/save", Shared().save_body); }
// A document longer than the controller reads is measured, found too long and refused.
void BM_SaveRefused(benchmark::State& state) {
  Measure(state, "/api/save 5 MB refused", http::verb::post, "/api/save", Shared().oversize_body, 400);
}
BENCHMARK(BM_Load)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(BM_Save)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(BM_SaveRefused)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

double Percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  size_t index = std::min(values.size() - 1, static_cast<size_t>(fraction * (values.size() - 1) + 0.5));
  return values[index];
}

// VmHWM of the editor process: the most resident memory it has had.
std::string PeakMemory(pid_t pid) {
  std::istringstream status(editor_test::ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return line.substr(6);
  return " unknown";
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  Fixture& fixture = Shared();
  std::printf("\nconfiguration: %zu bytes\n", fixture.config.size());
  for (const auto& [route, values] : fixture.latencies_ms)
    if (!values.empty())
      std::printf("%-24s n=%zu  median %.2f ms  p99 %.2f ms\n", route.c_str(), values.size(), Percentile(values, 0.5), Percentile(values, 0.99));
  std::printf("cuedesk peak resident memory:%s\n", PeakMemory(fixture.editor->pid()).c_str());
  shared_fixture.reset();  // stops cuedesk and removes its folder
  benchmark::Shutdown();
  return 0;
}
