#include "trading/pending_watcher.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "trading/order_follow_up.h"
#include "trading/pending_store_writer.h"
#include "trading/resume_report.h"
#include "trading/run_log.h"
#include "trading/trade_account.h"
#include "util/clock.h"
#include "util/crash_point.h"
#include "util/time_helpers.h"

namespace korvex {

namespace {

// The watcher's thread is the trading core's.
std::atomic<uint64_t>& g_stop_count = pending_watcher_thread().stop_count;

// ---- The walk ----

void report_drop(const PendingOrder& order, FollowUpResult result) {
  if (result == FollowUpResult::kCanceled) {
    append_account_log(pending_order_account(order), pending_order_label(order) + "\r\n订单已撤销，不再跟踪");
    return;
  }
  // An order the exchange never showed may still have traded: the trader
  // checks it at OKX.
  const std::string why = order.by_client_id ? "\r\n下单结果未知，交易所一直查无此订单，不再跟踪，请到OKX核对"
                                             : "\r\n交易所一直查无此订单，不再跟踪，请到OKX核对";
  append_account_log(pending_order_account(order), pending_order_label(order) + why);
  send_trade_notice(pending_order_account(order),
                    "币种：" + order.instId + (order.by_client_id ? "\r\n客户订单号：" : "\r\n订单：") + order.ordId +
                        why + "\r\n");
}

// The follow-ups of one watcher: dispatched to a small pool of its own,
// their results applied (and entries removed) on the watcher's thread only.
class Walk {
 public:
  explicit Walk(const PendingFollowUp& follow_up) : follow_up_(follow_up) {
    for (int i = 0; i < kPendingFollowUpThreads; ++i) threads_.emplace_back([this] { work(); });
  }
  ~Walk() { drain(); }
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;

  // Ends the requests and waits of the follow-ups under way (and of any
  // started later): the close's bound has passed.
  void cut() { cut_.raise(); }

  // Hands every entry that is due to the pool, last entry first. The final
  // pass takes every entry not under way, as the look-up limit allows.
  void dispatch(const std::function<bool()>& keep_running, bool final_pass) {
    {
      std::lock_guard lock(g_wake_mu);
      seen_wake_ = g_wake_count;
    }
    const std::vector<PendingOrder> entries = g_pending_orders.snapshot();
    const int64_t now = current_time_ms();
    std::unordered_set<uint64_t> listed;
    // Due entries, last first; where the look-up limit cannot serve them all,
    // the one looked up longest ago goes first, so none is starved.
    std::vector<const PendingOrder*> due;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      listed.insert(it->seq);
      const EntryState& state = states_[it->seq];
      if (state.in_flight || (final_pass ? state.tried_last : state.next_due_ms > now)) continue;
      // Its placing thread still has it.
      if (it->placing) continue;
      due.push_back(&*it);
    }
    std::stable_sort(due.begin(), due.end(), [&](const PendingOrder* a, const PendingOrder* b) {
      return states_[a->seq].looked_up_ms < states_[b->seq].looked_up_ms;
    });
    for (const PendingOrder* order : due) {
      if (!keep_running()) return;
      // Two fills of one account in one instrument are handled one after
      // the other: each replaces the position's protective order, and side
      // by side both could stay.
      const std::string key = account_key(*order);
      if (busy_keys_.count(key) != 0) continue;
      if (!take_lookup(key, now)) continue;
      busy_keys_.insert(key);
      EntryState& state = states_[order->seq];
      state.in_flight = true;
      state.tried_last = final_pass;
      state.looked_up_ms = now;
      {
        std::lock_guard lock(g_wake_mu);
        ++in_flight_;
      }
      std::lock_guard lock(jobs_mu_);
      jobs_.push_back(*order);
      jobs_cv_.notify_one();
    }
    std::erase_if(states_, [&](const auto& kv) { return !kv.second.in_flight && listed.count(kv.first) == 0; });
  }

  // Applies the results that came in; returns how many.
  size_t apply_results(bool final_pass) {
    std::deque<std::pair<PendingOrder, FollowUpResult>> results;
    {
      std::lock_guard lock(g_wake_mu);
      results.swap(results_);
    }
    const int64_t now = current_time_ms();
    for (auto& [order, result] : results) {
      EntryState& state = states_[order.seq];
      state.in_flight = false;
      busy_keys_.erase(account_key(order));
      bool drop = result == FollowUpResult::kHandled || result == FollowUpResult::kCanceled;
      bool position_unknown = false;
      if (result == FollowUpResult::kUnknownOrder) {
        ++state.unknown_answers;
        drop = !final_pass && state.unknown_answers >= kUnknownOrderAnswers &&
               now - order.grace_from_ms >= kUnknownOrderGrace.count();
      } else if (result == FollowUpResult::kPositionUnknown) {
        // Credited: the next follow-ups only protect.
        g_pending_orders.set_credited(order.seq);
        if (state.position_unknown_since_ms == 0) state.position_unknown_since_ms = now;
        position_unknown = !final_pass && now - state.position_unknown_since_ms >= kPositionUnknownBound.count();
        drop = position_unknown;
      } else if (result == FollowUpResult::kProtectionUnknown) {
        // Credited and the trader told: the next follow-ups look for the
        // protective order before placing one, in this run or the next.
        g_pending_orders.set_credited(order.seq, /*protection_told=*/true);
      }
      if (drop) {
        std::optional<PendingOrder> gone = g_pending_orders.remove_seq(order.seq);
        if (gone) {
          crash_point("entry-removed");
          remove_stored_pending_order(*gone);
          if (position_unknown) {
            report_position_never_known(*gone);
          } else if (result != FollowUpResult::kHandled) {
            report_drop(*gone, result);
          }
          note_resumed_end(*gone);
        }
        states_.erase(order.seq);
        continue;
      }
      const bool young = now - order.grace_from_ms < kYoungEntryAge.count();
      state.next_due_ms = now + (young ? kYoungRevisit : kOldRevisit).count();
    }
    return results.size();
  }

  // The pause after a walk: up to 200 ms, cut short by a new entry, a
  // finished follow-up or a stop. With a test's sleeper installed the time
  // passes through it, but only while no follow-up is under way, so a test
  // sees each result before its clock moves on. False when sleeps are
  // interrupted.
  bool pause(uint64_t stop_count) {
    std::unique_lock lock(g_wake_mu);
    auto woken = [&] {
      return !results_.empty() || g_wake_count != seen_wake_ || g_stop_count.load() != stop_count;
    };
    if (woken()) return true;
    if (sleeper_overridden()) {
      if (in_flight_ > 0) {
        g_wake_cv.wait_for(lock, kPendingPassPause, woken);
        return true;
      }
      lock.unlock();
      return current_sleeper().sleep_for(kPendingPassPause);
    }
    g_wake_cv.wait_for(lock, kPendingPassPause, woken);
    return !sleeps_interrupted();
  }

  // Waits for a result until the deadline; false when none came (or none
  // can come: nothing is under way).
  bool wait_result(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(g_wake_mu);
    g_wake_cv.wait_until(lock, deadline, [&] { return !results_.empty() || in_flight_ == 0; });
    return !results_.empty();
  }

  // Drops the follow-ups not started, lets the running ones end and applies
  // every result.
  void drain(bool final_pass = false) {
    {
      std::lock_guard lock(jobs_mu_);
      if (stopping_ && threads_.empty()) return;
      stopping_ = true;
      size_t dropped = jobs_.size();
      for (const PendingOrder& o : jobs_) {
        states_[o.seq].in_flight = false;
        busy_keys_.erase(account_key(o));
      }
      jobs_.clear();
      std::lock_guard wake(g_wake_mu);
      in_flight_ -= dropped;
    }
    jobs_cv_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    apply_results(final_pass);
  }

 private:
  struct EntryState {
    int64_t next_due_ms = 0;
    int64_t looked_up_ms = 0;  // 0: never
    int unknown_answers = 0;
    int64_t position_unknown_since_ms = 0;  // 0: the position was never unknown
    bool in_flight = false;
    bool tried_last = false;  // followed up by the last pass
  };

  static std::string account_key(const PendingOrder& order) {
    return std::to_string(reinterpret_cast<uintptr_t>(order.account.get())) + "/" +
           std::to_string(order.account_index) + "/" + order.instId;
  }

  // One order look-up of an account in an instrument, when the exchange's
  // limit leaves room for it.
  bool take_lookup(const std::string& key, int64_t now) {
    std::deque<int64_t>& times = lookups_[key];
    while (!times.empty() && times.front() <= now - kOrderLookupWindow.count()) times.pop_front();
    if (times.size() >= static_cast<size_t>(kOrderLookupsPerWindow)) return false;
    times.push_back(now);
    return true;
  }

  void work() {
    ScopedInterruptFlag cut(cut_);
    for (;;) {
      PendingOrder order;
      {
        std::unique_lock lock(jobs_mu_);
        jobs_cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        order = std::move(jobs_.front());
        jobs_.pop_front();
      }
      const FollowUpResult result = follow_up_(order);
      {
        std::lock_guard lock(g_wake_mu);
        results_.emplace_back(std::move(order), result);
        --in_flight_;
      }
      g_wake_cv.notify_all();
    }
  }

  const PendingFollowUp& follow_up_;
  std::unordered_map<uint64_t, EntryState> states_;
  std::map<std::string, std::deque<int64_t>> lookups_;
  std::set<std::string> busy_keys_;  // account and instrument with a follow-up under way
  uint64_t seen_wake_ = 0;

  // Under g_wake_mu, so a waiter for the pause sees them.
  std::deque<std::pair<PendingOrder, FollowUpResult>> results_;
  size_t in_flight_ = 0;

  std::mutex jobs_mu_;
  std::condition_variable jobs_cv_;
  std::deque<PendingOrder> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  InterruptFlag cut_;
};

// The walks of the running watchers, so that a bounded stop can cut them.
std::mutex g_walks_mu;
std::set<Walk*> g_walks;

struct ListedWalk {
  explicit ListedWalk(Walk& walk) : walk_(walk) {
    std::lock_guard lock(g_walks_mu);
    g_walks.insert(&walk_);
  }
  ~ListedWalk() {
    std::lock_guard lock(g_walks_mu);
    g_walks.erase(&walk_);
  }
  Walk& walk_;
};

void cut_watcher_walks() {
  std::lock_guard lock(g_walks_mu);
  for (Walk* walk : g_walks) walk->cut();
}

std::mutex& g_watcher_mu = pending_watcher_thread().mu;
std::thread& g_watcher = pending_watcher_thread().thread;
std::shared_future<void>& g_watcher_done = pending_watcher_thread().done;
std::atomic<unsigned>& g_watcher_generation = pending_watcher_thread().generation;

}  // namespace

void pending_order_watcher(const PendingFollowUp& follow_up,
                           const std::function<bool()>& keep_running) {
  Walk walk(follow_up);
  ListedWalk listed(walk);
  for (;;) {
    if (g_receiving.load() != 1 || !keep_running() || sleeps_interrupted()) break;
    const uint64_t stop_count = g_stop_count.load();
    walk.apply_results(false);
    walk.dispatch(keep_running, false);
    if (!walk.pause(stop_count)) break;
  }
  walk.drain();
}

void pending_order_watcher() {
  pending_order_watcher(follow_up_pending, [] { return true; });
}

void pending_order_watcher_entry() { pending_order_watcher(); }

void start_pending_order_watcher(PendingFollowUp follow_up) {
  if (!follow_up) follow_up = follow_up_pending;
  {
    std::lock_guard lock(g_watcher_mu);
    const unsigned generation = ++g_watcher_generation;
    ++g_stop_count;
    g_wake_cv.notify_all();
    std::thread previous = std::move(g_watcher);
    auto done = std::make_shared<std::promise<void>>();
    g_watcher_done = done->get_future().share();
    g_watcher = std::thread([previous = std::move(previous), generation, done,
                             follow_up = std::move(follow_up)]() mutable {
      if (previous.joinable()) previous.join();
      pending_order_watcher(follow_up, [generation] { return g_watcher_generation.load() == generation; });
      done->set_value();
    });
  }
  // The entries a previous run left: queued (and so walked) once read.
  load_stored_pending_orders();
}

namespace {

void stop_watcher(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::thread watcher;
  std::shared_future<void> done;
  {
    std::lock_guard lock(g_watcher_mu);
    ++g_watcher_generation;
    ++g_stop_count;
    watcher = std::move(g_watcher);
    done = std::move(g_watcher_done);
  }
  {
    std::lock_guard lock(g_wake_mu);
  }
  g_wake_cv.notify_all();
  // A follow-up may sit in a request that the exchange never answers: at
  // the deadline its requests end, and the entry stays for the last pass.
  if (deadline && done.valid() && done.wait_until(*deadline) != std::future_status::ready) cut_watcher_walks();
  if (watcher.joinable()) watcher.join();
}

}  // namespace

void stop_pending_order_watcher() { stop_watcher(std::nullopt); }

void stop_pending_order_watcher(std::chrono::steady_clock::time_point deadline) { stop_watcher(deadline); }

void finish_pending_orders(std::chrono::milliseconds bound, const PendingFollowUp& follow_up) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  stop_pending_order_watcher(deadline);
  {
    // Every entry once; one whose account and instrument are busy goes as
    // soon as the follow-up before it has ended.
    Walk walk(follow_up);
    if (std::chrono::steady_clock::now() < deadline) {
      do {
        walk.dispatch([] { return true; }, /*final_pass=*/true);
      } while (walk.wait_result(deadline) && walk.apply_results(true) > 0);
    }
    // What is still under way at the bound ends now; its entry is named below.
    walk.cut();
    walk.drain(true);
  }
  for (const PendingOrder& order : g_pending_orders.snapshot()) {
    // Still being placed: its placement hands it over (and the close's pass
    // after the trade jobs names it).
    if (order.placing) continue;
    append_account_log(pending_order_account(order),
                       pending_order_label(order) + "\r\n程序关闭时订单仍未跟进完成，请到OKX核对");
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  flush_pending_order_store(std::max(left, std::chrono::milliseconds(1000)));
}

void finish_pending_orders(std::chrono::milliseconds bound) { finish_pending_orders(bound, follow_up_pending); }

}  // namespace korvex
