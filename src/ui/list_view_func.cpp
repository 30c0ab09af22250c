/*
 * Builds the grouped disk list: a QTreeWidget whose top-level items are group captions, each
 * holding one child row per volume. FillDiskList recreates the captions, walks each device's
 * partitions, places each through PictureAndGroup, and stores the storage pointer and an
 * unmountable flag in custom item roles before sorting once. The delegate paints caption rows as
 * bold text with a rule, paints the mount column as a link, and draws the current row's focus
 * frame itself. The view keeps the keyboard cursor off captions and reports focus and selection to
 * accessibility by a row's position among all child rows.
 */
#include "ui/list_view_func.h"

#include <QAccessible>
#include <QFileInfo>
#include <QHeaderView>
#include <QPainter>
#include <algorithm>
#include <vector>

#include "common/text.h"
#include "devices/device_manager.h"
#include "storage/partition_types.h"
#include "volumes/raid/raid_manager.h"
#include "storage/hard_drive.h"
#include "ui/disk_list_accessible.h"
#include "ui/icon_index_and_group.h"

namespace vandrel {
namespace {

// Only caption items carry kGroupRole, so its presence is what tells a caption from a volume row;
// group, storage and unmountable roles are kept on column 0.
constexpr int kGroupRole = Qt::UserRole + 1;  // group index on caption rows
constexpr int kStorageRole = Qt::UserRole + 2;
constexpr int kSortRole = Qt::UserRole + 3;        // a number to sort a column by
constexpr int kUnmountableRole = Qt::UserRole + 4;
const QColor kBandColour(0, 128, 255);
constexpr int kCaptionIndent = 12;
constexpr int kLinkPadding = 6;
// Bounds the caption-skipping loop in moveCursor.
constexpr int kMaxGroupSteps = 64;

// Rows sort by the clicked column (sizes by their bytes); the group
// captions keep their order whichever way the rows go.
class TListRow : public QTreeWidgetItem {
 public:
  using QTreeWidgetItem::QTreeWidgetItem;
  // Two captions compare by group index, flipped when sorting descends, so they come out in group
  // order for either direction.
  bool operator<(const QTreeWidgetItem& other) const override {
    const QVariant mine = data(0, kGroupRole);
    const QVariant theirs = other.data(0, kGroupRole);
    if (mine.isValid() && theirs.isValid()) {
      const bool ascending =
          treeWidget() == nullptr || treeWidget()->header()->sortIndicatorOrder() == Qt::AscendingOrder;
      return ascending ? mine.toInt() < theirs.toInt() : mine.toInt() > theirs.toInt();
    }
    // Rows with a sort number in the clicked column compare by it: sizes 2 000 000 000 and 500 000
    // 000 sort by bytes, not as the text "1.9 GB" against "477 MB".
    const int column = treeWidget() != nullptr ? treeWidget()->sortColumn() : 0;
    const QVariant a = data(column, kSortRole);
    const QVariant b = other.data(column, kSortRole);
    if (a.isValid() && b.isValid()) return a.toLongLong() < b.toLongLong();
    // Case apart only where the names are otherwise the same ("backup"
    // beside "Backup", not after every capital).
    const int folded = QString::localeAwareCompare(text(column).toCaseFolded(), other.text(column).toCaseFolded());
    return (folded != 0 ? folded : QString::localeAwareCompare(text(column), other.text(column))) < 0;
  }
};

}  // namespace

// PaintCell draws the mount link into exactly this rectangle. Example: a cell at left 100, top 40,
// height 32 with a 16-pixel-high font gives a rectangle starting at (106, 48), as wide as the
// underlined text.
QRect TDiskListDelegate::LinkTextRect(const QRect& cell, const QString& text, const QFont& font) {
  QFont underlined = font;
  underlined.setUnderline(true);
  const QFontMetrics metrics(underlined);
  const int width = metrics.horizontalAdvance(text);
  const int height = metrics.height();
  return QRect(cell.left() + kLinkPadding, cell.top() + (cell.height() - height) / 2, width, height);
}

void TDiskListDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  PaintCell(painter, option, index);
  // The row the keys act on, framed while the list has the focus: the tree
  // takes the focus state off its cells, and not every style draws the
  // row's focus frame.
  const auto* view = qobject_cast<const QAbstractItemView*>(option.widget);
  const QModelIndex current = view != nullptr ? view->currentIndex() : QModelIndex();
  // A row counts as focused only when it is the current index's row under the same parent and not
  // a caption.
  const bool focused = view != nullptr && view->hasFocus() && current.isValid() && current.row() == index.row() &&
                       current.parent() == index.parent() && !index.data(kGroupRole).isValid();
  if (!focused) return;
  painter->save();
  // The frame takes the text colour of the state so it stays visible on a selected row's
  // highlight.
  QPen pen(option.palette.color((option.state & QStyle::State_Selected) != 0 ? QPalette::HighlightedText
                                                                              : QPalette::Text));
  pen.setStyle(Qt::DotLine);
  painter->setPen(pen);
  // The top and bottom dots run through every cell, the left edge only on the first column and the
  // right edge only on the last, so the row's cells together form one rectangle.
  const QRect r = option.rect.adjusted(0, 1, -1, -2);
  painter->drawLine(r.topLeft(), r.topRight());
  painter->drawLine(r.bottomLeft(), r.bottomRight());
  if (index.column() == 0) painter->drawLine(r.topLeft() + QPoint(1, 0), r.bottomLeft() + QPoint(1, 0));
  if (index.column() == index.model()->columnCount(index.parent()) - 1)
    painter->drawLine(r.topRight(), r.bottomRight());
  painter->restore();
}

void TDiskListDelegate::PaintCell(QPainter* painter, const QStyleOptionViewItem& option,
                                  const QModelIndex& index) const {
  // Caption rows: bold link-coloured text indented by kCaptionIndent, then a one-pixel rule in
  // kBandColour from 8 pixels after the text to 4 pixels before the cell's right edge.
  if (index.data(kGroupRole).isValid()) {
    painter->save();
    QFont bold = option.font;
    bold.setBold(true);
    painter->setFont(bold);
    painter->setPen(option.palette.color(QPalette::Link));
    const QRect text = option.rect.adjusted(kCaptionIndent, 0, 0, 0);
    const QString caption = index.data(Qt::DisplayRole).toString();
    painter->drawText(text, Qt::AlignLeft | Qt::AlignVCenter, caption);
    const int after = text.left() + QFontMetrics(bold).horizontalAdvance(caption) + 8;
    const int y = option.rect.center().y() + 1;
    painter->setPen(QPen(kBandColour, 1));
    painter->drawLine(after, y, option.rect.right() - 4, y);
    painter->restore();
    return;
  }
  // The style draws background, selection and icon with the text cleared, and the text is then
  // drawn underlined at LinkTextRect on top.
  if (index.column() == kColumnMount) {
    QStyleOptionViewItem copy = option;
    initStyleOption(&copy, index);
    const QString text = copy.text;
    copy.text.clear();
    option.widget->style()->drawControl(QStyle::CE_ItemViewItem, &copy, painter, option.widget);
    painter->save();
    QFont underlined = option.font;
    underlined.setUnderline(true);
    painter->setFont(underlined);
    const bool selected = (option.state & QStyle::State_Selected) != 0;
    painter->setPen(option.palette.color(selected ? QPalette::HighlightedText : QPalette::Link));
    painter->drawText(LinkTextRect(option.rect, text, option.font), Qt::AlignLeft | Qt::AlignVCenter, text);
    painter->restore();
    return;
  }
  QStyledItemDelegate::paint(painter, option, index);
}

QSize TDiskListDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  QSize size = QStyledItemDelegate::sizeHint(option, index);
  // Captions are 26 pixels high and volume rows kDiskRowHeight; only the width comes from the base
  // delegate.
  size.setHeight(index.data(kGroupRole).isValid() ? 26 : kDiskRowHeight);
  return size;
}

// The tree is shown as a flat list: no indentation or expand markers, captions kept expanded,
// single-row selection, and sorting on by name.
TGroupedListView::TGroupedListView(QWidget* parent) : QTreeWidget(parent) {
  TDiskListAccessible::Install();
  setItemDelegate(new TDiskListDelegate(this));
  setRootIsDecorated(false);
  setItemsExpandable(false);
  setExpandsOnDoubleClick(false);
  setIndentation(0);
  setUniformRowHeights(false);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setIconSize(QSize(32, 32));
  setAllColumnsShowFocus(true);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  header()->setSectionsMovable(false);
  header()->setStretchLastSection(false);
  setSortingEnabled(true);
  sortByColumn(kColumnName, Qt::AscendingOrder);
}

// Old captions are deleted by clear(), so groups_ is emptied too. Caption i gets kGroupRole i and
// only the enabled flag, so it cannot be selected, and stays hidden until AddRow puts a row under
// it.
void TGroupedListView::ResetGroups(int count) {
  clearSelection();
  clear();
  groups_.clear();
  for (int i = 0; i < count; ++i) {
    auto* item = new TListRow(this);
    item->setData(0, kGroupRole, i);
    item->setFlags(Qt::ItemIsEnabled);
    item->setFirstColumnSpanned(true);
    item->setHidden(true);
    item->setExpanded(true);
    groups_.push_back(item);
  }
}

void TGroupedListView::SetGroupCaption(int group, const QString& caption) {
  if (QTreeWidgetItem* item = GroupItem(group)) item->setText(0, caption);
}

QTreeWidgetItem* TGroupedListView::GroupItem(int group) const {
  if (group < 0 || group >= static_cast<int>(groups_.size())) return nullptr;
  return groups_[static_cast<std::size_t>(group)];
}

// Returns nullptr for a group outside the range set by ResetGroups; callers skip the row then.
QTreeWidgetItem* TGroupedListView::AddRow(int group, const QString& caption) {
  QTreeWidgetItem* parent = GroupItem(group);
  if (parent == nullptr) return nullptr;
  auto* row = new TListRow(parent);
  row->setText(kColumnName, caption);
  row->setTextAlignment(kColumnSize, Qt::AlignRight | Qt::AlignVCenter);
  row->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
  // A caption shows once it holds at least one row.
  parent->setHidden(false);
  parent->setExpanded(true);
  return row;
}

bool TGroupedListView::IsGroupRow(const QTreeWidgetItem* item) const {
  return item != nullptr && item->data(0, kGroupRole).isValid();
}

// -1 for null, for a caption, and for a top-level item.
int TGroupedListView::GroupOf(const QTreeWidgetItem* item) const {
  if (item == nullptr || IsGroupRow(item) || item->parent() == nullptr) return -1;
  return item->parent()->data(0, kGroupRole).toInt();
}

// Child rows in group order, then in their order within the group; a row's position here is the
// child index used in the accessibility events below.
QList<QTreeWidgetItem*> TGroupedListView::Rows() const {
  QList<QTreeWidgetItem*> rows;
  for (QTreeWidgetItem* group : groups_)
    for (int i = 0; i < group->childCount(); ++i) rows.append(group->child(i));
  return rows;
}

// The whole viewport is repainted because the delegate draws the focus frame across every cell of
// the current row, and the previous row's frame must be erased too.
void TGroupedListView::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
  QAbstractItemView::currentChanged(current, previous);
  viewport()->update();
  const int index = static_cast<int>(Rows().indexOf(itemFromIndex(current)));
  // Captions are not in Rows(), so moving onto one sends no focus event.
  if (QAccessible::isActive() && hasFocus() && index >= 0) {
    QAccessibleEvent event(this, QAccessible::Focus);
    event.setChild(index);
    QAccessible::updateAccessibility(&event);
  }
}

void TGroupedListView::selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) {
  QAbstractItemView::selectionChanged(selected, deselected);
  viewport()->update();
  if (!QAccessible::isActive()) return;
  // Only the first index of each range is reported; with single selection a change touches at most
  // one row.
  for (auto [range, kind] : {std::pair{&selected, QAccessible::SelectionAdd}, {&deselected, QAccessible::SelectionRemove}}) {
    const int index = static_cast<int>(Rows().indexOf(itemFromIndex(range->indexes().value(0))));
    if (index < 0) continue;
    QAccessibleEvent event(this, kind);
    event.setChild(index);
    QAccessible::updateAccessibility(&event);
  }
}

// Widens only, never narrows, capped at `most`. Example: hint 180 and most 150 give 150; a column
// already 200 wide stays 200.
void TGroupedListView::WidenToContent(int column, int most) {
  const int wanted = std::min(sizeHintForColumn(column) + 12, most);
  if (wanted > columnWidth(column)) setColumnWidth(column, wanted);
}

// Re-sorts by whatever column and direction the header currently shows.
void TGroupedListView::SortRows() { sortItems(header()->sortIndicatorSection(), header()->sortIndicatorOrder()); }

// The pointer is stored as an integer, so nothing deletes the storage through the row; a row with
// no stored pointer yields null.
TStorage* TGroupedListView::RowStorage(const QTreeWidgetItem* item) {
  if (item == nullptr) return nullptr;
  return reinterpret_cast<TStorage*>(item->data(0, kStorageRole).value<quintptr>());
}

void TGroupedListView::SetRowStorage(QTreeWidgetItem* item, TStorage* storage) {
  item->setData(0, kStorageRole, QVariant::fromValue(reinterpret_cast<quintptr>(storage)));
}

// After the normal move, captions are stepped over in the direction of travel: up, page up and end
// search upward, the others downward.
QModelIndex TGroupedListView::moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) {
  QModelIndex index = QTreeWidget::moveCursor(action, modifiers);
  bool back = action == MoveUp || action == MovePageUp || action == MoveEnd;
  for (int guard = 0; guard < 2 * kMaxGroupSteps && index.isValid() && IsGroupRow(itemFromIndex(index)); ++guard) {
    QModelIndex next = back ? indexAbove(index) : indexBelow(index);
    // Moving up from the first caption finds nothing above, so the search turns downward to the
    // first volume row.
    if (!next.isValid() && back) {
      // Above the first caption there is no row: the one below it.
      back = false;
      next = indexBelow(index);
    }
    index = next;
  }
  // When no volume row is found the cursor stays where it was.
  return index.isValid() ? index : currentIndex();
}

bool TGroupedListView::RowMountable(const QTreeWidgetItem* item) {
  return item != nullptr && !item->data(0, kUnmountableRole).isValid();
}

void TGroupedListView::SetRowUnmountable(QTreeWidgetItem* item) { item->setData(0, kUnmountableRole, true); }

// Empty when no holding device is found; the device's name stands in when it has no path.
std::string SourceOf(TStorage* storage) {
  TStorage* top = TDeviceManager::HoldingDevice(storage);
  if (top == nullptr) return {};
  return top->Path.empty() ? top->GetName(true) : top->Path;
}

namespace {

// The files (or devices) `raid` reads, through the arrays under it (an LV
// on an md array reads the array's member files), and the members missing
// on the way. Each array is walked once; the bound only stops a cycle.
void AddMembers(TRaidDevice& raid, int depth, std::vector<const TRaidDevice*>& walked, QStringList& names,
                QStringList& lines, int& missing) {
  // The depth bound only stops a cycle of arrays; the walked list keeps an array reached by two
  // paths from being listed twice.
  if (depth > 8 || std::find(walked.begin(), walked.end(), &raid) != walked.end()) return;
  walked.push_back(&raid);
  for (const TRaidMember& member : raid.Information().Members) {
    // A member with no disk counts as missing and is not listed.
    if (member.Disk == nullptr) {
      ++missing;
      continue;
    }
    if (auto* below = dynamic_cast<TRaidDevice*>(TDeviceManager::HoldingDevice(member.Disk)); below != nullptr) {
      AddMembers(*below, depth + 1, walked, names, lines, missing);
      continue;
    }
    const QString full = QString::fromStdString(SourceOf(member.Disk));
    // The same file reached through two arrays is listed once, compared by full path.
    if (lines.contains(full)) continue;
    const QString file = QFileInfo(full).fileName();
    // Regular files show their file name; devices and paths that are not files show in full.
    names << (QFileInfo(full).isFile() && !file.isEmpty() ? file : full);
    lines << full;
  }
}

// An array's row names its members: the files that are read, and which
// are missing.
bool ShowMembers(QTreeWidgetItem* row, TStorage* storage) {
  // Returns false when the storage is not on an array, so ShowSource falls back to a single
  // source. Example: members /x/a.img and one missing give "a.img, 1 missing" and the tooltip
  // "Array of:" followed by "/x/a.img" and "1 member(s) missing" on separate lines.
  auto* raid = dynamic_cast<TRaidDevice*>(TDeviceManager::HoldingDevice(storage));
  if (raid == nullptr) return false;
  QStringList names;
  QStringList lines;
  int missing = 0;
  std::vector<const TRaidDevice*> walked;
  AddMembers(*raid, 0, walked, names, lines, missing);
  if (missing > 0) {
    names << QStringLiteral("%1 missing").arg(missing);
    lines << QStringLiteral("%1 member(s) missing").arg(missing);
  }
  const QString all = QStringLiteral("Array of:\n") + lines.join(QLatin1Char('\n'));
  row->setText(kColumnSource, names.join(QStringLiteral(", ")));
  row->setToolTip(kColumnSource, all);
  row->setToolTip(kColumnName, row->text(kColumnName) + QLatin1Char('\n') + all);
  return true;
}

void ShowSource(QTreeWidgetItem* row, TStorage* storage) {
  if (ShowMembers(row, storage)) return;
  const std::string source = SourceOf(storage);
  const QString full = QString::fromStdString(source);
  // Images by their file name; the tooltip has the whole path.
  const bool file = storage->StorageSource == ssImageFile || QFileInfo(full).isFile();
  row->setText(kColumnSource, file ? QFileInfo(full).fileName() : full);
  row->setToolTip(kColumnSource, full);
  row->setToolTip(kColumnName, row->text(kColumnName) + QStringLiteral("\nOn: ") + full);
}

// Whether a volume can be mounted, and the reason shown when it cannot: an
// array with more members missing than it survives cannot be read at all,
// and an area without a file system holds nothing to show.
bool Mountable(TPartition* partition, QString& reason) {
  // An unreadable array is the only case with a reason; unallocated space and areas with neither a
  // file system number nor file system text return false with the reason left empty.
  auto* raid = dynamic_cast<TRaidDevice*>(TDeviceManager::HoldingDevice(partition));
  // A span reads what its present members hold; every other broken
  // layout has holes in every stripe.
  if (raid != nullptr && raid->RaidState == rsBroken && raid->Information().Type != TRaidType::Span) {
    const auto total = static_cast<int>(raid->Information().Members.size());
    const int missing = total - static_cast<int>(PresentMemberCount(raid->Information()));
    // Example: 4 members with 3 present give "cannot be read: 1 of 4 members missing".
    reason = QStringLiteral("cannot be read: %1 of %2 members missing").arg(missing).arg(total);
    return false;
  }
  return partition->Information.Kind != pkUnallocated && !(partition->FsType == 0 && partition->FsTypeText.empty());
}

enum class MemberState { kNone, kOfFormedArray, kOfIncompleteArray };

// Whether the whole device is a member of an array, and whether that array
// could be formed (enough members to read it).
MemberState MemberStateOf(TDeviceManager& manager, TDevice* device) {
  MemberState state = MemberState::kNone;
  const std::int32_t count = manager.StorageCount();
  for (std::int32_t i = 0; i < count; ++i) {
    auto* raid = dynamic_cast<TRaidDevice*>(manager.GetStorage(i));
    if (raid == nullptr) continue;
    for (const TRaidMember& member : raid->Information().Members) {
      if (member.Disk != device) continue;
      if (raid->RaidState != rsBroken) return MemberState::kOfFormedArray;
      state = MemberState::kOfIncompleteArray;
    }
  }
  return state;
}

}  // namespace

// Returns the number of volume rows added. Updates stay off during the fill; on an exception they
// are switched back on before it is rethrown, so the list is never left frozen.
int FillDiskList(TGroupedListView& list, TDeviceManager& manager, const TPictureList& pictures) {
  int added = 0;
  list.setUpdatesEnabled(false);
  try {
    list.ResetGroups(kGroupCount);
    for (int group = 0; group < kGroupCount; ++group)
      list.SetGroupCaption(group, QString::fromStdString(GroupCaption(group)));
    const std::int32_t count = manager.StorageCount();
    for (std::int32_t i = 0; i < count; ++i) {
      auto* device = dynamic_cast<TDevice*>(manager.GetStorage(i));
      if (device == nullptr) continue;
      const std::int32_t partitions = device->PartitionCount();
      int listed = 0;
      for (std::int32_t p = 0; p < partitions; ++p) {
        TPartition* partition = device->GetPartition(p);
        // Metadata partitions are never listed.
        if (partition == nullptr || partition->Metadata) continue;
        const TPictureAndGroup placement = PictureAndGroup(partition);
        QTreeWidgetItem* row = list.AddRow(
            placement.group, QString::fromStdString(DisplayText(TDeviceManager::DisplayName(partition, false))));
        if (row == nullptr) continue;
        row->setIcon(kColumnName, QIcon(pictures.Picture(placement.picture)));
        row->setText(kColumnSize, QString::fromStdString(TDeviceManager::SizeText(partition)));
        row->setText(kColumnFileSystem, QString::fromStdString(DisplayText(VolumeTypeName(*partition))));
        // The size column sorts by bytes through kSortRole.
        row->setData(kColumnSize, kSortRole, QVariant::fromValue<qlonglong>(partition->Size));
        TGroupedListView::SetRowStorage(row, partition);
        ShowSource(row, partition);
        // When the reason is empty the file system column keeps its text and the row is only
        // flagged.
        if (QString reason; !Mountable(partition, reason)) {
          TGroupedListView::SetRowUnmountable(row);
          // What is on an array that cannot be read is not known: the
          // reason takes the file system's place, where there is room.
          if (!reason.isEmpty()) {
            row->setText(kColumnFileSystem, reason);
            row->setToolTip(kColumnFileSystem, reason);
          }
        }
        ++added;
        ++listed;
      }
      // An image the user added that holds nothing Vandrel recognises is
      // still one row, so it is seen and can be told apart from a typo; a
      // whole member of an array that formed is seen in the array's row.
      const MemberState member = listed == 0 ? MemberStateOf(manager, device) : MemberState::kNone;
      if (listed == 0 && device->UserAdded() && member != MemberState::kOfFormedArray) {
        const QString file = QFileInfo(QString::fromStdString(device->Path)).fileName();
        // Named by the file name of the device's path, or by the device's display name when the
        // path has none.
        QTreeWidgetItem* row = list.AddRow(kGroupImages, file.isEmpty() ? QString::fromStdString(DisplayText(device->GetName(true))) : file);
        if (row == nullptr) continue;
        // The same picture index PictureAndGroup gives image-file sources.
        row->setIcon(kColumnName, QIcon(pictures.Picture(2)));
        row->setText(kColumnSize, QString::fromStdString(TDeviceManager::SizeText(device)));
        row->setData(kColumnSize, kSortRole, QVariant::fromValue<qlonglong>(device->Size));
        if (member == MemberState::kOfIncompleteArray) {
          row->setText(kColumnFileSystem, QStringLiteral("RAID member, array incomplete"));
          row->setToolTip(kColumnFileSystem, QStringLiteral("This file is one disk of a RAID array whose other "
                                                            "members are missing: add their image files too."));
        } else {
          row->setText(kColumnFileSystem, QStringLiteral("No volume found"));
          row->setToolTip(kColumnFileSystem, QStringLiteral("Vandrel found no partition table and no file system it "
                                                            "can read in this file."));
        }
        TGroupedListView::SetRowStorage(row, device);
        // These rows hold no volume, so they are always unmountable.
        TGroupedListView::SetRowUnmountable(row);
        ShowSource(row, device);
        ++added;
      }
    }
    // Rows are added unsorted under their captions; one sort at the end orders them by the
    // header's current column and direction.
    list.SortRows();
  } catch (...) {
    list.setUpdatesEnabled(true);
    throw;
  }
  list.setUpdatesEnabled(true);
  return added;
}

}  // namespace vandrel
