// Program-wide state: made at start-up, freed by the exit routine.
//
// The records and the state the trading core shares live in
// trading/records.h (g_accounts, g_tasks, g_receiving, ...), the endpoints in
// trading/settings.h (g_okx_base_url, g_dingtalk_base_url); threads are
// started with util/thread_helpers.h (start_thread and its siblings), which
// registers them so that the exit routine can join them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace korvex {

// State of the windows; touched on the window thread only.
extern int g_dingtalk_push;
extern std::string g_selected_task_id;
extern std::string g_alert_template;
extern int g_platform_index;
extern std::string g_margin_mode;
// The local date (yyyymmdd) of the last nightly rollover, 0 before the first.
extern int g_rollover_done;
extern int g_account_choice_count;
extern int g_account_choice_rebuild;

// How long the exit routine waits for running threads (a request in flight
// ends with its time-out; waits end at once).
inline constexpr std::chrono::milliseconds kExitJoinBound{std::chrono::seconds(15)};

// What start-up found: `ok` false when the program must not start, with the
// message to show (it is in the run log too).
struct StartupResult {
  bool ok = true;
  std::string message;
};

// Makes the arrays (accounts, tasks, robots, pending orders) empty, allows
// threads, raises the open-file limit and reads the settings (exchange and
// DingTalk base URLs) once; call it after the run log has its sink, so that
// a refusal is seen. A refused base URL stops the start: the result names the
// setting and the base URLs stay empty. `simulated_trading` is true in the
// demo build.
StartupResult create_globals(bool simulated_trading);
// Stops what the program started and frees the state; safe to call twice.
// Queued DingTalk notices go out first (within about 3 s); then every wait is
// interrupted and the threads are joined within kExitJoinBound. The settings
// stay readable for a thread that outlives that bound.
void free_globals();
// The exit routine: runs once the main window is gone.
void on_program_exit();

// 0x00BBGGRR -> 0xAARRGGBB: red and blue swapped, the top byte set to the
// alpha, or to 255 when none is given.
uint32_t colorref_to_argb(uint32_t colour, std::optional<uint8_t> alpha = std::nullopt);

}  // namespace korvex
