// Page 1 as the trader drives it: inventory, the save with its boxes, the
// set-up it starts and the code window it opens.
#include "app/gui/task_editor_page.h"

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QtTest/QTest>

#include <algorithm>
#include <string>
#include <vector>

#include "app/gui/code_windows.h"
#include "app/task_editor.h"
#include "gui_fixture.h"
#include "support/loopback_socket.h"

namespace korvex::task_editor_page_test {

class TaskEditorPage : public test::GuiTest {
 protected:
  template <class T>
  T* find(const char* name) {
    T* control = window->control<T>(name);
    EXPECT_NE(control, nullptr) << name;
    return control;
  }
  void type(const char* box, const QString& text) {
    QLineEdit* edit = find<QLineEdit>(box);
    edit->clear();
    QTest::keyClicks(edit, text);
  }
  void click(const char* name) { QTest::mouseClick(find<QAbstractButton>(name), Qt::LeftButton); }
  void choose_okx() { find<QComboBox>("组合框_交易平台")->setCurrentIndex(0); }
  // A known account in the database and at the exchange.
  void add_trader(const std::string& name) {
    add_user(name);
    exchange.add_account(name + "-key", name + "-secret", name + "-pass");
  }
  // Records every code window the save opens, with its boxes' texts.
  void record_code_windows() {
    ui.set_modal_handler([this](QDialog& dialog) {
      std::vector<std::string> texts;
      for (auto* box : dialog.findChildren<QPlainTextEdit*>()) texts.push_back(box->toPlainText().toStdString());
      opened.push_back({dialog.objectName().toStdString(), texts});
      return 0;
    });
  }
  struct Opened {
    std::string name;
    std::vector<std::string> texts;
  };
  std::vector<Opened> opened;
};

TEST_F(TaskEditorPage, InventoryAndStartState) {
  MainWindow& w = open_window();
  const auto differences = compare_with_table(w.root(), task_editor_controls());
  EXPECT_TRUE(differences.empty()) << ::testing::PrintToString(differences);

  const auto ticked = task_editor_ticked_at_start();
  for (const ControlSpec& row : task_editor_controls()) {
    if (row.kind != ControlKind::CheckBox) continue;
    const bool expected = std::any_of(ticked.begin(), ticked.end(),
                                      [&](const char* name) { return std::string_view(name) == row.name; });
    EXPECT_EQ(find<QCheckBox>(row.name)->isChecked(), expected) << row.name;
  }
  QComboBox* platform = find<QComboBox>("组合框_交易平台");
  ASSERT_EQ(platform->count(), 1);
  EXPECT_EQ(platform->itemText(0), QStringLiteral("OKX-欧易交易所"));
  EXPECT_EQ(platform->currentIndex(), -1);

  // The page read back is the plain layer's start contents.
  TaskEditorForm expected;
  const TaskEditorForm form = read_task_editor(w.root());
  EXPECT_EQ(form.platform_index, -1);
  EXPECT_EQ(form.comm_key, std::string(kBuiltInCommKey));
  expected.comm_key = form.comm_key;
  const auto template_of = [](TaskEditorForm f) {
    f.platform_index = 0;
    return build_alert_template(check_task_editor(f, {}).args);
  };
  EXPECT_EQ(template_of(form), template_of(expected));
}

TEST_F(TaskEditorPage, TheKeySettingFillsTheKeyBox) {
  test::ScopedEnv key("KORVEX_DEFAULT_COMM_KEY", "my-own-key");
  g_default_comm_key = read_default_comm_key_setting();
  open_window();
  EXPECT_EQ(find<QLineEdit>("编辑框_通信秘钥")->text(), QStringLiteral("my-own-key"));
}

TEST_F(TaskEditorPage, SaveStoresTheTaskSetsUpTheAccountAndShowsTheText) {
  add_trader("alice");
  MainWindow& w = open_window();
  record_code_windows();
  w.show_settings_page();
  choose_okx();
  type("编辑框_交易币种", "BTC");
  type("编辑框_杠杠倍数", "12");
  type("编辑框_通信秘钥", "k-9");
  click("选择框_逐仓");  // unticks 全仓

  // No account loaded yet: the save reloads them and waits for that reload.
  click("按钮_保存配置");

  EXPECT_TRUE(ui.texts().empty()) << ::testing::PrintToString(ui.texts());
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].name, kSignalCodeWindowName);
  EXPECT_EQ(opened[0].texts, (std::vector<std::string>{g_alert_template}));
  EXPECT_NE(g_alert_template.find(R"("ticker":"BTC-USDT-SWAP","robot_id":"k-9")"), std::string::npos);
  EXPECT_NE(g_alert_template.find(R"("tdMode":"isolated")"), std::string::npos);
  EXPECT_EQ(query(R"(SELECT "index" AS v FROM "transaction" WHERE "jiaoyi" = 'BTC-USDT-SWAP')"), "1");
  ASSERT_EQ(w.task_list().rowCount(), 1);
  EXPECT_EQ(w.task_list().item(0, 0)->text(), QStringLiteral("BTC-USDT-SWAP"));

  // The account's set-up, logged under its name.
  ASSERT_SOON_MS(w.small_log().toPlainText().contains(QStringLiteral("设置持仓杠杠成功")), 10000);
  ASSERT_SOON_MS(w.small_log().toPlainText().contains(QStringLiteral("设置持仓模式成功")), 10000);
  EXPECT_TRUE(w.small_log().toPlainText().contains(QStringLiteral("[alice]==>")));
  EXPECT_EQ(exchange.leverage("alice-key", "BTC-USDT-SWAP"), "12");
  EXPECT_EQ(exchange.position_mode("alice-key"), "net_mode");
}

TEST_F(TaskEditorPage, IndicatorHookupOpensTheIndicatorWindow) {
  add_trader("alice");
  MainWindow& w = open_window();
  record_code_windows();
  choose_okx();
  click("选择框_指标对接");  // unticks 智能对接
  // An indicator sends no quantity: the page's own is required.
  click("按钮_保存配置");
  EXPECT_EQ(ui.texts(), (std::vector<std::string>{std::string(kMsgIndicatorNeedsQuantity)}));
  EXPECT_TRUE(opened.empty());
  click("选择框_统一币数");
  click("按钮_保存配置");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].name, kIndicatorCodeWindowName);
  const IndicatorCodes codes = indicator_codes(g_alert_template);
  EXPECT_EQ(opened[0].texts, (std::vector<std::string>{codes.open_long, codes.open_short, codes.close}));
  // The price an indicator's alert fills.
  EXPECT_NE(codes.open_long.find(R"("order_price":"{{close}}")"), std::string::npos) << codes.open_long;
  EXPECT_EQ(query(R"(SELECT group_concat("index") AS v FROM "transaction")"), "2");
  EXPECT_EQ(w.task_list().rowCount(), 1);
}

TEST_F(TaskEditorPage, RefusedSavesShowTheirBoxAndOpenNothing) {
  MainWindow& w = open_window();
  record_code_windows();
  w.show_settings_page();

  // No account at all: the account page.
  click("按钮_保存配置");
  EXPECT_EQ(ui.texts(), (std::vector<std::string>{std::string(kMsgAddApiFirst)}));
  EXPECT_EQ(w.tab().currentIndex(), MainWindow::kAccountPage);

  // No exchange chosen: the exchange list opens after the box.
  add_trader("alice");
  ui.clear();
  click("按钮_保存配置");
  EXPECT_EQ(ui.texts(), (std::vector<std::string>{std::string(kMsgChoosePlatform)}));
  QComboBox* platform = find<QComboBox>("组合框_交易平台");
  ASSERT_SOON(platform->view()->isVisible());
  platform->hidePopup();

  // Clicking the ticked margin box leaves neither ticked.
  ui.clear();
  choose_okx();
  click("选择框_全仓");
  click("按钮_保存配置");
  EXPECT_EQ(ui.texts(), (std::vector<std::string>{std::string(kMsgMarginNone)}));

  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(query(R"(SELECT count(*) AS v FROM "transaction")"), "0");
  wait_senders_done();
  EXPECT_EQ(exchange.request_count(), 0u);
}

// With 止损比例 left empty the save carries that leg empty, and the alert it
// makes TradingView send protects a long with the take-profit alone.
TEST_F(TaskEditorPage, AnEmptyPercentLeavesItsLegOutOfTheAlertAndTheExchange) {
  add_user("alice", "BTC-USDT-SWAP", "k-9");
  exchange.add_account("alice-key", "alice-secret", "alice-pass");
  MainWindow& w = open_window();
  record_code_windows();
  w.show_settings_page();
  choose_okx();
  type("编辑框_交易币种", "BTC");
  type("编辑框_通信秘钥", "k-9");
  click("选择框_止盈止损");
  type("编辑框_止损比例", "");
  click("按钮_保存配置");
  EXPECT_TRUE(ui.texts().empty()) << ::testing::PrintToString(ui.texts());
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_NE(g_alert_template.find(R"("takeprofit":"1","TakeProfitRatio":"1.02","Stoplossratio":"")"),
            std::string::npos)
      << g_alert_template;

  click("按钮_开始");
  ASSERT_EQ(g_receiving.load(), 1);
  std::string alert = g_alert_template;
  for (const auto& [placeholder, value] : {std::pair<std::string, std::string>{"{{strategy.order.price}}", "30000"},
                                           {"{{strategy.market_position}}", "long"},
                                           {"{{time}}", "2026-12-14T09:00:00Z"},
                                           {"{{strategy.order.contracts}}", "0.02"}})
    alert.replace(alert.find(placeholder), placeholder.size(), value);
  ASSERT_EQ(test::post_alert(w.listening_port(), alert).rfind("HTTP/1.1 200 OK", 0), 0u);

  ASSERT_SOON(exchange.live_algo_orders("alice-key").size() == 1);
  const auto protection = exchange.live_algo_orders("alice-key")[0];
  EXPECT_EQ(protection.ordType, "conditional");
  EXPECT_EQ(protection.side, "sell");
  EXPECT_EQ(protection.sz, "2");
  EXPECT_EQ(protection.tpTriggerPx, "30600");
  EXPECT_EQ(protection.tpOrdPx, "-1");
  EXPECT_EQ(protection.slTriggerPx, "");
  EXPECT_EQ(protection.slOrdPx, "");
}

// Page 1's figures as the trader types them: a figure outside what the
// exchange takes (or no figure) stops the save with its box; a saved one
// goes into the alert text, the set-up and the exchange's request as typed.
TEST_F(TaskEditorPage, FiguresAreRefusedWithTheirBoxOrGoAsTyped) {
  add_user("alice", "BTC-USDT-SWAP", "k-traded");
  exchange.add_account("alice-key", "alice-secret", "alice-pass");
  MainWindow& w = open_window();
  record_code_windows();
  w.show_settings_page();
  choose_okx();
  type("编辑框_交易币种", "BTC");
  auto tick_only = [&](const char* box) {
    for (const char* name : {"选择框_止盈止损", "选择框_止损", "选择框_止盈", "选择框_按价距", "选择框_按比例"}) {
      QCheckBox* check = find<QCheckBox>(name);
      if (check->isChecked() != (std::string_view(name) == box)) click(name);
    }
  };
  struct Row {
    const char* name;
    const char* kind;  // the protective kind's box ticked alone
    const char* box;   // the box typed into
    const char* typed;
    std::string_view refusal;  // empty: saved
    const char* in_alert;      // saved: a part of the alert text
  };
  const char* ratio = "编辑框_移动按比例";
  const char* lever = "编辑框_杠杠倍数";
  const Row rows[] = {
      {"tp and sl both empty", "选择框_止盈止损", "编辑框_止损比例", "", kMsgTpSlRequired, nullptr},
      {"ratio 0.05", "选择框_按比例", ratio, "0.05", kMsgRatioRange, nullptr},
      {"ratio 0.0001", "选择框_按比例", ratio, "0.0001", kMsgRatioRange, nullptr},
      {"ratio 100", "选择框_按比例", ratio, "100", kMsgRatioRange, nullptr},
      {"ratio 150", "选择框_按比例", ratio, "150", kMsgRatioRange, nullptr},
      {"ratio 0", "选择框_按比例", ratio, "0", kMsgRatioInvalid, nullptr},
      {"ratio empty", "选择框_按比例", ratio, "", kMsgSpreadRequired, nullptr},
      {"spread 0", "选择框_按价距", "编辑框_移动按价距", "0", kMsgSpreadInvalid, nullptr},
      {"ratio 99.99",
       "选择框_按比例",
       ratio,
       "99.99",
       {},
       R"("takeprofit":"5","TakeProfitRatio":"0","Stoplossratio":"0","callbackRatio":"0.9999")"},
      {"ratio 0.25", "选择框_按比例", ratio, "0.25", {}, R"("callbackRatio":"0.0025")"},
      {"leverage 200", "", lever, "200", {}, R"("takeprofit":"0")"},
      {"leverage 2.555", "", lever, "2.555", {}, R"("takeprofit":"0")"},
  };
  std::string traded_text;
  int saved = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    tick_only(row.kind);
    type(ratio, "2");
    type(lever, "20");
    // Both percents empty for the take-profit and stop-loss row.
    type("编辑框_止盈比例", std::string_view(row.kind) == "选择框_止盈止损" ? "" : "2");
    type(row.box, QString::fromUtf8(row.typed));
    // Each saved row is a task of its own; the 0.25 one is the one alice follows.
    const std::string key = std::string_view(row.name) == "ratio 0.25" ? "k-traded" : "k-" + std::to_string(saved);
    type("编辑框_通信秘钥", QString::fromStdString(key));
    ui.clear();
    opened.clear();
    click("按钮_保存配置");
    if (!row.refusal.empty()) {
      EXPECT_EQ(ui.texts(), (std::vector<std::string>{std::string(row.refusal)}));
      EXPECT_TRUE(opened.empty());
      continue;
    }
    EXPECT_TRUE(ui.texts().empty()) << ::testing::PrintToString(ui.texts());
    ASSERT_EQ(opened.size(), 1u);
    ++saved;
    EXPECT_NE(g_alert_template.find(row.in_alert), std::string::npos) << g_alert_template;
    if (key == "k-traded") traded_text = g_alert_template;
    if (std::string_view(row.box) == lever) {
      // The set-up sends the leverage as typed; the exchange's answer is its own.
      const std::string lever_member = std::string(R"("lever":")") + row.typed + "\"";
      ASSERT_SOON([&] {
        for (const auto& request : exchange.requests_to("/api/v5/account/set-leverage"))
          if (request.body.find(lever_member) != std::string::npos) return true;
        return false;
      }());
    }
  }
  EXPECT_EQ(query(R"(SELECT count(*) AS v FROM "transaction")"), std::to_string(saved));

  // The 0.25 task's alert, as TradingView sends it: the exchange is asked to
  // trail by 0.0025.
  click("按钮_开始");
  ASSERT_EQ(g_receiving.load(), 1);
  ASSERT_FALSE(traded_text.empty());
  for (const auto& [placeholder, value] : {std::pair<std::string, std::string>{"{{strategy.order.price}}", "30000"},
                                           {"{{strategy.market_position}}", "long"},
                                           {"{{time}}", "2026-12-14T09:00:00Z"},
                                           {"{{strategy.order.contracts}}", "0.02"}})
    traded_text.replace(traded_text.find(placeholder), placeholder.size(), value);
  ASSERT_EQ(test::post_alert(w.listening_port(), traded_text).rfind("HTTP/1.1 200 OK", 0), 0u);
  ASSERT_SOON(exchange.live_algo_orders("alice-key").size() == 1);
  const auto trailing = exchange.live_algo_orders("alice-key")[0];
  EXPECT_EQ(trailing.ordType, "move_order_stop");
  EXPECT_EQ(trailing.callbackRatio, "0.0025");
}

}  // namespace korvex::task_editor_page_test
