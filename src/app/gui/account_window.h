// The API-account dialog and the key check of the account page.
#pragma once

namespace korvex {

class MainWindow;

// Click of 按钮_导入API ("导入API").
void open_account_window(MainWindow& window);
// Click of 按钮_导入系统 ("验证账号").
void start_account_test(MainWindow& window);

}  // namespace korvex
