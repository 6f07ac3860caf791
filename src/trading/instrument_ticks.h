// The instruments' price steps, one look-up per coin shared by every
// account. The tasks' coins are asked ahead of the orders that need them
// (every task's coin when receiving starts, a task's coin when it is
// saved), so a protective order of a task's coin finds its step known. A
// protective order on a coin nobody asked (a resumed order whose task was
// deleted or now trades another coin) asks it on its way, once: other orders
// of the coin meanwhile wait for that look-up. After a failed look-up the
// coin is not asked again for a minute: its trigger prices meanwhile keep
// at most kPricePlaces decimals, and the next start, save or protective
// order asks again.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace korvex {

inline constexpr std::chrono::seconds kTickRetryPause{60};

// The instrument's price step as the exchange gave it ("0.1"). An unknown
// step is asked now on the calling thread, or the look-up under way is
// waited for; empty when that look-up failed, or the last one failed within
// kTickRetryPause.
std::string instrument_tick(std::string_view instrument);

// Asks, in the background, the step of each instrument not known yet (the
// same rules: one look-up at a time per instrument, a failed one again
// after kTickRetryPause). Returns at once.
void ask_instrument_ticks(const std::vector<std::string>& instruments);
// The same for the instrument of every loaded task (g_tasks).
void ask_task_instrument_ticks();

// The look-ups ask_instrument_ticks would start, run on the calling thread;
// returns once they have ended.
void ask_instrument_ticks_now(const std::vector<std::string>& instruments);

// Forgets every step and failure; a look-up still under way is dropped
// when it ends (tests, between two exchanges).
void clear_instrument_ticks();

}  // namespace korvex
