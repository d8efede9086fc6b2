#include "controller/logic/leaderboard_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

#include "common/clock.h"
#include "common/console.h"
#include "common/task.h"

namespace logic {
namespace {

MDB_val Val(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }
std::string_view View(const MDB_val& v) { return {static_cast<const char*>(v.mv_data), v.mv_size}; }

std::string LmdbError(const char* what, int rc) { return std::string(what) + ": " + mdb_strerror(rc); }

constexpr auto kLockRetryPause = std::chrono::milliseconds(20);

}  // namespace

DbStatus ReadTxn::Get(Bucket bucket, std::string_view key, std::string& value) const {
  MDB_val k = Val(key), v{};
  int rc = mdb_get(txn_, dbis_[static_cast<int>(bucket)], &k, &v);
  if (rc == MDB_NOTFOUND) return DbStatus::Error(DbStatus::Code::kNotFound, "not found");
  if (rc != 0) return DbStatus::Failed(LmdbError("read", rc));
  value.assign(View(v));
  return DbStatus::OK();
}

DbStatus ReadTxn::Walk(Bucket bucket, const std::function<bool(std::string_view, std::string_view)>& visit) const {
  MDB_cursor* cursor = nullptr;
  int rc = mdb_cursor_open(txn_, dbis_[static_cast<int>(bucket)], &cursor);
  if (rc != 0) return DbStatus::Failed(LmdbError("cursor", rc));
  MDB_val k{}, v{};
  for (rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT)) {
    if (!visit(View(k), View(v))) break;
  }
  mdb_cursor_close(cursor);
  if (rc != 0 && rc != MDB_NOTFOUND) return DbStatus::Failed(LmdbError("cursor", rc));
  return DbStatus::OK();
}

std::size_t ReadTxn::Count(Bucket bucket) const {
  MDB_stat stat{};
  return mdb_stat(txn_, dbis_[static_cast<int>(bucket)], &stat) == 0 ? stat.ms_entries : 0;
}

DbStatus WriteTxn::Check(int rc, const char* what) {
  if (rc == 0) return DbStatus::OK();
  if (rc == MDB_MAP_FULL) map_full_ = true;
  return DbStatus::Failed(LmdbError(what, rc));
}

void WriteTxn::Log(Bucket bucket, bool put, std::string_view key) {
  if (log_ != nullptr && (watched_ & (1u << static_cast<int>(bucket))) != 0) log_->push_back({bucket, put, std::string(key)});
}

DbStatus WriteTxn::Put(Bucket bucket, std::string_view key, std::string_view value) {
  touched_ = true;
  MDB_val k = Val(key), v = Val(value);
  DbStatus s = Check(mdb_put(txn_, dbis_[static_cast<int>(bucket)], &k, &v, 0), "put");
  if (s.ok()) Log(bucket, true, key);
  return s;
}

DbStatus WriteTxn::Delete(Bucket bucket, std::string_view key) {
  touched_ = true;
  MDB_val k = Val(key);
  int rc = mdb_del(txn_, dbis_[static_cast<int>(bucket)], &k, nullptr);
  if (rc == 0) Log(bucket, false, key);
  return Check(rc == MDB_NOTFOUND ? 0 : rc, "delete");
}

LeaderboardStore::~LeaderboardStore() {
  if (env_ != nullptr) mdb_env_close(env_);
  if (lock_fd_ >= 0) close(lock_fd_);
}

DbStatus LeaderboardStore::Open(const std::string& path, const StoreOptions& options) {
  if (IsOpen() || env_ != nullptr || lock_fd_ >= 0) return DbStatus::Failed("leaderboard already open");
  DbStatus s = TakeFileLock(path, options.lock_timeout);
  if (s.ok()) s = OpenEnvironment(path, options);
  if (s.ok()) s = CreateBuckets();
  if (s.ok()) s = LoadObserver();
  if (!s.ok()) {
    // Let go of the file, so that a later attempt (or another process) can have it.
    if (env_ != nullptr) mdb_env_close(env_);
    if (lock_fd_ >= 0) close(lock_fd_);
    env_ = nullptr;
    lock_fd_ = -1;
    return s;
  }
  open_.store(true, std::memory_order_release);
  return DbStatus::OK();
}

// LMDB's own lock admits many processes; the store must be the file's only user, so it holds an
// flock on the data file itself for as long as it is open.
DbStatus LeaderboardStore::TakeFileLock(const std::string& path, std::chrono::milliseconds timeout) {
  lock_fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd_ < 0) return DbStatus::Failed("open " + path + ": " + std::strerror(errno));
  const auto deadline = common::Clock::now() + timeout;
  while (flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return DbStatus::Failed("lock " + path + ": " + std::strerror(errno));
    const auto now = common::Clock::now();
    if (now >= deadline) return DbStatus::Failed("timeout: " + path + " is in use by another process");
    common::Clock::sleep_until(std::min(now + kLockRetryPause, deadline));
  }
  return DbStatus::OK();
}

DbStatus LeaderboardStore::OpenEnvironment(const std::string& path, const StoreOptions& options) {
  int rc = mdb_env_create(&env_);
  if (rc == 0) rc = mdb_env_set_maxdbs(env_, kBucketNames.size());
  if (rc == 0) rc = mdb_env_set_maxreaders(env_, kMaxReaders);
  if (rc == 0) rc = mdb_env_set_mapsize(env_, options.initial_map_size);
  // NOTLS: reader slots belong to transactions, not threads, so pool threads that come and go
  // never pile up slots. The lock file stays beside the data file: reader cleanup needs it.
  // Commits keep LMDB's full sync (data pages, then the meta page), so a power cut can never
  // leave a meta page pointing at unwritten data. WRITEMAP was measured slower here: every first
  // write to a page of the shared map faults, and the writer ran changes ten times slower.
  if (rc == 0) rc = mdb_env_open(env_, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0600);
  if (rc != 0) return DbStatus::Failed(LmdbError(("open " + path).c_str(), rc));
  int dead = 0;
  mdb_reader_check(env_, &dead);  // slots of readers that died with an earlier process
  MDB_envinfo info{};
  mdb_env_info(env_, &info);  // an existing file may already be mapped larger than asked
  map_size_ = info.me_mapsize;
  max_map_size_ = options.max_map_size;
  commit_gap_ = std::chrono::duration_cast<common::Clock::duration>(options.commit_gap);
  max_key_size_ = static_cast<std::size_t>(mdb_env_get_maxkeysize(env_));
  return DbStatus::OK();
}

DbStatus LeaderboardStore::CreateBuckets() {
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env_, nullptr, 0, &txn);
  if (rc != 0) return DbStatus::Failed(LmdbError("create buckets", rc));
  for (std::size_t i = 0; i < kBucketNames.size() && rc == 0; ++i)
    rc = mdb_dbi_open(txn, kBucketNames[i], MDB_CREATE, &dbis_[i]);
  if (rc != 0) {
    mdb_txn_abort(txn);
    return DbStatus::Failed(LmdbError("create buckets", rc));
  }
  rc = mdb_txn_commit(txn);
  return rc == 0 ? DbStatus::OK() : DbStatus::Failed(LmdbError("create buckets", rc));
}

// Runs before open_ is set, so no change can commit between the load and the first Apply.
DbStatus LeaderboardStore::LoadObserver() {
  if (observer_ == nullptr) return DbStatus::OK();
  watched_ = 0;
  for (std::size_t b = 0; b < kBucketNames.size(); ++b)
    if (observer_->Watches(static_cast<Bucket>(b))) watched_ |= 1u << b;
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn);
  if (rc != 0) return DbStatus::Failed(LmdbError("load", rc));
  DbStatus s = observer_->Load(ReadTxn(txn, dbis_.data()));
  mdb_txn_abort(txn);
  return s;
}

DbStatus LeaderboardStore::View(const std::function<DbStatus(const ReadTxn&)>& read) const {
  if (!IsOpen()) return DbStatus::Error(DbStatus::Code::kNotOpen, "leaderboard not open");
  std::shared_lock map_lock(map_mu_);
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn);
  if (rc != 0) return DbStatus::Failed(LmdbError("read transaction", rc));
  DbStatus s = read(ReadTxn(txn, dbis_.data()));
  mdb_txn_abort(txn);
  return s;
}

DbStatus LeaderboardStore::Update(const std::function<DbStatus(WriteTxn&)>& change) {
  if (!IsOpen()) return DbStatus::Error(DbStatus::Code::kNotOpen, "leaderboard not open");
  Pending mine(&change);
  bool leader = false;
  {
    std::lock_guard lock(queue_mu_);
    pending_.push_back(&mine);
    leader = !std::exchange(committing_, true);
    if (pending_.size() == kMaxCommitBatch) batch_full_.notify_one();
  }
  if (!leader) {
    std::unique_lock lock(mine.mu);
    mine.wake.wait(lock, [&] { return mine.done || mine.lead; });
    leader = !mine.done;
  }
  if (leader) Lead(&mine);
  return mine.result;
}

void LeaderboardStore::UpdateAsync(std::function<DbStatus(WriteTxn&)> change, std::function<void(DbStatus)> done) {
  if (!IsOpen()) return done(DbStatus::Error(DbStatus::Code::kNotOpen, "leaderboard not open"));
  auto* p = new Pending(nullptr);
  p->owned = std::move(change);
  p->change = &p->owned;
  p->then = std::move(done);
  bool start = false;
  {
    std::unique_lock lock(queue_mu_);
    async_room_.wait(lock, [&] { return queued_async_ < kMaxQueuedAsync; });
    pending_.push_back(p);
    ++queued_async_;
    start = !std::exchange(committing_, true);
    if (pending_.size() == kMaxCommitBatch) batch_full_.notify_one();
  }
  // Nobody waits for an asynchronous change, so the writer borrows a task of its own, but only a
  // thread free at once: every thread may be a caller waiting for this very commit, so a writer
  // waiting in the pool's backlog would never run. Otherwise the caller commits.
  if (start && !common::spawn_now([this] { Lead(nullptr); })) Lead(nullptr);
}

namespace {
// Sets the flag under the waiter's own lock and wakes it while still holding that lock: the
// waiter can only return, ending its Pending, once the lock is free again.
template <class P>
void Wake(P* p, bool P::*flag) {
  std::lock_guard lock(p->mu);
  p->*flag = true;
  p->wake.notify_one();
}
}  // namespace

void LeaderboardStore::AwaitCommitGap() {
  std::unique_lock lock(queue_mu_);
  if (commit_gap_.count() <= 0 || last_batch_size_ < 2 || common::Clock::manual()) return;
  const auto due = last_commit_began_ + commit_gap_;
  if (common::Clock::now() >= due) return;
  common::Clock::wait_until(lock, batch_full_, due, [&] { return pending_.size() >= kMaxCommitBatch; });
}

void LeaderboardStore::Lead(Pending* mine) {
  for (;;) {
    AwaitCommitGap();
    std::deque<Pending*> batch;
    {
      std::lock_guard lock(queue_mu_);
      while (!pending_.empty() && batch.size() < kMaxCommitBatch) {
        batch.push_back(pending_.front());
        pending_.pop_front();
      }
      last_commit_began_ = common::Clock::now();
      last_batch_size_ = batch.size();
    }
    CommitBatch(batch);
    // Our own change may sit beyond this batch; then we commit again.
    const bool mine_done = mine != nullptr && std::find(batch.begin(), batch.end(), mine) != batch.end();
    const std::size_t async_done = std::count_if(batch.begin(), batch.end(), [](Pending* p) { return p->then != nullptr; });
    Pending* next = nullptr;
    bool lead_on = mine != nullptr && !mine_done;
    {
      std::lock_guard lock(queue_mu_);
      queued_async_ -= async_done;
      if (!lead_on) {
        if (pending_.empty()) committing_ = false;
        else if (pending_.front()->then == nullptr) next = pending_.front();  // stays queued: only a leader finishes it
        else lead_on = true;  // asynchronous changes have no task of their own to hand over to
      }
    }
    if (async_done > 0) async_room_.notify_all();
    if (next != nullptr) Wake(next, &Pending::lead);
    // A caller waiting for its own change hands the asynchronous ones to a task of their own.
    // (Only to a thread free at once, as in UpdateAsync.)
    if (lead_on && mine_done && common::spawn_now([this] { Lead(nullptr); })) lead_on = false;
    Finish(batch, mine);
    if (!lead_on) return;
    if (mine_done) mine = nullptr;  // the pool refused: this caller commits the rest first
  }
}

// After the commit: wakes each waiting caller of the batch but `skip`, and hands each
// asynchronous change its result, then frees it. Touches no member of the store, which the last
// callback may let its owner destroy.
void LeaderboardStore::Finish(const std::deque<Pending*>& batch, Pending* skip) {
  for (Pending* p : batch) {
    if (p == skip) continue;
    if (p->then == nullptr) {
      Wake(p, &Pending::done);
      continue;
    }
    try {
      p->then(p->result);
    } catch (const std::exception& e) {  // the writer must go on for the rest of the batch
      common::LogLine(std::string("leaderboard: a commit's follow-up failed: ") + e.what());
    }
    delete p;
  }
}

void LeaderboardStore::CommitBatch(std::deque<Pending*>& batch) {
  for (;;) {
    int rc = TryCommit(batch);
    if (rc == 0) return;
    if (rc == kRunAgain || (rc == MDB_MAP_FULL && GrowMap())) continue;
    for (Pending* p : batch)
      if (p->result.ok()) p->result = DbStatus::Failed(LmdbError("commit", rc));
    return;
  }
}

// All changes of the batch share one transaction: a nested one per change would cost LMDB a
// dirty-page list of its own and a merge into the parent for every change.
int LeaderboardStore::TryCommit(std::deque<Pending*>& batch) {
  const auto began = std::chrono::steady_clock::now();
  MDB_txn* txn = nullptr;
  if (int rc = mdb_txn_begin(env_, nullptr, 0, &txn); rc != 0) return rc;
  std::vector<KeyChange> changes;  // of the watched buckets, for the observer
  std::vector<KeyChange>* log = observer_ != nullptr ? &changes : nullptr;
  for (Pending* p : batch) {
    if (p->dropped) continue;
    WriteTxn write(txn, dbis_.data(), log, watched_);
    p->result = (*p->change)(write);
    if (write.map_full()) {
      mdb_txn_abort(txn);
      return MDB_MAP_FULL;
    }
    if (p->result.ok() || !write.touched()) continue;  // a failure that wrote nothing needs no undo
    // Its writes are mixed into the shared transaction: undo everything, run again without it.
    p->dropped = true;
    mdb_txn_abort(txn);
    return kRunAgain;
  }
  // The one sync of the batch: every caller's change is on disk once this returns 0.
  const auto ran = std::chrono::steady_clock::now();
  if (int rc = mdb_txn_commit(txn); rc != 0) return rc;
  Count(batch.size(), ran - began, std::chrono::steady_clock::now() - ran);
  // After the sync, before any caller of the batch returns: a caller sees its own change.
  if (observer_ != nullptr && !changes.empty()) observer_->Apply(changes);
  return 0;
}

void LeaderboardStore::Count(std::size_t changes, std::chrono::nanoseconds running, std::chrono::nanoseconds committing) {
  commits_.fetch_add(1, std::memory_order_relaxed);
  changes_.fetch_add(changes, std::memory_order_relaxed);
  change_ns_.fetch_add(static_cast<std::uint64_t>(running.count()), std::memory_order_relaxed);
  commit_ns_.fetch_add(static_cast<std::uint64_t>(committing.count()), std::memory_order_relaxed);
  int size_class = 0;
  while (size_class + 1 < WriterStats::kSizeClasses && (std::size_t{2} << size_class) <= changes) ++size_class;
  batches_by_size_[size_class].fetch_add(1, std::memory_order_relaxed);
}

WriterStats LeaderboardStore::stats() const {
  WriterStats s;
  s.commits = commits_.load();
  s.changes = changes_.load();
  s.change_ns = change_ns_.load();
  s.commit_ns = commit_ns_.load();
  for (int i = 0; i < WriterStats::kSizeClasses; ++i) s.batches_by_size[i] = batches_by_size_[i].load();
  return s;
}

bool LeaderboardStore::GrowMap() {
  std::size_t current = map_size_.load();
  if (current >= max_map_size_) return false;
  std::unique_lock map_lock(map_mu_);
  std::size_t next = std::min(current * 2, max_map_size_);
  if (mdb_env_set_mapsize(env_, next) != 0) return false;
  map_size_ = next;
  return true;
}

}  // namespace logic
