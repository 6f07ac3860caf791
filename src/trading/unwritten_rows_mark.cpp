#include "trading/unwritten_rows_mark.h"

namespace korvex {

void set_unwritten_rows_mark(bool) {}

}  // namespace korvex
