// Whether orders may be out at the exchange without their rows in pexor.DB,
// kept beside the file so that the start after a kill knows it.
//
// The pending store's writer raises the mark when an order leaves without
// its committed row (the database held by another program, or refusing the
// write) and lowers it once every such row and the totals are written.
#pragma once

namespace korvex {

void set_unwritten_rows_mark(bool unwritten);

}  // namespace korvex
