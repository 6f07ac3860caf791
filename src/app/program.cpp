#include "app/program.h"

#include "trading/records.h"

namespace korvex {

void create_globals(bool /*simulated_trading*/) {
  g_accounts.clear();
  g_tasks.clear();
  g_receiving = 0;
  g_okx_base_url = "https://www.okx.com";
}

void free_globals() {
  g_receiving = 0;
  g_accounts.clear();
  g_tasks.clear();
}

}  // namespace korvex
