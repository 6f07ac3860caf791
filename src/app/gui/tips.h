// Tips of the main window's controls and the exclusive check boxes of the
// task editor.
//
// Tips: one event filter and a table of texts. Entering a control shows its
// tip for kTipDisplayMs; leaving it hides the tip.
// Exclusive boxes: a click by the user on a box unticks its rivals, whatever
// the clicked box's new state, so a group may end with nothing ticked.
// Ticks set by the program (setChecked) leave the rivals alone.
#pragma once

#include <QString>

#include <span>

class QObject;
class QWidget;

namespace korvex {

inline constexpr int kTipDisplayMs = 3000;

struct TipSpec {
  const char* handler;  // what the tip is about
  const char* control;  // objectName
  const char* text;     // begins "提示信息:\r\n"
};
std::span<const TipSpec> tip_table();

struct ExclusiveBoxes {
  const char* handler;
  const char* clicked;
  std::span<const char* const> rivals;  // unticked by a click on `clicked`
};
std::span<const ExclusiveBoxes> exclusive_box_table();

// The tip text shown for a control: the table's text, line break as Qt shows one.
QString tip_display_text(const TipSpec& tip);

// Installs the tips on the controls under `root` that have one; called once
// after every control of the window exists.
void install_tips(QWidget& root);

// Wires the exclusivity handlers of the check boxes under `root`.
void install_exclusive_boxes(QWidget& root);

}  // namespace korvex
