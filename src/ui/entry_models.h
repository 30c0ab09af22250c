// What the browser shows of a volume: the folder tree, and the entries of
// one folder (or of a search) with their named streams beneath them. Both
// models fetch lazily: a folder of 100 000 entries makes rows a batch at a
// time as the view scrolls, and no widget per entry.
#pragma once

#include <QAbstractItemModel>
#include <QColor>
#include <QHash>
#include <QIcon>
#include <QString>
#include <memory>
#include <string>
#include <vector>

#include "filesystems/file_system.h"

namespace vandrel {

class TBrowsedVolume;

// How entries found for recovery and damaged ones are marked, here and in
// the legend.
QColor RecoveredColour();
QColor DamagedColour();
bool IsRecovered(const TFileEntry& entry);
bool IsDamaged(const TFileEntry& entry);

// Icons of the desktop theme by kind and by name, looked up once per
// suffix.
class TEntryIcons {
 public:
  QIcon For(const TFileEntry& entry, const QString& name);

 private:
  QHash<QString, QIcon> bySuffix_;
  QIcon folder_;
  QIcon file_;
  QIcon link_;
};

// One shown entry: a file, a folder, or a named stream of a file.
struct TEntryRow {
  TFileEntry Entry;
  QString Name;
  QString Folded;        // the name case-folded, for sorting
  QString KindKey;       // the kind column's text while the list is sorted by it
  std::string Path;      // on the volume, the stream's file's path for a stream
  std::string Stream;    // the stream's name; empty for the data itself
  QString Folder;        // search results: where the entry lies
  QString LinkTarget;    // links: the stored target
  std::vector<std::unique_ptr<TEntryRow>> Streams;
  TEntryRow* Parent = nullptr;  // the file of a stream
  int Position = -1;            // in the list as sorted and filtered
};

class TEntryListModel : public QAbstractItemModel {
  Q_OBJECT

 public:
  enum Column { kName, kSize, kModified, kKind, kFolder, kColumns };
  // Rows made at once when the view asks for more.
  static constexpr int kBatch = 1000;

  explicit TEntryListModel(QObject* parent = nullptr);
  ~TEntryListModel() override;

  // Shows a folder's entries (`folderPath` on the volume); `showFolder`
  // adds the column that says where each lies (search results).
  void SetEntries(TBrowsedVolume* volume, const std::string& folderPath, std::vector<TFileEntry> entries,
                  bool showFolder);
  // Search results arrive a batch at a time.
  void AppendFound(const std::vector<std::pair<std::string, TFileEntry>>& found);
  // Entries whose name holds `text` (case ignored); "" shows all.
  void SetFilter(const QString& text);
  const QString& Filter() const { return filter_; }
  // Entries in the list (after the filter), fetched or not.
  int MatchCount() const { return static_cast<int>(order_.size()); }
  int TotalCount() const { return static_cast<int>(rows_.size()); }
  bool ShowsFolder() const { return showFolder_; }
  // -1: in the order the entries came (search results as found).
  int SortColumn() const { return sortColumn_; }

  const TEntryRow* Row(const QModelIndex& index) const;
  // The row of an entry by its path (and stream), fetching as far as
  // needed; invalid when it is not shown.
  QModelIndex Find(const std::string& path, const std::string& stream = {});

  QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
  QModelIndex parent(const QModelIndex& child) const override;
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  bool hasChildren(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  bool canFetchMore(const QModelIndex& parent) const override;
  void fetchMore(const QModelIndex& parent) override;
  void sort(int column, Qt::SortOrder order) override;

 private:
  std::unique_ptr<TEntryRow> MakeRow(TFileEntry entry, const std::string& folderPath);
  // Streams and link targets cost a read each: made for fetched rows only.
  void Complete(TEntryRow& row);
  void Rebuild();
  bool Less(const TEntryRow& a, const TEntryRow& b) const;

  TBrowsedVolume* volume_ = nullptr;
  std::vector<std::unique_ptr<TEntryRow>> rows_;
  std::vector<TEntryRow*> order_;  // filtered and sorted
  int fetched_ = 0;                // of order_, shown as rows
  QString filter_;
  int sortColumn_ = kName;
  Qt::SortOrder sortOrder_ = Qt::AscendingOrder;
  bool showFolder_ = false;
  mutable TEntryIcons icons_;
};

// The folders of the volume, each listed when it is first opened.
class TFolderTreeModel : public QAbstractItemModel {
  Q_OBJECT

 public:
  explicit TFolderTreeModel(TBrowsedVolume* volume, const QString& rootName, QObject* parent = nullptr);
  ~TFolderTreeModel() override;

  QModelIndex RootIndex() const;
  // The node of a path, listing the folders on the way; the deepest one
  // found when the path leads nowhere.
  QModelIndex Find(const std::string& path);
  std::string PathOf(const QModelIndex& index) const;

  QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
  QModelIndex parent(const QModelIndex& child) const override;
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  bool hasChildren(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  bool canFetchMore(const QModelIndex& parent) const override;
  void fetchMore(const QModelIndex& parent) override;

 private:
  struct Node {
    TFileEntry Entry;
    QString Name;
    std::string Path;
    Node* Parent = nullptr;
    int Row = 0;
    bool Listed = false;
    bool Unreadable = false;
    std::vector<std::unique_ptr<Node>> Children;
  };
  Node* NodeOf(const QModelIndex& index) const;

  TBrowsedVolume* volume_;
  std::unique_ptr<Node> root_;
  mutable TEntryIcons icons_;
};

}  // namespace vandrel
