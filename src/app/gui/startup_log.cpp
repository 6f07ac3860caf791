/*
 * Keeps one shared start-up log sink at file scope; the getter hands out a shared copy, the setter
 * replaces it or clears it with null.
 */
#include "app/gui/startup_log.h"

#include <utility>

#include "trading/run_log.h"

namespace korvex {
namespace {

std::shared_ptr<MemoryLogSink> g_startup_log;

}  // namespace

std::shared_ptr<MemoryLogSink> startup_log() { return g_startup_log; }

void set_startup_log(std::shared_ptr<MemoryLogSink> log) { g_startup_log = std::move(log); }

}  // namespace korvex
