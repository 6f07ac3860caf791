/*
 * Holds each placement's order until its row is committed, tracking every awaited seq in awaited_
 * under mu_ and waking waiters through cv_. expect registers a seq, wait blocks up to its bound
 * and then removes the seq, and committed, begin_spell and drop_all change the states that waiters
 * see. A seq that leaves without its committed row goes into out_unwritten_ and raises the mark.
 * The mark is lowered once no spell is on and every such row has been committed.
 */
#include "trading/row_commit_wait.h"

#include "trading/unwritten_rows_mark.h"

namespace korvex {

void RowCommitWait::expect(uint64_t seq) {
  std::lock_guard lock(mu_);
  // During a spell the seq starts as kNotWritten, so its wait returns without blocking.
  awaited_[seq] = spell_ ? State::kNotWritten : State::kPending;
}

RowCommit RowCommitWait::wait(uint64_t seq, std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  auto it = awaited_.find(seq);
  // A seq never expected means no store took its row.
  if (it == awaited_.end()) return RowCommit::kNoStore;
  // If the bound runs out the state is still kPending, which falls through to kTimedOut.
  if (it->second == State::kPending) cv_.wait_for(lock, bound, [&] { return awaited_.at(seq) != State::kPending; });
  const State state = awaited_.at(seq);
  // Erased here, so a commit arriving later takes the other branch in committed() and clears
  // out_unwritten_.
  awaited_.erase(seq);
  if (state == State::kCommitted) return RowCommit::kCommitted;
  // The mark goes up before the order leaves: a kill from now on may leave
  // an order out that pexor.DB does not hold.
  out_unwritten_.insert(seq);
  raise_mark_locked();
  if (state == State::kNotWritten) {
    // Only spell departures are counted; timed-out ones are not.
    ++spell_orders_;
    return RowCommit::kNotWritten;
  }
  return RowCommit::kTimedOut;
}

void RowCommitWait::committed(const std::vector<uint64_t>& seqs) {
  bool woke = false;
  {
    std::lock_guard lock(mu_);
    for (uint64_t seq : seqs) {
      if (auto it = awaited_.find(seq); it != awaited_.end()) {
        it->second = State::kCommitted;
        woke = true;
      } else {
        // A seq no longer awaited left without its row, and its commit now lets the mark come
        // down.
        out_unwritten_.erase(seq);
      }
    }
    lower_mark_if_done_locked();
  }
  if (woke) cv_.notify_all();
}

bool RowCommitWait::begin_spell() {
  bool began = false;
  {
    std::lock_guard lock(mu_);
    // True only for the call that turns the spell on; repeated calls return false.
    began = !spell_;
    spell_ = true;
    for (auto& [seq, state] : awaited_)
      if (state == State::kPending) state = State::kNotWritten;
  }
  cv_.notify_all();
  return began;
}

size_t RowCommitWait::end_spell() {
  std::lock_guard lock(mu_);
  spell_ = false;
  const size_t orders = spell_orders_;
  spell_orders_ = 0;
  lower_mark_if_done_locked();
  return orders;
}

void RowCommitWait::drop_all() {
  {
    std::lock_guard lock(mu_);
    for (auto& [seq, state] : awaited_)
      if (state == State::kPending) state = State::kNotWritten;
    // The spell ends here without lowering the mark, which stays up until a later commit or
    // end_spell finds out_unwritten_ empty.
    spell_ = false;
    spell_orders_ = 0;
  }
  cv_.notify_all();
}

// Under mu_, so that the mark's raising and lowering keep the order of the
// facts they follow.
void RowCommitWait::raise_mark_locked() {
  if (mark_) return;
  mark_ = true;
  set_unwritten_rows_mark(true);
}

void RowCommitWait::lower_mark_if_done_locked() {
  // For example, with a spell over but one seq still in out_unwritten_, the mark stays up.
  if (!mark_ || spell_ || !out_unwritten_.empty()) return;
  mark_ = false;
  set_unwritten_rows_mark(false);
}

}  // namespace korvex
