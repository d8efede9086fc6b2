// Daily sign-in: once per local calendar day, 50 points and a streak of consecutive days.
#include <chrono>
#include <ctime>

#include "common/clock.h"
#include "common/json_codec.h"
#include "controller/logic/leaderboard.h"

namespace logic {
namespace {

using model::UserInfo;
using Code = DbStatus::Code;

// Fills `result` for a failure and returns the error; the transaction is rolled back.
DbStatus Fail(SignInResult& result, const char* message, Code code, const std::string& detail) {
  result.Message = message;
  return DbStatus::Error(code, std::string(message) + ": " + detail);
}

// One attempt inside the writer's transaction. May run more than once (the store re-runs a batch
// after growing its map), so it starts from a clean result every time.
DbStatus SignIn(WriteTxn& txn, const std::string& key, std::int64_t now, SignInResult& result) {
  result = SignInResult{};
  std::string value;
  DbStatus s = txn.Get(Bucket::kUsers, key, value);
  if (s.IsNotFound()) return Fail(result, "用户不存在", Code::kNotFound, key);
  if (!s.ok()) return s;
  UserInfo user;
  if (common::Status d = common::DecodeJson(value, user); !d.ok())
    return Fail(result, "解析用户数据失败", Code::kFailed, d.message());

  const std::int64_t today = LocalDayNumber(now);
  const std::int64_t last_day = user.LastSignInTime > 0 ? LocalDayNumber(user.LastSignInTime) : 0;
  if (user.LastSignInTime > 0 && last_day >= today) {
    result = {false, "今天已经签到过了", user.Score, user.ConsecutiveDays, user.LastSignInTime};
    return DbStatus::OK();
  }
  // Calendar days, not 86,400-second steps: a daylight-saving day keeps the streak.
  const std::int64_t old_score = user.Score;
  user.ConsecutiveDays = user.LastSignInTime > 0 && last_day + 1 == today ? user.ConsecutiveDays + 1 : 1;
  user.Score = AddCounter(user.Score, kSignInPoints);
  user.LastSignInTime = now;
  user.LastUpdated = now;
  if (DbStatus p = txn.Put(Bucket::kUsers, key, common::EncodeJson(user)); !p.ok())
    return Fail(result, "存储用户数据失败", Code::kFailed, p.message());
  if (DbStatus d = txn.Delete(Bucket::kScores, IndexKey(old_score, key)); !d.ok())
    return Fail(result, "更新分数索引失败", Code::kFailed, d.message());
  if (DbStatus p = txn.Put(Bucket::kScores, IndexKey(user.Score, key), ""); !p.ok())
    return Fail(result, "更新分数索引失败", Code::kFailed, p.message());
  result = {true, "签到成功，获得50积分", user.Score, user.ConsecutiveDays, user.LastSignInTime};
  return DbStatus::OK();
}

// Days from 1970-01-01 to the civil date y-m-d (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

std::int64_t LocalDayNumber(std::int64_t t) {
  const std::time_t time = static_cast<std::time_t>(t);
  std::tm local{};
  if (localtime_r(&time, &local) == nullptr) return t / 86400;  // out of range: UTC days
  return DaysFromCivil(std::int64_t{local.tm_year} + 1900, static_cast<unsigned>(local.tm_mon + 1),
                       static_cast<unsigned>(local.tm_mday));
}

DbStatus LeaderboardDB::DailySignIn(const std::string& key, SignInResult& result) {
  result = SignInResult{};
  if (DbStatus s = CheckKey(key); !s.ok()) {
    result.Message = s.message();
    return s;
  }
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(common::Clock::now().time_since_epoch()).count();
  // The viewer's lock spans the sign-in and the clear, so its own next call sees the new list.
  std::shared_ptr<std::mutex> lock = getUserLock(key);
  std::lock_guard guard(*lock);
  SignInResult attempt;
  DbStatus s = store_.Update([&](WriteTxn& txn) { return SignIn(txn, key, now, attempt); });
  result = attempt;
  if (s.ok() && result.Success) clearCache();
  if (!s.ok() && result.Success) result = SignInResult{false, "签到失败", 0, 0, 0};  // the commit failed
  return s;
}

}  // namespace logic
