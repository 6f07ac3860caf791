// A queue of jobs run by one thread of its own, so that whoever posts never
// waits for the work (a slow robot, a slow disk).
//
// The thread starts with the first job posted. It hands the owner's handler
// either one job at a time or every job queued at that moment (a burst), in
// the order posted. A burst may be gathered: after its first job the thread
// waits `gather` for more before it takes them. Jobs the handler leaves in
// its vector were not done: they go back to the front of the queue, ahead of
// what came meanwhile, for the next run. Failures are the handler's to name.
//
// A run happens on the thread or, through run_here(), on the caller's; runs
// never overlap, and hold_runs() keeps every run out while the owner works
// on what the handler works on. No lock is held while the owner's code runs.
//
// close() ends the intake, lets the queue drain for a bound, and returns
// what was never run, so the owner can name it; the job under way is left to
// finish (wait_not_busy) and the thread is joined by join().
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace korvex {

template <class Job>
class QueueThread {
 public:
  enum class Take { kOne, kAll };
  using Handler = std::function<void(std::vector<Job>& jobs)>;

  struct Options {
    Take take = Take::kOne;
    size_t capacity = std::numeric_limits<size_t>::max();
    // kAll: how long a burst gathers after its first job (cut short by close).
    std::chrono::milliseconds gather{0};
  };

  QueueThread(Handler handler, Options options) : handler_(std::move(handler)), options_(options) {}
  explicit QueueThread(Handler handler) : QueueThread(std::move(handler), Options{}) {}
  // Drops what was never run and waits for the job under way.
  ~QueueThread() {
    close(std::chrono::milliseconds(0));
    join();
  }
  QueueThread(const QueueThread&) = delete;
  QueueThread& operator=(const QueueThread&) = delete;

  // Any thread; returns at once. False when the job is refused: the queue is
  // full or closed.
  bool post(Job job) {
    std::lock_guard lock(mu_);
    if (closing_ || queue_.size() >= options_.capacity) return false;
    queue_.push_back(std::move(job));
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    cv_.notify_all();
    return true;
  }

  // Waits until every job posted so far has been run (or the queue closed);
  // false when `bound` passed first.
  bool wait_idle(std::chrono::milliseconds bound) {
    std::unique_lock lock(mu_);
    return idle_cv_.wait_for(lock, bound, [this] { return (queue_.empty() && !busy_) || closed_; });
  }

  // Waits until no run is under way; false when `bound` passed first.
  bool wait_not_busy(std::chrono::milliseconds bound) {
    std::unique_lock lock(mu_);
    return idle_cv_.wait_for(lock, bound, [this] { return !busy_; });
  }

  // Refuses new jobs, lets the thread run what is queued for at most
  // `drain`, then takes the rest and ends the thread after the run under way.
  // Returns the jobs never run; nothing when closed already.
  std::optional<std::vector<Job>> close(std::chrono::milliseconds drain) {
    std::vector<Job> unrun;
    {
      std::unique_lock lock(mu_);
      if (closed_) return std::nullopt;
      closing_ = true;
      cv_.notify_all();  // a burst still gathering goes now
      if (drain.count() > 0) idle_cv_.wait_for(lock, drain, [this] { return queue_.empty() && !busy_; });
      unrun.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
      queue_.clear();
      closed_ = true;
    }
    cv_.notify_all();
    slot_cv_.notify_all();
    idle_cv_.notify_all();
    return unrun;
  }

  // True from the start of close() until reopen().
  bool closing() {
    std::lock_guard lock(mu_);
    return closing_;
  }

  // After close(): waits for the thread to end.
  void join() {
    std::thread worker;
    {
      std::lock_guard lock(mu_);
      worker = std::move(thread_);
    }
    if (worker.joinable()) worker.join();
  }

  // Takes jobs again after close() and join(); false when it was not closed.
  bool reopen() {
    std::lock_guard lock(mu_);
    if (!closed_) return false;
    closing_ = false;
    closed_ = false;
    return true;
  }

  // Runs every job queued now on the calling thread, with `handler` (the
  // owner's when empty), after the run under way. The number of jobs run.
  size_t run_here(const Handler& handler = {}) {
    std::vector<Job> jobs;
    {
      std::unique_lock lock(mu_);
      slot_cv_.wait(lock, [this] { return !busy_; });
      if (queue_.empty()) return 0;
      jobs.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
      queue_.clear();
      busy_ = true;
    }
    const size_t count = jobs.size();
    (handler ? handler : handler_)(jobs);
    std::lock_guard lock(mu_);
    end_run_locked(jobs);
    return count;
  }

  // Calls `f` while no run is under way and none can start.
  template <class F>
  decltype(auto) hold_runs(F&& f) {
    {
      std::unique_lock lock(mu_);
      slot_cv_.wait(lock, [this] { return !busy_; });
      busy_ = true;
    }
    struct Release {
      QueueThread* queue;
      ~Release() {
        std::lock_guard lock(queue->mu_);
        std::vector<Job> none;
        queue->end_run_locked(none);
      }
    } release{this};
    return std::forward<F>(f)();
  }

  // Drops every job queued now (not the one under way).
  void clear() {
    std::lock_guard lock(mu_);
    queue_.clear();
    if (!busy_) idle_cv_.notify_all();
  }

 private:
  // No lock of the queue's is held while the owner's code runs: a run is
  // kept alone by busy_, so the owner's handler may log, post or take its own
  // locks in any order.
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return closed_ || !queue_.empty(); });
      if (closed_) return;
      if (options_.take == Take::kAll && options_.gather.count() > 0)
        cv_.wait_for(lock, options_.gather, [this] { return closing_; });
      slot_cv_.wait(lock, [this] { return !busy_ || closed_; });
      if (closed_) return;
      // A run on the caller's thread may have taken them meanwhile.
      if (queue_.empty()) continue;
      std::vector<Job> jobs;
      if (options_.take == Take::kAll) {
        jobs.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
        queue_.clear();
      } else {
        jobs.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      busy_ = true;
      lock.unlock();
      handler_(jobs);
      lock.lock();
      end_run_locked(jobs);
    }
  }

  // Jobs a run left undone go first next time.
  void end_run_locked(std::vector<Job>& jobs) {
    if (!closed_)
      for (auto it = jobs.rbegin(); it != jobs.rend(); ++it) queue_.push_front(std::move(*it));
    busy_ = false;
    slot_cv_.notify_all();
    idle_cv_.notify_all();
  }

  const Handler handler_;
  const Options options_;
  std::mutex mu_;
  std::condition_variable cv_;       // a job came or the close began
  std::condition_variable slot_cv_;  // a run or hold ended
  std::condition_variable idle_cv_;  // a run ended or the queue emptied
  std::deque<Job> queue_;
  bool busy_ = false;     // a run (or a hold) is under way
  bool closing_ = false;  // no new job taken
  bool closed_ = false;   // the thread ends after its run
  std::thread thread_;
};

}  // namespace korvex
