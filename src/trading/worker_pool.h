// The pool that runs the trade jobs of every alert.
//
// Jobs run first in first out on a fixed set of threads (at least 2, at most
// 10), except that jobs with the same key never overlap: a job waits while an
// earlier job with its key runs, and jobs of one key run in the order they
// were posted. The trading core keys a job by (account, instrument), so two
// alerts for one account and instrument trade one after the other while
// other accounts trade side by side.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace korvex {

class KeyedWorkerPool {
 public:
  static constexpr size_t kMinThreads = 2;
  static constexpr size_t kMaxThreads = 10;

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

  size_t thread_count() const { return threads_.size(); }
  // Jobs waiting to start.
  size_t queued() const;

 private:
  struct Job {
    std::string key;
    std::function<void()> run;
    std::function<void()> on_drop;
  };

  // Runs the on_drop of each job, outside the lock.
  static void report_dropped(std::deque<Job>& dropped);

  void worker();
  // The first queued job whose key is not running, or end().
  std::deque<Job>::iterator next_runnable();

  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable idle_cv_;
  std::deque<Job> queue_;
  std::multiset<std::string> running_keys_;
  size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace korvex
