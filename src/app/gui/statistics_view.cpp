#include "app/gui/statistics_view.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QSignalBlocker>

#include <string>
#include <utility>

#include "app/gui/main_window.h"

namespace korvex {
namespace {

QString qtext(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

std::string utf8(const QString& s) { return s.toStdString(); }

std::string box_text_for_file(const QPlainTextEdit& box) { return daily_log_text(utf8(box.toPlainText())); }

class WindowTimerHost : public MainTimerHost, public std::enable_shared_from_this<WindowTimerHost> {
 public:
  explicit WindowTimerHost(MainWindow& window) : window_(&window), folder_(program_folder_of(window)) {}

  // The pointer is only looked at on the window thread, inside the task.
  void post_to_window(std::function<void()> task) override {
    QMetaObject::invokeMethod(
        qApp,
        [self = shared_from_this(), task = std::move(task)] {
          if (self->window_) task();
        },
        Qt::QueuedConnection);
  }
  std::string log_text() override { return window_ ? box_text_for_file(window_->small_log()) : std::string(); }
  void clear_log_boxes() override {
    if (!window_) return;
    window_->small_log().clear();
    window_->large_log().clear();
  }
  ProfitLabels shown_profit_labels() override {
    if (!window_) return {};
    return {utf8(window_->today_label().text()), utf8(window_->yesterday_label().text()),
            utf8(window_->week_label().text())};
  }
  void show_profit_labels(const ProfitLabels& labels, const std::string& update_time) override {
    if (!window_) return;
    window_->today_label().setText(qtext(labels.today));
    window_->yesterday_label().setText(qtext(labels.yesterday));
    window_->week_label().setText(qtext(labels.seven_days));
    window_->update_time_label().setText(qtext(update_time));
  }
  void refill_account_choice(const std::vector<AccountChoiceItem>& items) override {
    if (!window_) return;
    QComboBox& box = window_->account_choice();
    const QString chosen = box.currentData().toString();
    // Filling is not a choice of the trader's.
    const QSignalBlocker quiet(box);
    box.clear();
    box.show();
    for (const auto& item : items) box.addItem(qtext(item.name), qtext(item.id));
    if (const int again = chosen.isEmpty() ? -1 : box.findData(chosen); again >= 0) box.setCurrentIndex(again);
  }
  std::string chosen_account_id() override {
    if (!window_) return {};
    const QComboBox& box = window_->account_choice();
    return box.count() > 0 && box.currentIndex() >= 0 ? utf8(box.currentData().toString()) : std::string();
  }
  std::filesystem::path program_folder() override { return folder_; }
  void daily_log_saved() override {
    if (window_) window_->discard_log_journal();
  }

 private:
  QPointer<MainWindow> window_;
  const std::filesystem::path folder_;
};

}  // namespace

std::filesystem::path program_folder_of(const MainWindow& window) {
  return program_folder(window.options().database_folder);
}

std::shared_ptr<MainTimerHost> make_timer_host(MainWindow& window) {
  return std::make_shared<WindowTimerHost>(window);
}

void on_main_timer(MainWindow& window) { on_main_timer(make_timer_host(window)); }

void start_profit_display(MainWindow& window) {
  std::shared_ptr<MainTimerHost> host = make_timer_host(window);
  // The figures are read on the window thread, for the account the choice
  // shows then.
  profit_display_thread_entry([host](const ProfitLabels&, const std::string& update_time) {
    host->post_to_window([host, update_time] {
      host->show_profit_labels(profit_label_texts(host->chosen_account_id()), update_time);
    });
  });
}

DailyLogSave save_daily_log(MainWindow& window) {
  return save_daily_log(program_folder_of(window), box_text_for_file(window.small_log()));
}

}  // namespace korvex
