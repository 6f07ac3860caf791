/*
 * Defines the window-thread globals and the start-up and exit steps around them. create_globals
 * allows thread starts, starts the trading core, clears the window state and raises the file
 * limit. It then reads both base URLs and the default comm key; each base URL that reads as
 * nullopt makes the result not ok and adds one message line. free_globals hands the trading core
 * an exit callback that joins the registered threads, then clears the window state again.
 */
#include "app/program.h"

#include <cstdio>

#include "app/default_comm_key.h"
#include "trading/records.h"
#include "trading/settings.h"
#include "trading/trading_core.h"
#include "util/process_limits.h"
#include "util/thread_helpers.h"

namespace korvex {

int g_dingtalk_push = 0;
std::string g_selected_task_id;
std::string g_alert_template;
int g_platform_index = 0;
std::string g_margin_mode;
int g_rollover_done = 0;
int g_account_choice_count = 0;
int g_account_choice_rebuild = 0;

namespace {

void reset_window_state() {
  g_dingtalk_push = 0;
  g_selected_task_id.clear();
  g_alert_template.clear();
  g_platform_index = 0;
  g_margin_mode.clear();
  g_rollover_done = 0;
  g_account_choice_count = 0;
  g_account_choice_rebuild = 0;
}

}  // namespace

StartupResult create_globals(bool simulated_trading) {
  allow_thread_starts();
  trading_core().start();
  reset_window_state();
  // Every idle webhook connection holds a descriptor.
  raise_open_file_limit();
  g_simulated_trading = simulated_trading;
  StartupResult result;
  const auto okx = read_base_url_setting(kOkxBaseUrlSetting, kDefaultOkxBaseUrl);
  const auto dingtalk = read_base_url_setting(kDingtalkBaseUrlSetting, kDefaultDingtalkBaseUrl);
  // A refused URL leaves its global empty.
  g_okx_base_url = okx.value_or(std::string());
  g_dingtalk_base_url = dingtalk.value_or(std::string());
  g_default_comm_key = read_default_comm_key_setting();
  // Both settings are checked, so the message names every refused one, one per line.
  for (const auto& [value, name] : {std::pair{&okx, kOkxBaseUrlSetting}, std::pair{&dingtalk, kDingtalkBaseUrlSetting}}) {
    if (value->has_value()) continue;
    result.ok = false;
    if (!result.message.empty()) result.message += "\n";
    result.message += refused_base_url_message(name);
  }
  return result;
}

void free_globals() {
  trading_core().exit(std::chrono::seconds(3), [] {
    const size_t left = join_all_threads(kExitJoinBound);
    // Threads past kExitJoinBound are only reported on stderr; nothing stops them.
    if (left > 0) std::fprintf(stderr, "korvex: %zu thread(s) still running at exit\n", left);
  });
  // The base URLs are not cleared: a thread past the join bound may still
  // read them. The next start-up sets them again.
  reset_window_state();
}

void on_program_exit() { free_globals(); }

uint32_t colorref_to_argb(uint32_t colour, std::optional<uint8_t> alpha) {
  const uint32_t red = colour & 0xFFu;
  const uint32_t green = (colour >> 8) & 0xFFu;
  const uint32_t blue = (colour >> 16) & 0xFFu;
  // 0x00332211 with no alpha gives 0xFF112233.
  const uint32_t a = alpha ? *alpha : 0xFFu;
  return (a << 24) | (red << 16) | (green << 8) | blue;
}

}  // namespace korvex
