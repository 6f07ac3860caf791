/*
 * Decides whether orders of the last run may be unknown and queues one notice about it. The boot
 * id stored in a lock file is compared with this boot's, and that outcome is joined with the
 * unwritten-rows flag to build the cause-and-advice text. The notice then goes to every account's
 * robot, registering robots that have not been registered yet.
 */
#include "app/last_run_end.h"

#include <cstdint>
#include <fstream>
#include <mutex>
#include <vector>

#include "trading/broadcast_notice.h"
#include "trading/dingtalk.h"
#include "trading/records.h"

namespace korvex {

namespace {

// Strips only trailing CR and spaces, so a line that ends in CR LF compares equal to the same line
// without the CR.
std::string trimmed_line(std::string line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

}  // namespace

std::string lock_file_boot_id(const std::filesystem::path& lock_file) {
  // pid, program name, host name, machine id, boot id: one a line.
  std::ifstream in(lock_file, std::ios::binary);
  std::string line;
  // Reads five lines and keeps the fifth. A file with fewer lines gives empty, which boot_changed
  // treats as unknown.
  for (int i = 0; i < 5; ++i)
    if (!std::getline(in, line)) return {};
  return trimmed_line(line);
}

std::string current_boot_id() {
  std::ifstream in("/proc/sys/kernel/random/boot_id", std::ios::binary);
  std::string line;
  std::getline(in, line);
  return trimmed_line(line);
}

bool boot_changed(std::string_view lock_boot, std::string_view this_boot) {
  return !lock_boot.empty() && !this_boot.empty() && lock_boot != this_boot;
}

std::string last_run_end_text(const LastRunEnd& end) {
  if (!end.orders_unknown()) return {};
  std::string text;
  if (end.system_went_down) text += kSystemWentDownCause;
  if (end.rows_unwritten) {
    if (!text.empty()) text += "；";
    text += kRowsUnwrittenCause;
  }
  text += kUnknownOrdersAdvice;
  return text;
}

void notify_every_account(std::string_view text) {
  // Receiving has not started: the robots are registered here, as its
  // start-up notice would register them.
  std::vector<std::string> keywords{std::string(kDingTalkKeyword)};
  for (const auto& account : g_accounts.snapshot()) {
    std::string token;
    {
      std::lock_guard lock(account->mu);
      // An account that already has a handle is left alone. The token is copied under the lock,
      // and the registration runs outside it.
      if (account->robot_handle != 0) continue;
      token = account->ddapi;
    }
    if (token.empty()) continue;
    const int32_t handle = register_dingtalk_robot(token, keywords);
    std::lock_guard lock(account->mu);
    account->robot_handle = handle;
  }
  broadcast_notice(text);
}

}  // namespace korvex
