// What the start learns of the last run's end that pexor.DB cannot tell it:
// orders that may have reached OKX without their rows. Two ends leave such
// orders: a run that ended with its mark raised (trading/unwritten_rows_mark.h:
// a kill, or a close, while pexor.DB was held or refused the rows), and a run
// the whole system went down under (a power cut, a crash of the system),
// which may lose the database's last writes. The instance lock tells the
// latter: a lock left behind in another boot than this one.
//
// Either one is said once, at the start: one run-log line and one notice to
// every account's robot, sending the trader to check the positions and their
// protective orders on OKX. A plain kill of the program in the same boot,
// with the mark lowered, loses no row and is not named here.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace korvex {

struct LastRunEnd {
  bool system_went_down = false;  // the last run's lock was taken in another boot
  bool rows_unwritten = false;    // the last run ended with its mark raised
  bool orders_unknown() const { return system_went_down || rows_unwritten; }
};

// The causes, each with what it cost, and the advice after them.
inline constexpr std::string_view kSystemWentDownCause =
    "上次运行期间系统意外关机或崩溃（如断电），最后写入pexor.DB的订单记录可能丢失";
inline constexpr std::string_view kRowsUnwrittenCause =
    "上次运行结束时pexor.DB被占用或无法写入，已发出订单的记录未能全部写入";
inline constexpr std::string_view kUnknownOrdersAdvice =
    "：这些订单本次运行不会跟进、保护或计入任务累计数据，请到OKX核对各账号的持仓和止盈止损委托";

// The boot a lock file of QLockFile was taken in (its fifth line); empty when
// there is no file or it names no boot.
std::string lock_file_boot_id(const std::filesystem::path& lock_file);
// This boot's id, as the lock file keeps it; empty when the system gives none.
std::string current_boot_id();
// Whether a lock taken in `lock_boot` was left by a run the system went down
// under: both boots known and different.
bool boot_changed(std::string_view lock_boot, std::string_view this_boot);

// The run-log line and the notices' text: the causes, then the advice; empty
// when no order is unknown.
std::string last_run_end_text(const LastRunEnd& end);

// Queues `text` for the robot of every loaded account (g_accounts) that has a
// token, registering those not registered yet; returns at once.
void notify_every_account(std::string_view text);

}  // namespace korvex
