// Crash safety of the viewer store: a writer process hammers leaderboard.db from several tasks
// and is killed with SIGKILL at a random moment, again and again; after each kill the store is
// reopened and checked against what the writer acknowledged.
//
//   store_crash run [--kills N] [--dir DIR] [--seed S]   the parent: N rounds of write, kill, check
//   store_crash write PATH FD SEED                       the writer (started by run)
//
// The writer's tasks each own a set of viewers and run one update at a time, so every viewer has
// at most one update in flight. Before an update a task reports the records it will leave behind
// ("P" line), after the update's commit returned it acknowledges it ("A" line), both through the
// pipe FD, one write per line. The check is therefore exact: each record must equal its state
// after the task's last acknowledged update, or after the one update in flight; an update that
// touches several viewers must be there for all of them or for none; and every record must have
// exactly one key in each index, with no index key left over.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "controller/logic/leaderboard.h"

namespace fs = std::filesystem;
using logic::DbStatus;
using logic::LeaderboardDB;
using model::UserInfo;

namespace {

constexpr int kTasks = 12;
constexpr int kViewersPerTask = 32;

// What the check compares of a record: every field an update below changes.
struct State {
  std::string name, avatar;
  std::int64_t score = 0, cards = 0, bankrupt = 0, count = 0;
  bool operator==(const State&) const = default;
};
using Maybe = std::optional<State>;  // nullopt: no record

State StateOf(const UserInfo& u) { return {u.Name, u.Avatar, u.Score, u.CardCount, u.BankruptCount, u.Count}; }

std::string Key(int task, int viewer) { return "t" + std::to_string(task) + "-" + std::to_string(viewer); }

std::string Describe(const Maybe& s) {
  if (!s) return "(none)";
  return s->name + "/" + s->avatar + " score " + std::to_string(s->score) + " cards " + std::to_string(s->cards) +
         " bankrupt " + std::to_string(s->bankrupt) + " count " + std::to_string(s->count);
}

// ---- the writer ----

class Writer {
 public:
  Writer(LeaderboardDB& db, int fd, unsigned seed) : db_(db), fd_(fd), seed_(seed) {}

  // Runs the tasks until the process is killed (or an update fails).
  void Run() {
    std::vector<std::thread> tasks;
    for (int t = 0; t < kTasks; ++t) tasks.emplace_back([this, t] { Task(t); });
    for (auto& t : tasks) t.join();
  }

 private:
  struct Update {
    std::vector<std::pair<std::string, State>> after;  // the records as the update leaves them
    std::function<DbStatus()> run;
  };

  void Task(int t) {
    std::mt19937 rng(seed_ * 7919u + static_cast<unsigned>(t));
    std::map<std::string, Maybe> model;
    for (int v = 0; v < kViewersPerTask; ++v) {
      UserInfo u;
      DbStatus s = db_.GetUser(Key(t, v), u);
      if (!s.ok() && !s.IsNotFound()) return Say("E\t" + std::to_string(t) + "\t0\tread: " + s.message());
      model[Key(t, v)] = s.ok() ? Maybe(StateOf(u)) : std::nullopt;
    }
    for (std::uint64_t seq = 1;; ++seq) {
      Update u = Next(t, rng, model);
      std::string line = "P\t" + std::to_string(t) + "\t" + std::to_string(seq);
      for (auto& [key, s] : u.after)
        line += "\t" + key + "\t" + s.name + "\t" + s.avatar + "\t" + std::to_string(s.score) + "\t" + std::to_string(s.cards) +
                "\t" + std::to_string(s.bankrupt) + "\t" + std::to_string(s.count);
      Say(line);
      DbStatus s = u.run();
      if (!s.ok()) return Say("E\t" + std::to_string(t) + "\t" + std::to_string(seq) + "\t" + s.message());
      for (auto& [key, state] : u.after) model[key] = state;
      Say("A\t" + std::to_string(t) + "\t" + std::to_string(seq));
    }
  }

  // One write per line: lines stay far below PIPE_BUF, so tasks never interleave within one.
  void Say(const std::string& line) const {
    const std::string text = line + "\n";
    (void)!::write(fd_, text.data(), text.size());
  }

  // The task's next update, picked at random, with the records it leaves behind.
  Update Next(int t, std::mt19937& rng, const std::map<std::string, Maybe>& model) {
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const std::string key = Key(t, pick(kViewersPerTask));
    const Maybe& now = model.at(key);
    const std::string name = "观众" + std::to_string(pick(1000)), avatar = "a" + std::to_string(pick(50)) + ".png";
    const int kind = pick(100);
    if (kind < 30) return Touch(key, now, name, avatar, {pick(200) - 60, pick(50)}, kind < 15);
    if (kind < 40) return ChangeMany(t, rng, model);
    if (!now) return Create(key, name, avatar, pick(500), pick(5));
    State next = *now;
    if (kind < 60) {
      const std::int64_t d = pick(200) - 80;
      next.score = logic::AddCounter(next.score, d);
      return {{{key, next}}, [this, key, d] { return db_.IncrementUserScore(key, d); }};
    }
    if (kind < 68) {
      const std::int64_t d = pick(9) - 3;
      next.cards = logic::AddCounter(next.cards, d);
      return {{{key, next}}, [this, key, d] { return db_.IncrementUserCardCount(key, d); }};
    }
    if (kind < 72) {
      next.bankrupt += 1;
      return {{{key, next}}, [this, key] { return db_.IncrementUserBankruptCount(key, 1); }};
    }
    if (kind < 76) {
      next.count += 1;
      return {{{key, next}}, [this, key] { return db_.IncrementUserCount(key, 1); }};
    }
    if (kind < 88) return Rename(key, next, name, pick(1000), pick(8));
    if (kind < 94) {
      next.name = name;
      return {{{key, next}}, [this, key, name] { return db_.UpdateUserName(key, name); }};
    }
    return UseCards(key, next);
  }

  Update Create(const std::string& key, const std::string& name, const std::string& avatar, std::int64_t score,
                std::int64_t cards) {
    UserInfo u;
    u.Name = name, u.Avatar = avatar, u.Score = score, u.CardCount = cards;
    return {{{key, StateOf(u)}}, [this, key, u] { return db_.CreateUserIfAbsent(key, u); }};
  }

  // A live event's touch: creates the viewer or takes the avatar, then adds the points.
  Update Touch(const std::string& key, const Maybe& now, const std::string& name, const std::string& avatar,
               std::vector<std::int64_t> increments, bool async) {
    State next = now.value_or(State{name, avatar});
    if (now) next.avatar = avatar;
    for (auto d : increments) next.score = logic::AddCounter(next.score, d);
    if (!async)
      return {{{key, next}}, [this, key, name, avatar, increments] { return db_.TouchViewer(key, name, avatar, increments); }};
    return {{{key, next}}, [this, key, name, avatar, increments] {
              std::promise<DbStatus> done;
              db_.TouchViewerAsync(key, name, avatar, increments,
                                   [&done](DbStatus s, LeaderboardDB::Touched) { done.set_value(std::move(s)); });
              return done.get_future().get();
            }};
  }

  // A new name with a new score and card count: the record's index keys move.
  Update Rename(const std::string& key, State next, const std::string& name, std::int64_t score, std::int64_t cards) {
    next.name = name, next.score = score, next.cards = cards;
    UserInfo values;
    values.Name = name, values.Score = score, values.CardCount = cards;
    return {{{key, next}}, [this, key, values] {
              return db_.updateUserAtomic(key, values, {.UpdateName = true, .UpdateScore = true, .UpdateCardCount = true});
            }};
  }

  Update UseCards(const std::string& key, State next) {
    next.score = logic::AddCounter(next.score, next.cards * 50);
    next.cards = 0;
    return {{{key, next}}, [this, key] {
              return db_.ChangeUser(key, [](UserInfo& u) {
                if (u.CardCount <= 0) return false;
                u.Score += u.CardCount * 50;
                u.CardCount = 0;
                return true;
              });
            }};
  }

  // A settlement: three viewers of the task in one commit, new ones created.
  Update ChangeMany(int t, std::mt19937& rng, const std::map<std::string, Maybe>& model) {
    std::set<int> picked;
    while (picked.size() < 3) picked.insert(static_cast<int>(rng() % kViewersPerTask));
    Update u;
    std::vector<std::string> keys;
    for (int v : picked) {
      const std::string key = Key(t, v);
      State next = model.at(key).value_or(State{"结算", ""});
      if (model.at(key)) next.score += 10, next.bankrupt += 1;
      else next.score = 10;
      u.after.emplace_back(key, next);
      keys.push_back(key);
    }
    u.run = [this, keys] {
      std::vector<LeaderboardDB::UserChange> changes;
      for (const auto& key : keys)
        changes.push_back({key, [](const UserInfo* stored, UserInfo& out) {
                             if (stored) out.Score += 10, out.BankruptCount += 1;
                             else out.Name = "结算", out.Score = 10;
                             return true;
                           }});
      return db_.ChangeUsers(changes);
    };
    return u;
  }

  LeaderboardDB& db_;
  const int fd_;
  const unsigned seed_;
};

int WriteMain(const std::string& path, int fd, unsigned seed) {
  ::signal(SIGPIPE, SIG_IGN);
  LeaderboardDB db;
  if (DbStatus s = db.Open(path); !s.ok()) {
    std::fprintf(stderr, "store_crash: cannot open %s: %s\n", path.c_str(), s.message().c_str());
    return 1;
  }
  Writer(db, fd, seed).Run();
  return 0;
}

// ---- the parent: kill and check ----

struct Figures {
  int kills = 0, early_kills = 0;  // early: before the writer acknowledged anything
  std::uint64_t acknowledged = 0, in_flight_committed = 0, in_flight_lost = 0;
  std::uint64_t lost = 0, inconsistent = 0, writer_errors = 0;
  std::size_t records = 0;
};

// What one round's writer said, per task.
struct TaskLog {
  std::map<std::uint64_t, std::vector<std::pair<std::string, State>>> sent;  // P lines by sequence
  std::uint64_t acked = 0;                                                   // last A
};

std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> parts;
  std::stringstream in(line);
  for (std::string part; std::getline(in, part, '\t');) parts.push_back(part);
  return parts;
}

void Parse(const std::string& text, std::map<int, TaskLog>& tasks, Figures& f) {
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto p = Split(line);
    if (p.size() < 3) continue;  // a line cut by the kill cannot be one the writer finished
    const int t = std::stoi(p[1]);
    const std::uint64_t seq = std::stoull(p[2]);
    if (p[0] == "A") {
      tasks[t].acked = seq;
      ++f.acknowledged;
    } else if (p[0] == "E") {
      ++f.writer_errors;
      std::fprintf(stderr, "writer error: %s\n", line.c_str());
    } else if (p[0] == "P" && (p.size() - 3) % 7 == 0) {
      auto& after = tasks[t].sent[seq];
      for (std::size_t i = 3; i + 7 <= p.size(); i += 7)
        after.emplace_back(p[i], State{p[i + 1], p[i + 2], std::stoll(p[i + 3]), std::stoll(p[i + 4]), std::stoll(p[i + 5]),
                                       std::stoll(p[i + 6])});
    }
  }
}

// Starts the writer with the pipe's write end as its report descriptor.
pid_t StartWriter(const std::string& self, const std::string& db, int fd, unsigned seed) {
  std::vector<std::string> args{self, "write", db, std::to_string(fd), std::to_string(seed)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// Reads the pipe, kills the writer `delay` after it started (early) or after its first
// acknowledgement, then reads what it wrote before it died.
std::string KillAfter(pid_t pid, int fd, std::chrono::microseconds delay, bool early) {
  using Clock = std::chrono::steady_clock;
  std::string text;
  char buf[65536];
  const auto started = Clock::now();
  // A writer that never acknowledges (a slow sanitizer build, a store that does not open) is
  // killed after a while all the same.
  auto deadline = early ? started + delay : started + std::chrono::seconds(20);
  for (bool counting = early;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;  // the writer ended by itself
    text.append(buf, static_cast<std::size_t>(n));
    if (!counting && text.find("A\t") != std::string::npos) counting = true, deadline = Clock::now() + delay;
  }
  ::kill(pid, SIGKILL);
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  return text;
}

// Every record has exactly one key in each index, and no index holds a key of no record.
std::uint64_t CheckIndexes(LeaderboardDB& db, std::size_t& records) {
  std::vector<std::string> keys;
  db.store().View([&](const logic::ReadTxn& txn) {
    return txn.Walk(logic::Bucket::kUsers, [&](std::string_view k, std::string_view) {
      keys.emplace_back(k);
      return true;
    });
  });
  records = keys.size();
  std::uint64_t bad = 0;
  const std::pair<logic::Bucket, std::int64_t UserInfo::*> indexes[] = {{logic::Bucket::kScores, &UserInfo::Score},
                                                                         {logic::Bucket::kCards, &UserInfo::CardCount},
                                                                         {logic::Bucket::kBankrupt, &UserInfo::BankruptCount}};
  for (const auto& key : keys) {
    UserInfo u;
    if (!db.GetUser(key, u).ok()) {
      ++bad;
      continue;
    }
    bool ok = true;
    db.store().View([&](const logic::ReadTxn& txn) {
      std::string value;
      for (auto [bucket, field] : indexes) ok = ok && txn.Get(bucket, logic::IndexKey(u.*field, key), value).ok();
      return DbStatus::OK();
    });
    if (!ok) ++bad, std::fprintf(stderr, "record %s lacks an index key\n", key.c_str());
  }
  db.store().View([&](const logic::ReadTxn& txn) {
    for (auto [bucket, field] : indexes)
      if (txn.Count(bucket) != keys.size()) {
        bad += txn.Count(bucket) > keys.size() ? txn.Count(bucket) - keys.size() : 0;
        std::fprintf(stderr, "index %s holds %zu keys for %zu records\n", logic::kBucketNames[static_cast<int>(bucket)],
                     txn.Count(bucket), keys.size());
      }
    return DbStatus::OK();
  });
  return bad;
}

// Compares the reopened store with what the writer acknowledged; `truth` holds every record as
// the last check found it and is brought up to date.
void Check(LeaderboardDB& db, const std::map<int, TaskLog>& tasks, std::map<std::string, Maybe>& truth, Figures& f) {
  std::map<std::string, Maybe> acked = truth, pending;
  for (const auto& [t, log] : tasks)
    for (const auto& [seq, after] : log.sent)
      for (const auto& [key, state] : after) (seq <= log.acked ? acked : pending)[key] = state;
  auto stored = [&](const std::string& key) -> Maybe {
    UserInfo u;
    return db.GetUser(key, u).ok() ? Maybe(StateOf(u)) : std::nullopt;
  };
  for (const auto& [t, log] : tasks) {
    auto it = log.sent.find(log.acked + 1);  // the update in flight, if the task had sent one
    if (it == log.sent.end()) continue;
    int landed = 0, missing = 0;
    for (const auto& [key, state] : it->second) {
      const Maybe now = stored(key), before = acked.count(key) ? acked[key] : std::nullopt;
      if (Maybe(state) == before) continue;  // the update left this record as it was
      if (now == Maybe(state)) ++landed;
      else if (now == before) ++missing;
    }
    if (landed && missing) ++f.inconsistent, std::fprintf(stderr, "task %d: update %llu landed in part\n", t, (unsigned long long)it->first);
    if (landed || missing) (landed ? f.in_flight_committed : f.in_flight_lost) += 1;
  }
  for (const auto& [key, want] : acked) {
    const Maybe now = stored(key);
    if (now == want || (pending.count(key) && now == pending[key])) {
      truth[key] = now;
      continue;
    }
    ++f.lost;
    std::fprintf(stderr, "lost: %s is %s, acknowledged %s\n", key.c_str(), Describe(now).c_str(), Describe(want).c_str());
    truth[key] = now;
  }
  for (const auto& [key, state] : pending) {
    if (acked.count(key)) continue;
    const Maybe now = stored(key);  // created by the update in flight, or not at all
    if (now && now != Maybe(state)) ++f.lost, std::fprintf(stderr, "wrong: %s is %s\n", key.c_str(), Describe(now).c_str());
    truth[key] = now;
  }
  f.inconsistent += CheckIndexes(db, f.records);
}

int RunMain(const std::string& self, int kills, fs::path dir, unsigned seed) {
  const bool own_dir = dir.empty();
  if (own_dir) dir = fs::temp_directory_path() / ("store_crash_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string db_path = (dir / "leaderboard.db").string();
  std::mt19937 rng(seed);
  std::map<std::string, Maybe> truth;
  Figures f;
  const auto began = std::chrono::steady_clock::now();
  for (int round = 0; round < kills; ++round) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0 || ::fcntl(fds[1], F_SETFD, 0) != 0) return std::perror("pipe"), 2;
    const pid_t pid = StartWriter(self, db_path, fds[1], seed + static_cast<unsigned>(round));
    ::close(fds[1]);
    if (pid < 0) return std::fprintf(stderr, "cannot start the writer\n"), 2;
    // One kill in eight in the writer's first moments (opening the store, reading its viewers),
    // the others anywhere in the first 400 ms of its burst.
    const bool early = rng() % 8 == 0;
    const auto delay = std::chrono::microseconds(early ? 500 + rng() % 30000 : rng() % 400000);
    const std::string text = KillAfter(pid, fds[0], delay, early);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFSIGNALED(status)) return std::fprintf(stderr, "the writer ended by itself (status %d)\n", status), 2;
    ++f.kills;
    std::map<int, TaskLog> tasks;
    const std::uint64_t before = f.acknowledged;
    Parse(text, tasks, f);
    if (f.acknowledged == before) ++f.early_kills;
    LeaderboardDB db;
    if (DbStatus s = db.Open(db_path); !s.ok()) return std::fprintf(stderr, "the store did not reopen: %s\n", s.message().c_str()), 1;
    Check(db, tasks, truth, f);
    if ((round + 1) % 20 == 0 || round + 1 == kills)
      std::printf("%d kills, %llu acknowledged updates checked, %llu lost, %llu inconsistent\n", f.kills,
                  (unsigned long long)f.acknowledged, (unsigned long long)f.lost, (unsigned long long)f.inconsistent);
    std::fflush(stdout);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::printf("kills done: %d (%d before the writer's first acknowledgement)\n", f.kills, f.early_kills);
  std::printf("acknowledged updates checked: %llu\n", (unsigned long long)f.acknowledged);
  std::printf("updates in flight at the kill: %llu found committed, %llu not\n", (unsigned long long)f.in_flight_committed,
              (unsigned long long)f.in_flight_lost);
  std::printf("lost updates: %llu\n", (unsigned long long)f.lost);
  std::printf("inconsistent records: %llu (of %zu records at the end)\n", (unsigned long long)f.inconsistent, f.records);
  std::printf("writer errors: %llu; %.1f s\n", (unsigned long long)f.writer_errors, seconds);
  if (own_dir) fs::remove_all(dir);
  return f.lost == 0 && f.inconsistent == 0 && f.writer_errors == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "write") return WriteMain(args[1], std::stoi(args[2]), static_cast<unsigned>(std::stoul(args[3])));
  if (!args.empty() && args[0] == "run") {
    int kills = 200;
    fs::path dir;
    unsigned seed = static_cast<unsigned>(std::random_device{}());
    for (std::size_t i = 1; i + 1 < args.size(); i += 2) {
      if (args[i] == "--kills") kills = std::stoi(args[i + 1]);
      else if (args[i] == "--dir") dir = args[i + 1];
      else if (args[i] == "--seed") seed = static_cast<unsigned>(std::stoul(args[i + 1]));
    }
    std::printf("store_crash: %d kills, seed %u\n", kills, seed);
    return RunMain(fs::canonical("/proc/self/exe").string(), kills, dir, seed);
  }
  std::fprintf(stderr, "usage: store_crash run [--kills N] [--dir DIR] [--seed S]\n       store_crash write PATH FD SEED\n");
  return 2;
}
