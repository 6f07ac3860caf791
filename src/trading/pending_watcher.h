// The watcher of the orders awaiting their fill (trading/pending_orders.h):
// while signals are received, it keeps following up the orders in the list
// until each is found filled.
//
// Queuing an entry wakes the watcher at once. Follow-ups run side by side on
// the watcher's own small pool, never on the thread that queued the entry, so
// a placement never waits for another order's follow-up; the follow-ups of
// one account in one instrument run one at a time. Pacing: an entry is
// looked up again 200 ms after its previous look-up while it is young, every
// second later on, and the look-ups of one account in one instrument stay
// within the exchange's limit (60 per 2 s); a walk runs from the last entry
// to the first and ends with a pause of up to 200 ms that a new entry or a
// finished follow-up cuts short. Every timed wait goes through the injected
// sleeper when a test installs one.
//
// An entry stays until nothing is left to do for it: its fill credited and
// its position protected (or flat), or its order known never to have traded.
// An entry the exchange reports canceled is dropped with a run-log line.
// "Order does not exist" right after a placement or a start is not final
// (the exchange's look-up may lag): the entry is dropped only once
// kUnknownOrderGrace has passed since it was queued in this run and it has
// been answered so on several look-ups, with a run-log line and a notice
// naming account, instrument and order. An entry whose protective order got
// no readable answer stays (credited), and its next follow-up looks for that
// order before placing one.
//
// Starting the watcher loads the stored entries not yet in memory. Only one
// watcher runs: starting another first lets the previous one end and joins
// it.
//
// A follow-up that found the fill but could not read the position leaves its
// entry (credited: the fill is never counted again) to be followed up once
// more at the watcher's pace until the position is known; past
// kPositionUnknownBound it is given up with a line and a notice.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "trading/pending_orders.h"

namespace korvex {

// Pacing and bounds of the watcher.
// As many as the trade pool has, so the fills of one alert for ten accounts
// are followed up side by side, as they were placed.
inline constexpr int kPendingFollowUpThreads = 10;
inline constexpr int kOrderLookupsPerWindow = 60;
inline constexpr std::chrono::milliseconds kOrderLookupWindow{2000};
inline constexpr std::chrono::milliseconds kPendingPassPause{200};
inline constexpr std::chrono::milliseconds kYoungRevisit{200};
inline constexpr std::chrono::milliseconds kOldRevisit{1000};
inline constexpr std::chrono::milliseconds kYoungEntryAge{10000};
// "Order does not exist" drops an entry only after both of these.
inline constexpr std::chrono::milliseconds kUnknownOrderGrace{60000};
inline constexpr int kUnknownOrderAnswers = 3;
// A filled entry whose position stays unknown this long (from its first
// failed read) is given up: its position is named as not protected.
inline constexpr std::chrono::milliseconds kPositionUnknownBound{30000};

// The watcher's running state: the newest watcher thread, the generation
// that lets an older one end, the count of stops that cuts a pause short and
// the wake-up (g_wake_mu, g_wake_cv, g_wake_count lead here). The program's
// is the trading core's (trading/trading_core.h).
struct PendingWatcherThread {
  std::mutex mu;                  // guards thread and done
  std::thread thread;             // the newest watcher thread
  std::shared_future<void> done;  // ready once it (and those before it) ended
  std::atomic<unsigned> generation{0};
  std::atomic<uint64_t> stop_count{0};
  std::mutex wake_mu;
  std::condition_variable wake_cv;
  uint64_t wake_count = 0;  // under wake_mu
};
PendingWatcherThread& pending_watcher_thread();

// What one follow-up gave (trading/order_follow_up.h).
enum class FollowUpResult;

using PendingFollowUp = std::function<FollowUpResult(const PendingOrder&)>;

// The loop on the calling thread (its follow-ups on a pool of its own):
// returns when receiving has stopped (g_receiving is not 1 at the start of a
// pass), when `keep_running` turns false (checked before every entry too) or
// when sleeps are interrupted, after the follow-ups under way have ended.
void pending_order_watcher(const PendingFollowUp& follow_up,
                           const std::function<bool()>& keep_running);
// The same with follow_up_pending, until receiving stops.
void pending_order_watcher();
// The watcher thread's entry: runs pending_order_watcher().
void pending_order_watcher_entry();

// Starts the watcher thread (follow_up_pending unless another is given) and
// has the stored entries that are not in memory loaded and queued. Returns at
// once; the new watcher begins its first pass after the previous one has
// ended.
void start_pending_order_watcher(PendingFollowUp follow_up = {});

// Asks the watcher to end after its current step and joins it.
void stop_pending_order_watcher();
// The same within a bound: the follow-ups still under way at `deadline` have
// their requests ended (their entries stay in the list).
void stop_pending_order_watcher(std::chrono::steady_clock::time_point deadline);

// At close: ends the watcher, then one last pass over the entries without
// pauses follows up what it can; both within `bound`, whatever the exchange
// does: a follow-up still under way at the bound has its requests ended.
// Every entry still left is named in the run log and stays stored for the
// next start. The store's queued writes are tried before it returns (for
// what is left of `bound`, at least 1 s).
void finish_pending_orders(std::chrono::milliseconds bound);
// The same with the follow-up given (tests).
void finish_pending_orders(std::chrono::milliseconds bound, const PendingFollowUp& follow_up);

}  // namespace korvex
