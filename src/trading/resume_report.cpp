/*
 * Counts the entries resumed from the last run's stored rows as they end, and writes one run-log
 * line once the load is over and none of them is still open. resume_load_began and
 * resume_entry_expected raise `loading`, `open` and `total` in g_resume under g_resume_mu.
 * note_resumed_fill records each found fill by the entry's seq, and note_resumed_end turns a
 * recorded fill into the filled and counted totals and a position. Whichever of resume_load_ended
 * or the last note_resumed_end finds the resume finished takes it out, resets the state, and
 * reports after releasing the lock. clear_resume_report drops the resume under way.
 */
#include "trading/resume_report.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "trading/run_log.h"
#include "trading/standing_protection.h"

namespace korvex {

namespace {

// Equal only for the same account record (pointer identity), the same index and the same
// instrument, so two fills on one position name it once.
struct Position {
  std::shared_ptr<AccountRecord> account;
  size_t index = 0;
  std::string instId;
  bool operator==(const Position& other) const {
    return account == other.account && index == other.index && instId == other.instId;
  }
};

struct Resume {
  bool loading = false;
  size_t open = 0;  // expected and not ended
  size_t total = 0;
  size_t filled = 0;
  size_t counted = 0;
  // An entry's value is true once any call said its fill is counted.
  std::map<uint64_t, bool> fills;   // resumed entries still listed whose fill was found: counted or not
  std::vector<Position> positions;  // those the fills left, in the order first seen
};

std::mutex g_resume_mu;
Resume g_resume;

// A null account gives an empty name; the record's own lock guards the read.
std::string account_name(const std::shared_ptr<AccountRecord>& account) {
  if (!account) return {};
  std::lock_guard lock(account->mu);
  return account->name;
}

// The line, once the counts are final. Reads each position's cover, so it
// runs outside the resume's lock.
void report(const Resume& done) {
  size_t protected_positions = 0;
  std::string bare;
  std::string unknown;
  for (const Position& p : done.positions) {
    const std::string name = log_value(account_name(p.account)) + " " + log_value(p.instId);
    // kUnknown and kNotSeen both land in the unknown list; kFlat and kNoneAsked are neither
    // counted nor named.
    switch (position_cover(p.account, p.index, p.instId)) {
      case PositionCover::kProtected: ++protected_positions; break;
      // Names are joined with "、", with none before the first.
      case PositionCover::kBare: bare += (bare.empty() ? "" : "、") + name; break;
      case PositionCover::kUnknown:
      case PositionCover::kNotSeen: unknown += (unknown.empty() ? "" : "、") + name; break;
      case PositionCover::kFlat:
      case PositionCover::kNoneAsked: break;
    }
  }
  // Unfilled is total minus filled; for example total 5 and filled 3 prints 2. Filled never
  // exceeds total, since each end of a found fill also lowers `open`.
  std::string text = "\r\n" + std::string(kResumeDoneText) + "共" + std::to_string(done.total) + "笔，成交" +
                     std::to_string(done.filled) + "笔，计入任务累计" + std::to_string(done.counted) + "笔，未成交" +
                     std::to_string(done.total - done.filled) + "笔\r\n已挂止盈止损的持仓：" +
                     std::to_string(protected_positions) + "个";
  if (!bare.empty()) text += "\r\n持仓没有止盈止损保护，请立即处理：" + bare;
  if (!unknown.empty()) text += "\r\n持仓或止盈止损未知，请到OKX核对：" + unknown;
  append_log(0, text);
}

// Under g_resume_mu: the finished resume, taken out, once nothing is open.
std::optional<Resume> take_if_done() {
  // A load that expected no entries never reports, and a still-running load holds the line back
  // even when `open` is 0.
  if (g_resume.loading || g_resume.open != 0 || g_resume.total == 0) return std::nullopt;
  Resume done = std::move(g_resume);
  // The moved-from global is reassigned so the next resume starts from zeroed counts and empty
  // lists.
  g_resume = Resume();
  return done;
}

}  // namespace

void resume_load_began() {
  std::lock_guard lock(g_resume_mu);
  g_resume.loading = true;
}

void resume_entry_expected() {
  std::lock_guard lock(g_resume_mu);
  ++g_resume.open;
  ++g_resume.total;
}

void resume_load_ended() {
  std::optional<Resume> done;
  {
    std::lock_guard lock(g_resume_mu);
    g_resume.loading = false;
    done = take_if_done();
  }
  // Outside the lock, since report takes each position's own lock through position_cover.
  if (done) report(*done);
}

void note_resumed_fill(const PendingOrder& entry, bool counted) {
  if (!entry.resumed) return;
  std::lock_guard lock(g_resume_mu);
  // operator[] inserts false for a new seq; OR-ing keeps a true even if a later call passes false.
  bool& was = g_resume.fills[entry.seq];
  was = was || counted;
}

void note_resumed_end(const PendingOrder& entry) {
  if (!entry.resumed) return;
  std::optional<Resume> done;
  {
    std::lock_guard lock(g_resume_mu);
    // An entry of a resume forgotten meanwhile (a new start) ends unseen.
    if (g_resume.open == 0) return;
    --g_resume.open;
    // Only an entry whose fill was found adds to filled and leaves a position; erasing it keeps a
    // second end of the same seq from counting twice.
    if (auto it = g_resume.fills.find(entry.seq); it != g_resume.fills.end()) {
      ++g_resume.filled;
      if (it->second) ++g_resume.counted;
      g_resume.fills.erase(it);
      const Position position{entry.account, static_cast<size_t>(entry.account_index), entry.instId};
      // Linear search keeps the positions in the order first seen.
      if (std::find(g_resume.positions.begin(), g_resume.positions.end(), position) == g_resume.positions.end())
        g_resume.positions.push_back(position);
    }
    done = take_if_done();
  }
  if (done) report(*done);
}

void clear_resume_report() {
  std::lock_guard lock(g_resume_mu);
  g_resume = Resume();
}

}  // namespace korvex
