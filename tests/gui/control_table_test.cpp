#include "app/gui/control_table.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QHeaderView>
#include <QTableWidget>
#include <QWidget>

#include <string>
#include <vector>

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

}  // namespace
}  // namespace korvex
