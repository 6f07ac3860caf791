/*
 * Gives the program one clock and one sleeper that can be swapped: current_clock and
 * current_sleeper read atomic pointers that start at the system clock and a real sleeper, and the
 * scoped overrides install others and restore the previous pointer. A real sleep waits on one
 * shared condition variable and returns false early once interrupt_all_sleeps was called, until
 * reset_sleep_interrupt, or once the calling thread's scoped InterruptFlag is raised.
 */
#include "util/clock.h"

#include <atomic>
#include <thread>

namespace korvex {
namespace {

class SystemClock : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
};

std::mutex g_interrupt_mu;
std::condition_variable g_interrupt_cv;
// Written under g_interrupt_mu (so a waiter cannot miss the notify); read
// without it, since every exchange request polls it while data flows.
std::atomic<bool> g_interrupted{false};
// Null unless a ScopedInterruptFlag is alive on this thread; then only the global interrupt ends
// its sleeps.
thread_local const InterruptFlag* t_interrupt_flag = nullptr;

class RealSleeper : public Sleeper {
 public:
  bool sleep_for(std::chrono::milliseconds duration) override {
    std::unique_lock lock(g_interrupt_mu);
    // The predicate is checked first, so a sleep begun after an interrupt returns false at once
    // without waiting; true means the full duration passed.
    return !g_interrupt_cv.wait_for(lock, duration, [] { return sleeps_interrupted(); });
  }
};

SystemClock g_system_clock;
RealSleeper g_real_sleeper;
std::atomic<Clock*> g_clock{&g_system_clock};
std::atomic<Sleeper*> g_sleeper{&g_real_sleeper};

}  // namespace

Clock& current_clock() { return *g_clock.load(std::memory_order_acquire); }
int64_t current_time_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(current_clock().now().time_since_epoch()).count();
}
Sleeper& current_sleeper() { return *g_sleeper.load(std::memory_order_acquire); }
bool sleeper_overridden() { return g_sleeper.load(std::memory_order_acquire) != &g_real_sleeper; }

void interrupt_all_sleeps() {
  {
    std::lock_guard lock(g_interrupt_mu);
    g_interrupted = true;
  }
  g_interrupt_cv.notify_all();
}

void reset_sleep_interrupt() {
  std::lock_guard lock(g_interrupt_mu);
  g_interrupted = false;
}

bool sleeps_interrupted() {
  return g_interrupted.load() || (t_interrupt_flag != nullptr && t_interrupt_flag->raised());
}

void InterruptFlag::raise() {
  {
    std::lock_guard lock(g_interrupt_mu);
    raised_ = true;
  }
  g_interrupt_cv.notify_all();
}

// Keeping the previous flag lets nested scopes restore the outer one, provided they end in reverse
// order.
ScopedInterruptFlag::ScopedInterruptFlag(const InterruptFlag& flag) : previous_(t_interrupt_flag) {
  t_interrupt_flag = &flag;
}
ScopedInterruptFlag::~ScopedInterruptFlag() { t_interrupt_flag = previous_; }

// exchange hands back the clock in use, so overrides undo correctly only when destroyed in reverse
// order of creation.
ScopedClockOverride::ScopedClockOverride(Clock& clock) : previous_(g_clock.exchange(&clock)) {}
ScopedClockOverride::~ScopedClockOverride() { g_clock.store(previous_); }

ScopedSleeperOverride::ScopedSleeperOverride(Sleeper& sleeper) : previous_(g_sleeper.exchange(&sleeper)) {}
ScopedSleeperOverride::~ScopedSleeperOverride() { g_sleeper.store(previous_); }

std::chrono::system_clock::time_point ManualClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

void ManualClock::set(std::chrono::system_clock::time_point t) {
  std::lock_guard lock(mu_);
  now_ = t;
}

void ManualClock::advance(std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  now_ += d;
}

bool InstantSleeper::sleep_for(std::chrono::milliseconds duration) {
  {
    std::lock_guard lock(mu_);
    total_ += duration;
    ++calls_;
  }
  // Moving the manual clock by the slept duration lets code that checks time after a sleep see it
  // pass.
  if (clock_) clock_->advance(duration);
  // Let other threads run so that loops paced by a sleeper still interleave.
  std::this_thread::yield();
  return !sleeps_interrupted();
}

std::chrono::milliseconds InstantSleeper::total() const {
  std::lock_guard lock(mu_);
  return total_;
}

int InstantSleeper::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

}  // namespace korvex
