/*
 * Provides two Qt item models over a browsed volume: a flat file list that can be filtered and
 * sorted, whose files may carry named streams as child rows, and a folder tree that lists a folder
 * only when it is first needed. TEntryListModel owns every row in rows_, keeps the filtered and
 * sorted view in order_ as raw pointers, and exposes only the first fetched_ of them, growing by
 * kBatch through fetchMore. A row is completed, with its link target and streams loaded from the
 * volume, only when it becomes visible. TFolderTreeModel has one root node and lists a node's
 * subfolders the first time it is expanded or searched. Both models share TEntryIcons and the
 * colour and tooltip helpers.
 */
#include "ui/entry_models.h"

#include <QDateTime>
#include <QFileIconProvider>
#include <QFont>
#include <QLocale>
#include <QMimeDatabase>
#include <algorithm>

#include "ui/browsed_volume.h"

namespace vandrel {

QColor RecoveredColour() { return QColor(0x1f, 0x5f, 0xbf); }
QColor DamagedColour() { return QColor(0xc0, 0x1c, 0x1c); }
// Both tests read attribute bits, so an entry can be recovered and damaged at once.
bool IsRecovered(const TFileEntry& entry) { return (entry.Attributes & kAttrDeleted) != 0; }
bool IsDamaged(const TFileEntry& entry) { return (entry.Attributes & kAttrDamaged) != 0; }

namespace {

QString ToQString(const std::string& text) { return QString::fromStdString(text); }

// The state a colour stands for, in words (tooltips, screen readers).
QString StateText(const TFileEntry& entry) {
  QStringList parts;
  if (IsRecovered(entry)) parts << QStringLiteral("recovered (deleted; its data may be overwritten)");
  if (IsDamaged(entry))
    parts << QStringLiteral("damaged: %1").arg(QString::fromUtf8(DamageText(entry.Damage)));
  return parts.join(QStringLiteral(", "));
}

// Damaged wins over recovered when both bits are set; an empty QVariant leaves the view's default
// colour.
QVariant StateColour(const TFileEntry& entry) {
  if (IsDamaged(entry)) return DamagedColour();
  if (IsRecovered(entry)) return RecoveredColour();
  return {};
}

// A zero write time shows blank; any other value is converted to Unix seconds and shown in local
// time to the minute.
QString ModifiedText(const TFileEntry& entry) {
  if (entry.LastWriteTime == 0) return {};
  const QDateTime when = QDateTime::fromSecsSinceEpoch(FileTimeToUnix(entry.LastWriteTime));
  return when.toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

// The cache is a function-level static shared by every caller. Example: "report.PDF" gives suffix
// "pdf", its MIME comment is looked up once, its first letter is upper-cased and it is cached. A
// name with no dot gives "File".
QString MimeComment(const QString& name) {
  static QHash<QString, QString> bySuffix;
  const QString suffix = name.section(QLatin1Char('.'), -1).toLower();
  if (!name.contains(QLatin1Char('.'))) return QStringLiteral("File");
  auto found = bySuffix.find(suffix);
  if (found != bySuffix.end()) return *found;
  const QMimeType type = QMimeDatabase().mimeTypeForFile(name, QMimeDatabase::MatchExtension);
  QString comment = type.isDefault() ? QStringLiteral("File") : type.comment();
  if (!comment.isEmpty()) comment[0] = comment[0].toUpper();
  bySuffix.insert(suffix, comment);
  return comment;
}

// Checks run in a fixed order: stream, symlink, junction, folder, special, then MIME comment.
// State suffixes are added afterwards, so a deleted folder reads "Folder, recovered".
QString KindText(const TEntryRow& row) {
  const TFileEntry& entry = row.Entry;
  QString kind;
  if (!row.Stream.empty())
    kind = QStringLiteral("Named stream");
  else if ((entry.Attributes & kAttrSymlink) != 0)
    kind = row.LinkTarget.isEmpty() ? QStringLiteral("Link") : QStringLiteral("Link to %1").arg(row.LinkTarget);
  else if ((entry.Attributes & kAttrJunction) != 0)
    kind = QStringLiteral("Junction");
  else if (entry.IsDirectory())
    kind = QStringLiteral("Folder");
  else if ((entry.Attributes & kAttrSpecial) != 0)
    kind = QStringLiteral("Special file");
  else
    kind = MimeComment(row.Name);
  if (IsRecovered(entry)) kind += QStringLiteral(", recovered");
  if (IsDamaged(entry)) kind += QStringLiteral(", damaged");
  return kind;
}

}  // namespace

// The three base icons are loaded on the first call, when folder_ is still null. Icons by suffix
// are cached per TEntryIcons instance.
QIcon TEntryIcons::For(const TFileEntry& entry, const QString& name) {
  if (folder_.isNull()) {
    QFileIconProvider provider;
    folder_ = provider.icon(QFileIconProvider::Folder);
    file_ = provider.icon(QFileIconProvider::File);
    link_ = QIcon::fromTheme(QStringLiteral("emblem-symbolic-link"), file_);
  }
  if (entry.IsDirectory()) return folder_;
  if ((entry.Attributes & kAttrSymlink) != 0) return link_;
  const QString suffix = name.contains(QLatin1Char('.')) ? name.section(QLatin1Char('.'), -1).toLower() : QString();
  if (suffix.isEmpty()) return file_;
  auto found = bySuffix_.find(suffix);
  if (found != bySuffix_.end()) return *found;
  // By the name alone: the file is on the volume, not on this machine.
  const QMimeType type = QMimeDatabase().mimeTypeForFile(name, QMimeDatabase::MatchExtension);
  QIcon icon = type.isDefault() ? file_ : QIcon::fromTheme(type.iconName(), QIcon::fromTheme(type.genericIconName(), file_));
  bySuffix_.insert(suffix, icon);
  return icon;
}

// ---- entries ----

TEntryListModel::TEntryListModel(QObject* parent) : QAbstractItemModel(parent) {}
TEntryListModel::~TEntryListModel() = default;

// Folded keeps a case-folded name for Less's tie-break. Folder is filled only when showFolder_ is
// set, so SetEntries must set showFolder_ before it builds any rows.
std::unique_ptr<TEntryRow> TEntryListModel::MakeRow(TFileEntry entry, const std::string& folderPath) {
  auto row = std::make_unique<TEntryRow>();
  row->Name = ToQString(entry.Name);
  row->Folded = row->Name.toCaseFolded();
  row->Path = JoinPath(folderPath, entry.Name);
  if (showFolder_) row->Folder = ToQString(folderPath);
  row->Entry = std::move(entry);
  return row;
}

// Parent-folder link entries are dropped. Everything happens inside one model reset, so views
// requery from scratch.
void TEntryListModel::SetEntries(TBrowsedVolume* volume, const std::string& folderPath, std::vector<TFileEntry> entries,
                                 bool showFolder) {
  beginResetModel();
  volume_ = volume;
  showFolder_ = showFolder;
  rows_.clear();
  rows_.reserve(entries.size());
  for (TFileEntry& entry : entries) {
    if ((entry.Attributes & kAttrParentLink) != 0) continue;
    rows_.push_back(MakeRow(std::move(entry), folderPath));
  }
  Rebuild();
  endResetModel();
}

// New rows that pass the filter go to the end of order_ without re-sorting. They are announced to
// views at once only when every earlier row was already fetched, and then at most kBatch of them:
// with before = 100 and all 100 shown, rows 100 to min(after, 100 + kBatch) - 1 are inserted and
// completed. Otherwise they wait for fetchMore.
void TEntryListModel::AppendFound(const std::vector<std::pair<std::string, TFileEntry>>& found) {
  if (found.empty()) return;
  const bool allShown = fetched_ == static_cast<int>(order_.size());
  const int before = static_cast<int>(order_.size());
  for (const auto& [folder, entry] : found) {
    rows_.push_back(MakeRow(entry, folder));
    TEntryRow* row = rows_.back().get();
    if (filter_.isEmpty() || row->Name.contains(filter_, Qt::CaseInsensitive)) {
      row->Position = static_cast<int>(order_.size());
      order_.push_back(row);
    }
  }
  const int after = static_cast<int>(order_.size());
  if (!allShown || after == before) return;
  const int last = std::min(after, before + kBatch);
  beginInsertRows({}, before, last - 1);
  for (int i = before; i < last; ++i) Complete(*order_[static_cast<std::size_t>(i)]);
  fetched_ = last;
  endInsertRows();
}

// Setting the same text does nothing. Otherwise Rebuild filters all of rows_ again, and fetched_
// drops back to the first batch.
void TEntryListModel::SetFilter(const QString& text) {
  if (text == filter_) return;
  beginResetModel();
  filter_ = text;
  Rebuild();
  endResetModel();
}

// Example: sorting by kSize, two 10-byte files "b" and "a" tie, so the case-folded names decide
// and "a" comes first. A descending order flips that to "b" first, while folders still come first
// because that test returns before the order is flipped.
bool TEntryListModel::Less(const TEntryRow& a, const TEntryRow& b) const {
  // Folders stay above files whichever way the list is sorted.
  if (a.Entry.IsDirectory() != b.Entry.IsDirectory()) return a.Entry.IsDirectory();
  int order = 0;
  switch (sortColumn_) {
    case kSize: order = a.Entry.Size < b.Entry.Size ? -1 : (a.Entry.Size > b.Entry.Size ? 1 : 0); break;
    case kModified:
      order = a.Entry.LastWriteTime < b.Entry.LastWriteTime ? -1 : (a.Entry.LastWriteTime > b.Entry.LastWriteTime ? 1 : 0);
      break;
    case kKind: order = QString::compare(a.KindKey, b.KindKey, Qt::CaseInsensitive); break;
    case kFolder: order = QString::compare(a.Folder, b.Folder, Qt::CaseInsensitive); break;
    default: break;
  }
  if (order == 0) order = a.Folded.compare(b.Folded);
  if (order == 0) order = a.Name.compare(b.Name);
  return sortOrder_ == Qt::AscendingOrder ? order < 0 : order > 0;
}

// Position records each row's place in order_, which parent() uses to find a stream's owner. Only
// the first batch is completed here; fetchMore completes the rest as they are exposed.
void TEntryListModel::Rebuild() {
  order_.clear();
  for (const auto& row : rows_)
    if (filter_.isEmpty() || row->Name.contains(filter_, Qt::CaseInsensitive)) order_.push_back(row.get());
  // KindKey is computed only when sorting by kind, because KindText may query the MIME database.
  if (sortColumn_ == kKind)
    for (TEntryRow* row : order_) row->KindKey = KindText(*row);
  // With sortColumn_ at -1, order_ keeps the order of rows_.
  if (sortColumn_ >= 0)
    std::stable_sort(order_.begin(), order_.end(), [this](const TEntryRow* a, const TEntryRow* b) { return Less(*a, *b); });
  for (std::size_t i = 0; i < order_.size(); ++i) order_[i]->Position = static_cast<int>(i);
  fetched_ = std::min(static_cast<int>(order_.size()), kBatch);
  for (int i = 0; i < fetched_; ++i) Complete(*order_[static_cast<std::size_t>(i)]);
}

// Stream rows and models without a volume are skipped. The link target is loaded once. Streams are
// loaded only while Streams is still empty, and never for folders.
void TEntryListModel::Complete(TEntryRow& row) {
  if (volume_ == nullptr || !row.Stream.empty()) return;
  if ((row.Entry.Attributes & kAttrSymlink) != 0 && row.LinkTarget.isEmpty())
    row.LinkTarget = ToQString(volume_->LinkTarget(row.Entry));
  if (!row.Streams.empty() || row.Entry.IsDirectory()) return;
  for (const TFileEntry& stream : volume_->NamedStreams(row.Entry)) {
    // Each stream row copies the file's entry and then takes the stream's own size, allocation and
    // damage. Its name reads "file:stream", and its Parent pointer links it to the file row.
    auto child = std::make_unique<TEntryRow>();
    child->Entry = row.Entry;
    child->Entry.Size = stream.Size;
    child->Entry.Allocated = stream.Allocated;
    if (stream.Damage != TDamage::None) child->Entry.MarkDamaged(stream.Damage);
    child->Stream = stream.Name;
    child->Name = row.Name + QLatin1Char(':') + ToQString(stream.Name);
    child->Path = row.Path;
    child->Folder = row.Folder;
    child->Parent = &row;
    row.Streams.push_back(std::move(child));
  }
}

// A null internal pointer marks a top-level row, indexed into order_. Otherwise the pointer is the
// owning file row, and the row number indexes its Streams. Out-of-range rows give null.
const TEntryRow* TEntryListModel::Row(const QModelIndex& index) const {
  if (!index.isValid() || index.model() != this) return nullptr;
  const auto* parentRow = static_cast<const TEntryRow*>(index.internalPointer());
  const auto row = static_cast<std::size_t>(index.row());
  if (parentRow == nullptr) return row < order_.size() ? order_[row] : nullptr;
  return row < parentRow->Streams.size() ? parentRow->Streams[row].get() : nullptr;
}

// Batches are fetched until the row lies inside fetched_, so the index returned is valid. A stream
// that is not found falls back to the file's index. A path filtered out of order_ gives an invalid
// index.
QModelIndex TEntryListModel::Find(const std::string& path, const std::string& stream) {
  for (std::size_t i = 0; i < order_.size(); ++i) {
    if (order_[i]->Path != path) continue;
    while (static_cast<int>(i) >= fetched_) fetchMore({});
    const QModelIndex top = index(static_cast<int>(i), 0);
    if (stream.empty()) return top;
    const auto& streams = order_[i]->Streams;
    for (std::size_t s = 0; s < streams.size(); ++s)
      if (streams[s]->Stream == stream) return index(static_cast<int>(s), 0, top);
    return top;
  }
  return {};
}

// Top-level rows exist only below fetched_. Children exist only under top-level rows, so streams
// are one level deep.
QModelIndex TEntryListModel::index(int row, int column, const QModelIndex& parent) const {
  if (row < 0 || column < 0 || column >= columnCount()) return {};
  if (!parent.isValid()) return row < fetched_ ? createIndex(row, column, nullptr) : QModelIndex();
  const TEntryRow* parentRow = Row(parent);
  if (parentRow == nullptr || parentRow->Parent != nullptr || parent.internalPointer() != nullptr) return {};
  if (static_cast<std::size_t>(row) >= parentRow->Streams.size()) return {};
  return createIndex(row, column, const_cast<TEntryRow*>(parentRow));
}

// A stream index's internal pointer is its file row, and that row's Position gives the parent's
// row number if it is still fetched.
QModelIndex TEntryListModel::parent(const QModelIndex& child) const {
  const auto* parentRow = static_cast<const TEntryRow*>(child.isValid() ? child.internalPointer() : nullptr);
  if (parentRow == nullptr) return {};
  if (parentRow->Position < 0 || parentRow->Position >= fetched_) return {};
  return createIndex(parentRow->Position, 0, nullptr);
}

int TEntryListModel::rowCount(const QModelIndex& parent) const {
  if (!parent.isValid()) return fetched_;
  if (parent.column() != 0 || parent.internalPointer() != nullptr) return 0;
  const TEntryRow* row = Row(parent);
  return row != nullptr ? static_cast<int>(row->Streams.size()) : 0;
}

// Without showFolder_ the count stops at kFolder, so the Folder column drops out.
int TEntryListModel::columnCount(const QModelIndex&) const { return showFolder_ ? kColumns : kFolder; }

bool TEntryListModel::hasChildren(const QModelIndex& parent) const { return rowCount(parent) > 0; }

QVariant TEntryListModel::data(const QModelIndex& index, int role) const {
  const TEntryRow* row = Row(index);
  if (row == nullptr) return {};
  const TFileEntry& entry = row->Entry;
  switch (role) {
    case Qt::DisplayRole:
      switch (index.column()) {
        case kName: return row->Name;
        case kSize:
          if (entry.IsDirectory() && row->Stream.empty()) return {};
          // Uses traditional 1024-based units with one decimal.
          return QLocale().formattedDataSize(entry.Size, 1, QLocale::DataSizeTraditionalFormat);
        case kModified: return ModifiedText(entry);
        case kKind: return KindText(*row);
        case kFolder: return row->Folder;
        default: return {};
      }
    case Qt::DecorationRole:
      if (index.column() == kName) return icons_.For(entry, row->Name);
      return {};
    case Qt::ForegroundRole: return StateColour(entry);
    case Qt::FontRole:
      if (IsRecovered(entry)) {
        QFont font;
        font.setItalic(true);
        return font;
      }
      return {};
    case Qt::TextAlignmentRole:
      if (index.column() == kSize) return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
      return {};
    case Qt::ToolTipRole: {
      QString tip = ToQString(row->Path);
      if (!row->Stream.empty()) tip += QLatin1Char(':') + ToQString(row->Stream);
      if (!entry.IsDirectory() || !row->Stream.empty())
        tip += QStringLiteral("\n%1 bytes").arg(QLocale().toString(static_cast<qlonglong>(entry.Size)));
      if (!row->LinkTarget.isEmpty()) tip += QStringLiteral("\nLink to %1").arg(row->LinkTarget);
      const QString state = StateText(entry);
      if (!state.isEmpty()) tip += QStringLiteral("\n") + state;
      return tip;
    }
    default: return {};
  }
}

QVariant TEntryListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  switch (section) {
    case kName: return QStringLiteral("Name");
    case kSize: return QStringLiteral("Size");
    case kModified: return QStringLiteral("Modified");
    case kKind: return QStringLiteral("Kind");
    case kFolder: return QStringLiteral("Folder");
    default: return {};
  }
}

Qt::ItemFlags TEntryListModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled;
  // Rows without streams report that they never have children, so views draw no expander for them.
  if (rowCount(index) == 0) flags |= Qt::ItemNeverHasChildren;
  return flags;
}

// Only the top level grows by batches; stream children are all present once their row is
// completed.
bool TEntryListModel::canFetchMore(const QModelIndex& parent) const {
  return !parent.isValid() && fetched_ < static_cast<int>(order_.size());
}

void TEntryListModel::fetchMore(const QModelIndex& parent) {
  if (!canFetchMore(parent)) return;
  const int last = std::min(static_cast<int>(order_.size()), fetched_ + kBatch);
  beginInsertRows({}, fetched_, last - 1);
  for (int i = fetched_; i < last; ++i) Complete(*order_[static_cast<std::size_t>(i)]);
  fetched_ = last;
  endInsertRows();
}

// Columns past the current count are ignored, and any negative column becomes -1, which leaves the
// list unsorted.
void TEntryListModel::sort(int column, Qt::SortOrder order) {
  if (column >= columnCount()) return;
  beginResetModel();
  sortColumn_ = std::max(column, -1);
  sortOrder_ = order;
  Rebuild();
  endResetModel();
}

// ---- folder tree ----

TFolderTreeModel::TFolderTreeModel(TBrowsedVolume* volume, const QString& rootName, QObject* parent)
    : QAbstractItemModel(parent), volume_(volume), root_(std::make_unique<Node>()) {
  root_->Entry = volume->Root();
  root_->Name = rootName;
  // The root's path is the single path delimiter; children build their paths from it with
  // JoinPath.
  root_->Path = std::string(1, kPathDelimiter);
}

TFolderTreeModel::~TFolderTreeModel() = default;

TFolderTreeModel::Node* TFolderTreeModel::NodeOf(const QModelIndex& index) const {
  return index.isValid() ? static_cast<Node*>(index.internalPointer()) : nullptr;
}

QModelIndex TFolderTreeModel::RootIndex() const { return createIndex(0, 0, root_.get()); }

std::string TFolderTreeModel::PathOf(const QModelIndex& index) const {
  const Node* node = NodeOf(index);
  return node != nullptr ? node->Path : std::string();
}

// If SplitPath fails, the root is returned. Each component lists its node if needed and prefers an
// exact name match over a case-insensitive one. On the first miss the loop stops, so the deepest
// folder found is returned: for "/Docs/x" with only "docs" present, the result is "docs".
QModelIndex TFolderTreeModel::Find(const std::string& path) {
  std::vector<std::string_view> components;
  bool absolute = false;
  QModelIndex at = RootIndex();
  if (!SplitPath(path, components, absolute)) return at;
  for (std::string_view component : components) {
    Node* node = NodeOf(at);
    if (!node->Listed) fetchMore(at);
    const QString wanted = QString::fromUtf8(component.data(), static_cast<qsizetype>(component.size()));
    Node* next = nullptr;
    for (const auto& child : node->Children)
      if (child->Name == wanted) next = child.get();
    if (next == nullptr)
      for (const auto& child : node->Children)
        if (child->Name.compare(wanted, Qt::CaseInsensitive) == 0) next = child.get();
    if (next == nullptr) break;
    at = createIndex(next->Row, 0, next);
  }
  return at;
}

QModelIndex TFolderTreeModel::index(int row, int column, const QModelIndex& parent) const {
  if (column != 0 || row < 0) return {};
  // The invisible top level holds exactly one row, the root.
  if (!parent.isValid()) return row == 0 ? RootIndex() : QModelIndex();
  const Node* node = NodeOf(parent);
  if (node == nullptr || static_cast<std::size_t>(row) >= node->Children.size()) return {};
  return createIndex(row, 0, node->Children[static_cast<std::size_t>(row)].get());
}

QModelIndex TFolderTreeModel::parent(const QModelIndex& child) const {
  const Node* node = NodeOf(child);
  if (node == nullptr || node->Parent == nullptr) return {};
  return createIndex(node->Parent->Row, 0, node->Parent);
}

int TFolderTreeModel::rowCount(const QModelIndex& parent) const {
  if (!parent.isValid()) return 1;
  const Node* node = NodeOf(parent);
  return node != nullptr ? static_cast<int>(node->Children.size()) : 0;
}

int TFolderTreeModel::columnCount(const QModelIndex&) const { return 1; }

// A node that is not listed yet claims children, so the view offers an expander before listing.
// Once listed, only nodes with subfolders do.
bool TFolderTreeModel::hasChildren(const QModelIndex& parent) const {
  if (!parent.isValid()) return true;
  const Node* node = NodeOf(parent);
  return node != nullptr && (!node->Listed || !node->Children.empty());
}

QVariant TFolderTreeModel::data(const QModelIndex& index, int role) const {
  const Node* node = NodeOf(index);
  if (node == nullptr) return {};
  switch (role) {
    case Qt::DisplayRole: return node->Name;
    case Qt::DecorationRole: return icons_.For(node->Entry, node->Name);
    case Qt::ForegroundRole:
      if (node->Unreadable) return DamagedColour();
      return StateColour(node->Entry);
    case Qt::ToolTipRole: {
      QString tip = ToQString(node->Path);
      const QString state = StateText(node->Entry);
      if (!state.isEmpty()) tip += QStringLiteral("\n") + state;
      if (node->Unreadable) tip += QStringLiteral("\nThe folder cannot be read whole");
      return tip;
    }
    default: return {};
  }
}

bool TFolderTreeModel::canFetchMore(const QModelIndex& parent) const {
  const Node* node = NodeOf(parent);
  return node != nullptr && !node->Listed;
}

// Listed is set before the volume is read, so a node is listed only once even if that listing
// fails or is empty. Only folders other than parent links become children, sorted
// case-insensitively, with Row set to each child's place.
void TFolderTreeModel::fetchMore(const QModelIndex& parent) {
  Node* node = NodeOf(parent);
  if (node == nullptr || node->Listed) return;
  node->Listed = true;
  const std::shared_ptr<const TFolderListing> listing = volume_->List(node->Entry, node->Path);
  node->Unreadable = !listing->Readable || listing->Damage != TDamage::None;
  std::vector<std::unique_ptr<Node>> children;
  for (const TFileEntry& entry : listing->Entries) {
    if (!entry.IsDirectory() || (entry.Attributes & kAttrParentLink) != 0) continue;
    auto child = std::make_unique<Node>();
    child->Entry = entry;
    child->Name = ToQString(entry.Name);
    child->Path = JoinPath(node->Path, entry.Name);
    child->Parent = node;
    children.push_back(std::move(child));
  }
  std::stable_sort(children.begin(), children.end(), [](const auto& a, const auto& b) {
    return QString::compare(a->Name, b->Name, Qt::CaseInsensitive) < 0;
  });
  for (std::size_t i = 0; i < children.size(); ++i) children[i]->Row = static_cast<int>(i);
  if (!children.empty()) {
    beginInsertRows(parent, 0, static_cast<int>(children.size()) - 1);
    node->Children = std::move(children);
    endInsertRows();
  }
  // Emitted even when no rows were added, so the Unreadable colour and tooltip reach the view.
  emit dataChanged(parent, parent);
}

}  // namespace vandrel
