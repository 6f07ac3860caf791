/*
 * Builds a window's controls from a table of ControlSpec rows, then checks a built window against
 * the same table. build_controls walks the rows in order and finds each parent by object name
 * under the root, so a row can only name a parent from an earlier row. compare_with_table and
 * cut_texts walk the same rows later and look each control up by name with find_control. They read
 * back its class, parent, geometry, shown text, state flags and the room its text has. The helpers
 * map each kind to the Qt widget it becomes and to the property holding its text, so the builder
 * and the checks agree on where a row's text lives.
 */
#include "app/gui/control_table.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QWidget>
#include <QtGlobal>

#include <algorithm>

namespace korvex {
namespace {

// Table strings may hold non-ASCII text, so they are decoded as UTF-8.
QString text_of(const char* text) { return QString::fromUtf8(text); }

// Creates the widget for one row and puts the row's text where text_shown reads it back: as a
// title, caption, placeholder or initial contents. Timer yields null because build_controls makes
// timers itself before this is called.
QWidget* make_widget(ControlKind kind, QWidget* parent, const QString& text) {
  switch (kind) {
    case ControlKind::Panel:
    case ControlKind::TabPage:
      return new QWidget(parent);
    case ControlKind::Tab:
      return new QTabWidget(parent);
    case ControlKind::GroupBox:
      return new QGroupBox(text, parent);
    case ControlKind::Label:
      return new QLabel(text, parent);
    case ControlKind::Button:
      return new QPushButton(text, parent);
    case ControlKind::CheckBox:
      return new QCheckBox(text, parent);
    // A drop-down starts with no items, so the row text becomes its placeholder, shown until an
    // item is chosen.
    case ControlKind::ComboBox: {
      auto* combo = new QComboBox(parent);
      combo->setPlaceholderText(text);
      return combo;
    }
    case ControlKind::LineEdit:
      return new QLineEdit(text, parent);
    case ControlKind::TextEdit: {
      auto* edit = new QPlainTextEdit(parent);
      edit->setPlainText(text);
      return edit;
    }
    // Rows are selected whole, one at a time, and never edited in place. Rows are 30 pixels high
    // with no row numbers. The last column is not stretched, so column widths stay as set and
    // cut_texts can measure them.
    case ControlKind::ListView: {
      auto* list = new QTableWidget(parent);
      list->setEditTriggers(QAbstractItemView::NoEditTriggers);
      list->setSelectionBehavior(QAbstractItemView::SelectRows);
      list->setSelectionMode(QAbstractItemView::SingleSelection);
      list->verticalHeader()->setVisible(false);
      list->verticalHeader()->setDefaultSectionSize(30);
      list->horizontalHeader()->setStretchLastSection(false);
      return list;
    }
    case ControlKind::Timer:
      return nullptr;
  }
  return nullptr;
}

// Reads a control's text from the same place make_widget put it. Panel, Tab, ListView and Timer
// give "", so their table text must be "" for compare_with_table to pass.
QString text_shown(const QObject& object, ControlKind kind) {
  switch (kind) {
    case ControlKind::GroupBox:
      return static_cast<const QGroupBox&>(object).title();
    case ControlKind::Label:
      return static_cast<const QLabel&>(object).text();
    case ControlKind::Button:
    case ControlKind::CheckBox:
      return static_cast<const QAbstractButton&>(object).text();
    case ControlKind::ComboBox:
      return static_cast<const QComboBox&>(object).placeholderText();
    case ControlKind::LineEdit:
      return static_cast<const QLineEdit&>(object).text();
    case ControlKind::TextEdit:
      return static_cast<const QPlainTextEdit&>(object).toPlainText();
    // A page sits in the tab's internal stack, not directly under the QTabWidget. The ancestors
    // are walked up to the first tab, and that tab's text for this page is the title. A page under
    // no tab gives "".
    case ControlKind::TabPage: {
      auto* page = static_cast<const QWidget*>(&object);
      for (QWidget* w = page->parentWidget(); w; w = w->parentWidget())
        if (auto* tab = qobject_cast<QTabWidget*>(w)) return tab->tabText(tab->indexOf(const_cast<QWidget*>(page)));
      return {};
    }
    default:
      return {};
  }
}

// The widget a table row names as parent, seen from the child: a tab page's
// parent widget is the tab's internal stack.
bool has_parent(const QObject& child, ControlKind kind, const QObject* parent) {
  // Asks the tab whether it holds the page, because the page's parent() is the tab's stack, not
  // the tab the row names.
  if (kind == ControlKind::TabPage) {
    auto* tab = qobject_cast<const QTabWidget*>(parent);
    return tab && tab->indexOf(const_cast<QWidget*>(static_cast<const QWidget*>(&child))) >= 0;
  }
  return child.parent() == parent;
}

}  // namespace

// Must name exactly the class make_widget creates for each kind, because compare_with_table
// matches this against the object's metaObject className. An unknown kind gives "", which no
// object matches.
const char* control_class_name(ControlKind kind) {
  switch (kind) {
    case ControlKind::Panel:
    case ControlKind::TabPage:
      return "QWidget";
    case ControlKind::Tab:
      return "QTabWidget";
    case ControlKind::GroupBox:
      return "QGroupBox";
    case ControlKind::Label:
      return "QLabel";
    case ControlKind::Button:
      return "QPushButton";
    case ControlKind::CheckBox:
      return "QCheckBox";
    case ControlKind::ComboBox:
      return "QComboBox";
    case ControlKind::LineEdit:
      return "QLineEdit";
    case ControlKind::TextEdit:
      return "QPlainTextEdit";
    case ControlKind::ListView:
      return "QTableWidget";
    case ControlKind::Timer:
      return "QTimer";
  }
  return "";
}

namespace {

// Width and height `text` takes at `widget`'s font, every line counted.
QSize text_size(const QWidget& widget, const QString& text) {
  // With a 15-pixel line height, "ab\ncdef" gives the advance of "cdef" as the width and 30 as the
  // height. A trailing newline counts as one more empty line.
  const QFontMetrics metrics = widget.fontMetrics();
  int width = 0;
  const QStringList lines = text.split(QLatin1Char('\n'));
  for (const QString& line : lines) width = std::max(width, metrics.horizontalAdvance(line));
  return {width, metrics.height() * static_cast<int>(lines.size())};
}

// "" when `needed` fits `room`, else what is missing.
QString misfit(const QString& text, QSize needed, QSize room) {
  // The text fails if either side is too small. Example: "OK" needing 40x16 in a 30x20 room gives
  // "\"OK\" needs 40x16, has 30x20".
  if (needed.width() <= room.width() && needed.height() <= room.height()) return {};
  return QStringLiteral("\"%1\" needs %2x%3, has %4x%5")
      .arg(text)
      .arg(needed.width())
      .arg(needed.height())
      .arg(room.width())
      .arg(room.height());
}

// Measures one control's text against the room its style gives that text. Returns misfit's
// message, or "" when the text fits or the kind has no text to check.
QString cut_text_of(QWidget& widget, ControlKind kind) {
  QStyle* style = widget.style();
  switch (kind) {
    case ControlKind::Label: {
      auto& label = static_cast<QLabel&>(widget);
      if (label.text().isEmpty()) return {};
      // The margin is taken off both sides and the indent off one more side, with a negative
      // indent clamped to 0. Example: margin 2 and indent 5 leave the contents rect less 9 in
      // width and less 4 in height.
      const int inset = 2 * label.margin() + std::max(label.indent(), 0);
      return misfit(label.text(), text_size(label, label.text()),
                    label.contentsRect().size() - QSize(inset, 2 * label.margin()));
    }
    case ControlKind::CheckBox: {
      auto& box = static_cast<QCheckBox&>(widget);
      QStyleOptionButton option;
      option.initFrom(&box);
      option.text = box.text();
      // The style's contents rectangle is the room beside the indicator, so the text is measured
      // against that and not against the whole box.
      const QRect room = style->subElementRect(QStyle::SE_CheckBoxContents, &option, &box);
      return misfit(box.text(), text_size(box, box.text()), room.size());
    }
    case ControlKind::Button: {
      auto& button = static_cast<QPushButton&>(widget);
      QStyleOptionButton option;
      option.initFrom(&button);
      option.text = button.text();
      const QRect room = style->subElementRect(QStyle::SE_PushButtonContents, &option, &button);
      return misfit(button.text(), text_size(button, button.text()), room.size());
    }
    case ControlKind::ComboBox: {
      auto& combo = static_cast<QComboBox&>(widget);
      QStyleOptionComboBox option;
      option.initFrom(&combo);
      option.editable = combo.isEditable();
      const QRect room = style->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, &combo);
      // The placeholder and every item share the one edit field, and the first text that does not
      // fit is the one reported.
      QStringList texts{combo.placeholderText()};
      for (int i = 0; i < combo.count(); ++i) texts << combo.itemText(i);
      for (const QString& text : texts)
        if (QString cut = misfit(text, text_size(combo, text), room.size()); !cut.isEmpty()) return cut;
      return {};
    }
    case ControlKind::ListView: {
      auto& list = static_cast<QTableWidget&>(widget);
      QHeaderView* header = list.horizontalHeader();
      const int margin = style->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header);
      for (int column = 0; column < list.columnCount(); ++column) {
        const QTableWidgetItem* title = list.horizontalHeaderItem(column);
        if (list.isColumnHidden(column) || !title) continue;
        // A title keeps the header's margin on both sides.
        const int needed = text_size(*header, title->text()).width() + 2 * margin;
        // Example: a 60-pixel title with a header margin of 4 needs 68, so a 64-pixel section is
        // reported.
        if (needed > header->sectionSize(column))
          return QStringLiteral("column \"%1\" needs %2, has %3")
              .arg(title->text())
              .arg(needed)
              .arg(header->sectionSize(column));
      }
      // The columns against the list's inside as laid out now (a list not
      // shown yet has no layout).
      if (!list.isVisible()) return {};
      // The sections' total width must fit the viewport, or the list would need sideways
      // scrolling.
      if (header->length() > list.viewport()->width())
        return QStringLiteral("columns need %1, the list shows %2").arg(header->length()).arg(list.viewport()->width());
      return {};
    }
    default:
      return {};
  }
}

}  // namespace

// Polishing first applies the style and font the window will show with, so the measurements hold
// even before the window is shown. Names not found, or found as non-widgets such as timers, are
// skipped.
std::vector<std::string> cut_texts(const QWidget& root, std::span<const ControlSpec> table) {
  std::vector<std::string> cut;
  for (const ControlSpec& row : table) {
    auto* widget = qobject_cast<QWidget*>(find_control(root, text_of(row.name)));
    if (!widget) continue;
    widget->ensurePolished();
    if (const QString what = cut_text_of(*widget, row.kind); !what.isEmpty())
      cut.push_back(std::string(row.name) + ": " + what.toStdString());
  }
  return cut;
}

QObject* find_control(const QWidget& root, const QString& name) {
  // findChild searches only descendants, so the root itself is checked by name first.
  if (root.objectName() == name) return const_cast<QWidget*>(&root);
  return root.findChild<QObject*>(name);
}

// Builds one message from the failed build and each failed lookup in order, such as "missing box
// (QLabel); ", then qFatal ends the program. When both are fine it returns at once.
void require_controls(const char* window, bool built, const ControlLookup& lookup) {
  if (built && lookup.ok()) return;
  std::string what = built ? std::string() : std::string("its table could not be built; ");
  for (const std::string& name : lookup.missing()) what += "missing " + name + "; ";
  qFatal("korvex: the window %s does not match its controls: %s", window, what.c_str());
}

// Each row's parent is found by name among the controls built so far, which is why parents must
// come first. A missing or non-widget parent, or a tab page under a non-tab, returns false and
// leaves the earlier rows' controls in place.
bool build_controls(QWidget& root, std::span<const ControlSpec> table) {
  for (const ControlSpec& row : table) {
    const QString parent_name = text_of(row.parent);
    QObject* parent_object = parent_name.isEmpty() ? &root : find_control(root, parent_name);
    auto* parent = qobject_cast<QWidget*>(parent_object);
    if (!parent) return false;
    const QString text = text_of(row.text);
    // A timer has no widget, geometry or state flags. Only its name is set, and it is parented to
    // the named widget.
    if (row.kind == ControlKind::Timer) {
      auto* timer = new QTimer(parent);
      timer->setObjectName(text_of(row.name));
      continue;
    }
    QWidget* widget = make_widget(row.kind, parent, text);
    widget->setObjectName(text_of(row.name));
    if (row.kind == ControlKind::TabPage) {
      auto* tab = qobject_cast<QTabWidget*>(parent);
      if (!tab) return false;
      // addTab reparents the page into the tab and appends it. Pages therefore appear in table
      // order, titled by their row text, and the table geometry is not applied.
      tab->addTab(widget, text);
    } else if (!(row.flags & kNoGeometry)) {
      widget->setGeometry(row.geometry);
    }
    if (row.flags & kHidden) widget->hide();
    if (row.flags & kDisabled) widget->setEnabled(false);
    // Read-only is set only on the two edit classes; on any other kind the flag does nothing.
    if (row.flags & kReadOnly) {
      if (auto* edit = qobject_cast<QPlainTextEdit*>(widget)) edit->setReadOnly(true);
      if (auto* line = qobject_cast<QLineEdit*>(widget)) line->setReadOnly(true);
    }
    if (row.flags & kPassword) {
      if (auto* line = qobject_cast<QLineEdit*>(widget)) line->setEchoMode(QLineEdit::Password);
    }
  }
  return true;
}

// Checks every row and reports each mismatch as "name: what". A missing control or a wrong class
// ends that row's checks, since the later reads cast to the expected type. All other checks run,
// so one row can give several lines.
std::vector<std::string> compare_with_table(const QWidget& root, std::span<const ControlSpec> table) {
  std::vector<std::string> differences;
  auto report = [&](const ControlSpec& row, const QString& what) {
    differences.push_back(std::string(row.name) + ": " + what.toStdString());
  };
  for (const ControlSpec& row : table) {
    QObject* object = find_control(root, text_of(row.name));
    if (!object) {
      report(row, QStringLiteral("missing"));
      continue;
    }
    const char* cls = control_class_name(row.kind);
    if (qstrcmp(object->metaObject()->className(), cls) != 0) {
      report(row, QStringLiteral("class %1, expected %2").arg(object->metaObject()->className(), cls));
      continue;
    }
    const QString parent_name = text_of(row.parent);
    const QObject* parent = parent_name.isEmpty() ? &root : find_control(root, parent_name);
    if (!parent || !has_parent(*object, row.kind, parent)) report(row, QStringLiteral("wrong parent"));
    // Timers are checked only for existence, class and parent.
    if (row.kind == ControlKind::Timer) continue;
    auto* widget = static_cast<QWidget*>(object);
    if (!(row.flags & kNoGeometry) && widget->geometry() != row.geometry) {
      const QRect g = widget->geometry();
      report(row, QStringLiteral("geometry %1,%2 %3x%4").arg(g.x()).arg(g.y()).arg(g.width()).arg(g.height()));
    }
    const QString text = text_shown(*object, row.kind);
    if (text != text_of(row.text)) report(row, QStringLiteral("text \"%1\"").arg(text));
    // The tab shows one page at a time: a page's own visibility is the tab's.
    if (row.kind != ControlKind::TabPage && widget->isHidden() != bool(row.flags & kHidden))
      report(row, QStringLiteral("hidden state"));
    // Reports a control that is enabled though flagged disabled, or disabled though not flagged.
    if (widget->isEnabled() == bool(row.flags & kDisabled)) report(row, QStringLiteral("enabled state"));
    if (row.flags & kReadOnly) {
      auto* edit = qobject_cast<QPlainTextEdit*>(widget);
      auto* line = qobject_cast<QLineEdit*>(widget);
      // Passes when either the plain-text edit or the line edit is read-only, matching how
      // build_controls applies the flag.
      if (!(edit && edit->isReadOnly()) && !(line && line->isReadOnly())) report(row, QStringLiteral("not read-only"));
    }
    if (row.flags & kPassword) {
      auto* line = qobject_cast<QLineEdit*>(widget);
      if (!line || line->echoMode() != QLineEdit::Password) report(row, QStringLiteral("not a password box"));
    }
  }
  return differences;
}

}  // namespace korvex
