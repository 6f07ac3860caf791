#include "util/thread_helpers.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "util/clock.h"

namespace korvex {
namespace {

struct Entry {
  ThreadId id = 0;
  std::thread thread;
  bool done = false;  // guarded by Registry::mu
};

struct Registry {
  std::mutex mu;
  std::condition_variable finished;
  std::list<Entry> entries;
  bool closed = false;
  ThreadId next_id = 1;
};

Registry& registry() {
  // Never destroyed: threads detached at exit may still touch it.
  static Registry* r = new Registry;
  return *r;
}

// Joins the entries that have finished. Called with the lock held; joining a
// finished thread only waits for its last instructions.
void reap_locked(Registry& r) {
  for (auto it = r.entries.begin(); it != r.entries.end();) {
    if (it->done) {
      if (it->thread.joinable()) it->thread.join();
      it = r.entries.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

ThreadId start_registered_thread(std::function<void()> body) {
  if (!body) return 0;
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (r.closed) return 0;
  reap_locked(r);
  r.entries.emplace_back();
  Entry& entry = r.entries.back();
  entry.id = r.next_id++;
  const ThreadId id = entry.id;
  try {
    // The new thread cannot mark itself done before we release the lock.
    entry.thread = std::thread([body = std::move(body), &entry, &r]() mutable {
      try {
        body();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "korvex: a thread ended with an exception: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "korvex: a thread ended with an exception\n");
      }
      body = nullptr;  // free the captured arguments before reporting done
      std::lock_guard done_lock(r.mu);
      entry.done = true;
      r.finished.notify_all();
    });
  } catch (const std::system_error&) {
    r.entries.pop_back();
    return 0;
  }
  return id;
}

ThreadId start_thread(std::function<void(int32_t)> entry, int32_t argument) {
  if (!entry) return 0;
  return start_registered_thread([entry = std::move(entry), argument] { entry(argument); });
}

ThreadId start_thread_with_args(std::function<void(std::vector<std::string>)> target,
                                std::vector<std::string> args) {
  if (!target) return 0;
  if (args.size() > kMaxThreadArgs) args.resize(kMaxThreadArgs);
  return start_registered_thread(
      [target = std::move(target), args = std::move(args)]() mutable { target(std::move(args)); });
}

ThreadId start_thread_with_5_args(std::function<void(int32_t, int32_t, int32_t, int32_t, int32_t)> target,
                                  int32_t a, int32_t b, int32_t c, int32_t d, int32_t e) {
  if (!target) return 0;
  return start_registered_thread([target = std::move(target), a, b, c, d, e] { target(a, b, c, d, e); });
}

size_t running_thread_count() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  size_t n = 0;
  for (const auto& e : r.entries)
    if (!e.done) ++n;
  return n;
}

size_t join_all_threads(std::chrono::milliseconds bound) {
  Registry& r = registry();
  {
    std::lock_guard lock(r.mu);
    r.closed = true;
  }
  interrupt_all_sleeps();
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock lock(r.mu);
  auto others_done = [&] {
    for (const auto& e : r.entries)
      if (!e.done && e.thread.get_id() != self) return false;
    return true;
  };
  r.finished.wait_for(lock, bound, others_done);
  size_t left = 0;
  for (auto it = r.entries.begin(); it != r.entries.end();) {
    if (it->done) {
      if (it->thread.joinable()) it->thread.join();
      it = r.entries.erase(it);
    } else if (it->thread.get_id() == self) {
      ++it;  // the caller itself: it finishes after this call
    } else {
      // Still running after the bound (a stuck system call): let it go, but
      // keep its entry, which the thread still writes to when it ends.
      if (it->thread.joinable()) it->thread.detach();
      ++left;
      ++it;
    }
  }
  return left;
}

void allow_thread_starts() {
  Registry& r = registry();
  {
    std::lock_guard lock(r.mu);
    r.closed = false;
    reap_locked(r);
  }
  reset_sleep_interrupt();
}

}  // namespace korvex
