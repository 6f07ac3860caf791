#include "trading/worker_pool.h"

#include <algorithm>

namespace korvex {

KeyedWorkerPool::KeyedWorkerPool(size_t threads) {
  const size_t n = std::clamp(threads, kMinThreads, kMaxThreads);
  threads_.reserve(n);
  for (size_t i = 0; i < n; ++i) threads_.emplace_back([this] { worker(); });
}

KeyedWorkerPool::~KeyedWorkerPool() { stop(); }

bool KeyedWorkerPool::post(std::string key, std::function<void()> job, std::function<void()> on_drop) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    queue_.push_back(Job{std::move(key), std::move(job), std::move(on_drop)});
  }
  work_cv_.notify_one();
  return true;
}

size_t KeyedWorkerPool::queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void KeyedWorkerPool::wait_idle() {
  std::unique_lock lock(mu_);
  idle_cv_.wait(lock, [this] { return (queue_.empty() || stopping_) && running_ == 0; });
}

bool KeyedWorkerPool::wait_idle_for(std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  return idle_cv_.wait_for(lock, bound, [this] { return (queue_.empty() || stopping_) && running_ == 0; });
}

void KeyedWorkerPool::report_dropped(std::deque<Job>& dropped) {
  for (Job& job : dropped) {
    job.run = nullptr;
    if (!job.on_drop) continue;
    try {
      job.on_drop();
    } catch (...) {
      // Reporting a dropped job must not stop the others' reports.
    }
  }
}

size_t KeyedWorkerPool::drop_queued() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mu_);
    dropped.swap(queue_);
    if (running_ == 0) idle_cv_.notify_all();
  }
  report_dropped(dropped);
  return dropped.size();
}

size_t KeyedWorkerPool::stop() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  work_cv_.notify_all();
  report_dropped(dropped);
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  idle_cv_.notify_all();
  return dropped.size();
}

std::deque<KeyedWorkerPool::Job>::iterator KeyedWorkerPool::next_runnable() {
  return std::find_if(queue_.begin(), queue_.end(),
                      [this](const Job& job) { return running_keys_.count(job.key) == 0; });
}

void KeyedWorkerPool::worker() {
  std::unique_lock lock(mu_);
  for (;;) {
    std::deque<Job>::iterator it;
    work_cv_.wait(lock, [&] {
      if (stopping_) return true;
      it = next_runnable();
      return it != queue_.end();
    });
    if (stopping_) return;
    Job job = std::move(*it);
    queue_.erase(it);
    auto key_pos = running_keys_.insert(job.key);
    ++running_;
    lock.unlock();
    try {
      job.run();
    } catch (...) {
      // A job reports its own failures; one that throws must not take the
      // pool (and every later alert) down with it.
    }
    job.run = nullptr;  // release what the job captured before reporting idle
    lock.lock();
    running_keys_.erase(key_pos);
    --running_;
    // A job of the key that just ended may now be runnable by anyone.
    work_cv_.notify_all();
    if (running_ == 0 && queue_.empty()) idle_cv_.notify_all();
  }
}

}  // namespace korvex
