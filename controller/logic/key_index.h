// The key index: for every key of the configuration, the positions of its linkages on each serial
// port and the first of its linkages on each TCP service and UDP peer that takes key data, so
// executing a key costs one hash lookup instead of a walk over every linkage of every port.
// Built once from the configuration (read-only after start-up): at start-up, or by the first
// execution. Any task may read it. Tests that load another configuration call ResetKeyIndex.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "controller/model/setting_model.h"

namespace logic {

// Positions in a port's KeyBoardLinkages, ascending.
using LinkagePositions = std::span<const std::uint32_t>;

// What one key touches on one serial port. `positions` is empty on a port whose linkages do not
// answer the key but whose SerialType still runs a step for every key (the linkage interpreter).
struct PortMatches {
  std::int64_t port = 0;
  std::vector<std::uint32_t> positions;
};

// The first linkage of an endpoint answering the key.
struct EndpointMatch {
  std::int64_t endpoint = 0;
  std::uint32_t position = 0;
};

struct KeyMatches {
  std::vector<PortMatches> ports;  // ascending port index
  std::vector<EndpointMatch> udp;  // UDPClients of ClientType 2, ascending
  std::vector<EndpointMatch> tcp;  // TCPServices of ClientType 2, ascending
};

class KeyIndex {
 public:
  explicit KeyIndex(const model::SettingModel& setting);

  // What `key` touches; for a key no linkage answers, only the ports that run a step for every key.
  const KeyMatches& Find(const std::string& key) const;

 private:
  std::unordered_map<std::string, KeyMatches> byKey_;  // written once at construction
  KeyMatches unmatched_;                               // written once at construction
};

// The index of app::SettingModel, built on first use. Any task.
const KeyIndex& CurrentKeyIndex();
// Builds it now (start-up, after the configuration is loaded), so no live event pays for it.
void BuildKeyIndex();
// Drops it, so the next use indexes the configuration afresh. Tests only, while no key executes:
// a dropped index is kept (never freed) because a task may still hold it.
void ResetKeyIndex();

// Every position in `linkages` whose Key equals `key`: the walk the index replaces.
std::vector<std::uint32_t> MatchingPositions(const std::string& key,
                                             const std::vector<model::KeyBoardLinkageModel>& linkages);

}  // namespace logic
