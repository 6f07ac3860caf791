// The FIFO pool of joined threads that works off the webhook's requests.
// `ThreadPoolBinding` owns one pool; it is RAII: destroying the object stops
// the pool and frees it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace korvex {

// What `submit` does when the queue is full.
enum class RejectedPolicy {
  call_fail = 0,    // give up at once
  wait_for = 1,     // wait for room, up to the submit's maximum wait
  caller_run = 2,   // run the task on the submitting thread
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

  bool has_started() const;
  std::size_t get_queue_size() const;
  unsigned get_thread_count() const;

 private:
  std::unique_ptr<ThreadPoolCore> core_;
};

}  // namespace korvex
