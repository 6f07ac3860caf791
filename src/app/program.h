// Program-wide state: made at start-up, freed by the exit routine.
//
// The records and the state the trading core shares live in
// trading/records.h (g_accounts, g_tasks, g_receiving, g_okx_base_url, ...);
// threads are started with util/thread_helpers.h (start_thread and its
// siblings), which registers them so that the exit routine can join them.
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

// Makes the arrays empty, allows threads, and reads the settings (exchange
// and DingTalk base URLs) once. `simulated_trading` is true in the demo build.
void create_globals(bool simulated_trading);
// Stops what the program started (interrupts every wait, joins the threads
// within kExitJoinBound) and frees the state; safe to call twice.
void free_globals();
// The exit routine: runs once the main window is gone.
void on_program_exit();

// 0x00BBGGRR -> 0xAARRGGBB: red and blue swapped, the top byte set to the
// alpha, or to 255 when none is given.
uint32_t colorref_to_argb(uint32_t colour, std::optional<uint8_t> alpha = std::nullopt);

}  // namespace korvex
