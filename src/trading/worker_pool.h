// Keyed lines of jobs on a fixed set of threads: the trade pool that runs
// the trade jobs of every alert, and the webhook listener's alert pool.
//
// Jobs run first in first out on a fixed set of threads (at least 2, at most
// 10), except that jobs with the same key never overlap: each key has a line,
// a job waits while an earlier job of its line runs, and a line's jobs run in
// the order they were posted. The trading core keys a job by (account,
// instrument), so two alerts for one account and instrument trade one after
// the other while other accounts trade side by side; the listener keys an
// alert by its task, so a task's alerts are handled in the order they came.
// A line may be bounded when a job is posted (what waits in it, in jobs and
// in bytes): past its bound the job is refused and the caller says so.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace korvex {

class KeyedWorkerPool {
 public:
  static constexpr size_t kMinThreads = 2;
  static constexpr size_t kMaxThreads = 10;

  // What one line may hold waiting (the job that runs is not counted).
  struct LineBound {
    size_t jobs = std::numeric_limits<size_t>::max();
    size_t bytes = std::numeric_limits<size_t>::max();
  };
  enum class Posted {
    kQueued,
    kLineFull,  // the line holds its bound: the job is not kept
    kStopped,   // the pool is stopping or finishing: the job is not kept
  };

  // `threads` is clamped to [kMinThreads, kMaxThreads].
  explicit KeyedWorkerPool(size_t threads = kMaxThreads);
  ~KeyedWorkerPool();
  KeyedWorkerPool(const KeyedWorkerPool&) = delete;
  KeyedWorkerPool& operator=(const KeyedWorkerPool&) = delete;

  // Queues a job; false (and the job is not kept) once the pool is stopping.
  // `on_drop`, when given, runs (on the thread that drops it) for a job that
  // is dropped before it started, so that the job can say what it leaves
  // undone.
  bool post(std::string key, std::function<void()> job, std::function<void()> on_drop = {});
  // The same behind a bounded line: the job, counted as `bytes`, is queued
  // only while the key's line then holds at most `bound`.
  Posted post(std::string key, std::function<void()> job, size_t bytes, LineBound bound,
              std::function<void()> on_drop = {});

  // Blocks until no job is queued or running.
  void wait_idle();
  // The same for at most `bound`; false when jobs were still queued or running.
  bool wait_idle_for(std::chrono::milliseconds bound);

  // Drops the queued jobs (their on_drop runs) and returns their number; the
  // pool goes on taking jobs.
  size_t drop_queued();

  // Lets the running jobs end, drops the queued ones and joins every thread.
  // Returns the number of dropped jobs. Idempotent.
  size_t stop();
  // Refuses new jobs, runs every queued one and joins every thread.
  void finish();

  size_t thread_count() const { return threads_.size(); }
  // Jobs waiting to start.
  size_t queued() const;

 private:
  struct Job {
    std::function<void()> run;
    std::function<void()> on_drop;
    size_t bytes = 0;
    uint64_t seq = 0;
  };
  struct Line {
    std::deque<Job> waiting;
    size_t bytes = 0;
    bool running = false;
  };
  using LineEntry = std::pair<const std::string, Line>;

  // Runs the on_drop of each job, outside the lock.
  static void report_dropped(std::vector<Job>& dropped);
  // Takes every queued job out of its line (call with mu_).
  std::vector<Job> take_queued();
  void worker();
  bool idle() const { return (queued_ == 0 || (stopping_ && !run_queued_)) && running_ == 0; }

  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable idle_cv_;
  // A line lives while it holds or runs a job; its node (and so its key)
  // stays put while it lives.
  std::unordered_map<std::string, Line> lines_;
  // The lines whose first job may start, by that job's place in the order
  // of posting: the oldest runnable job starts first.
  std::map<uint64_t, LineEntry*> ready_;
  uint64_t next_seq_ = 0;
  size_t queued_ = 0;
  size_t running_ = 0;
  bool stopping_ = false;
  bool run_queued_ = false;  // finishing: the queued jobs still run
  std::vector<std::thread> threads_;
};

}  // namespace korvex
