#include "trading/task_events.h"

#include <mutex>

namespace korvex {
namespace {

std::mutex g_hook_mu;
std::shared_ptr<const TaskChangedHook> g_hook;

}  // namespace

void set_task_changed_hook(TaskChangedHook hook) {
  std::shared_ptr<const TaskChangedHook> next;
  if (hook) next = std::make_shared<const TaskChangedHook>(std::move(hook));
  std::lock_guard lock(g_hook_mu);
  g_hook.swap(next);
}

void notify_task_changed(const TaskRecord& task) {
  std::shared_ptr<const TaskChangedHook> hook;
  {
    std::lock_guard lock(g_hook_mu);
    hook = g_hook;
  }
  if (!hook) return;
  // The hook gets the shared record, so the task stays valid for it even when
  // its row is deleted meanwhile.
  for (const auto& record : g_tasks.snapshot()) {
    if (record.get() == &task) {
      (*hook)(record);
      return;
    }
  }
}

}  // namespace korvex
