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
  return post(std::move(key), std::move(job), 0, LineBound{}, std::move(on_drop)) == Posted::kQueued;
}

KeyedWorkerPool::Posted KeyedWorkerPool::post(std::string key, std::function<void()> job, size_t bytes, LineBound bound,
                                              std::function<void()> on_drop) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return Posted::kStopped;
    auto found = lines_.find(key);
    if (found != lines_.end()) {
      const Line& line = found->second;
      if (line.waiting.size() >= bound.jobs || line.bytes + bytes > bound.bytes) return Posted::kLineFull;
    } else if (bound.jobs == 0 || bytes > bound.bytes) {
      return Posted::kLineFull;
    } else {
      found = lines_.try_emplace(std::move(key)).first;
    }
    Line& line = found->second;
    const uint64_t seq = next_seq_++;
    line.waiting.push_back(Job{std::move(job), std::move(on_drop), bytes, seq});
    line.bytes += bytes;
    ++queued_;
    if (line.running || line.waiting.size() > 1) return Posted::kQueued;  // its turn comes after the job before it
    ready_.emplace(seq, &*found);
  }
  work_cv_.notify_one();
  return Posted::kQueued;
}

size_t KeyedWorkerPool::queued() const {
  std::lock_guard lock(mu_);
  return queued_;
}

void KeyedWorkerPool::wait_idle() {
  std::unique_lock lock(mu_);
  idle_cv_.wait(lock, [this] { return idle(); });
}

bool KeyedWorkerPool::wait_idle_for(std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  return idle_cv_.wait_for(lock, bound, [this] { return idle(); });
}

void KeyedWorkerPool::report_dropped(std::vector<Job>& dropped) {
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

std::vector<KeyedWorkerPool::Job> KeyedWorkerPool::take_queued() {
  std::vector<Job> taken;
  taken.reserve(queued_);
  for (auto it = lines_.begin(); it != lines_.end();) {
    Line& line = it->second;
    for (Job& job : line.waiting) taken.push_back(std::move(job));
    line.waiting.clear();
    line.bytes = 0;
    // A line whose job runs lives until that job ends.
    it = line.running ? std::next(it) : lines_.erase(it);
  }
  ready_.clear();
  queued_ = 0;
  // Reported in the order they were posted.
  std::sort(taken.begin(), taken.end(), [](const Job& a, const Job& b) { return a.seq < b.seq; });
  return taken;
}

size_t KeyedWorkerPool::drop_queued() {
  std::vector<Job> dropped;
  {
    std::lock_guard lock(mu_);
    dropped = take_queued();
    if (running_ == 0) idle_cv_.notify_all();
  }
  report_dropped(dropped);
  return dropped.size();
}

size_t KeyedWorkerPool::stop() {
  std::vector<Job> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    run_queued_ = false;
    dropped = take_queued();
  }
  work_cv_.notify_all();
  report_dropped(dropped);
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  idle_cv_.notify_all();
  return dropped.size();
}

void KeyedWorkerPool::finish() {
  {
    std::lock_guard lock(mu_);
    if (!stopping_) run_queued_ = true;
    stopping_ = true;
  }
  work_cv_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  idle_cv_.notify_all();
}

void KeyedWorkerPool::worker() {
  std::unique_lock lock(mu_);
  for (;;) {
    work_cv_.wait(lock, [&] { return !ready_.empty() || stopping_; });
    // Finishing, a thread leaves once nothing can start: a job still running
    // makes its line ready again on its own thread, which stays for it.
    if (ready_.empty() || (stopping_ && !run_queued_)) return;
    LineEntry* entry = ready_.begin()->second;
    ready_.erase(ready_.begin());
    Line& line = entry->second;
    Job job = std::move(line.waiting.front());
    line.waiting.pop_front();
    line.bytes -= job.bytes;
    line.running = true;
    --queued_;
    ++running_;
    lock.unlock();
    try {
      job.run();
    } catch (...) {
      // A job reports its own failures; one that throws must not take the
      // pool (and every later alert) down with it.
    }
    job.run = nullptr;  // release what the job captured before reporting idle
    job.on_drop = nullptr;
    lock.lock();
    line.running = false;
    --running_;
    if (!line.waiting.empty()) {
      // The line's next job takes its place among the others by its age.
      ready_.emplace(line.waiting.front().seq, entry);
      work_cv_.notify_one();
    } else {
      lines_.erase(lines_.find(entry->first));
    }
    if (idle()) idle_cv_.notify_all();
  }
}

}  // namespace korvex
