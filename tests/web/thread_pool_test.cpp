#include "web/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

using namespace korvex;
using namespace std::chrono_literals;

TEST(ThreadPoolBinding, BoundedQueueRefusesOrWaitsAndStopRunsWhatIsQueued) {
  ThreadPoolBinding pool;
  EXPECT_FALSE(pool.start(1, 1, RejectedPolicy::call_fail));  // no pool yet
  ASSERT_TRUE(pool.create());
  ASSERT_TRUE(pool.start(1, 1, RejectedPolicy::call_fail));

  std::mutex mu;
  std::condition_variable cv;
  bool release = false, entered = false;
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool.submit([&] {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    ++ran;
  }));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return entered; }));
  }
  EXPECT_TRUE(pool.submit([&] { ++ran; }));   // fills the queue of one
  EXPECT_FALSE(pool.submit([&] { ++ran; }));  // refused at once
  EXPECT_EQ(pool.get_queue_size(), 1u);

  std::thread releaser([&] {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  });
  EXPECT_TRUE(pool.stop());  // waits for the running and the queued task
  releaser.join();
  EXPECT_EQ(ran.load(), 2);
  EXPECT_FALSE(pool.submit([] {}));

  // Started again on the same object; a full queue under wait_for gives up
  // after the submit's maximum wait.
  ASSERT_TRUE(pool.start(1, 1, RejectedPolicy::wait_for));
  release = false;
  entered = false;
  ASSERT_TRUE(pool.submit([&] {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  }));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return entered; }));
  }
  ASSERT_TRUE(pool.submit([] {}));
  EXPECT_FALSE(pool.submit([] {}, 10));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  pool.destroy();
  EXPECT_FALSE(pool.has_started());
}

TEST(ThreadPoolBinding, StopWithATimeLimitDropsTasksNotBegun) {
  ThreadPoolBinding pool;
  ASSERT_TRUE(pool.create());
  ASSERT_TRUE(pool.start(1, 0, RejectedPolicy::wait_for));
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, entered = false;
  std::atomic<int> later{0};
  pool.submit([&] {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return entered; }));
  }
  for (int i = 0; i < 3; ++i) pool.submit([&] { ++later; });
  // The running task is let go once the stop's time is up: the stop has
  // dropped the queued tasks by then.
  std::thread releaser([&] {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (pool.get_queue_size() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    EXPECT_EQ(pool.get_queue_size(), 0u) << "the stop never dropped the queued tasks";
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  });
  EXPECT_FALSE(pool.stop(1));  // time up: the running task is still joined
  releaser.join();
  EXPECT_EQ(later.load(), 0);
}

// A gate the first task of a pool waits at, so that the tests fill the queue
// behind it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, open = false;
  void enter_and_wait() {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  bool wait_entered() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return entered; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(ThreadPoolSocketTasks, ATaskRunsOnceWithItsRecordAndIsReleasedAfterItsFunction) {
  ThreadPoolBinding pool;
  ASSERT_TRUE(pool.create());
  ASSERT_TRUE(pool.start(2, 0, RejectedPolicy::wait_for));
  const std::uint8_t bytes[] = {1, 2, 3};
  auto* attached = static_cast<std::uint8_t*>(std::malloc(2));
  struct Row {
    TaskBufferType type;
    const std::uint8_t* buffer;
    std::size_t length;
    bool same_pointer;  // the task points at the caller's bytes
  } rows[] = {
      {TaskBufferType::copy, bytes, 3, false},
      {TaskBufferType::refer, bytes, 3, true},
      {TaskBufferType::attach, attached, 2, true},  // freed with the task (the sanitizer build checks)
      {TaskBufferType::copy, nullptr, 0, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.type));
    std::mutex mu;
    std::condition_variable cv;
    int runs = 0;
    bool released = false, held_during_run = false;
    // Goes with the last copy of the task's function, that is with the task.
    std::shared_ptr<int> sentinel(new int(0), [&](int* p) {
      delete p;
      std::lock_guard lock(mu);
      released = true;
      cv.notify_all();
    });
    SocketTaskRecord seen;
    std::string content;  // read while the task lives
    ASSERT_TRUE(pool.submit_task(
        [&, sentinel](const SocketTask* task) {
          SocketTaskRecord record;
          const bool read = ThreadPoolBinding::read_task(task, record);
          std::lock_guard lock(mu);
          held_during_run = read && !released;
          if (record.buffer) content.assign(reinterpret_cast<const char*>(record.buffer), record.buffer_length);
          seen = std::move(record);
          ++runs;
          cv.notify_all();
        },
        7, 42, row.buffer, row.length, row.type, 0xaa, 0xbb));
    sentinel.reset();
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return runs == 1; }));
    EXPECT_TRUE(held_during_run);
    EXPECT_EQ(seen.sender, 7);
    EXPECT_EQ(seen.connection_id, 42u);
    EXPECT_EQ(seen.buffer_type, row.type);
    EXPECT_EQ(seen.buffer_length, row.length);
    EXPECT_EQ(seen.buffer == row.buffer, row.same_pointer);
    if (row.type != TaskBufferType::attach) {
      EXPECT_EQ(content, std::string(reinterpret_cast<const char*>(row.buffer), row.length));
    }
    EXPECT_EQ(seen.word1, 0xaau);
    EXPECT_EQ(seen.word2, 0xbbu);
    SocketTaskRecord copy = std::move(seen);
    lock.unlock();
    copy = {};  // the record's copy of the function holds the sentinel too
    // The pool lets go of the task (and its function) once the function returned.
    lock.lock();
    EXPECT_TRUE(cv.wait_for(lock, 5s, [&] { return released; }));
    EXPECT_EQ(runs, 1);
  }
  ASSERT_TRUE(pool.stop());
}

TEST(ThreadPoolSocketTasks, AFullQueueRefusesAndReleasesTheTaskAtOnce) {
  ThreadPoolBinding pool;
  SocketTaskRecord untouched;
  untouched.word1 = 5;
  EXPECT_FALSE(ThreadPoolBinding::read_task(nullptr, untouched));
  EXPECT_EQ(untouched.word1, 5u);
  EXPECT_FALSE(pool.submit_task([](const SocketTask*) {}));  // no pool

  ASSERT_TRUE(pool.create());
  ASSERT_TRUE(pool.start(1, 1, RejectedPolicy::call_fail));
  EXPECT_EQ(pool.get_max_queue_size(), 1u);
  EXPECT_EQ(pool.get_rejected_policy(), RejectedPolicy::call_fail);
  Gate gate;
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool.submit_task([&](const SocketTask*) { gate.enter_and_wait(); }));
  ASSERT_TRUE(gate.wait_entered());
  ASSERT_TRUE(pool.submit_task([&](const SocketTask*) { ++ran; }));  // fills the queue of one

  auto sentinel = std::make_shared<int>(0);
  std::weak_ptr<int> alive = sentinel;
  EXPECT_FALSE(pool.submit_task([&ran, sentinel](const SocketTask*) { ran += 100; }, 1, 2));
  sentinel.reset();
  EXPECT_TRUE(alive.expired());  // released by the refusal itself
  EXPECT_FALSE(pool.submit_task(SocketTaskFunction{}));  // no function: no task

  gate.release();
  ASSERT_TRUE(pool.stop());
  EXPECT_EQ(ran.load(), 1);
}

TEST(ThreadPoolBinding, StateWaitAndThreadCountAdjustment) {
  ThreadPoolBinding pool;
  EXPECT_EQ(pool.get_state(), ThreadPoolState::stopped);
  EXPECT_TRUE(pool.wait(0));
  EXPECT_FALSE(pool.adjust_thread_count(2));  // not running
  ASSERT_TRUE(pool.create());
  ASSERT_TRUE(pool.start(2, 0, RejectedPolicy::wait_for));
  EXPECT_EQ(pool.get_state(), ThreadPoolState::started);
  EXPECT_FALSE(pool.wait(0));

  ASSERT_TRUE(pool.adjust_thread_count(4));
  EXPECT_EQ(pool.get_thread_count(), 4u);
  ASSERT_TRUE(pool.adjust_thread_count(1));
  EXPECT_EQ(pool.get_thread_count(), 1u);  // threads asked to leave count as gone
  std::promise<void> ran;
  ASSERT_TRUE(pool.submit([&] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);

  std::thread stopper([&] { pool.stop(); });
  EXPECT_TRUE(pool.wait());
  stopper.join();
  EXPECT_EQ(pool.get_state(), ThreadPoolState::stopped);
  EXPECT_EQ(pool.get_thread_count(), 0u);
}
