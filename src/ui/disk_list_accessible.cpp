/*
 * Gives screen readers a view of the grouped volume list. A factory creates a TDiskListAccessible
 * for each TGroupedListView, and it exposes one child per entry of Rows(). Each child is a
 * TDiskRowAccessible registered once per position and kept in rows_, so it outlives list rebuilds
 * and looks up its row by index on every call. rows_ grows on demand in child() and is
 * unregistered in the destructor. Row actions are queued to the list's thread so a screen reader's
 * call returns at once.
 */
#include "ui/disk_list_accessible.h"

#include <QMetaObject>
#include <QTreeWidgetItem>
#include <QWidget>

#include "ui/list_view_func.h"

namespace vandrel {
namespace {

// One volume row, by its place among the rows: the rows are made anew
// with every rebuild of the list, the places stay.
class TDiskRowAccessible : public QAccessibleInterface, public QAccessibleActionInterface {
 public:
  // The list is held by QPointer, so a destroyed list makes every lookup return nullptr and the
  // row invalid.
  TDiskRowAccessible(TGroupedListView* list, int index) : list_(list), index_(index) {}

  // A position past the current rows is invalid: if a list shrinks from 5 rows to 3, children 3
  // and 4 stay invalid until the rows come back.
  bool isValid() const override { return Row() != nullptr; }
  QObject* object() const override { return nullptr; }
  QWindow* window() const override { return list_ ? list_->window()->windowHandle() : nullptr; }
  QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(list_.data()); }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }
  void setText(QAccessible::Text, const QString&) override {}
  QAccessible::Role role() const override { return QAccessible::ListItem; }

  QString text(QAccessible::Text kind) const override {
    QTreeWidgetItem* row = Row();
    if (row == nullptr) return {};
    if (kind == QAccessible::Name) {
      QStringList parts;
      // The name joins the non-empty cells in this order, such as "Data, 500 GB, NTFS".
      for (int column : {kColumnName, kColumnSize, kColumnFileSystem, kColumnLetter, kColumnStatus, kColumnSource})
        if (!row->text(column).isEmpty()) parts << row->text(column);
      return parts.join(QStringLiteral(", "));
    }
    if (kind == QAccessible::Description) return row->toolTip(kColumnName);
    return {};
  }

  QRect rect() const override {
    QTreeWidgetItem* row = Row();
    if (row == nullptr) return {};
    const QRect cell = list_->visualItemRect(row);
    QWidget* viewport = list_->viewport();
    // In screen coordinates, spanning the viewport's full width at the row's height rather than a
    // single cell.
    return QRect(viewport->mapToGlobal(QPoint(0, cell.top())), QSize(viewport->width(), cell.height()));
  }

  QAccessible::State state() const override {
    QAccessible::State state;
    QTreeWidgetItem* row = Row();
    if (row == nullptr) {
      state.invalid = true;
      return state;
    }
    state.selectable = true;
    state.focusable = true;
    state.selected = row->isSelected();
    state.focused = list_->hasFocus() && list_->currentItem() == row;
    state.invisible = row->isHidden() || list_->visualItemRect(row).isEmpty();
    state.offscreen = !list_->viewport()->rect().intersects(list_->visualItemRect(row));
    return state;
  }

  void* interface_cast(QAccessible::InterfaceType type) override {
    // The action interface is the only extra interface offered.
    return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
  }

  QStringList actionNames() const override {
    QTreeWidgetItem* row = Row();
    QStringList names;
    if (row == nullptr) return names;
    // The mount action is named after the row's mount cell, so its name follows what that cell
    // shows; the descriptions and key bindings below answer for "Mount" and "Dismount".
    if (TGroupedListView::RowMountable(row)) names << row->text(kColumnMount);
    names << showMenuAction() << setFocusAction();
    return names;
  }

  QString localizedActionDescription(const QString& name) const override {
    if (name == QLatin1String("Mount")) return QStringLiteral("Mount the volume read-only on a drive letter");
    if (name == QLatin1String("Dismount")) return QStringLiteral("Dismount the volume");
    return QAccessibleActionInterface::localizedActionDescription(name);
  }

  QStringList keyBindingsForAction(const QString& name) const override {
    if (name == QLatin1String("Mount")) return {QStringLiteral("Return")};
    if (name == QLatin1String("Dismount")) return {QStringLiteral("Delete")};
    if (name == showMenuAction()) return {QStringLiteral("Shift+F10")};
    return {};
  }

  void doAction(const QString& name) override {
    // Later, from the window's own loop: a mount asks questions, and the
    // screen reader's call must not wait for them.
    QPointer<TGroupedListView> list = list_;
    const int index = index_;
    QMetaObject::invokeMethod(
        list_.data(),
        [list, index, name] {
          if (!list) return;
          // The row is looked up again when the call runs, since the list may have been rebuilt or
          // emptied in the meantime.
          QTreeWidgetItem* row = list->Rows().value(index);
          if (row == nullptr) return;
          list->setCurrentItem(row);
          if (name == QAccessibleActionInterface::showMenuAction()) {
            if (list->OnRowMenu) list->OnRowMenu(row);
          } else if (name == QAccessibleActionInterface::setFocusAction()) {
            list->setFocus();
          } else if (name == row->text(kColumnMount) && list->OnRowMount) {
            list->OnRowMount(row);
          }
        },
        Qt::QueuedConnection);
  }

 private:
  QTreeWidgetItem* Row() const { return list_ ? list_->Rows().value(index_) : nullptr; }

  QPointer<TGroupedListView> list_;
  int index_;
};

QAccessibleInterface* DiskListFactory(const QString& className, QObject* object) {
  // Only this class name, with its namespace, gets an interface; any other returns nullptr so the
  // other factories can answer.
  if (className != QLatin1String("vandrel::TGroupedListView")) return nullptr;
  auto* list = qobject_cast<TGroupedListView*>(object);
  return list != nullptr ? new TDiskListAccessible(list) : nullptr;
}

}  // namespace

TDiskListAccessible::TDiskListAccessible(TGroupedListView* list) : QAccessibleWidget(list, QAccessible::List) {}

TDiskListAccessible::~TDiskListAccessible() {
  // The row interfaces created in child() are registered with QAccessible and are deleted through
  // it here.
  for (QAccessible::Id id : rows_) QAccessible::deleteAccessibleInterface(id);
}

TGroupedListView* TDiskListAccessible::List() const { return static_cast<TGroupedListView*>(widget()); }

int TDiskListAccessible::childCount() const { return static_cast<int>(List()->Rows().size()); }

QAccessibleInterface* TDiskListAccessible::child(int index) const {
  if (index < 0 || index >= childCount()) return nullptr;
  // Registers every missing position up to `index` in order, so rows_[i] always belongs to
  // position i: a first call for child 4 registers 0 to 4.
  while (static_cast<int>(rows_.size()) <= index)
    rows_.push_back(
        QAccessible::registerAccessibleInterface(new TDiskRowAccessible(List(), static_cast<int>(rows_.size()))));
  return QAccessible::accessibleInterface(rows_[static_cast<std::size_t>(index)]);
}

int TDiskListAccessible::indexOfChild(const QAccessibleInterface* child) const {
  for (std::size_t i = 0; i < rows_.size(); ++i)
    if (QAccessible::accessibleInterface(rows_[i]) == child) return static_cast<int>(i) < childCount() ? static_cast<int>(i) : -1;
  return -1;
}

QAccessibleInterface* TDiskListAccessible::childAt(int x, int y) const {
  const QPoint point = List()->viewport()->mapFromGlobal(QPoint(x, y));
  // With no row under the point, itemAt gives nullptr, indexOf gives -1, and there is no child.
  const int index = static_cast<int>(List()->Rows().indexOf(List()->itemAt(point)));
  return index >= 0 ? child(index) : nullptr;
}

QAccessibleInterface* TDiskListAccessible::focusChild() const {
  const int index = static_cast<int>(List()->Rows().indexOf(List()->currentItem()));
  // A current row counts as the focused child only while the list itself has focus.
  return index >= 0 && List()->hasFocus() ? child(index) : nullptr;
}

void TDiskListAccessible::Install() {
  // The static local installs the factory once per process, however often Install is called.
  static const bool installed = [] {
    QAccessible::installFactory(DiskListFactory);
    return true;
  }();
  (void)installed;
}

}  // namespace vandrel
