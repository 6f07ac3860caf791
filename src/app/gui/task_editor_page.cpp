#include "app/gui/task_editor_page.h"

#include <QComboBox>

#include <array>

#include "app/gui/control_table.h"
#include "app/gui/main_window.h"

namespace korvex {
namespace {

const ControlSpec kEditorControls[] = {
    {"图片框EX1", ControlKind::Panel, "参数设置", {0, 0, 425, 560}, ""},
    {"组合框_交易平台", ControlKind::ComboBox, "图片框EX1", {113, 19, 120, 27}, "选择交易平台"},
};

}  // namespace

void build_task_editor_page(MainWindow& window) { build_controls(window.root(), kEditorControls); }

void add_platform_entry(MainWindow& window) {
  if (auto* combo = window.control<QComboBox>("组合框_交易平台")) {
    combo->addItem(QStringLiteral("OKX-欧易交易所"));
    combo->setCurrentIndex(-1);
  }
}

}  // namespace korvex
