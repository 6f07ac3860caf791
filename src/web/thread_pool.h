// The FIFO pool of joined threads that works off the webhook's requests.
// `ThreadPoolBinding` owns one pool; it is RAII: destroying the object stops
// the pool and frees it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace korvex {

// What `submit` does when the queue is full.
enum class RejectedPolicy {
  call_fail = 0,    // give up at once
  wait_for = 1,     // wait for room, up to the submit's maximum wait
  caller_run = 2,   // run the task on the submitting thread
};

enum class ThreadPoolState { starting = 0, started = 1, stopping = 2, stopped = 3 };

// How a socket task holds its buffer.
enum class TaskBufferType {
  copy = 0,    // the task keeps its own copy of the bytes
  refer = 1,   // the task points at the caller's bytes, which must outlive it
  attach = 2,  // the task takes the buffer (from std::malloc) and frees it when released
};

struct SocketTask;  // made by submit_task; the pool owns it once submitted
using SocketTaskFunction = std::function<void(const SocketTask* task)>;

// What a socket task carries, as `read_task` copies it out.
struct SocketTaskRecord {
  SocketTaskFunction function;
  std::int64_t sender = 0;  // the server handle
  std::uint64_t connection_id = 0;
  const std::uint8_t* buffer = nullptr;
  std::size_t buffer_length = 0;
  TaskBufferType buffer_type = TaskBufferType::copy;
  std::uintptr_t word1 = 0;
  std::uintptr_t word2 = 0;
};

class ThreadPoolCore;

class ThreadPoolBinding {
 public:
  ThreadPoolBinding();
  ~ThreadPoolBinding();  // stop (waiting without limit) and destroy
  ThreadPoolBinding(const ThreadPoolBinding&) = delete;
  ThreadPoolBinding& operator=(const ThreadPoolBinding&) = delete;

  // Makes an idle pool; false when one is held already.
  bool create();
  // Stops the pool (waiting without limit) and frees it; nothing without a pool.
  void destroy();
  // Starts the threads. 0 threads: twice the number of processors; queue size
  // 0: no limit. False without a pool or when started already.
  bool start(unsigned thread_count, std::size_t max_queue_size, RejectedPolicy policy);
  // Refuses new tasks, lets the threads finish what is queued and joins them.
  // `max_wait_ms` < 0 waits without limit; when the time is up, tasks not yet
  // begun are dropped and the ones running are still waited for. True when
  // every queued task ran.
  bool stop(int max_wait_ms = -1);
  // Queues a task; `max_wait_ms` bounds the wait for room under `wait_for`
  // (< 0: no limit). False when the pool is not running or the queue stays full.
  bool submit(std::function<void()> task, int max_wait_ms = -1);

  // A socket task: its function runs on a pool thread with the task, which
  // the pool releases once the function has returned. A task the pool does
  // not take (not running, queue full) is released at once: false.
  bool submit_task(SocketTaskFunction function, std::int64_t sender = 0, std::uint64_t connection_id = 0,
                   const std::uint8_t* buffer = nullptr, std::size_t buffer_length = 0,
                   TaskBufferType buffer_type = TaskBufferType::copy, std::uintptr_t word1 = 0,
                   std::uintptr_t word2 = 0, int max_wait_ms = -1);
  // Copies what a task carries; false (record untouched) for a null task.
  static bool read_task(const SocketTask* task, SocketTaskRecord& record);

  // Waits until the pool is stopped (or never started); `max_wait_ms` < 0
  // waits without limit. True when it is stopped.
  bool wait(int max_wait_ms = -1) const;
  // Threads to add, or to retire once each finishes its task; 0 chooses
  // as `start` does. False when the pool is not running.
  bool adjust_thread_count(unsigned thread_count);

  bool has_started() const;
  ThreadPoolState get_state() const;
  std::size_t get_queue_size() const;
  unsigned get_thread_count() const;
  std::size_t get_max_queue_size() const;
  RejectedPolicy get_rejected_policy() const;

 private:
  std::unique_ptr<ThreadPoolCore> core_;
};

}  // namespace korvex
