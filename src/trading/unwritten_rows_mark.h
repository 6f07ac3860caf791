// Whether orders may be out at the exchange without their rows in pexor.DB,
// kept beside the file so that the start after a kill knows it.
//
// The pending store's writer raises the mark when an order leaves without
// its committed row (the database held by another program, or refusing the
// write) and lowers it once every such row and the totals are written.
//
// The mark is one byte in a file of its own, made at the start while there
// is room, then only overwritten in place: raising it needs no new space on
// the disk, no sync and no wait for one, so it works on a full disk and
// never holds up an order. A mark that cannot be written is left as it is,
// without a word: the database's own failure has its line already.
#pragma once

#include <filesystem>

namespace korvex {

// The mark's file for a database: "pexor.DB.unwritten" beside pexor.DB.
std::filesystem::path unwritten_rows_mark_path(const std::filesystem::path& database);

// Takes `file` as this run's mark, lowered, and returns whether the last run
// left it raised. Called at the start, by the copy that holds the database's
// instance lock, before receiving starts; until then (and when the file
// cannot be made) raising and lowering only change the state in memory. An
// empty path lets go of the file.
bool place_unwritten_rows_mark(const std::filesystem::path& file);

// Any thread; costs an atomic load when the mark is already so.
void set_unwritten_rows_mark(bool unwritten);

}  // namespace korvex
