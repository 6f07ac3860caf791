#include "trading/run_log.h"

#include <ctime>

#include "trading/records.h"
#include "util/clock.h"

namespace korvex {
namespace {

// Orders the boxes' insertions and the journal's places of one entry against
// other entries'. Held for memory work only: nothing under it waits for a
// disk or for another thread.
std::mutex g_log_mu;
std::mutex g_sink_mu;
std::shared_ptr<LogSink> g_sink;
std::shared_ptr<LogJournalSink> g_journal;  // under g_sink_mu

std::shared_ptr<LogJournalSink> log_journal() {
  std::lock_guard lock(g_sink_mu);
  return g_journal;
}

std::string account_name(size_t index) {
  if (index == 0) return "初始信息";
  auto account = g_accounts.at(index);
  if (!account) return std::to_string(index);
  std::lock_guard lock(account->mu);
  return account->name;
}

}  // namespace

std::string datetime_text(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string out = std::to_string(tm.tm_year + 1900) + "年" + std::to_string(tm.tm_mon + 1) + "月" +
                    std::to_string(tm.tm_mday) + "日";
  if (tm.tm_sec != 0) {
    out += std::to_string(tm.tm_hour) + "时" + std::to_string(tm.tm_min) + "分" + std::to_string(tm.tm_sec) + "秒";
  } else if (tm.tm_min != 0) {
    out += std::to_string(tm.tm_hour) + "时" + std::to_string(tm.tm_min) + "分";
  } else if (tm.tm_hour != 0) {
    out += std::to_string(tm.tm_hour) + "时";
  }
  return out;
}

std::string format_log_entry(std::chrono::system_clock::time_point t, std::string_view name,
                             std::string_view text) {
  std::string entry = datetime_text(t);
  entry += "\r\n[";
  entry += name;
  entry += "]==>";
  entry += text;
  entry += "\r\n\r\n";
  return entry;
}

void append_log(size_t account_index, std::string_view text) {
  append_log_named(account_name(account_index), text);
}

std::string log_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

void append_log_named(std::string_view name, std::string_view text) {
  std::shared_ptr<LogSink> sink = log_sink();
  std::shared_ptr<LogJournalSink> journal = log_journal();
  uint64_t placed = 0;
  {
    std::lock_guard lock(g_log_mu);
    const std::string small = format_log_entry(current_clock().now(), name, text);
    if (sink) sink->insert_entry(0, small);
    if (journal) placed = journal->place(small);
    // The large box reads the clock again, so its copy may be a second later.
    const std::string large = format_log_entry(current_clock().now(), name, text);
    if (sink) sink->insert_entry(1, large);
  }
  // On disk before the call returns, beside other threads' writes: the lock
  // is not held, so a failing write may itself be logged.
  if (journal) journal->write(placed);
}

void set_log_sink(std::shared_ptr<LogSink> sink) {
  std::lock_guard lock(g_sink_mu);
  g_sink = std::move(sink);
}

void set_log_journal(std::shared_ptr<LogJournalSink> journal) {
  std::lock_guard lock(g_sink_mu);
  g_journal = std::move(journal);
}

std::shared_ptr<LogSink> log_sink() {
  std::lock_guard lock(g_sink_mu);
  return g_sink;
}

void MemoryLogSink::insert_entry(int box, const std::string& entry) {
  if (box < 0 || box > 1) return;
  std::lock_guard lock(mu_);
  boxes_[box].push_front(entry);
}

std::vector<std::string> MemoryLogSink::entries(int box) const {
  if (box < 0 || box > 1) return {};
  std::lock_guard lock(mu_);
  return {boxes_[box].begin(), boxes_[box].end()};
}

std::string MemoryLogSink::all_text(int box) const {
  std::string out;
  for (const auto& e : entries(box)) out += e;
  return out;
}

}  // namespace korvex
