// The tasks in pexor.DB: loading, deletion, the totals and insertion.
#include "app/store.h"

#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "app/store_statements.h"
#include "trading/run_log.h"
#include "util/number_text.h"
#include "util/text_codec.h"

namespace korvex {

using namespace store_detail;
using Step = SqliteStatement::Step;

// Holds tasks_mu_ and then the connection lock. Rows are skipped, not replaced, when their
// jiaoyi/password pair is already loaded, so a reload appends only new rows. `added` lists just
// those, while `totals` covers every task in the list. Boxes are shown only after both locks are
// released.
TaskLoad Store::load_tasks() {
  TaskLoad result;
  std::vector<PendingBox> boxes;
  {
    std::lock_guard load_lock(tasks_mu_);
    const auto db_lock = lock_connection();
    SqliteStatement rows = db_.prepare(R"(SELECT * FROM "transaction" ORDER BY "id")");
    Step step = rows.step();
    if (step == Step::Error) {
      // Only a failure on the first step lands here, and `queried` stays false.
      boxes.push_back({rows.error_message(), std::string(kDefaultBoxTitle), MessageBoxes::Icon::None});
    } else {
      result.queried = true;
      for (; step == Step::Row; step = rows.step()) {
        auto task = std::make_shared<TaskRecord>();
        task->jiaoyi = rows.text("jiaoyi");
        task->password = rows.text("password");
        // Duplicates are matched on the instrument and key pair, not on the row id.
        if (task_is_loaded(tasks_, task->jiaoyi, task->password) == 1) continue;
        task->id = rows.text("id");
        task->profit = static_cast<float>(rows.real("profit"));
        task->commission = static_cast<float>(rows.real("commission"));
        task->signal = rows.text("signal");
        result.added.push_back({task->jiaoyi, float_text(task->profit), float_text(task->commission),
                                task->signal, task->id, task->password});
        tasks_.append(std::move(task));
      }
      // A failing step in the middle ends the walk like the end of the set:
      // what was loaded stays loaded.
      for (const auto& task : tasks_.snapshot()) {
        // Each task's own mutex guards its totals while they are copied out.
        std::lock_guard lock(task->mu);
        result.totals.push_back({float_text(task->profit), float_text(task->commission), saved_signal(*task)});
      }
    }
  }
  show_boxes(boxes);
  return result;
}

// Returns false with no box for an index that gives no task. A task with an empty id gets the
// delete-failed box. If the row delete fails, it is only logged and the task stays in the list.
bool Store::delete_task(size_t task_index) {
  std::vector<PendingBox> boxes;
  bool removed = false;
  {
    std::lock_guard load_lock(tasks_mu_);
    auto task = tasks_.at(task_index);
    if (!task) return false;
    std::string id, jiaoyi, password;
    {
      std::lock_guard lock(task->mu);
      id = task->id;
      jiaoyi = task->jiaoyi;
      password = task->password;
    }
    if (id.empty()) {
      boxes.push_back({std::string(kDeleteFailedText), std::string(kDefaultBoxTitle), MessageBoxes::Icon::None});
    } else {
      std::string error;
      bool deleted;
      {
        const auto db_lock = lock_connection();
        deleted = run_by_id(db_, R"(DELETE FROM "transaction" WHERE "id" = ?)", id, error);
      }
      if (!deleted)
        append_log(0, "\r\n删除任务未能写入pexor.DB（" + jiaoyi + "，transaction表id=" + id + "），任务仍保留：" + error);
      if (deleted) {
        // Every follower is released: one left holding the deleted task's
        // instrument and key would trade any later task saved with that pair.
        for (const auto& follower : accounts_.snapshot()) {
          std::string follower_id, follower_name;
          {
            std::lock_guard lock(follower->mu);
            // A follower is released only when both its key and its instrument match the deleted
            // task's.
            if (follower->password != password || follower->documentary != jiaoyi) continue;
            follower->documentary = std::string(kFollowReleased);
            follower->password.clear();
            follower_id = follower->id;
            follower_name = follower->name;
          }
          std::string error;
          {
            // Taken per follower; the connection lock from the delete was released above.
            std::lock_guard db_lock(db_mu_);
            store_detail::set_follow(db_, follower_id, kFollowReleased, std::string_view(), error);
          }
          // The follower is already released in memory even when this write fails, so a restart
          // would reload the old follow columns.
          if (!error.empty()) {
            append_log(0, "\r\n跟单释放未能写入pexor.DB（账号" + follower_name + "，user表id=" + follower_id + "）：" + error);
            // Only the first failure gets a box; the rest are only logged.
            if (boxes.empty())
              boxes.push_back({error, std::string(kDefaultBoxTitle), MessageBoxes::Icon::None});
          }
        }
        // The task leaves the list only after its row is deleted and its followers are released.
        removed = tasks_.remove(task_index);
      }
    }
  }
  show_boxes(boxes);
  return removed;
}

void Store::save_task_totals(size_t task_index) {
  // An index that gives no task writes nothing.
  if (auto task = tasks_.at(task_index)) save_task_totals(*task);
}

// Copies the values under record.mu and then writes them under db_mu_, so the two locks are never
// held together.
void Store::save_task_totals(const TaskRecord& record) {
  std::string id, signal;
  float profit = 0, commission = 0;
  {
    std::lock_guard lock(record.mu);
    id = record.id;
    profit = record.profit;
    commission = record.commission;
    signal = saved_signal(record);
  }
  std::lock_guard db_lock(db_mu_);
  std::string error;
  store_detail::update_task_totals(db_, id, profit, commission, signal, error);  // unreported: the row keeps its old totals
}

void Store::save_all_task_totals() {
  const size_t n = tasks_.size();
  // Walks indices 1 through size(), so this list is indexed from 1 here.
  for (size_t i = 1; i <= n; ++i) save_task_totals(i);
}

// Adds the row to the database only. The in-memory list gains it on the next load_tasks.
InsertResult Store::insert_task(const NewTaskRow& row) {
  const auto db_lock = lock_connection();
  SqliteStatement insert =
      db_.prepare(R"(INSERT INTO "transaction" ("jiaoyi", "password", "notes", "index") VALUES (?, ?, ?, ?))");
  insert.bind(1, row.jiaoyi).bind(2, row.password).bind(3, row.notes).bind(4, row.index);
  if (!insert.run()) return {false, insert.error_message()};
  return {true, {}};
}

TaskAlertCode Store::task_alert_code(std::string_view id) {
  const auto db_lock = lock_connection();
  TaskAlertCode code;
  SqliteStatement query = db_.prepare(R"(SELECT "notes", "index" FROM "transaction" WHERE "id" = ?)");
  query.bind(1, id);
  // A missing row and a failing step both leave `found` false.
  if (query.step() == Step::Row) {
    code.found = true;
    code.notes = query.text("notes");
    code.index = query.text("index");
  }
  return code;
}

}  // namespace korvex
