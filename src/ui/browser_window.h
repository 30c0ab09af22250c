// A volume's files without a mount: the folder tree, the entries of one
// folder with their preview, a filter, a search through the whole volume,
// and Copy to… for what is selected.
#pragma once

#include <QPointer>
#include <QUrl>
#include <QWidget>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "filesystems/file_system.h"

class QLabel;
class QLineEdit;
class QModelIndex;
class QPushButton;
class QSplitter;
class QToolButton;
class QTreeView;

namespace vandrel {

class TBrowsedVolume;
class TCopyWindow;
class TEntryListModel;
class TFolderTreeModel;
class TPreviewPane;
struct TEntryRow;

struct TBrowserOptions {
  // Opens a file copied out for "Open"; QDesktopServices when empty.
  std::function<bool(const QUrl&)> openUrl;
};

class TBrowserWindow : public QWidget {
  Q_OBJECT

 public:
  // `title` names the volume (its row's name in the main window).
  TBrowserWindow(TStorage* storage, std::unique_ptr<TBrowsedVolume> volume, const QString& title,
                 TBrowserOptions options = {}, QWidget* parent = nullptr);
  ~TBrowserWindow() override;

  TStorage* Storage() const { return storage_; }
  const std::string& CurrentPath() const { return current_; }
  bool Searching() const { return search_ != nullptr && !searchDone_; }

  // Shows the folder at `path` (a file's folder, with the file selected);
  // false, said in the status line, when there is none.
  bool Go(const std::string& path);
  void GoUp();
  void StartSearch(const QString& text);
  void StopSearch();
  // Copy to…: asks for a folder, then copies what is selected there.
  void CopySelection();
  // The copy under way or just done; nullptr when none.
  TCopyWindow* Copy() const;

  QToolButton* btUp = nullptr;
  QLineEdit* edPath = nullptr;
  QLineEdit* edFilter = nullptr;
  QLineEdit* edSearch = nullptr;
  QPushButton* btSearch = nullptr;
  QPushButton* btStop = nullptr;
  QPushButton* btCopy = nullptr;
  QTreeView* tvFolders = nullptr;
  QTreeView* lvEntries = nullptr;
  TPreviewPane* preview = nullptr;
  QLabel* lbStatus = nullptr;
  QLabel* lbLegend = nullptr;
  TEntryListModel* entries = nullptr;
  TFolderTreeModel* folders = nullptr;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void BuildControls(const QString& title);
  void Activate(const QModelIndex& index);
  void ShowPreview(const QModelIndex& index);
  void ShowFolderInTree(const std::string& path);
  std::shared_ptr<const TFolderListing> ListWhilePainting(const TFileEntry& folder, const std::string& path);
  void UpdateStatus();
  void OpenCopy(const TEntryRow& row);
  void SearchDelivered(std::uint64_t generation, std::vector<std::pair<std::string, TFileEntry>> found, int folders,
                       bool done);

  TStorage* storage_;
  std::unique_ptr<TBrowsedVolume> volume_;
  TBrowserOptions options_;
  QString title_;
  QString lastCopyFolder_;
  QPointer<TCopyWindow> copy_;
  std::string current_;
  QString listingNote_;  // what the listing of the current folder met
  bool navigating_ = false;
  bool shown_ = false;
  int folderSortColumn_ = 0;
  Qt::SortOrder folderSortOrder_ = Qt::AscendingOrder;

  // The running search: its thread, its stop flag and what it found.
  struct Search {
    std::atomic<bool> stop{false};
    std::thread worker;
  };
  std::unique_ptr<Search> search_;
  std::uint64_t searchGeneration_ = 0;
  bool searchDone_ = true;
  QString searchText_;
  int searchFolders_ = 0;
  int searchFound_ = 0;
};

}  // namespace vandrel
