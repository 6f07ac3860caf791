// The write-ahead wait: a placement's order leaves once its row is committed
// in pexor.DB, so that a kill at any later moment leaves the order known to
// the next start.
//
// The pending store's writer says which rows it was given, which it
// committed, and when the database cannot take writes (another program holds
// it, or the disk refuses them): during such a spell a placement does not
// wait, and its order leaves without its row. Only then, or when a wait runs
// out its bound, does an order leave without its committed row; the mark
// beside pexor.DB (trading/unwritten_rows_mark.h) is raised before it leaves
// and lowered once every such row is written and the spell is over.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace korvex {

// What the wait for a placed entry's row gave.
enum class RowCommit {
  kCommitted,   // the row is in the database
  kNoStore,     // nothing is stored (no store installed)
  kNotWritten,  // the database cannot take writes now: the row follows later
  kTimedOut,    // the write did not end within the bound: the row follows later
};

class RowCommitWait {
 public:
  // The writer was given the row of the placement numbered `seq`: its
  // placement waits for the commit, unless the database cannot take writes.
  void expect(uint64_t seq);
  // The placement's wait, at most `bound`. An order that is to leave without
  // its committed row has the mark raised before this returns.
  RowCommit wait(uint64_t seq, std::chrono::milliseconds bound);

  // The rows of these entries are committed.
  void committed(const std::vector<uint64_t>& seqs);
  // The database cannot take writes: the placements waiting go at once, and
  // those placed until end_spell() do not wait. True when the spell begins
  // with this call.
  bool begin_spell();
  // Every row and the totals kept during the spell are written. Returns how
  // many orders left without their rows during it.
  size_t end_spell();
  // The rows queued so far will never be written (the store changed): the
  // placements waiting go; the mark stays as it is.
  void drop_all();

 private:
  void raise_mark_locked();
  void lower_mark_if_done_locked();

  enum class State { kPending, kCommitted, kNotWritten };
  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<uint64_t, State> awaited_;
  // Entries whose orders left without their committed rows, rows not written yet.
  std::unordered_set<uint64_t> out_unwritten_;
  bool spell_ = false;
  size_t spell_orders_ = 0;  // orders that left without their rows during the spell
  bool mark_ = false;        // as last set
};

}  // namespace korvex
