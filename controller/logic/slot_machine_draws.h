// The random draws of a slot-machine draw: how many prizes win, how long they hold, which prizes,
// which key follows, and the animation's random lamp positions. Pure functions of their lists and
// of a source of uniform numbers; the draw task calls them, tests call them with fixed numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "controller/model/linkage_model.h"
#include "controller/model/weighted_choice.h"

namespace logic {

// Uniform numbers in [0, 1); each call is one draw. model::DrawUnitInterval re-seeds from the
// current time for every draw.
using UnitDraw = std::function<double()>;

struct WinningNumber {
  std::int64_t number = 0;
  // The drawn record (its music plays when the number is at least 1); nullptr for an empty list.
  const model::SlotMachineWinningNumberModel* record = nullptr;
};

// By weight over the entries of weight above 0; the first entry when none has a weight; the
// number 0 without a record for an empty list. `record` points into `numbers`.
WinningNumber DrawWinningNumber(const std::vector<model::SlotMachineWinningNumberModel>& numbers,
                                const UnitDraw& unit = model::DrawUnitInterval);

// The Time (ms) of an entry drawn by weight; 0 for an empty list.
std::int64_t DrawWinningTime(const std::vector<model::SlotMachineWinningTimeModel>& times,
                             const UnitDraw& unit = model::DrawUnitInterval);

// `number` rounds; each draws one prize by weight among those not drawn yet whose weight is above
// 0, and a round that finds none adds nothing. At most `number` distinct positions, in draw order.
std::vector<std::size_t> DrawWinners(const std::vector<model::SlotMachineRelayModel>& prizes, std::int64_t number,
                                     const UnitDraw& unit = model::DrawUnitInterval);

// By weight over the entries of weight above 0; nothing when none has a weight, or when the drawn
// entry names no key (an empty key would run the linkages that have no key).
std::optional<std::string> DrawFinalKey(const std::vector<model::SlotMachineWinningKeyModel>& keys,
                                        const UnitDraw& unit = model::DrawUnitInterval);

// A position uniformly in [0, n); n must be above 0.
std::size_t DrawPosition(std::size_t n, const UnitDraw& unit = model::DrawUnitInterval);

}  // namespace logic
