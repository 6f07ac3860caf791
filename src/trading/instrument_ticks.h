// The instruments' price steps, asked of the exchange ahead of the orders
// that need them: every task's coin when receiving starts and a task's coin
// when it is saved, one look-up per coin shared by every account. A
// protective order only reads what is known, so it never waits a round trip
// for it; without a step its trigger prices keep at most kPricePlaces
// decimals. A look-up that failed is asked again at most once a minute.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace korvex {

inline constexpr std::chrono::seconds kTickRetryPause{60};

// The instrument's price step as the exchange gave it ("0.1"); empty while
// none is known. Never asks on the caller's path: an unknown step whose
// last look-up is not under way and did not fail within kTickRetryPause is
// asked in the background, for the orders after this one.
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
