// Tells the application when a task's totals or last action changed, so that
// they can be saved at once and shown. The hook runs on the trading thread
// that made the change, with no record lock held; it must not block long.
#pragma once

#include <functional>
#include <memory>

#include "trading/records.h"

namespace korvex {

using TaskChangedHook = std::function<void(const std::shared_ptr<TaskRecord>&)>;

// The hook is the trading core's (trading/trading_core.h).
// Installs the hook (an empty one removes it). A call already running may
// still finish with the previous hook.
void set_task_changed_hook(TaskChangedHook hook);

// Called after a fill was credited to `task` or an action was executed for
// it. Nothing happens when no hook is installed or the task is no longer in
// g_tasks.
void notify_task_changed(const TaskRecord& task);

}  // namespace korvex
