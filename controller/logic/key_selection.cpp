#include "controller/logic/key_selection.h"

#include <algorithm>

#include "common/json_codec.h"
#include "controller/app/state.h"
#include "controller/logic/serial_dispatch.h"
#include "controller/model/weighted_choice.h"

namespace logic {

namespace {

// One position in [0, n), from the time-seeded draw every random pick of the engine uses.
std::size_t DrawIndex(std::size_t n) {
  auto pick = static_cast<std::size_t>(model::DrawUnitInterval() * static_cast<double>(n));
  return std::min(pick, n - 1);
}

template <class Record>
std::span<const Record> Select(const model::SerialSettingModel& entry, LinkagePositions matches,
                               std::vector<Record> model::KeyBoardLinkageModel::*list) {
  for (std::uint32_t p : matches) {
    const auto& linkage = entry.KeyBoardLinkages[p];
    const std::vector<Record>& records = linkage.*list;
    if (linkage.ExecutionMethod == 0) return records;
    if (linkage.ExecutionMethod == 1 && !records.empty()) return {&records[DrawIndex(records.size())], 1};
  }
  return {};
}

template <class Record>
std::vector<Record> Copy(std::span<const Record> view) {
  return {view.begin(), view.end()};
}

}  // namespace

std::span<const model::RelayModel> SelectRelays(const model::SerialSettingModel& entry, LinkagePositions matches) {
  return Select(entry, matches, &model::KeyBoardLinkageModel::RelayModels);
}

std::span<const model::VoltageRegulationModel> SelectVoltages(const model::SerialSettingModel& entry,
                                                              LinkagePositions matches) {
  return Select(entry, matches, &model::KeyBoardLinkageModel::VoltageRegulations);
}

std::span<const model::ModbusDataDownControlModel> SelectModbus(const model::SerialSettingModel& entry,
                                                                LinkagePositions matches) {
  return Select(entry, matches, &model::KeyBoardLinkageModel::ModbusDataDownControls);
}

std::vector<model::RelayModel> GetKeyBoradLinkage(const std::string& Key, const model::SerialSettingModel& entry) {
  return Copy(SelectRelays(entry, MatchingPositions(Key, entry.KeyBoardLinkages)));
}

std::vector<model::VoltageRegulationModel> GetKeyBoradVoltage(const std::string& Key,
                                                              const model::SerialSettingModel& entry) {
  return Copy(SelectVoltages(entry, MatchingPositions(Key, entry.KeyBoardLinkages)));
}

std::vector<model::ModbusDataDownControlModel> GetKeyBodadModbus(const std::string& Key,
                                                                 const model::SerialSettingModel& entry) {
  return Copy(SelectModbus(entry, MatchingPositions(Key, entry.KeyBoardLinkages)));
}

void PostOverlayTag(const std::string& tag, std::int64_t value) {
  app::Chanwebsokemsg.put(common::EncodeJson(model::WebSoketDataModel{tag, 0, value}));
}

void KeyWebsoketData(const model::SerialSettingModel& entry, LinkagePositions matches) {
  for (std::uint32_t p : matches) {
    const std::string& tag = entry.KeyBoardLinkages[p].WebSoketData.DataTag;
    if (!tag.empty()) PostOverlayTag(tag, 0);
  }
}

void KeyWebsoketData(const std::string& Key, const model::SerialSettingModel& entry) {
  KeyWebsoketData(entry, MatchingPositions(Key, entry.KeyBoardLinkages));
}

void DelKeyExc(std::int64_t i, const model::SerialSettingModel& entry, LinkagePositions matches) {
  for (std::uint32_t p : matches) {
    const std::string& delKey = entry.KeyBoardLinkages[p].DelKey;
    // An empty DelKey is a linkage that cancels nothing, not the key "" of some other linkage.
    if (delKey.empty()) continue;
    if (auto queue = mapKeySerialModbusMsgs.get(KeyQueueKey(i, delKey))) (*queue)->try_take();
  }
}

void DelKeyExc(std::int64_t i, const std::string& Key, const model::SerialSettingModel& entry) {
  DelKeyExc(i, entry, MatchingPositions(Key, entry.KeyBoardLinkages));
}

}  // namespace logic
