/*
 * Runs submitted tasks on a pool of std::jthread workers sharing one mutex-guarded deque. submit
 * enqueues; when a bounded queue is full it fails, runs the task on the caller or waits for room,
 * by the rejected policy. Workers take tasks from the front until stop drains or clears the queue
 * and joins them. adjust resizes a running pool, shrinking by asking workers to retire and growing
 * by first cancelling pending retirements. ThreadPoolBinding wraps the core behind create and
 * destroy, answering false, zero or stopped while no core exists, and submit_task turns a socket
 * task record into a job.
 */
#include "web/thread_pool.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace korvex {

// Owns the task's bytes by buffer type: a copy lives in copy, an attached buffer is released with
// std::free, any other type is only pointed to.
struct SocketTask {
  SocketTaskRecord record;
  std::unique_ptr<std::uint8_t[]> copy;  // the bytes of a copying task
  ~SocketTask() {
    // An attached buffer must come from the malloc family, since free releases it.
    if (record.buffer_type == TaskBufferType::attach) std::free(const_cast<std::uint8_t*>(record.buffer));
  }
};

namespace {

// hardware_concurrency may report 0; max raises it to 1, giving two threads.
unsigned default_thread_count() { return std::max(1u, std::thread::hardware_concurrency()) * 2; }

}  // namespace

class ThreadPoolCore {
 public:
  // A negative wait lets stop drain every queued task before joining; a pool never started returns
  // at once.
  ~ThreadPoolCore() { stop(-1); }

  bool start(unsigned thread_count, std::size_t max_queue_size, RejectedPolicy policy) {
    std::unique_lock lock(mu_);
    if (started_) return false;
    if (thread_count == 0) thread_count = default_thread_count();
    max_queue_ = max_queue_size;
    policy_ = policy;
    stopping_ = false;
    retire_ = 0;
    live_ = thread_count;
    try {
      // If a thread fails to launch, those already made are told to stop and joined outside the
      // lock, since they need mu_ to wake and leave; the pool is then back to not started.
      for (unsigned i = 0; i < thread_count; ++i) threads_.emplace_back([this] { work(); });
    } catch (...) {
      stopping_ = true;
      work_cv_.notify_all();
      std::vector<std::jthread> made;
      made.swap(threads_);
      lock.unlock();
      made.clear();
      lock.lock();
      stopping_ = false;
      live_ = 0;
      return false;
    }
    started_ = true;
    return true;
  }

  bool submit(std::function<void()> task, int max_wait_ms) {
    if (!task) return false;
    std::unique_lock lock(mu_);
    if (!started_ || stopping_) return false;
    // max_queue_ 0 means the queue is unbounded.
    if (max_queue_ != 0 && queue_.size() >= max_queue_) {
      switch (policy_) {
        case RejectedPolicy::call_fail:
          return false;
        case RejectedPolicy::caller_run:
          lock.unlock();
          // Runs on the submitting thread with the lock released, so the task may submit again;
          // its exceptions are swallowed as on a worker.
          run(task);
          return true;
        case RejectedPolicy::wait_for: {
          // Waits until a worker takes a task or a stop begins. Negative max_wait_ms waits without
          // limit; a time-out returns false without queueing. Example: limit 4, queue 4, a worker
          // pops one, and this task goes in as the fourth.
          auto room = [this] { return stopping_ || queue_.size() < max_queue_; };
          if (max_wait_ms < 0) {
            room_cv_.wait(lock, room);
          } else if (!room_cv_.wait_for(lock, std::chrono::milliseconds(max_wait_ms), room)) {
            return false;
          }
          if (stopping_) return false;
          break;
        }
      }
    }
    queue_.push_back(std::move(task));
    lock.unlock();
    // Notified after unlocking, so the woken worker does not block on mu_.
    work_cv_.notify_one();
    return true;
  }

  bool stop(int max_wait_ms) {
    std::unique_lock lock(mu_);
    if (!started_) return false;
    if (stopping_) return false;  // another stop is under way
    stopping_ = true;
    work_cv_.notify_all();
    room_cv_.notify_all();
    bool drained = true;
    if (max_wait_ms >= 0) {
      // Waits for an empty queue and no running task; on time-out the queued tasks are dropped
      // unrun and false returned. A negative value skips this wait, yet workers still run every
      // queued task before leaving.
      drained = idle_cv_.wait_for(lock, std::chrono::milliseconds(max_wait_ms),
                                  [this] { return queue_.empty() && running_ == 0; });
      if (!drained) queue_.clear();
    }
    std::vector<std::jthread> threads;
    // Joined outside the lock because workers need mu_ to finish. Threads that retired through
    // adjust are joined here too.
    threads.swap(threads_);
    lock.unlock();
    threads.clear();  // joins; the threads leave once the queue is empty
    lock.lock();
    started_ = false;
    stopping_ = false;
    live_ = 0;
    retire_ = 0;
    // Wakes every wait() caller.
    stopped_cv_.notify_all();
    return drained;
  }

  bool wait(int max_wait_ms) const {
    std::unique_lock lock(mu_);
    auto stopped = [this] { return !started_; };
    if (max_wait_ms < 0) {
      stopped_cv_.wait(lock, stopped);
      return true;
    }
    return stopped_cv_.wait_for(lock, std::chrono::milliseconds(max_wait_ms), stopped);
  }

  bool adjust(unsigned thread_count) {
    std::lock_guard lock(mu_);
    if (!started_ || stopping_) return false;
    if (thread_count == 0) thread_count = default_thread_count();
    // Threads asked to retire and not gone yet count as gone.
    const std::size_t staying = live_ - retire_;
    if (thread_count < staying) {
      retire_ += staying - thread_count;
      // Wakes waiting workers so that retire_ of them leave; a busy worker retires after its
      // current task.
      work_cv_.notify_all();
      return true;
    }
    // Growing first cancels retirements still pending.
    std::size_t more = thread_count - staying;
    const std::size_t kept = std::min(more, retire_);
    retire_ -= kept;
    more -= kept;
    try {
      for (; more > 0; --more) {
        threads_.emplace_back([this] { work(); });
        ++live_;
      }
    } catch (...) {
      // Threads started before the failure stay running and counted in live_.
      return false;
    }
    return true;
  }

  ThreadPoolState state() const {
    std::lock_guard lock(mu_);
    return stopping_ ? ThreadPoolState::stopping : started_ ? ThreadPoolState::started : ThreadPoolState::stopped;
  }
  std::size_t max_queue_size() const {
    std::lock_guard lock(mu_);
    return max_queue_;
  }
  RejectedPolicy policy() const {
    std::lock_guard lock(mu_);
    return policy_;
  }

  bool started() const {
    std::lock_guard lock(mu_);
    // A pool in the middle of a stop already counts as not started.
    return started_ && !stopping_;
  }
  std::size_t queue_size() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }
  unsigned thread_count() const {
    std::lock_guard lock(mu_);
    // Threads asked to retire are not counted.
    return static_cast<unsigned>(live_ - retire_);
  }

 private:
  static void run(std::function<void()>& task) {
    try {
      task();
    } catch (...) {
      // A task's failure is its own to report; the pool goes on.
    }
  }

  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      work_cv_.wait(lock, [this] { return stopping_ || !queue_.empty() || retire_ > 0; });
      // Retirement comes before work, even with tasks queued, except during a stop, when every
      // worker keeps draining.
      if (retire_ > 0 && !stopping_) {
        --retire_;
        --live_;
        return;
      }
      if (queue_.empty()) return;  // stopping and nothing left
      auto task = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
      lock.unlock();
      // One submit waiting for room may now queue.
      room_cv_.notify_one();
      run(task);
      task = nullptr;  // what the task held goes before the pool counts it done
      lock.lock();
      --running_;
      // Wakes stop's drain wait.
      if (queue_.empty() && running_ == 0) idle_cv_.notify_all();
    }
  }

  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable room_cv_;
  std::condition_variable idle_cv_;
  mutable std::condition_variable stopped_cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::jthread> threads_;
  std::size_t max_queue_ = 0;
  RejectedPolicy policy_ = RejectedPolicy::wait_for;
  // Tasks taken from the queue and not finished; with an empty queue, zero means drained.
  std::size_t running_ = 0;
  std::size_t live_ = 0;    // threads working or waiting for work
  std::size_t retire_ = 0;  // threads asked to leave
  bool started_ = false;
  bool stopping_ = false;
};

ThreadPoolBinding::ThreadPoolBinding() = default;
ThreadPoolBinding::~ThreadPoolBinding() { destroy(); }

bool ThreadPoolBinding::create() {
  // Only one core at a time: a second create fails until destroy.
  if (core_) return false;
  try {
    core_ = std::make_unique<ThreadPoolCore>();
  } catch (...) {
    return false;
  }
  return true;
}

void ThreadPoolBinding::destroy() { core_.reset(); }

bool ThreadPoolBinding::start(unsigned thread_count, std::size_t max_queue_size, RejectedPolicy policy) {
  return core_ && core_->start(thread_count, max_queue_size, policy);
}

bool ThreadPoolBinding::stop(int max_wait_ms) { return core_ && core_->stop(max_wait_ms); }

bool ThreadPoolBinding::submit(std::function<void()> task, int max_wait_ms) {
  return core_ && core_->submit(std::move(task), max_wait_ms);
}

bool ThreadPoolBinding::submit_task(SocketTaskFunction function, std::int64_t sender, std::uint64_t connection_id,
                                    const std::uint8_t* buffer, std::size_t buffer_length,
                                    TaskBufferType buffer_type, std::uintptr_t word1, std::uintptr_t word2,
                                    int max_wait_ms) {
  std::unique_ptr<SocketTask> task;
  try {
    task = std::make_unique<SocketTask>();
    // Copied only for the copy type with bytes to copy; buffer is redirected to the copy, so the
    // function reads the task's own storage.
    if (buffer_type == TaskBufferType::copy && buffer && buffer_length > 0) {
      task->copy = std::make_unique<std::uint8_t[]>(buffer_length);
      std::copy_n(buffer, buffer_length, task->copy.get());
      buffer = task->copy.get();
    }
  } catch (...) {
    // No task: an attached buffer is still the caller's.
    return false;
  }
  task->record = {std::move(function), sender, connection_id, buffer, buffer_length, buffer_type, word1, word2};
  // An attached buffer now belongs to the task: returning false here frees it with the task.
  if (!task->record.function || !core_) return false;
  // The pool's queue owns the task; whoever drops the job (the thread after
  // the function returns, or a refused submit) releases it.
  auto job = [owned = std::shared_ptr<SocketTask>(std::move(task))] { owned->record.function(owned.get()); };
  return core_->submit(std::move(job), max_wait_ms);
}

bool ThreadPoolBinding::read_task(const SocketTask* task, SocketTaskRecord& record) {
  if (!task) return false;
  // The copied buffer pointer still points into the task's storage and stays valid only while the
  // task lives.
  record = task->record;
  return true;
}

// Without a core there is nothing to wait for, so it answers true.
bool ThreadPoolBinding::wait(int max_wait_ms) const { return !core_ || core_->wait(max_wait_ms); }
bool ThreadPoolBinding::adjust_thread_count(unsigned thread_count) {
  return core_ && core_->adjust(thread_count);
}
ThreadPoolState ThreadPoolBinding::get_state() const { return core_ ? core_->state() : ThreadPoolState::stopped; }
std::size_t ThreadPoolBinding::get_max_queue_size() const { return core_ ? core_->max_queue_size() : 0; }
RejectedPolicy ThreadPoolBinding::get_rejected_policy() const {
  return core_ ? core_->policy() : RejectedPolicy::call_fail;
}

bool ThreadPoolBinding::has_started() const { return core_ && core_->started(); }
std::size_t ThreadPoolBinding::get_queue_size() const { return core_ ? core_->queue_size() : 0; }
unsigned ThreadPoolBinding::get_thread_count() const { return core_ ? core_->thread_count() : 0; }

}  // namespace korvex
