#include "web/thread_pool.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace korvex {

class ThreadPoolCore {
 public:
  ~ThreadPoolCore() { stop(-1); }

  bool start(unsigned thread_count, std::size_t max_queue_size, RejectedPolicy policy) {
    std::unique_lock lock(mu_);
    if (started_) return false;
    if (thread_count == 0) thread_count = std::max(1u, std::thread::hardware_concurrency()) * 2;
    max_queue_ = max_queue_size;
    policy_ = policy;
    stopping_ = false;
    try {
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
      return false;
    }
    started_ = true;
    return true;
  }

  bool submit(std::function<void()> task, int max_wait_ms) {
    if (!task) return false;
    std::unique_lock lock(mu_);
    if (!started_ || stopping_) return false;
    if (max_queue_ != 0 && queue_.size() >= max_queue_) {
      switch (policy_) {
        case RejectedPolicy::call_fail:
          return false;
        case RejectedPolicy::caller_run:
          lock.unlock();
          run(task);
          return true;
        case RejectedPolicy::wait_for: {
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
      drained = idle_cv_.wait_for(lock, std::chrono::milliseconds(max_wait_ms),
                                  [this] { return queue_.empty() && running_ == 0; });
      if (!drained) queue_.clear();
    }
    std::vector<std::jthread> threads;
    threads.swap(threads_);
    lock.unlock();
    threads.clear();  // joins; the threads leave once the queue is empty
    lock.lock();
    started_ = false;
    stopping_ = false;
    return drained;
  }

  bool started() const {
    std::lock_guard lock(mu_);
    return started_ && !stopping_;
  }
  std::size_t queue_size() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }
  unsigned thread_count() const {
    std::lock_guard lock(mu_);
    return static_cast<unsigned>(threads_.size());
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
      work_cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping and nothing left
      auto task = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
      lock.unlock();
      room_cv_.notify_one();
      run(task);
      task = nullptr;  // what the task held goes before the pool counts it done
      lock.lock();
      --running_;
      if (queue_.empty() && running_ == 0) idle_cv_.notify_all();
    }
  }

  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable room_cv_;
  std::condition_variable idle_cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::jthread> threads_;
  std::size_t max_queue_ = 0;
  RejectedPolicy policy_ = RejectedPolicy::wait_for;
  std::size_t running_ = 0;
  bool started_ = false;
  bool stopping_ = false;
};

ThreadPoolBinding::ThreadPoolBinding() = default;
ThreadPoolBinding::~ThreadPoolBinding() { destroy(); }

bool ThreadPoolBinding::create() {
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

bool ThreadPoolBinding::has_started() const { return core_ && core_->started(); }
std::size_t ThreadPoolBinding::get_queue_size() const { return core_ ? core_->queue_size() : 0; }
unsigned ThreadPoolBinding::get_thread_count() const { return core_ ? core_->thread_count() : 0; }

}  // namespace korvex
