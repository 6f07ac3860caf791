// A queue of jobs run by one thread of its own, so that whoever posts never
// waits for the work (a slow robot, a slow disk).
//
// The thread starts with the first job posted. It hands the owner's handler
// either one job at a time or every job queued at that moment (a burst), in
// the order posted. A burst may be gathered: after its first job the thread
// waits `gather` for more before it takes them, and the handler may take
// what came since with take_more(). A job the owner marks `alone` (a reload)
// ends the burst before it and runs by itself; take_more() takes the jobs
// queued behind it too, so a run the owner must not split (a fill's totals
// and its mark) is not cut by a reload posted in between. Jobs the handler leaves in its
// vector were not done: they go back to the front of the queue, ahead of
// what came meanwhile, for the next run. With a `retry_pause` they are kept
// apart instead: they count as done for wait_idle(), go first with the next
// job posted, or by themselves once the pause passed without one (another
// program may hold what they need a while). Failures are the handler's to
// name.
//
// A run happens on the thread or, through run_here(), on the caller's; runs
// never overlap, and hold_runs() keeps every run out while the owner works
// on what the handler works on. No lock is held while the owner's code runs.
//
// close() ends the intake, lets the queue drain for a bound, and returns
// what was never run (the jobs kept apart first), so the owner can name it;
// the job under way is left to finish (wait_not_busy) and the thread is
// joined by join().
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
    // Zero: undone jobs go back to the queue at once. Else: they are kept
    // apart and run again after this pause, or with the next job posted.
    std::chrono::milliseconds retry_pause{0};
    // kAll: a job that runs by itself; a burst ends before it.
    std::function<bool(const Job&)> alone{};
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

  // Jobs a run left undone and kept apart (retry_pause), waiting for their
  // next run.
  size_t kept_apart() {
    std::lock_guard lock(mu_);
    return apart_.size();
  }

  // From the handler, during a run: appends every job queued since the run
  // began that does not run alone; those that do stay queued, in order, and
  // run after this run.
  void take_more(std::vector<Job>& jobs) {
    std::lock_guard lock(mu_);
    for (auto it = queue_.begin(); it != queue_.end();) {
      if (is_alone(*it)) {
        ++it;
        continue;
      }
      jobs.push_back(std::move(*it));
      it = queue_.erase(it);
    }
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
      unrun = take_all_locked();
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

  // Runs every job queued now (those kept apart first) on the calling
  // thread, with `handler` (the owner's when empty), after the run under
  // way. The number of jobs run.
  size_t run_here(const Handler& handler = {}) {
    std::vector<Job> jobs;
    {
      std::unique_lock lock(mu_);
      slot_cv_.wait(lock, [this] { return !busy_; });
      if (queue_.empty() && apart_.empty()) return 0;
      jobs = take_all_locked();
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

  // Drops every job queued now and kept apart (not the one under way), and
  // returns them.
  std::vector<Job> clear() {
    std::vector<Job> dropped;
    {
      std::lock_guard lock(mu_);
      dropped = take_all_locked();
    }
    idle_cv_.notify_all();
    return dropped;
  }

 private:
  // No lock of the queue's is held while the owner's code runs: a run is
  // kept alone by busy_, so the owner's handler may log, post or take its own
  // locks in any order.
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      // Jobs kept apart wait for a new one, or run by themselves after the pause.
      bool retry = false;
      if (queue_.empty() && !apart_.empty() && !closed_)
        retry = !cv_.wait_for(lock, options_.retry_pause, [this] { return closed_ || !queue_.empty(); });
      if (!retry) cv_.wait(lock, [this] { return closed_ || !queue_.empty(); });
      if (closed_) return;
      if (!retry && options_.take == Take::kAll && options_.gather.count() > 0)
        cv_.wait_for(lock, options_.gather, [this] { return closing_; });
      slot_cv_.wait(lock, [this] { return !busy_ || closed_; });
      if (closed_) return;
      // A run on the caller's thread may have taken them meanwhile.
      if (queue_.empty() && apart_.empty()) continue;
      std::vector<Job> jobs;
      if (options_.take == Take::kAll) {
        if (!queue_.empty() && is_alone(queue_.front())) {
          // Those kept apart wait for the run after it.
          jobs.push_back(std::move(queue_.front()));
          queue_.pop_front();
        } else {
          jobs = std::move(apart_);
          apart_.clear();
          take_burst_locked(jobs);
        }
      } else if (!apart_.empty()) {
        jobs.push_back(std::move(apart_.front()));
        apart_.erase(apart_.begin());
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

  // Every job not run yet: those kept apart, then the queue.
  std::vector<Job> take_all_locked() {
    std::vector<Job> jobs = std::move(apart_);
    apart_.clear();
    jobs.insert(jobs.end(), std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
    queue_.clear();
    return jobs;
  }

  bool is_alone(const Job& job) const { return options_.alone && options_.alone(job); }

  // The queue's jobs up to the next one that runs alone (the first one too
  // when it is the first taken).
  void take_burst_locked(std::vector<Job>& jobs) {
    while (!queue_.empty() && !is_alone(queue_.front())) {
      jobs.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
  }

  // Jobs a run left undone go first next time.
  void end_run_locked(std::vector<Job>& jobs) {
    if (!closed_ && options_.retry_pause.count() > 0) {
      apart_.insert(apart_.end(), std::make_move_iterator(jobs.begin()), std::make_move_iterator(jobs.end()));
    } else if (!closed_) {
      for (auto it = jobs.rbegin(); it != jobs.rend(); ++it) queue_.push_front(std::move(*it));
    }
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
  std::vector<Job> apart_;  // left undone by a run (retry_pause), oldest first
  bool busy_ = false;     // a run (or a hold) is under way
  bool closing_ = false;  // no new job taken
  bool closed_ = false;   // the thread ends after its run
  std::thread thread_;
};

}  // namespace korvex
