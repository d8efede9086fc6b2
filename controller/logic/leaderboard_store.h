// The leaderboard's database file: an LMDB environment in one file holding the five buckets, the
// exclusive lock that keeps a second process out, read-only views, and the writer that lets
// concurrent updates share durable commits. LeaderboardDB is its user; any task may call View and
// Update once Open has returned. It owns the environment and the lock's file descriptor.
#pragma once

#include <lmdb.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"

namespace logic {

// Outcome of a store operation. The codes let callers tell an absent record from a failed read,
// so that an error never leads them to re-create (and wipe) a record that exists.
class DbStatus {
 public:
  enum class Code { kOk, kNotFound, kNotOpen, kInvalidKey, kFailed };

  DbStatus() = default;
  static DbStatus OK() { return DbStatus(); }
  static DbStatus Error(Code code, std::string message) { return DbStatus(code, std::move(message)); }
  static DbStatus Failed(std::string message) { return DbStatus(Code::kFailed, std::move(message)); }

  bool ok() const { return code_ == Code::kOk; }
  Code code() const { return code_; }
  bool IsNotFound() const { return code_ == Code::kNotFound; }
  const std::string& message() const { return message_; }

 private:
  DbStatus(Code code, std::string message) : code_(code), message_(std::move(message)) {}
  Code code_ = Code::kOk;
  std::string message_;
};

// The buckets, in the order they are created; their names are the file's.
enum class Bucket { kUsers, kScores, kCards, kBankrupt, kCache };
inline constexpr std::array<const char*, 5> kBucketNames = {"users", "scores", "cards", "bankrupt", "cache"};

// Reads inside one transaction; valid only during the View or Update call that hands it out.
class ReadTxn {
 public:
  ReadTxn(MDB_txn* txn, const MDB_dbi* dbis) : txn_(txn), dbis_(dbis) {}
  // kNotFound when the bucket holds no such key.
  DbStatus Get(Bucket bucket, std::string_view key, std::string& value) const;
  // Calls visit(key, value) for each entry from the first key (ascending byte order) until it
  // returns false.
  DbStatus Walk(Bucket bucket, const std::function<bool(std::string_view, std::string_view)>& visit) const;
  // How many keys the bucket holds (0 when it cannot be read).
  std::size_t Count(Bucket bucket) const;

 protected:
  MDB_txn* txn_;
  const MDB_dbi* dbis_;
};

// One put or delete of a key in a bucket that a CommitObserver watches.
struct KeyChange {
  Bucket bucket;
  bool put;  // false: deleted
  std::string key;
};

class WriteTxn : public ReadTxn {
 public:
  using ReadTxn::ReadTxn;
  // `log` (may be null) receives the puts and deletes of the buckets in `watched` (a bit per
  // Bucket), in the order they are made.
  WriteTxn(MDB_txn* txn, const MDB_dbi* dbis, std::vector<KeyChange>* log, unsigned watched)
      : ReadTxn(txn, dbis), log_(log), watched_(watched) {}
  DbStatus Put(Bucket bucket, std::string_view key, std::string_view value);
  // Deleting a key that is not there succeeds.
  DbStatus Delete(Bucket bucket, std::string_view key);
  // The map ran out of room: the writer grows it and runs the batch again.
  bool map_full() const { return map_full_; }
  // A put or delete was tried (whether or not it succeeded): a failing change that did so must be
  // undone by running its batch again without it.
  bool touched() const { return touched_; }

 private:
  DbStatus Check(int rc, const char* what);
  void Log(Bucket bucket, bool put, std::string_view key);
  bool map_full_ = false;
  bool touched_ = false;
  std::vector<KeyChange>* log_ = nullptr;
  unsigned watched_ = 0;
};

// Keeps something in memory in step with some buckets: loaded once when the store opens, then
// told every committed change of those buckets. Calls come from the store only: Load from Open
// (before any change can run), Apply from the writer, one batch at a time, in commit order.
class CommitObserver {
 public:
  virtual ~CommitObserver() = default;
  virtual bool Watches(Bucket bucket) const = 0;
  // Reads the watched buckets as they are on disk, replacing whatever was loaded before.
  virtual DbStatus Load(const ReadTxn& txn) = 0;
  // The changes of one durable commit, in the order they were made; changes that were rolled
  // back (a failed change, a failed commit) are never passed.
  virtual void Apply(const std::vector<KeyChange>& changes) = 0;
};

struct StoreOptions {
  // LMDB maps the file at this size first; a full map doubles (a viewer record with its index
  // keys takes about 1 KB).
  std::size_t initial_map_size = std::size_t{64} << 20;
  std::size_t max_map_size = std::size_t{1} << 40;
  // How long Open waits for another holder of the file to let go.
  std::chrono::milliseconds lock_timeout{1000};
  // While changes come from many tasks at once (the last commit shared by two or more), a commit
  // starts at least this long after the one before, so that the changes arriving meanwhile share
  // its sync instead of paying one each: a busy room would otherwise spend most of its time
  // syncing commits of two or three changes. A lone caller, or the first change after a quiet
  // spell, commits at once. 0 turns the spacing off; so does the manual clock of tests.
  std::chrono::microseconds commit_gap{2000};
};

// Operations waiting for the writer are the callers' own frames, one per waiting task, so the
// queue is bounded by the tasks that may call; one shared commit takes at most this many.
inline constexpr std::size_t kMaxCommitBatch = 512;
// Asynchronous changes queued at once; a caller beyond it waits for room (back-pressure on the
// producer, such as a busy live source).
inline constexpr std::size_t kMaxQueuedAsync = 4096;
// Read transactions at once: above the pool's thread limit, so no reader is ever refused a slot.
inline constexpr unsigned kMaxReaders = 2048;

// Where the writer's time goes, summed since open (for benchmarks and the diagnostics page).
struct WriterStats {
  static constexpr int kSizeClasses = 11;  // batches of 1, 2-3, 4-7, ... 512 and more changes
  std::uint64_t commits = 0;
  std::uint64_t changes = 0;       // changes run in committed batches
  std::uint64_t change_ns = 0;     // running the changes inside the write transaction
  std::uint64_t commit_ns = 0;     // mdb_txn_commit: writing the pages and syncing
  std::array<std::uint64_t, kSizeClasses> batches_by_size{};
};

class LeaderboardStore {
 public:
  LeaderboardStore() = default;
  // Only once no task uses the store (the process keeps its store open until it ends).
  ~LeaderboardStore();
  LeaderboardStore(const LeaderboardStore&) = delete;
  LeaderboardStore& operator=(const LeaderboardStore&) = delete;

  // Creates the file (mode 0600) if missing, takes the exclusive lock (waiting up to
  // lock_timeout), clears reader slots left by dead processes and creates missing buckets.
  // Call before any other method may run. A failed Open lets go of the file and may be tried
  // again.
  DbStatus Open(const std::string& path, const StoreOptions& options = {});
  // Call before Open; `observer` must outlive the store.
  void Observe(CommitObserver* observer) { observer_ = observer; }
  bool IsOpen() const { return open_.load(std::memory_order_acquire); }
  // Longest key a bucket takes (index keys add 8 bytes to the user key).
  std::size_t MaxKeySize() const { return max_key_size_; }

  // Runs `read` in a read-only transaction that sees committed data only.
  DbStatus View(const std::function<DbStatus(const ReadTxn&)>& read) const;

  // Runs `change` in the next shared commit and returns once that commit is on disk (or has
  // failed). A failing change is rolled back alone; the rest of the batch commits. `change` may
  // run more than once (a batch is re-run after the map grows, or without a change that failed
  // after writing), so it must depend only on what it reads in the transaction.
  DbStatus Update(const std::function<DbStatus(WriteTxn&)>& change);
  // Update without waiting for the commit: `done` gets the result once the commit is on disk (or
  // has failed), on the task that committed it, so it must return at once (start a task for
  // anything that waits). Waits only while kMaxQueuedAsync changes are queued. The store must
  // outlive the call to `done`.
  void UpdateAsync(std::function<DbStatus(WriteTxn&)> change, std::function<void(DbStatus)> done);

  std::size_t map_size() const { return map_size_.load(); }
  std::uint64_t commits() const { return commits_.load(); }
  WriterStats stats() const;
  // Changes waiting for the next commit (not counting the one being committed).
  std::size_t waiting() const {
    std::lock_guard lock(queue_mu_);
    return pending_.size();
  }

 private:
  // One caller's change, on the caller's stack until its Update returns (an asynchronous one on
  // the heap until its `then` has run). Each waiter sleeps on its own condition, so a commit wakes
  // only the callers it finished and the next leader, and the leader wakes them without holding
  // queue_mu_ (the next commit need not wait for that).
  struct Pending {
    explicit Pending(const std::function<DbStatus(WriteTxn&)>* c) : change(c) {}
    const std::function<DbStatus(WriteTxn&)>* change;
    std::function<DbStatus(WriteTxn&)> owned;  // an asynchronous change's own copy
    std::function<void(DbStatus)> then;        // set for an asynchronous change: nobody waits on it
    DbStatus result;    // written by the leader before it sets done
    bool dropped = false;  // leader only: failed after writing; later runs of the batch skip it
    std::mutex mu;
    std::condition_variable wake;
    bool done = false;  // guarded by mu
    bool lead = false;  // guarded by mu: the last leader handed the writer to this caller
  };
  // Commits batches until `mine` is done, then hands the writer to the oldest waiter (or frees it)
  // and wakes the callers it finished. Called by the one caller that owns the writer; `mine` is
  // null for a task that commits asynchronous changes, which leads until the queue is empty or a
  // waiting caller can take over.
  void Lead(Pending* mine);
  void Finish(const std::deque<Pending*>& batch, Pending* skip);
  DbStatus TakeFileLock(const std::string& path, std::chrono::milliseconds timeout);
  DbStatus OpenEnvironment(const std::string& path, const StoreOptions& options);
  DbStatus CreateBuckets();
  DbStatus LoadObserver();
  // Leader only: under concurrent load, waits until commit_gap has passed since the last commit
  // began (or a full batch waits). Takes queue_mu_.
  void AwaitCommitGap();
  // Commits `batch` as one durable transaction; called by one leader at a time, without queue_mu_.
  void CommitBatch(std::deque<Pending*>& batch);
  // 0 when the batch committed, else an LMDB code; MDB_MAP_FULL asks for a bigger map and
  // kRunAgain for another run without the change just dropped.
  int TryCommit(std::deque<Pending*>& batch);
  static constexpr int kRunAgain = -1;  // LMDB codes are errno values and -30799..-30780
  bool GrowMap();
  void Count(std::size_t changes, std::chrono::nanoseconds running, std::chrono::nanoseconds committing);

  int lock_fd_ = -1;                // written once in Open
  MDB_env* env_ = nullptr;          // written once in Open
  std::array<MDB_dbi, kBucketNames.size()> dbis_{};  // written once in Open
  std::size_t max_key_size_ = 0;    // written once in Open
  std::size_t max_map_size_ = 0;    // written once in Open
  common::Clock::duration commit_gap_{};  // written once in Open
  CommitObserver* observer_ = nullptr;  // written once before Open
  unsigned watched_ = 0;            // written once in Open: a bit per Bucket the observer watches
  std::atomic<bool> open_{false};
  std::atomic<std::size_t> map_size_{0};
  std::atomic<std::uint64_t> commits_{0};
  // Written by the leader only; atomics so that stats() may read them from any task.
  std::atomic<std::uint64_t> changes_{0}, change_ns_{0}, commit_ns_{0};
  std::array<std::atomic<std::uint64_t>, WriterStats::kSizeClasses> batches_by_size_{};

  // Readers hold the shared side for their whole transaction; growing the map takes the exclusive
  // side, because LMDB remaps the file and a live reader would point into the old mapping.
  mutable std::shared_mutex map_mu_;

  // Group commit: callers queue their change and wait; whoever finds no commit running becomes
  // the leader, takes up to kMaxCommitBatch waiting changes and commits them together outside
  // the lock, then hands over to the oldest waiter. Asynchronous changes wait in the same queue;
  // a task borrowed for them leads while they are at its head, so a steady stream of them is
  // committed by one task that never sleeps between commits but for commit_gap.
  mutable std::mutex queue_mu_;
  std::deque<Pending*> pending_;  // guarded by queue_mu_
  bool committing_ = false;       // guarded by queue_mu_
  std::size_t queued_async_ = 0;  // guarded by queue_mu_
  std::condition_variable async_room_;  // queued_async_ fell below kMaxQueuedAsync
  std::condition_variable batch_full_;            // a leader waiting out commit_gap may stop: a batch is full
  common::Clock::time_point last_commit_began_{};  // guarded by queue_mu_
  std::size_t last_batch_size_ = 0;               // guarded by queue_mu_
};

}  // namespace logic
