// Starting threads. Every thread started here is registered; the exit
// routine calls join_all_threads, which interrupts every sleeper wait and
// joins the threads within a bound. Arguments are copied into the new
// thread, so the caller may drop its own at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace korvex {

// A non-zero id of a started thread; 0 when no thread was started (no
// target, thread creation failed, or the program is exiting).
using ThreadId = uint64_t;

// Runs `body` on a new registered thread. An exception escaping `body` is
// caught and ends only that thread.
ThreadId start_registered_thread(std::function<void()> body);

// The entry with one 32-bit argument.
ThreadId start_thread(std::function<void(int32_t)> entry, int32_t argument);

// Up to ten texts or byte blocks (copies; zero bytes kept); further ones are
// ignored.
inline constexpr size_t kMaxThreadArgs = 10;
ThreadId start_thread_with_args(std::function<void(std::vector<std::string>)> target,
                                std::vector<std::string> args);

// Five 32-bit values.
ThreadId start_thread_with_5_args(std::function<void(int32_t, int32_t, int32_t, int32_t, int32_t)> target,
                                  int32_t a = 0, int32_t b = 0, int32_t c = 0, int32_t d = 0, int32_t e = 0);

// Registered threads that have not finished yet.
size_t running_thread_count();

// Refuses new threads, interrupts every sleeper wait, and joins the
// registered threads, waiting at most `bound` for the ones still running.
// Threads still running after the bound are detached; their number is the
// result. Called from a registered thread, it leaves that thread alone.
size_t join_all_threads(std::chrono::milliseconds bound);

// Allows threads again after join_all_threads (a new start of the program
// state; tests).
void allow_thread_starts();

}  // namespace korvex
