#include "app/gui/control_table.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QTableWidget>
#include <QWidget>

#include <string>
#include <string_view>
#include <vector>

#include "app/gui/main_window_controls.h"
#include "app/gui/task_editor_page.h"

namespace korvex {
namespace {

using K = ControlKind;

// Each control twice: with room for its text, and a few pixels short of it.
// Only the short ones are cut.
TEST(CutTexts, NamesEveryControlTooSmallForItsText) {
  const ControlSpec table[] = {
      {"label_fits", K::Label, "", {0, 0, 200, 24}, "PASSPHRASE"},
      {"label_cut", K::Label, "", {0, 30, 40, 24}, "PASSPHRASE"},
      {"label_low", K::Label, "", {0, 60, 200, 5}, "PASSPHRASE"},
      {"box_fits", K::CheckBox, "", {0, 90, 200, 24}, "每次购买固定USDT"},
      {"box_cut", K::CheckBox, "", {0, 120, 60, 24}, "每次购买固定USDT"},
      {"button_fits", K::Button, "", {0, 150, 120, 32}, "删除交易对"},
      {"button_cut", K::Button, "", {0, 190, 30, 32}, "删除交易对"},
      {"combo_cut", K::ComboBox, "", {0, 230, 50, 27}, "选择交易平台"},
      {"list_fits", K::ListView, "", {220, 0, 300, 200}, ""},
      {"list_cut", K::ListView, "", {220, 210, 300, 200}, ""},
  };
  QWidget root;
  root.resize(600, 450);
  ASSERT_TRUE(build_controls(root, table));
  auto columns = [&](const char* name, int first, int second) {
    auto* list = root.findChild<QTableWidget*>(QString::fromUtf8(name));
    list->setColumnCount(2);
    list->setHorizontalHeaderLabels({QStringLiteral("账号备注"), QStringLiteral("跟单交易对")});
    list->setColumnWidth(0, first);
    list->setColumnWidth(1, second);
  };
  columns("list_fits", 120, 120);
  columns("list_cut", 210, 210);
  root.show();

  std::vector<std::string> cut_names;
  for (const std::string& line : cut_texts(root, table)) cut_names.push_back(line.substr(0, line.find(':')));
  EXPECT_EQ(cut_names, (std::vector<std::string>{"label_cut", "label_low", "box_cut", "button_cut", "combo_cut",
                                                 "list_cut"}));

  // A drop-down's items count as much as its prompt.
  auto* combo = root.findChild<QComboBox*>(QStringLiteral("combo_cut"));
  combo->setGeometry(0, 230, 200, 27);
  EXPECT_EQ(cut_texts(root, table).size(), 5u);
  combo->addItem(QStringLiteral("OKX-欧易交易所OKX-欧易交易所"));
  EXPECT_EQ(cut_texts(root, table).size(), 6u);
}

// The editor's table built under a stand-in for its tab page, with one row
// dropped or built as another kind: the typed lookups name exactly that row,
// so the page can refuse to start instead of reading an unticked box.
struct TableFault {
  const char* name;
  bool dropped;        // else built as a one-line edit box (a check box) or a label
  const char* missing;  // what the lookup reports
};

std::vector<std::string> editor_lookup_misses(const TableFault* fault) {
  std::vector<ControlSpec> table;
  for (ControlSpec row : task_editor_controls()) {
    if (fault && std::string_view(row.name) == fault->name) {
      if (fault->dropped) continue;
      row.kind = row.kind == K::CheckBox ? K::LineEdit : K::Label;
    }
    table.push_back(row);
  }
  QWidget root;
  auto* page = new QWidget(&root);
  page->setObjectName(QString::fromUtf8(kSettingsPageName));
  EXPECT_TRUE(build_controls(root, table));
  ControlLookup lookup(root);
  find_task_editor_controls(lookup);
  return lookup.missing();
}

TEST(ControlLookup, NamesEveryMissingOrMistypedControlOfATable) {
  EXPECT_TRUE(editor_lookup_misses(nullptr).empty());
  const TableFault faults[] = {
      {kTakeProfitStopLossBox, true, "选择框_止盈止损 (QCheckBox)"},
      {kTakeProfitStopLossBox, false, "选择框_止盈止损 (QCheckBox)"},
      {kStopLossPercentEdit, true, "编辑框_止损比例 (QLineEdit)"},
      {kCommKeyBox, false, "编辑框_通信秘钥 (QLineEdit)"},
      {kPlatformBox, true, "组合框_交易平台 (QComboBox)"},
      {kSaveButton, false, "按钮_保存配置 (QPushButton)"},
  };
  for (const TableFault& fault : faults)
    EXPECT_EQ(editor_lookup_misses(&fault), std::vector<std::string>{fault.missing}) << fault.name;
}

TEST(ControlLookup, TheMainWindowTableHasEveryControlItsCodeReads) {
  QWidget root;
  ASSERT_TRUE(build_controls(root, main_window_control_table()));
  ControlLookup lookup(root);
  const MainWindowControls controls = find_main_window_controls(lookup);
  EXPECT_TRUE(lookup.ok()) << ::testing::PrintToString(lookup.missing());
  EXPECT_NE(controls.start_button, nullptr);
}

// A window whose table lacks a control its code reads, or whose table cannot
// be built, never starts.
TEST(ControlLookupDeathTest, AMissingControlOrAnUnbuiltTableEndsTheStartLoudly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const TableFault fault{kTakeProfitStopLossBox, true, ""};
  auto check_lacking_box = [&] {
    QWidget root;
    std::vector<ControlSpec> table;
    for (const ControlSpec& row : task_editor_controls())
      if (std::string_view(row.name) != fault.name) table.push_back(row);
    auto* page = new QWidget(&root);
    page->setObjectName(QString::fromUtf8(kSettingsPageName));
    const bool built = build_controls(root, table);
    ControlLookup lookup(root);
    find_task_editor_controls(lookup);
    require_controls("参数设置", built, lookup);
  };
  EXPECT_DEATH(check_lacking_box(), "参数设置.*missing 选择框_止盈止损");
  auto check_unbuilt = [] {
    QWidget root;  // no tab page: the editor's first row has no parent
    const bool built = build_controls(root, task_editor_controls());
    ControlLookup lookup(root);
    require_controls("参数设置", built, lookup);
  };
  EXPECT_DEATH(check_unbuilt(), "could not be built");
}

}  // namespace
}  // namespace korvex
