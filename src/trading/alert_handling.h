// Alert handling: one webhook body is one alert. It selects its task, stores
// its settings in the task, applies the add-position protection, converts
// the quantity into contracts, logs the signal and posts one trade job for
// every account that follows the task.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "trading/parsed_alert.h"
#include "trading/records.h"
#include "trading/trade_executor.h"

namespace korvex {

// Handles one alert (the task it selects is looked up now: the list may have
// changed since it arrived; an alert that selected a task where it arrived
// and finds none now is logged as not traded). Safe to call from several
// threads at once for different tasks; a task's alerts are handed in one at
// a time, in the order they arrived (the listener's line of the task does
// it), so a slow task holds one thread and other tasks' alerts never wait
// for it. Returns without waiting for the trade jobs.
void handle_alert(ParsedAlert alert);
// The same for one alert body (UTF-8), read here.
void handle_webhook_signal(std::string body);

// True when the alert body selects a task (its robot_id and ticker match one),
// the only alerts worth queueing.
bool alert_selects_task(const std::string& body);

// The 1-based index of the first task whose `password` equals robot_id and
// whose `jiaoyi` equals ticker (both byte for byte), 0 when none. The key is
// compared in constant time.
size_t find_task(std::string_view robot_id, std::string_view ticker);

// The amount in contracts ("data[0].sz" of the conversion reply), empty when
// the reply holds none.
std::string coin_to_contracts(std::string_view instId, std::string_view amount,
                              std::string_view price, std::string_view unit = {});

// Posts a job for every account following the task at this index, deciding
// from the task's alert fields as they stand now. When at least one job is
// posted, the task's `signal` becomes the alert's action ("long", "short" or
// "flat"); its `traded_signal` (what is saved) becomes it once one of the jobs
// starts. Returns the number of jobs posted; after the close none is posted
// and every follower's line names the signal.
size_t dispatch_signal(size_t task_index);
// The same for a task record and the alert fields its jobs decide from.
size_t dispatch_signal(const std::shared_ptr<TaskRecord>& task, size_t task_index,
                       const AlertFields& alert);

}  // namespace korvex
