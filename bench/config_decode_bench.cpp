// How long loading a large liveData.json takes and how much memory it needs:
// DecodeJson of the whole configuration (median and p99 of single calls),
// the bare parse for comparison, EncodeJson, and the peak resident memory
// that one decode adds to a fresh process.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parser.hpp>

#include "common/json_codec.h"
#include "controller/model/setting_model.h"

namespace {

constexpr int kPorts = 4;
constexpr int kLinkages = 200;
constexpr int kRelaysPerLinkage = 8;
constexpr int kRepetitions = 200;

model::RelayModel MakeRelay(int linkage, int n, bool with_subs) {
  model::RelayModel r;
  r.RelayDesc = "继电器" + std::to_string(n + 1);
  r.ModbusSubNo = 1 + linkage % 4;
  r.RelayType = 1;
  r.TimeType = 1;
  r.RelayNumber = n;
  r.RelayNumbers = {1, 0, 1, 0, 0, 0, 0, 1};
  r.Duration = 1000;
  r.CloseDuration = 500;
  r.WaitDuration = 100 * n;
  r.Frequency = 1 + n % 3;
  r.WebSoketData = {"relay_" + std::to_string(linkage) + "_" + std::to_string(n), 1, n};
  r.LEDDisplay = {1, 1, 1 + n % 4, n % 2};
  if (with_subs) {
    r.SubRelayModels_01 = {MakeRelay(linkage, (n + 1) % 8, false)};
    r.SubRelayModels_02 = {MakeRelay(linkage, (n + 2) % 8, false),
                           MakeRelay(linkage, (n + 3) % 8, false)};
  }
  return r;
}

model::ControlMsgModel MakeMessage(int i) {
  model::ControlMsgModel m;
  m.Type = i % 2 ? "gift" : "comment";
  m.Key = "礼物" + std::to_string(i);
  m.ExcKey.ExcKeys = {"K" + std::to_string(i), "K" + std::to_string(i + 1)};
  m.ExcKey.Score = 10 * i;
  m.ExcKey.ExcKeyMaxCount = 3;
  return m;
}

model::KeyBoardLinkageModel MakeLinkage(int i) {
  model::KeyBoardLinkageModel k;
  k.Key = "礼物" + std::to_string(i);
  k.ExecutionMethod = i % 3;
  k.KeyMusic = "mp3/gift" + std::to_string(i % 20) + ".mp3";
  k.KeyPayMusicTime = 1;
  for (int n = 0; n < kRelaysPerLinkage; ++n) k.RelayModels.push_back(MakeRelay(i, n, true));
  k.DownDatas = {{0, 1, "开", "01050000ff00", 10}};
  k.KeySpeaks = {{1, "感谢" + std::to_string(i)}, {2, "谢谢老板"}};
  k.WebSoketData = {"gift_" + std::to_string(i), 0, i};
  return k;
}

// A configuration in the editor's form: every key of every record written.
std::string MakeLiveData() {
  model::SettingModel s;
  for (int p = 0; p < kPorts; ++p) {
    model::SerialSettingModel port;
    port.SerialDesc = "串口" + std::to_string(p);
    port.SerialPortNumber = "/dev/ttyUSB" + std::to_string(p);
    port.BaudRate = 38400;
    port.DataBit = 8;
    port.SerialType = p == 3 ? 4 : 1;
    port.SlotMachineSignals = {{2, {0, 0, 0, 0, 0, 0, 0, 0}}};
    s.SerialSettings.push_back(std::move(port));
  }
  for (int i = 0; i < kLinkages; ++i) {
    s.SerialSettings[i % (kPorts - 1)].KeyBoardLinkages.push_back(MakeLinkage(i));
  }
  for (int i = 0; i < 20; ++i) {
    s.MQTT.PointsGame.RegistrationMsgs.push_back(MakeMessage(i));
    s.MQTT.PointsGame.ControlMsgs.push_back(MakeMessage(i + 20));
  }
  model::WebSoketLiveDataModel source;
  source.Path = "ws://127.0.0.1:8888";
  source.MsgType = 7;
  for (int i = 0; i < 30; ++i) source.KOGame.RegistrationMsgs.push_back(MakeMessage(i));
  s.WebSoketLiveDatas = {source, source};
  s.TimedExecutions = {{60, "T"}, {300, "U"}};
  s.LoopedVoicePlayback = "欢迎来到直播间";
  return common::EncodeJson(s);
}

const std::string& LiveData() {
  static const std::string text = MakeLiveData();
  return text;
}

double P99(const std::vector<double>& v) {
  std::vector<double> sorted(v);
  std::sort(sorted.begin(), sorted.end());
  return sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)];
}

double Max(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

void BM_DecodeJson(benchmark::State& state) {
  for (auto _ : state) {
    model::SettingModel setting;
    const common::Status status = common::DecodeJson(LiveData(), setting);
    if (!status.ok()) state.SkipWithError(status.message().c_str());
    benchmark::DoNotOptimize(setting);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(LiveData().size()));
}

void BM_ParseOnly(benchmark::State& state) {
  for (auto _ : state) {
    boost::json::monotonic_resource arena;
    boost::json::parse_options options;
    options.max_depth = common::kJsonMaxDepth;
    boost::json::parser parser(boost::json::storage_ptr(), options);
    parser.reset(&arena);
    parser.write(LiveData());
    benchmark::DoNotOptimize(parser.release());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(LiveData().size()));
}

void BM_EncodeJson(benchmark::State& state) {
  model::SettingModel setting;
  if (!common::DecodeJson(LiveData(), setting).ok()) state.SkipWithError("decode failed");
  for (auto _ : state) benchmark::DoNotOptimize(common::EncodeJson(setting));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(LiveData().size()));
}

// One call per repetition, so the aggregates are figures of single calls.
#define SINGLE_CALLS(name)                                                           \
  BENCHMARK(name)                                                                    \
      ->Unit(benchmark::kMillisecond)                                                \
      ->Iterations(1)                                                                \
      ->Repetitions(kRepetitions)                                                    \
      ->ReportAggregatesOnly(true)                                                   \
      ->ComputeStatistics("p99", P99)                                                \
      ->ComputeStatistics("max", Max)

SINGLE_CALLS(BM_DecodeJson);
SINGLE_CALLS(BM_ParseOnly);
SINGLE_CALLS(BM_EncodeJson);

long StatusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  }
  return -1;
}

// Decodes once in a child process whose peak-RSS mark was just reset, and
// prints what the decode added at its peak and what the record keeps.
void PrintDecodeMemory() {
  const std::string& text = LiveData();
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";  // peak RSS := current RSS
    const long before = StatusKiB("VmRSS");
    model::SettingModel setting;
    const bool ok = common::DecodeJson(text, setting).ok();
    const long peak = StatusKiB("VmHWM");
    const long kept = StatusKiB("VmRSS");
    std::printf("decode of %zu bytes (%s): peak RSS +%ld KiB during the call, +%ld KiB held by "
                "the record; peak = %.1fx the text size\n",
                text.size(), ok ? "ok" : "FAILED", peak - before, kept - before,
                (peak - before) * 1024.0 / double(text.size()));
    std::fflush(stdout);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string& text = LiveData();
  std::printf("liveData.json: %zu bytes; %d ports, %d linkages of %d relays, each relay with "
              "3 sub-relays\n",
              text.size(), kPorts, kLinkages, kRelaysPerLinkage);
  PrintDecodeMemory();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
