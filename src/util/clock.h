// Injectable clock and sleeper. Production code asks `current_clock()` for the
// time and `current_sleeper()` to wait; tests install their own through the
// scoped overrides so that no test waits real seconds and every date is fixed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace korvex {

class Clock {
 public:
  virtual ~Clock() = default;
  // Real (Unix) time.
  virtual std::chrono::system_clock::time_point now() const = 0;
};

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Waits for `duration`; returns false when the wait was interrupted by
  // `interrupt_all_sleeps()` (program exit) before the time was up.
  virtual bool sleep_for(std::chrono::milliseconds duration) = 0;
};

Clock& current_clock();
// current_clock()'s time in milliseconds since the Unix epoch.
int64_t current_time_ms();
Sleeper& current_sleeper();
// True while a test's sleeper is installed in place of the real one.
bool sleeper_overridden();

// Wakes every sleeper wait of the real sleeper at once and makes later waits
// return false immediately; used by the exit routine. `reset_sleep_interrupt`
// re-arms it (tests).
void interrupt_all_sleeps();
void reset_sleep_interrupt();
// True once the sleeps are interrupted, or when the calling thread holds an
// InterruptFlag that was raised.
bool sleeps_interrupted();

// The same interrupt for the threads holding this flag only: a step of the
// close that outlives its bound ends its own requests and waits, while the
// steps after it still reach the exchange and the robot.
class InterruptFlag {
 public:
  // Ends the holders' waits at once and every later one (idempotent).
  void raise();
  bool raised() const { return raised_.load(); }
  // Lets the holders wait again (a restarted owner).
  void reset() { raised_ = false; }

 private:
  std::atomic<bool> raised_{false};
};

// Makes `flag` the calling thread's for the object's lifetime.
class ScopedInterruptFlag {
 public:
  explicit ScopedInterruptFlag(const InterruptFlag& flag);
  ~ScopedInterruptFlag();
  ScopedInterruptFlag(const ScopedInterruptFlag&) = delete;
  ScopedInterruptFlag& operator=(const ScopedInterruptFlag&) = delete;

 private:
  const InterruptFlag* previous_;
};

// Installs `clock` / `sleeper` for the lifetime of the object (not nested
// across threads: install before starting the threads that use them).
class ScopedClockOverride {
 public:
  explicit ScopedClockOverride(Clock& clock);
  ~ScopedClockOverride();
  ScopedClockOverride(const ScopedClockOverride&) = delete;
  ScopedClockOverride& operator=(const ScopedClockOverride&) = delete;

 private:
  Clock* previous_;
};

class ScopedSleeperOverride {
 public:
  explicit ScopedSleeperOverride(Sleeper& sleeper);
  ~ScopedSleeperOverride();
  ScopedSleeperOverride(const ScopedSleeperOverride&) = delete;
  ScopedSleeperOverride& operator=(const ScopedSleeperOverride&) = delete;

 private:
  Sleeper* previous_;
};

// A clock for tests: starts at a given time and moves only when told.
class ManualClock : public Clock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point start = {}) : now_(start) {}
  std::chrono::system_clock::time_point now() const override;
  void set(std::chrono::system_clock::time_point t);
  void advance(std::chrono::milliseconds d);

 private:
  mutable std::mutex mu_;
  std::chrono::system_clock::time_point now_;
};

// A sleeper for tests: never blocks; advances an optional ManualClock by the
// requested time and counts what was asked.
class InstantSleeper : public Sleeper {
 public:
  explicit InstantSleeper(ManualClock* clock = nullptr) : clock_(clock) {}
  bool sleep_for(std::chrono::milliseconds duration) override;
  std::chrono::milliseconds total() const;
  int calls() const;

 private:
  ManualClock* clock_;
  mutable std::mutex mu_;
  std::chrono::milliseconds total_{0};
  int calls_ = 0;
};

}  // namespace korvex
