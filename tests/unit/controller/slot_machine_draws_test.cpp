// The slot machine's draws: with scripted uniform numbers for exact outcomes, and with the real
// time-seeded source for the rules that must hold on every draw (zero weights never win, winners
// are distinct) and loosely for the shares.
#include "controller/logic/slot_machine_draws.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

using namespace logic;

namespace {

// Hands out the given numbers in turn.
UnitDraw Script(std::vector<double> units) {
  auto at = std::make_shared<std::size_t>(0);
  return [units = std::move(units), at] { return units.at((*at)++); };
}

model::SlotMachineWinningNumberModel Number(std::int64_t number, double weight) {
  model::SlotMachineWinningNumberModel n;
  n.Number = number;
  n.Probability = weight;
  return n;
}

model::SlotMachineRelayModel Prize(double weight) {
  model::SlotMachineRelayModel p;
  p.Probability = weight;
  return p;
}

}  // namespace

TEST(SlotMachineDraws, WinningNumberSkipsZeroWeightsAndFallsBackToTheFirst) {
  const std::vector<model::SlotMachineWinningNumberModel> three_to_one = {Number(0, 3), Number(2, 1)};
  const std::vector<model::SlotMachineWinningNumberModel> zero_first = {Number(9, 0), Number(4, 2)};
  const std::vector<model::SlotMachineWinningNumberModel> all_zero = {Number(5, 0), Number(7, 0)};
  struct Case {
    const std::vector<model::SlotMachineWinningNumberModel>* list;
    double unit;
    std::int64_t number;
  } cases[] = {
      {&three_to_one, 0.0, 0},  {&three_to_one, 0.75, 0},  // target 3 is reached by the first entry
      {&three_to_one, 0.76, 2}, {&three_to_one, 0.999, 2},
      {&zero_first, 0.0, 4},  // even a draw of exactly 0 does not pick a weight of 0
      {&all_zero, 0.5, 5},
  };
  for (const Case& c : cases) {
    WinningNumber drawn = DrawWinningNumber(*c.list, Script({c.unit}));
    EXPECT_EQ(drawn.number, c.number) << "unit " << c.unit;
    ASSERT_NE(drawn.record, nullptr);
    EXPECT_EQ(drawn.record->Number, c.number);
  }
  WinningNumber none = DrawWinningNumber({}, Script({}));
  EXPECT_EQ(none.number, 0);
  EXPECT_EQ(none.record, nullptr);
}

TEST(SlotMachineDraws, WinningTimeAndFinalKey) {
  std::vector<model::SlotMachineWinningTimeModel> times = {{1000, 1}, {3000, 3}};
  EXPECT_EQ(DrawWinningTime(times, Script({0.2})), 1000);
  EXPECT_EQ(DrawWinningTime(times, Script({0.3})), 3000);
  EXPECT_EQ(DrawWinningTime({}, Script({})), 0);

  std::vector<model::SlotMachineWinningKeyModel> keys = {{"A", 0}, {"B", 1}, {"", 1}, {"C", 2}};
  EXPECT_EQ(DrawFinalKey(keys, Script({0.0})), "B");
  EXPECT_EQ(DrawFinalKey(keys, Script({0.3})), std::nullopt) << "an entry without a key runs nothing";
  EXPECT_EQ(DrawFinalKey(keys, Script({0.9})), "C");
  std::vector<model::SlotMachineWinningKeyModel> weightless = {{"A", 0}, {"B", 0}};
  EXPECT_EQ(DrawFinalKey(weightless, Script({0.5})), std::nullopt);
  EXPECT_EQ(DrawFinalKey({}, Script({0.5})), std::nullopt);
}

TEST(SlotMachineDraws, WinnersAreDrawnWithoutReplacementInDrawOrder) {
  const std::vector<model::SlotMachineRelayModel> prizes = {Prize(1), Prize(0), Prize(1), Prize(2)};
  // Round 1: weights 1,1,2 of 4; 0.9 takes prize 3. Round 2: 1,1 of 2; 0.9 takes prize 2.
  // Round 3: prize 0 alone. Round 4 finds nothing left with a weight.
  EXPECT_EQ(DrawWinners(prizes, 4, Script({0.9, 0.9, 0.0, 0.5})), (std::vector<std::size_t>{3, 2, 0}));
  EXPECT_EQ(DrawWinners(prizes, 1, Script({0.1})), (std::vector<std::size_t>{0}));
  EXPECT_TRUE(DrawWinners(prizes, 0, Script({})).empty());
  EXPECT_TRUE(DrawWinners(prizes, -3, Script({})).empty());
  EXPECT_TRUE(DrawWinners({}, 2, Script({0.5})).empty());
  // A number far beyond the prizes stops once none is left.
  EXPECT_EQ(DrawWinners(prizes, 1'000'000'000, model::DrawUnitInterval).size(), 3u);
}

TEST(SlotMachineDraws, RealDrawsNeverPickZeroWeightsAndFollowTheShares) {
  const std::vector<model::SlotMachineRelayModel> prizes = {Prize(1), Prize(0), Prize(3), Prize(0)};
  const std::vector<model::SlotMachineWinningNumberModel> numbers = {Number(0, 3), Number(2, 1)};
  constexpr int kDraws = 10000;
  int no_winner = 0, prize2_first = 0;
  for (int i = 0; i < kDraws; ++i) {
    const std::int64_t n = DrawWinningNumber(numbers).number;
    no_winner += n == 0;
    std::vector<std::size_t> winners = DrawWinners(prizes, 5);
    ASSERT_EQ(winners.size(), 2u) << "only the two prizes with a weight can win";
    ASSERT_EQ(std::set<std::size_t>(winners.begin(), winners.end()), (std::set<std::size_t>{0, 2}));
    prize2_first += winners[0] == 2;
  }
  // Standard deviations are about 0.0043 for both shares: 0.03 is seven of them.
  EXPECT_NEAR(no_winner / double(kDraws), 0.75, 0.03);
  EXPECT_NEAR(prize2_first / double(kDraws), 0.75, 0.03);
}

TEST(SlotMachineDraws, PositionsCoverTheRangeAndStayInside) {
  EXPECT_EQ(DrawPosition(4, Script({0.0})), 0u);
  EXPECT_EQ(DrawPosition(4, Script({0.999999})), 3u);
  EXPECT_EQ(DrawPosition(1, Script({0.7})), 0u);
  std::set<std::size_t> seen;
  for (int i = 0; i < 1000; ++i) {
    std::size_t p = DrawPosition(5);
    ASSERT_LT(p, 5u);
    seen.insert(p);
  }
  EXPECT_EQ(seen.size(), 5u);
}
