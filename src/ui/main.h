// The main window: a welcome page, the grouped list of every volume with
// its drive letter and Mount/Dismount link, and the bottom panel.
#pragma once

#include <QComboBox>
#include <QPointer>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devices/device_manager.h"
#include "ui/task_bar_progress.h"
#include "ui/mount_link.h"
#include "ui/icon_index_and_group.h"

class QAction;
class QLabel;
class QMenu;
class QPushButton;
class QStackedWidget;
class QSystemTrayIcon;
class QTextBrowser;
class QToolButton;
class QTreeWidgetItem;

namespace vandrel {

class TBrowserWindow;
class TGroupedListView;
class TfmConnectImage;

// The floating letter box: a drop-down list that reports when its list
// closes, whichever way (Qt closes it before it sets the chosen entry).
class TLetterBox : public QComboBox {
  Q_OBJECT

 public:
  using QComboBox::QComboBox;
  void hidePopup() override;

 signals:
  void closedUp();
};

struct TfmMainOptions {
  DeviceManagerOptions devices;
  // The mount service; the build's own when empty.
  std::unique_ptr<TMountProvider> mounts;
  // Picks the image file in the connect dialog (tests answer it).
  std::function<void(TfmConnectImage&)> prepareConnectDialog;
  // Shows a folder in the desktop's file manager; false when none could be
  // started. QDesktopServices when empty.
  std::function<bool(const QString& folder)> openFolder;
  // Opens a file the browser copied out; QDesktopServices when empty.
  std::function<bool(const QUrl& file)> openUrl;
};

class TfmMain : public QWidget, public TCaptionWindow {
  Q_OBJECT

 public:
  explicit TfmMain(TfmMainOptions options = {});
  ~TfmMain() override;

  TDeviceManager& Devices() { return *devices_; }
  const TPictureList& Pictures16() const { return il16_; }
  const TPictureList& Pictures32() const { return il32_; }
  const TPictureList& Pictures48() const { return il48_; }
  bool Ready() const { return FReady; }
  int MountCount() const { return static_cast<int>(FMounts.size()); }

  // Handlers and operations, callable from tests as from the controls.
  void btnNextClick();
  void btnBackClick();
  void RefreshDiskList(bool force);
  void ShowLetterBox(QTreeWidgetItem* row);
  void cbLetterExit();
  void MountOrDismount(TStorage* storage, const std::string& letter);
  TMountLink* FindMount(TStorage* storage);
  QTreeWidgetItem* FindRow(TStorage* storage);
  void FillLetters();
  std::string FreeLetters();
  bool IsOnMountLink(const QPoint& point, QTreeWidgetItem* row, int column);
  void HideToTray();
  void ShowFromTray();
  void MountImage();
  // Opens an image file and lists it; false with the reason in plain words.
  bool AddImage(const std::string& path, std::string& error);
  // Opens the files and shows the list page; failures are shown.
  void AddImages(const QStringList& paths);
  // The folder a double-click opens: FileSystem, or the mount folder when
  // the volume has no file system.
  static std::string FilesFolder(const TMountLink& mount);
  void OpenMountFolder(TStorage* storage);
  // A browser of the volume's files (the one already open is raised);
  // nullptr, said to the user, when the volume has no readable file system.
  TBrowserWindow* Browse(TStorage* storage);
  std::vector<TBrowserWindow*> Browsers() const;
  // Dismounts what reads from the image (asking first) and takes it out
  // of the list; the history keeps it.
  void RemoveImage(TStorage* image);
  // Dismounts every volume without asking (the program is told to end).
  void DismountAll();
  // Clears the mounts under the mount root whose server is gone (left by
  // a run that was killed) and says so; the letters cleared.
  std::vector<std::string> ClearDeadMounts();
  void miPropertyClick();
  void miAboutClick();
  void miDriverClick();
  // The program's menu under its Menu link (F10, Alt+M).
  void ShowMainMenu();
  // The selected row's menu beside the row (Shift+F10, the Menu key).
  void ShowRowMenu(const QPoint& viewportPoint);
  void ShowRowMenuAt(QTreeWidgetItem* row);

  // TCaptionWindow: the caption carries the scan state.
  std::string Caption() const override;
  void SetCaption(const std::string& caption) override;

  // Controls.
  QStackedWidget* NoteBook = nullptr;
  QWidget* pnlWelcome = nullptr;
  QLabel* ImgWelcome = nullptr;
  QTextBrowser* Memo1 = nullptr;
  QLabel* img_logo = nullptr;
  QToolButton* btRecoveryTools = nullptr;
  QLabel* lbAccess = nullptr;
  TGroupedListView* lvDisk = nullptr;
  // Where the selected mounted volume's files are.
  QLabel* lbWhere = nullptr;
  TLetterBox* cbLetter = nullptr;
  QWidget* pnlBottom = nullptr;
  QPushButton* lnkMenu = nullptr;
  QPushButton* lnkRefresh = nullptr;
  QPushButton* btnBrowse = nullptr;
  QPushButton* btnBack = nullptr;
  QPushButton* btnNext = nullptr;
  QPushButton* btnClose = nullptr;
  QMenu* ppDisk = nullptr;
  QMenu* ppMenu = nullptr;
  QMenu* ppTrayMenu = nullptr;
  QMenu* ppTools = nullptr;
  QAction* miRefresh = nullptr;
  QAction* miMountImage = nullptr;
  QAction* miProperty = nullptr;
  QAction* miMount = nullptr;
  QAction* miOpen = nullptr;
  QAction* miBrowse = nullptr;
  QAction* miRemove = nullptr;
  QAction* miToTray = nullptr;
  QAction* miDriver = nullptr;
  QAction* miAbout = nullptr;
  QAction* miShowProgram = nullptr;
  QAction* miExitTray = nullptr;
  QSystemTrayIcon* tray = nullptr;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void BuildWelcomePage();
  void BuildListPage();
  void BuildBottomPanel();
  void BuildMenus();
  void UpdatePageControls();
  void ApplyPalette();
  void ShowAccessNotice();
  // Places the box over its row's letter cell; false when the cell is out
  // of sight.
  bool PlaceLetterBox();
  void lvDiskMouseDown(const QPoint& point);
  void lvDiskDblClick(const QPoint& point);
  // The row's letter from the box's current entry.
  void CommitLetter();
  TStorage* SelectedStorage() const;
  void ShowWhere();
  void ShowFailure(const std::string& text);
  // Asks before a dismount, naming the programs that still use the volume.
  bool ConfirmDismount(const TMountLink& mount);
  // Mounts of volumes that lie on an array or a dynamic volume.
  std::vector<TMountLink*> MountsOnArrays();
  void SelectFirstRowOf(const std::string& source);
  // Closes the browsers of the volumes `which` picks (their objects are
  // about to go).
  void CloseBrowsers(const std::function<bool(TStorage*)>& which);
  void UpdateBrowseButton();
  // Runs `work` on a worker thread while this thread keeps the windows
  // painting; rethrows what the work threw.
  void RunWhilePumping(const std::function<void()>& work);

  bool FReady = true;
  // Before the devices: they report to it until they are gone.
  std::unique_ptr<TTaskBarProgress> taskBar_;
  std::unique_ptr<TScanObserver> scanObserver_;
  std::vector<std::unique_ptr<TMountLink>> FMounts;
  std::unique_ptr<TDeviceManager> devices_;
  std::unique_ptr<TMountProvider> mountProvider_;
  std::function<void(TfmConnectImage&)> prepareConnectDialog_;
  std::function<bool(const QString&)> openFolder_;
  std::function<bool(const QUrl&)> openUrl_;
  std::vector<QPointer<TBrowserWindow>> browsers_;
  // The last log line: the reason behind a failed open. The log is
  // written from the scan threads too.
  struct LastLogLine {
    std::mutex lock;
    std::string text;
  };
  std::shared_ptr<LastLogLine> lastLog_ = std::make_shared<LastLogLine>();
  TPictureList il16_{16};
  TPictureList il32_{32};
  TPictureList il48_{48};
  QTreeWidgetItem* letterRow_ = nullptr;
};

}  // namespace vandrel
