// The volume list as a screen reader meets it: a list of volumes, each
// item read as its row's columns and offering Mount or Dismount, its menu
// and selection as actions. The tree's own accessible cells know only
// "Toggle", and its group captions are no volumes.
#pragma once

#include <QAccessibleWidget>
#include <QPointer>
#include <vector>

class QTreeWidgetItem;

namespace vandrel {

class TGroupedListView;

class TDiskListAccessible : public QAccessibleWidget {
 public:
  explicit TDiskListAccessible(TGroupedListView* list);
  ~TDiskListAccessible() override;

  QAccessible::Role role() const override { return QAccessible::List; }
  int childCount() const override;
  QAccessibleInterface* child(int index) const override;
  int indexOfChild(const QAccessibleInterface* child) const override;
  QAccessibleInterface* childAt(int x, int y) const override;
  QAccessibleInterface* focusChild() const override;

  // Installed once: the factory that gives every volume list this face.
  static void Install();

 private:
  TGroupedListView* List() const;
  mutable std::vector<QAccessible::Id> rows_;
};

}  // namespace vandrel
