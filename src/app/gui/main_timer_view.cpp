/*
 * Gives the main timer its view of the window: the log boxes, the profit labels, the account
 * choice and the program folder. WindowTimerHost keeps a copy of the control pointers and a
 * QPointer to the window, and each method that touches a control first checks that pointer, so a
 * host still held after the window is gone returns empty values and changes nothing. MainTimerView
 * only stores what its constructor is given and builds a new host from it on every timer_host()
 * call. Each tick of on_main_timer hands such a new host to the free korvex::on_main_timer.
 */
#include "app/gui/main_timer_view.h"

#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QSignalBlocker>

#include <string>
#include <utility>

#include "app/gui/daily_log_box.h"
#include "app/gui/window_thread.h"

namespace korvex {
namespace {

// The view's data and size are passed together, so the text needs no terminating null; the bytes
// are read as UTF-8.
QString qtext(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

std::string utf8(const QString& s) { return s.toStdString(); }

class WindowTimerHost : public MainTimerHost {
 public:
  WindowTimerHost(const QPointer<QObject>& window, const MainWindowControls& controls, std::filesystem::path folder,
                  std::function<void()> daily_log_saved)
      : window_(window), c_(controls), folder_(std::move(folder)), daily_log_saved_(std::move(daily_log_saved)) {}

  // The window is only looked at on the window thread; the task keeps the
  // host it needs.
  void post_to_window(std::function<void()> task) override { korvex::post_to_window(window_, std::move(task)); }
  // Only the small box's text is read; the result is an empty string once the window is gone.
  std::string log_text() override { return window_ ? daily_log_box_text(*c_.small_log) : std::string(); }
  void clear_log_boxes() override {
    if (!window_) return;
    c_.small_log->clear();
    c_.large_log->clear();
  }
  // The three texts come back in the order today, yesterday, seven days; once the window is gone
  // the result is an empty ProfitLabels.
  ProfitLabels shown_profit_labels() override {
    if (!window_) return {};
    return {utf8(c_.today_label->text()), utf8(c_.yesterday_label->text()), utf8(c_.week_label->text())};
  }
  void show_profit_labels(const ProfitLabels& labels, const std::string& update_time) override {
    if (!window_) return;
    c_.today_label->setText(qtext(labels.today));
    c_.yesterday_label->setText(qtext(labels.yesterday));
    c_.week_label->setText(qtext(labels.seven_days));
    c_.update_time_label->setText(qtext(update_time));
  }
  void refill_account_choice(const std::vector<AccountChoiceItem>& items) override {
    if (!window_) return;
    QComboBox& box = *c_.account_choice;
    // The id kept as the current item's data is read before the clear, so the same account can be
    // chosen again in the new list.
    const QString chosen = box.currentData().toString();
    // Filling is not a choice of the trader's.
    const QSignalBlocker quiet(box);
    // The clear, the first addItem and setCurrentIndex can each change the current index; the
    // blocker keeps those changes from reaching the window's currentIndexChanged handler.
    box.clear();
    // The box can start out hidden, and a refill shows it even when `items` is empty.
    box.show();
    for (const auto& item : items) box.addItem(qtext(item.name), qtext(item.id));
    // If the kept id was "a2" and the new items are a1 and a2, findData gives 1 and item 1 is
    // chosen; if the id is empty or gone, the box keeps the index that filling left it.
    if (const int again = chosen.isEmpty() ? -1 : box.findData(chosen); again >= 0) box.setCurrentIndex(again);
  }
  std::string chosen_account_id() override {
    if (!window_) return {};
    const QComboBox& box = *c_.account_choice;
    // The result is an empty id when the box has no items or no current item.
    return box.count() > 0 && box.currentIndex() >= 0 ? utf8(box.currentData().toString()) : std::string();
  }
  // The folder needs no window check: it is a copy held by the host.
  std::filesystem::path program_folder() override { return folder_; }
  void daily_log_saved() override {
    // The callback runs only while the window lives and only if one was given.
    if (window_ && daily_log_saved_) daily_log_saved_();
  }

 private:
  // The controls are the window's and go with it.
  const QPointer<QObject> window_;
  const MainWindowControls c_;
  const std::filesystem::path folder_;
  const std::function<void()> daily_log_saved_;
};

}  // namespace

MainTimerView::MainTimerView(QObject& window, const MainWindowControls& controls, std::filesystem::path program_folder,
                             std::function<void()> daily_log_saved)
    : window_(&window),
      controls_(controls),
      folder_(std::move(program_folder)),
      daily_log_saved_(std::move(daily_log_saved)) {}

std::shared_ptr<MainTimerHost> MainTimerView::timer_host() const {
  // Every call builds a new host from copies of the stored values, with its own QPointer, so the
  // host can outlive this view.
  return std::make_shared<WindowTimerHost>(window_, controls_, folder_, daily_log_saved_);
}

// Each tick gets a new host.
void MainTimerView::on_main_timer() { korvex::on_main_timer(timer_host()); }

}  // namespace korvex
