// The run log before the main window shows it: start-up keeps the entries
// (the settings' refusals) here, and the main window copies them into its
// boxes when it takes the log over.
#pragma once

#include <memory>

namespace korvex {

class MemoryLogSink;

// The entries kept so far; null outside start-up's hold.
std::shared_ptr<MemoryLogSink> startup_log();
// Start-up sets it before the program state is made and clears it once the
// program has ended.
void set_startup_log(std::shared_ptr<MemoryLogSink> log);

}  // namespace korvex
