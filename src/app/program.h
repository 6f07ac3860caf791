// Program-wide state: made at start-up, freed by the exit routine.
#pragma once

namespace korvex {

// Makes the arrays empty and reads the settings (exchange and DingTalk base
// URLs). `simulated_trading` is true in the demo build.
void create_globals(bool simulated_trading);
// Stops what the program started and frees the state; safe to call twice.
void free_globals();

}  // namespace korvex
