// What the pages and dialogs need of the main window, and nothing more. The
// main window implements it; a page reports what happened through this host
// or through its own Qt signals, which the window connects, and never sees
// the window itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

class QWidget;

namespace korvex {

class Store;
class UiSeam;

// How long the start button and the account page wait for the account reload
// they started.
inline constexpr std::chrono::milliseconds kReloadWaitBound{5000};

class WindowHost {
 public:
  virtual ~WindowHost() = default;

  enum Page { kHomePage = 0, kSettingsPage = 1, kAccountPage = 2, kTaskPage = 3, kLogPage = 4 };

  // The window the pages' dialogs belong to.
  virtual QWidget& window_widget() = 0;
  virtual UiSeam& ui() const = 0;
  virtual Store& store() const = 0;
  // The folder beside which the daily log folder lies: the program's folder
  // (the database's folder when the options choose one, else the executable's).
  virtual std::filesystem::path program_folder() const = 0;

  // Empties the follow drop-down and loads the new accounts on a thread; the
  // result is a ticket for wait_for_account_reload.
  virtual std::uint64_t reload_accounts() = 0;
  // Keeps the window responsive until that reload is shown (or `bound`).
  virtual bool wait_for_account_reload(std::uint64_t ticket, std::chrono::milliseconds bound = kReloadWaitBound) = 0;
  // Loads the new tasks on the window thread.
  virtual void load_tasks_here() = 0;
  // Shows page `page` of the tab.
  virtual void show_page(Page page) = 0;
};

}  // namespace korvex
