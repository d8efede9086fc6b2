#include "controller/logic/key_index.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "controller/app/state.h"

namespace logic {

namespace {

// Ports whose SerialType hands every key to the linkage interpreter, matched or not.
bool RunsForEveryKey(const model::SerialSettingModel& entry) { return entry.SerialType == 1; }

void IndexEndpoints(const std::vector<model::ClientSettingModel>& endpoints,
                    std::unordered_map<std::string, KeyMatches>& byKey,
                    std::vector<EndpointMatch> KeyMatches::*list) {
  for (std::size_t e = 0; e < endpoints.size(); ++e) {
    if (endpoints[e].ClientType != 2) continue;
    const auto& linkages = endpoints[e].KeyBoardLinkages;
    std::set<std::string> seen;
    for (std::size_t p = 0; p < linkages.size(); ++p) {
      if (!seen.insert(linkages[p].Key).second) continue;  // only the first linkage of a key counts
      (byKey[linkages[p].Key].*list).push_back({static_cast<std::int64_t>(e), static_cast<std::uint32_t>(p)});
    }
  }
}

}  // namespace

KeyIndex::KeyIndex(const model::SettingModel& setting) {
  const auto& ports = setting.SerialSettings;
  // Per key, per port (ascending), the matching positions (ascending).
  std::unordered_map<std::string, std::map<std::int64_t, std::vector<std::uint32_t>>> matches;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    const auto& linkages = ports[i].KeyBoardLinkages;
    for (std::size_t p = 0; p < linkages.size(); ++p) {
      matches[linkages[p].Key][static_cast<std::int64_t>(i)].push_back(static_cast<std::uint32_t>(p));
    }
  }
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (!RunsForEveryKey(ports[i])) continue;
    unmatched_.ports.push_back({static_cast<std::int64_t>(i), {}});
    for (auto& [key, byPort] : matches) byPort.try_emplace(static_cast<std::int64_t>(i));
  }
  for (auto& [key, byPort] : matches) {
    KeyMatches& km = byKey_[key];
    for (auto& [port, positions] : byPort) km.ports.push_back({port, std::move(positions)});
  }
  // Keys answered only by endpoints still pass the every-key ports.
  std::unordered_map<std::string, KeyMatches> endpointKeys;
  IndexEndpoints(setting.UDPClients, endpointKeys, &KeyMatches::udp);
  IndexEndpoints(setting.TCPServices, endpointKeys, &KeyMatches::tcp);
  for (auto& [key, em] : endpointKeys) {
    auto [it, fresh] = byKey_.try_emplace(key, unmatched_);
    it->second.udp = std::move(em.udp);
    it->second.tcp = std::move(em.tcp);
  }
}

const KeyMatches& KeyIndex::Find(const std::string& key) const {
  auto it = byKey_.find(key);
  return it == byKey_.end() ? unmatched_ : it->second;
}

namespace {

std::atomic<const KeyIndex*> current_index{nullptr};
std::mutex build_mu;  // one build at a time
// Every index built, the current one and those dropped by ResetKeyIndex, which stay reachable
// because a task may still read one.
std::vector<std::unique_ptr<const KeyIndex>>& built_indexes = *new std::vector<std::unique_ptr<const KeyIndex>>();  // guarded by build_mu

}  // namespace

const KeyIndex& CurrentKeyIndex() {
  if (const KeyIndex* index = current_index.load(std::memory_order_acquire)) return *index;
  std::lock_guard<std::mutex> lock(build_mu);
  if (const KeyIndex* index = current_index.load(std::memory_order_acquire)) return *index;
  auto built = std::make_unique<const KeyIndex>(app::SettingModel);
  const KeyIndex* index = built.get();
  built_indexes.push_back(std::move(built));
  current_index.store(index, std::memory_order_release);
  return *index;
}

void BuildKeyIndex() { CurrentKeyIndex(); }

void ResetKeyIndex() {
  std::lock_guard<std::mutex> lock(build_mu);
  current_index.store(nullptr, std::memory_order_release);
}

std::vector<std::uint32_t> MatchingPositions(const std::string& key,
                                             const std::vector<model::KeyBoardLinkageModel>& linkages) {
  std::vector<std::uint32_t> positions;
  for (std::size_t p = 0; p < linkages.size(); ++p) {
    if (linkages[p].Key == key) positions.push_back(static_cast<std::uint32_t>(p));
  }
  return positions;
}

}  // namespace logic
