// Top lists, the rank of one viewer, search and the rank cache.
#include <algorithm>
#include <limits>
#include <mutex>

#include "common/clock.h"
#include "common/json_codec.h"
#include "controller/logic/leaderboard.h"

namespace logic {
namespace {

using model::UserInfo;
using Code = DbStatus::Code;

// The record under `user_key`, or nothing when it is absent or does not decode (a top list and a
// search pass over such records).
bool ReadDecoded(const ReadTxn& txn, std::string_view user_key, UserInfo& out) {
  std::string value;
  if (!txn.Get(Bucket::kUsers, user_key, value).ok()) return false;
  out = UserInfo{};
  return common::DecodeJson(value, out).ok();
}

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), LowerAscii);
  return out;
}

// Records are stored as JSON that writes a name's bytes unchanged unless they are a quote, a
// backslash or a control character. For any other keyword, a record whose stored text does not
// contain it (ignoring ASCII case) cannot match, and need not be decoded.
bool CanPrefilter(std::string_view lowered_keyword) {
  if (lowered_keyword.empty()) return false;
  return std::none_of(lowered_keyword.begin(), lowered_keyword.end(), [](char c) {
    return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
  });
}

// `scratch` is reused across records so the walk does not allocate per record.
bool ContainsIgnoringCase(std::string_view text, std::string_view lowered, std::string& scratch) {
  scratch.resize(text.size());
  std::transform(text.begin(), text.end(), scratch.begin(), LowerAscii);
  return scratch.find(lowered) != std::string::npos;
}

bool InBounds(std::int64_t value, std::int64_t min, std::int64_t max) {
  return (min <= 0 || value >= min) && (max <= 0 || value <= max);
}

bool Matches(const SearchOptions& o, const std::string& lowered_keyword, std::string_view key, const UserInfo& u) {
  if (!lowered_keyword.empty()) {
    bool found = Lower(u.Name).find(lowered_keyword) != std::string::npos;
    if (!found && o.SearchField == "all") found = Lower(key).find(lowered_keyword) != std::string::npos;
    if (!found) return false;
  }
  return InBounds(u.Score, o.MinScore, o.MaxScore) && InBounds(u.CardCount, o.MinCards, o.MaxCards) &&
         InBounds(u.BankruptCount, o.MinBankrupt, o.MaxBankrupt);
}

void ApplyDefaults(SearchOptions& o) {
  if (o.SearchField.empty()) o.SearchField = "name";
  if (o.SortBy.empty()) o.SortBy = "score";
  if (o.SortOrder.empty()) o.SortOrder = "desc";
  if (o.Page <= 0) o.Page = 1;
  if (o.PageSize <= 0) o.PageSize = kDefaultPageSize;
}

// Orders one page; "asc" is the exact reverse. Ties keep key order (before any reversal).
void SortPage(std::vector<SearchResult>& page, const std::string& by, bool ascending) {
  auto counter = [&](const UserInfo& u) {
    if (by == "cards") return u.CardCount;
    if (by == "updated") return u.LastUpdated;
    if (by == "bankrupt") return u.BankruptCount;
    return u.Score;
  };
  if (by == "name")
    std::stable_sort(page.begin(), page.end(), [](auto& a, auto& b) { return a.Info.Name < b.Info.Name; });
  else
    std::stable_sort(page.begin(), page.end(), [&](auto& a, auto& b) { return counter(a.Info) > counter(b.Info); });
  if (ascending) std::reverse(page.begin(), page.end());
}

// a * b, stopping at the largest value: page numbers come from admin messages.
std::int64_t SaturatedProduct(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::int64_t>::max() : out;
}

std::string TopKey(std::int64_t n) { return "top_score_" + std::to_string(n); }

}  // namespace

// --- RankCache ---

std::optional<RankCache::Users> RankCache::Get(const std::string& key) {
  const auto now = common::Clock::now();
  {
    std::shared_lock lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    if (now - it->second.timestamp < kLife) return it->second.users;
  }
  // Expired: remove it, unless a fresh list replaced it meanwhile.
  std::unique_lock lock(mu_);
  auto it = entries_.find(key);
  if (it != entries_.end() && now - it->second.timestamp >= kLife) entries_.erase(it);
  return std::nullopt;
}

std::uint64_t RankCache::generation() const {
  std::shared_lock lock(mu_);
  return generation_;
}

bool RankCache::Store(const std::string& key, const Users& users, std::uint64_t read_generation) {
  CacheItem item{users, common::Clock::now()};
  std::unique_lock lock(mu_);
  if (read_generation != generation_) return false;
  entries_.insert_or_assign(key, std::move(item));
  if (entries_.size() > kMaxEntries) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(), [](auto& a, auto& b) {
      return a.second.timestamp < b.second.timestamp;
    });
    entries_.erase(oldest);
  }
  return true;
}

void RankCache::Clear() {
  std::unique_lock lock(mu_);
  entries_.clear();
  ++generation_;
}

std::size_t RankCache::size() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

// --- Top lists and ranks ---

DbStatus LeaderboardDB::GetTopN(std::int64_t n, std::vector<UserInfo>& out) {
  if (auto cached = rankCache_.Get(TopKey(n)); cached && static_cast<std::int64_t>(cached->size()) >= n) {
    cached->resize(static_cast<std::size_t>(n));
    out = std::move(*cached);
    return DbStatus::OK();
  }
  return calculateTopNByScore(n, out);
}

DbStatus LeaderboardDB::calculateTopNByScore(std::int64_t n, std::vector<UserInfo>& out) {
  out.clear();
  if (!store_.IsOpen()) return DbStatus::Error(Code::kNotOpen, "leaderboard not open");
  if (n <= 0) return DbStatus::OK();
  // Taken before the read: a clear after this point means the list may predate a commit.
  const std::uint64_t generation = rankCache_.generation();
  std::vector<UserInfo> list;
  DbStatus s = store_.View([&](const ReadTxn& txn) {
    list.clear();
    return txn.Walk(Bucket::kScores, [&](std::string_view index_key, std::string_view) {
      UserInfo user;
      if (index_key.size() < kIndexPrefix || !ReadDecoded(txn, index_key.substr(kIndexPrefix), user)) return true;
      user.Rank = static_cast<std::int64_t>(list.size()) + 1;
      list.push_back(std::move(user));
      return static_cast<std::int64_t>(list.size()) < n;
    });
  });
  if (s.ok() && !list.empty()) rankCache_.Store(TopKey(n), list, generation);
  out = std::move(list);
  return s;
}

// Every index key before the viewer's counts, whether or not its record exists. The in-memory
// index answers as a walk of the bucket from its first key would, without the walk.
DbStatus LeaderboardDB::RankIn(Bucket index, const std::string& key, std::int64_t& rank) const {
  std::optional<std::int64_t> place = rankIndex_.Rank(index, key);
  if (!place)
    return DbStatus::Error(Code::kNotFound, index == Bucket::kScores ? "user not found in score ranking"
                                                                      : "user not found in card ranking");
  rank = *place;
  return DbStatus::OK();
}

DbStatus LeaderboardDB::GetUserScoreRank(const std::string& key, std::int64_t& rank, UserInfo& user) const {
  rank = 0;
  UserInfo found;
  if (DbStatus s = GetUser(key, found); !s.ok()) return s;
  if (DbStatus s = RankIn(Bucket::kScores, key, rank); !s.ok()) return s;
  found.Rank = rank;
  user = std::move(found);
  return DbStatus::OK();
}

DbStatus LeaderboardDB::GetUserCardRank(const std::string& key, std::int64_t& rank, UserInfo& user) const {
  rank = 0;
  UserInfo found;
  if (DbStatus s = GetUser(key, found); !s.ok()) return s;
  if (DbStatus s = RankIn(Bucket::kCards, key, rank); !s.ok()) return s;
  found.CardRank = rank;
  user = std::move(found);
  return DbStatus::OK();
}

// --- Search ---

// Matches are picked in key order, the requested page kept, and only that page sorted.
DbStatus LeaderboardDB::SearchUsersAdvanced(SearchOptions o, std::vector<SearchResult>& out) const {
  out.clear();
  if (!store_.IsOpen()) return DbStatus::Error(Code::kNotOpen, "leaderboard not open");
  ApplyDefaults(o);
  const std::string keyword = Lower(o.Keyword);
  const bool prefilter = CanPrefilter(keyword);
  const bool in_keys = o.SearchField == "all";
  const std::int64_t first = SaturatedProduct(o.Page - 1, o.PageSize);
  const std::int64_t end = SaturatedProduct(o.Page, o.PageSize);
  std::vector<SearchResult> page;
  DbStatus s = store_.View([&](const ReadTxn& txn) {
    page.clear();
    std::int64_t matches = 0;
    std::string scratch;
    return txn.Walk(Bucket::kUsers, [&](std::string_view key, std::string_view value) {
      if (prefilter && !ContainsIgnoringCase(value, keyword, scratch) &&
          !(in_keys && ContainsIgnoringCase(key, keyword, scratch)))
        return true;
      UserInfo user;
      if (!common::DecodeJson(value, user).ok() || !Matches(o, keyword, key, user)) return true;
      if (matches >= first) page.push_back({std::string(key), std::move(user)});
      return ++matches < end;
    });
  });
  if (!s.ok()) return s;
  SortPage(page, o.SortBy, o.SortOrder == "asc");
  out = std::move(page);
  return DbStatus::OK();
}

DbStatus LeaderboardDB::SearchUsers(const std::string& keyword, std::int64_t limit, std::vector<SearchResult>& out) const {
  SearchOptions options;
  options.Keyword = keyword;
  options.PageSize = limit;
  return SearchUsersAdvanced(std::move(options), out);
}

}  // namespace logic
