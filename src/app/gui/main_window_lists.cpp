// The main window's two lists: the accounts (with the follow column and its
// drop-down) and the tasks, their loads on threads, their deletes, and the
// home page's account choice of figures.
#include "app/gui/main_window.h"

#include <QColor>
#include <QComboBox>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QTableWidget>

#include <algorithm>

#include "app/gui/window_thread.h"
#include "app/profit_stats.h"
#include "app/receiving.h"
#include "app/secret_box.h"
#include "app/store.h"
#include "trading/records.h"
#include "util/thread_helpers.h"

namespace korvex {

namespace {

// Account columns as title and width. Width 0 hides columns 1 to 4 and 6; index 5 is kFollowColumn
// and index 6 holds the record id, so reordering rows here shifts the cell indexes add_account_row
// and sync_account_rows write.
const ListColumn kAccountColumns[] = {
    {"账号备注", 210},
    {"apikey", 0},
    {"PASSPHRASE", 0},
    {"Skey", 0},
    {"钉钉API", 0},
    {"跟单交易对", 210},
    {"数据id", 0},
};

// Task columns: cells 1 to 3 are the changing figures written by update_task_row; cells 0, 4 and 5
// are written once by add_task_row, and 4 and 5 are hidden by their width 0.
const ListColumn kTaskColumns[] = {
    {"币种", 128},
    {"累计盈亏", 80},
    {"累计手续费", 80},
    {"最后一次信号", 120},
    {"数据库id", 0},
    {"通信秘钥", 0},
};

// Column of the follow text in the account list.
constexpr int kFollowColumn = 5;

// Reuses the cell's item when one exists, so a repeated update only changes its text; otherwise a
// new item is handed to the list, which then owns it.
void set_cell(QTableWidget& list, int row, int column, const QString& text) {
  if (QTableWidgetItem* item = list.item(row, column)) {
    item->setText(text);
  } else {
    list.setItem(row, column, new QTableWidgetItem(text));
  }
}


// Column count, header titles and widths all come from the one table, so the table's order is the
// list's column order.
void setup_columns(QTableWidget& list, std::span<const ListColumn> columns) {
  list.setColumnCount(static_cast<int>(columns.size()));
  QStringList titles;
  for (const ListColumn& c : columns) titles << QString::fromUtf8(c.title);
  list.setHorizontalHeaderLabels(titles);
  for (int i = 0; i < static_cast<int>(columns.size()); ++i) {
    list.setColumnWidth(i, columns[i].width);
    // Width 0 hides the column; its cells still hold their values.
    list.setColumnHidden(i, columns[i].width == 0);
    if (QTableWidgetItem* header = list.horizontalHeaderItem(i)) header->setForeground(QColor(0, 0, 0, 254));
  }
  // The last shown column takes what the list's width leaves, so the
  // columns never run past it (no sideways scrolling that would hide the
  // start of the first column).
  int last_shown = -1;
  // For the account columns the last width above 0 is index 5, for the task columns index 3; if
  // every width were 0 no column would stretch.
  for (int i = 0; i < static_cast<int>(columns.size()); ++i)
    if (columns[i].width > 0) last_shown = i;
  if (last_shown >= 0) list.horizontalHeader()->setSectionResizeMode(last_shown, QHeaderView::Stretch);
  list.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

// First entry of the selection model's selected rows, or -1 when none is selected; callers treat
// -1 as "do nothing".
int selected_row(const QTableWidget& list) {
  const QModelIndexList rows = list.selectionModel()->selectedRows();
  return rows.isEmpty() ? -1 : rows.first().row();
}

// Removes a deleted row and leaves no row chosen: the view would choose the
// next one, and a second click (a double-click) would delete that too.
void remove_row_unselected(QTableWidget& list, int row) {
  list.removeRow(row);
  list.clearSelection();
  list.setCurrentIndex(QModelIndex());
}

// Pointer and length are passed together, so the view need not end in a null byte.
QString qtext(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

std::span<const ListColumn> MainWindow::account_columns() { return kAccountColumns; }
std::span<const ListColumn> MainWindow::task_columns() { return kTaskColumns; }
void MainWindow::setup_account_list_columns() { setup_columns(*controls_.account_list, kAccountColumns); }
void MainWindow::setup_task_list_columns() { setup_columns(*controls_.task_list, kTaskColumns); }

// Appends at the end and returns the new row's index; the follow cell (column 5) is left for the
// caller to fill.
int MainWindow::add_account_row(const std::string& name, const std::string& id) {
  const int row = controls_.account_list->rowCount();
  controls_.account_list->insertRow(row);
  set_cell(*controls_.account_list, row, 0, qtext(name));
  // Cells 1 to 4 would hold the secrets; they never reach a widget.
  for (int c = 1; c <= 4; ++c) set_cell(*controls_.account_list, row, c, QString());
  set_cell(*controls_.account_list, row, 6, qtext(id));
  return row;
}

// The three figures go through update_task_row, so a new row and an updated one are filled by the
// same code.
void MainWindow::add_task_row(const std::string& jiaoyi, const std::string& profit, const std::string& commission,
                              const std::string& signal, const std::string& id, const std::string& password) {
  const int row = controls_.task_list->rowCount();
  controls_.task_list->insertRow(row);
  set_cell(*controls_.task_list, row, 0, qtext(jiaoyi));
  set_cell(*controls_.task_list, row, 4, qtext(id));
  set_cell(*controls_.task_list, row, 5, qtext(password));
  update_task_row(row, profit, commission, signal);
}

void MainWindow::update_task_row(int row, const std::string& profit, const std::string& commission,
                                 const std::string& signal) {
  // A row the list does not have yet is ignored, such as a task the store holds before
  // sync_task_rows has appended it.
  if (row < 0 || row >= controls_.task_list->rowCount()) return;
  set_cell(*controls_.task_list, row, 1, qtext(profit));
  set_cell(*controls_.task_list, row, 2, qtext(commission));
  set_cell(*controls_.task_list, row, 3, qtext(signal));
}

// Rows are appended from the records, so the list follows the array however
// the loads of several threads interleave.
void MainWindow::sync_account_rows() {
  const auto records = g_accounts.snapshot();
  // Only records past the current row count are appended and existing rows are never rewritten:
  // with 3 rows and 5 records, records 3 and 4 become rows 3 and 4.
  for (size_t i = static_cast<size_t>(controls_.account_list->rowCount()); i < records.size(); ++i) {
    std::string name, id, documentary, password;
    {
      std::lock_guard lock(records[i]->mu);
      name = records[i]->name;
      id = records[i]->id;
      documentary = records[i]->documentary;
      password = records[i]->password;
    }
    const int row = add_account_row(name, id);
    set_cell(*controls_.account_list, row, kFollowColumn, qtext(follow_text(documentary, password)));
  }
}

void MainWindow::sync_task_rows() {
  const auto records = g_tasks.snapshot();
  // Rows below the list's count are updated in place and the rest appended: with 2 rows and 3
  // records, rows 0 and 1 are updated and one row is added; rows beyond the records stay as they
  // are.
  for (size_t i = 0; i < records.size(); ++i) {
    std::string jiaoyi, profit, commission, signal, id, password;
    {
      std::lock_guard lock(records[i]->mu);
      jiaoyi = records[i]->jiaoyi;
      profit = float_text(records[i]->profit);
      commission = float_text(records[i]->commission);
      signal = saved_signal(*records[i]);
      id = records[i]->id;
      password = records[i]->password;
    }
    if (i >= static_cast<size_t>(controls_.task_list->rowCount())) {
      add_task_row(jiaoyi, profit, commission, signal, id, password);
    } else {
      update_task_row(static_cast<int>(i), profit, commission, signal);
    }
  }
}

void MainWindow::refresh_follow_cells() {
  const auto records = g_accounts.snapshot();
  // Bounded by both counts, so a record without a row, or a row without a record, is skipped.
  const size_t rows = std::min(records.size(), static_cast<size_t>(controls_.account_list->rowCount()));
  for (size_t i = 0; i < rows; ++i) {
    std::string documentary, password;
    {
      std::lock_guard lock(records[i]->mu);
      documentary = records[i]->documentary;
      password = records[i]->password;
    }
    // Only released accounts get their follow cell rewritten; every other cell keeps its text.
    if (documentary == kFollowReleased)
      set_cell(*controls_.account_list, static_cast<int>(i), kFollowColumn, qtext(follow_text(documentary, password)));
  }
}

void MainWindow::rebuild_follow_dropdown() {
  // Cleared first, so each rebuild shows exactly the store's current titles; an item made with the
  // list as parent is appended to it.
  follow_dropdown_->clear();
  for (const std::string& title : store_->follow_items()) {
    auto* item = new QListWidgetItem(qtext(title), follow_dropdown_);
    item->setSizeHint(QSize(0, 20));
    item->setForeground(QColor(0, 0, 255));
  }
}

std::uint64_t MainWindow::reload_accounts() { return reload_accounts_then({}); }

std::uint64_t MainWindow::reload_accounts_then(std::function<void()> loaded) {
  store_->clear_follow_items();
  follow_dropdown_->clear();
  // Each reload takes the next ticket: after two calls the second returns 2, and waiting on 2
  // means that reload has finished.
  const std::uint64_t ticket = ++account_reloads_started_;
  std::shared_ptr<Store> store = store_;
  std::shared_ptr<SecretBox> secrets = secrets_;
  QPointer<QObject> window = this;
  // The thread holds its own shared_ptr copies of the store and secrets; the load runs on the
  // worker and the widget work is posted back to the window thread.
  const ThreadId id = start_registered_thread([store, secrets, window, this, ticket, loaded = std::move(loaded)] {
    store->load_accounts();
    post_to_window(window, [this, ticket, loaded] {
      sync_account_rows();
      rebuild_follow_dropdown();
      // max keeps the finished count from going down when posts arrive out of order: if ticket 3
      // finishes before 2, the count stays 3.
      account_reloads_done_ = std::max(account_reloads_done_, ticket);
      if (loaded) loaded();
    });
  });
  // When the thread could not start, the ticket counts as finished so a wait on it does not run to
  // its bound; `loaded` is not called then.
  if (id == 0) account_reloads_done_ = std::max(account_reloads_done_, ticket);
  return ticket;
}

bool MainWindow::wait_for_account_reload(std::uint64_t ticket, std::chrono::milliseconds bound) {
  // True once this ticket's reload, or a later one, has finished within `bound`.
  return wait_on_window_thread([this, ticket] { return account_reloads_done_ >= ticket; }, bound);
}

void MainWindow::load_tasks_thread() {
  std::shared_ptr<Store> store = store_;
  std::shared_ptr<SecretBox> secrets = secrets_;
  QPointer<QObject> window = this;
  start_registered_thread([store, secrets, window, this] {
    store->load_tasks();
    post_to_window(window, [this] { sync_task_rows(); });
  });
}

// Same load and sync as load_tasks_thread, but run on the calling thread and finished before it
// returns.
void MainWindow::load_tasks_here() {
  store_->load_tasks();
  sync_task_rows();
}

void MainWindow::install_task_change_hook() {
  // The writer saves the task (receiving's hook); the list shows it.
  QPointer<QObject> window = this;
  // The observer is called with the changed task; the row update is posted to the window thread,
  // and the QPointer becomes null once the window object is destroyed.
  receiving_->set_task_observer([window, this](const std::shared_ptr<TaskRecord>& task) {
    post_to_window(window, [this, task] {
      const size_t index = g_tasks.index_of(task.get());
      // index_of is used as 1-based with 0 meaning not found: a task no longer in g_tasks is
      // skipped, and index 3 updates row 2.
      if (index == 0) return;
      std::string profit, commission, signal;
      {
        std::lock_guard lock(task->mu);
        profit = float_text(task->profit);
        commission = float_text(task->commission);
        signal = saved_signal(*task);
      }
      update_task_row(static_cast<int>(index - 1), profit, commission, signal);
    });
  });
}

void MainWindow::on_follow_list_event(const QString& item_title) {
  follow_dropdown_->hide();
  const int row = selected_row(*controls_.account_list);
  if (row < 0) return;
  set_cell(*controls_.account_list, row, kFollowColumn, item_title);
  // Row r stands for store record r + 1, as in the deletes below.
  store_->apply_follow_choice(static_cast<size_t>(row) + 1, item_title.toStdString());
  controls_.account_list->clearSelection();
}

void MainWindow::delete_selected_account() {
  const int row = selected_row(*controls_.account_list);
  if (row < 0) return;
  // The row is removed only when the store reports the delete; otherwise the list is unchanged.
  if (store_->delete_account(static_cast<size_t>(row) + 1)) remove_row_unselected(*controls_.account_list, row);
}

void MainWindow::delete_selected_task() {
  const int row = selected_row(*controls_.task_list);
  if (row < 0) return;
  // A refused delete returns before any row, follow cell or reload is touched.
  if (!store_->delete_task(static_cast<size_t>(row) + 1)) return;
  remove_row_unselected(*controls_.task_list, row);
  // Its followers are released: their cells now, the drop-down by a reload.
  refresh_follow_cells();
  reload_accounts();
}

void MainWindow::show_selected_account_profits(int index) {
  // A negative index means no item, so the labels keep their figures.
  if (index < 0) return;
  const std::string id = controls_.account_choice->itemData(index, Qt::UserRole).toString().toStdString();
  for (const auto& account : g_accounts.snapshot()) {
    std::string today, yesterday, week;
    {
      std::lock_guard lock(account->mu);
      // continue leaves the braces, so the mutex is released before the next account is checked.
      if (account->id != id) continue;
      today = account->pnl_today;
      yesterday = account->pnl_yesterday;
      week = account->pnl_7days;
    }
    // An empty figure is shown as 0.00.
    auto shown = [](const std::string& t) { return t.empty() ? QStringLiteral("0.00") : qtext(t); };
    controls_.today_label->setText(shown(today));
    controls_.yesterday_label->setText(shown(yesterday));
    controls_.week_label->setText(shown(week));
    return;
  }
  // The account is gone: the item does nothing.
}

void MainWindow::popup_follow_list(QPoint pos) {
  // The drop-down opens only when tasks exist, an account row is selected and the current column
  // is the follow column; `pos` is taken relative to the list's screen rectangle and the size is
  // fixed at 200 by 200.
  if (g_tasks.size() == 0) return;
  if (selected_row(*controls_.account_list) < 0) return;
  if (controls_.account_list->currentColumn() != kFollowColumn) return;
  const QRect r = control_screen_rect(*controls_.account_list);
  follow_dropdown_->setGeometry(r.left() + pos.x(), r.top() + pos.y(), 200, 200);
  follow_dropdown_->show();
}

}  // namespace korvex
