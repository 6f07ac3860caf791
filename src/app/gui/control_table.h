// Windows are described by control tables: one row per control with its
// object name, kind, parent, geometry, text and start state. The same table
// builds the window and lets a test check a built window against it.
#pragma once

#include <QObject>
#include <QRect>
#include <QString>

#include <span>
#include <string>
#include <vector>

class QWidget;

namespace korvex {

enum class ControlKind {
  Panel,       // QWidget: a picture box or any plain container
  Tab,         // QTabWidget
  TabPage,     // QWidget added as the next page of its parent tab; `text` is the page title
  GroupBox,    // QGroupBox; `text` is its title
  Label,       // QLabel
  Button,      // QPushButton
  CheckBox,    // QCheckBox
  ComboBox,    // QComboBox (drop-down list); `text` is shown while no item is chosen
  LineEdit,    // QLineEdit (one-line edit box)
  TextEdit,    // QPlainTextEdit (multi-line edit box)
  ListView,    // QTableWidget: a list with columns, whole rows selected, not editable
  Timer,       // QTimer (no widget); geometry is ignored
};

// Start states; combine with |.
enum ControlFlag : unsigned {
  kNoFlags = 0,
  kHidden = 1u << 0,
  kDisabled = 1u << 1,
  kReadOnly = 1u << 2,  // edit boxes
  kPassword = 1u << 3,  // one-line edit boxes that hide what is typed
  kNoGeometry = 1u << 4,  // placed by its parent (tab pages): the table gives no geometry
};

struct ControlSpec {
  const char* name;    // objectName (the control's name in the layout)
  ControlKind kind;
  const char* parent;  // objectName of the parent; "" for the table's root widget
  QRect geometry;      // x, y inside the parent, w x h
  const char* text;    // "" for none
  unsigned flags = kNoFlags;
};

// The Qt class a kind is built as ("QPushButton", ...).
const char* control_class_name(ControlKind kind);

// Creates every control of `table` under `root`, in table order (a parent
// row must come before its children; the root's own name is ""). Returns
// false, and builds nothing further, when a parent is missing.
bool build_controls(QWidget& root, std::span<const ControlSpec> table);

// Compares the controls under `root` with `table`: existence, class, parent,
// geometry, text and start state. Returns one line per difference (empty
// when the window matches its table).
std::vector<std::string> compare_with_table(const QWidget& root, std::span<const ControlSpec> table);

// The controls of `table` under `root` whose text does not fit them at
// their font: a label's text in its rectangle, a check box's or button's
// beside or inside its frame, a drop-down's prompt and items in its field,
// a list's column titles in their columns and its columns in its width (no
// sideways scrolling). One line per such control (empty when all fit).
std::vector<std::string> cut_texts(const QWidget& root, std::span<const ControlSpec> table);

// The control named `name` under `root` (including root itself), or null.
QObject* find_control(const QWidget& root, const QString& name);

// The typed lookups that fill a window's struct of controls right after
// build_controls, each one checked: a name not found, or found as another
// class, is kept (with the class asked for) instead of reading later as an
// unticked box or an empty field.
class ControlLookup {
 public:
  explicit ControlLookup(const QWidget& root) : root_(root) {}

  template <class T>
  T* get(const char* name) {
    T* found = qobject_cast<T*>(find_control(root_, QString::fromUtf8(name)));
    if (!found) missing_.push_back(std::string(name) + " (" + T::staticMetaObject.className() + ")");
    return found;
  }
  // "name (class)" of every lookup that failed, in lookup order.
  const std::vector<std::string>& missing() const { return missing_; }
  bool ok() const { return missing_.empty(); }

 private:
  const QWidget& root_;
  std::vector<std::string> missing_;
};

// A window whose controls do not match the code that reads them must never
// run: ends the program with a message naming the window and what failed
// when the table could not be built or a lookup failed. Called by every
// window right after its lookups.
void require_controls(const char* window, bool built, const ControlLookup& lookup);

}  // namespace korvex
