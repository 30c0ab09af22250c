// A main window over image files, driven only by mouse and key events as a
// user drives it; the file manager is a recorder.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <QTreeWidgetItem>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mount/mount2_system.h"
#include "ui/connect_image.h"
#include "ui/list_view_func.h"
#include "ui/main.h"
#include "ui/settings.h"
#include "ui_test_support.h"

namespace vandrel::test {

inline std::vector<std::string> History() {
  std::vector<std::string> paths;
  for (int i = 0; i < kImageHistorySize; ++i) {
    const std::string value = ReadSetting(kImageHistorySection, std::to_string(i), "");
    if (!value.empty()) paths.push_back(value);
  }
  return paths;
}

// A window over image files only; the file manager is a recorder.
struct Window {
  explicit Window(bool fakeMounts) {
    TfmMainOptions options = test::ImagesOnly(fakeMounts, used, finished, fake);
    options.openFolder = [this](const QString& folder) {
      opened.push_back(folder.toStdString());
      return fileManagerWorks;
    };
    options.openUrl = [this](const QUrl& file) {
      openedFiles.push_back(file.toLocalFile().toStdString());
      return true;
    };
    window = std::make_unique<TfmMain>(std::move(options));
    window->show();
    window->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(window.get()));
  }

  TGroupedListView& List() { return *window->lvDisk; }
  QTreeWidgetItem* Row(const QString& startsWith) {
    for (QTreeWidgetItem* row : List().Rows())
      if (row->text(kColumnName).startsWith(startsWith)) return row;
    return nullptr;
  }
  QPoint CellCentre(QTreeWidgetItem* row, int column) {
    const QRect rect = List().visualItemRect(row);
    return QPoint(List().header()->sectionViewportPosition(column) + List().columnWidth(column) / 2,
                  rect.center().y());
  }
  void Click(QTreeWidgetItem* row, int column) {
    QTest::mouseClick(List().viewport(), Qt::LeftButton, {}, CellCentre(row, column));
  }
  void ClickLink(QTreeWidgetItem* row) {
    const QRect rect = List().visualItemRect(row);
    const QRect cell(List().header()->sectionViewportPosition(kColumnMount), rect.top(),
                     List().columnWidth(kColumnMount), rect.height());
    QTest::mouseClick(List().viewport(), Qt::LeftButton, {},
                      TDiskListDelegate::LinkTextRect(cell, row->text(kColumnMount), List().font()).center());
  }
  void Key(int key, Qt::KeyboardModifiers modifiers = {}) {
    QWidget* target = window->focusWidget() != nullptr ? window->focusWidget() : window.get();
    QTest::keyClick(target, static_cast<Qt::Key>(key), modifiers);
  }
  // Enter on the welcome page goes on to the list.
  void Next() {
    Key(Qt::Key_Return);
    ASSERT_EQ(window->NoteBook->currentIndex(), 1);
  }
  // Ctrl+M, the path typed into the dialog, Enter; then `after` with the
  // dialog while it is still open (nullptr once it closed).
  void MountImageByTyping(const std::string& path, const std::function<void(TfmConnectImage*)>& after = {}) {
    // Shortcuts reach only the active window; a dialog just closed hands
    // the activation back later, and on the offscreen platform a menu that
    // closed keeps it.
    QApplication::setActiveWindow(window.get());
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    bool ran = false;
    QTimer driver;
    driver.setSingleShot(true);
    QObject::connect(&driver, &QTimer::timeout, [path, after, &ran] {
      ran = true;
      auto* dialog = qobject_cast<TfmConnectImage*>(QApplication::activeModalWidget());
      ASSERT_NE(dialog, nullptr);
      QTest::keyClicks(dialog->cbImageName->lineEdit(), QString::fromStdString(path));
      QTest::keyClick(dialog->cbImageName->lineEdit(), Qt::Key_Return);
      const bool open = dialog->isVisible();
      if (after) after(open ? dialog : nullptr);
      if (open) QTest::keyClick(dialog, Qt::Key_Escape);
    });
    driver.start(0);
    Key(Qt::Key_M, Qt::ControlModifier);
    EXPECT_TRUE(ran) << "Ctrl+M opened no dialog";
  }
  // Right-click on the row, then a click on the menu's entry; false (menu
  // closed) when the menu has no such entry.
  bool RowMenu(QTreeWidgetItem* row, const QString& caption) {
    const QPoint point = CellCentre(row, kColumnName);
    QContextMenuEvent event(QContextMenuEvent::Mouse, point, List().viewport()->mapToGlobal(point));
    QApplication::sendEvent(List().viewport(), &event);
    QMenu* menu = window->ppDisk;
    EXPECT_TRUE(menu->isVisible());
    for (QAction* action : menu->actions())
      if (action->isVisible() && action->text() == caption) {
        QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(action).center());
        return true;
      }
    menu->close();
    return false;
  }
  // Opens the letter box's popup with a click and picks `letter` with the
  // mouse.
  void ChooseLetterByMouse(QTreeWidgetItem* row, const QString& letter) {
    Click(row, kColumnLetter);
    QComboBox* box = window->cbLetter;
    ASSERT_TRUE(box->isVisible());
    QTest::mouseClick(box, Qt::LeftButton);
    ASSERT_TRUE(box->view()->isVisible());
    // A release right after the popup opened counts as part of that click.
    QTest::qWait(QApplication::doubleClickInterval() + 50);
    const QRect rect = box->view()->visualRect(box->model()->index(box->findText(letter), 0));
    // The entry's text may reach beyond the narrow list: aim inside it.
    const QPoint item(box->view()->viewport()->width() / 2, rect.center().y());
    // Sent to the popup's window, as the window system delivers them.
    QWindow* popup = box->view()->window()->windowHandle();
    const QPoint inPopup = box->view()->viewport()->mapTo(box->view()->window(), item);
    QTest::mouseMove(popup, inPopup);
    QTest::mouseClick(popup, Qt::LeftButton, {}, inPopup);
    QTest::qWait(20);
  }

  ScopedSettings settings;
  std::string used;
  int finished = 0;
  bool fileManagerWorks = true;
  std::vector<std::string> opened;
  // Files the browser handed to the desktop to open.
  std::vector<std::string> openedFiles;
  FakeMountProvider* fake = nullptr;
  std::unique_ptr<TfmMain> window;
};

// A window with the real mount service under a mount root of the test's own.
struct RealWindow : Window {
  RealWindow() : Window(false) {
    root = settings.Folder() / "mnt";
    WriteSetting("main", "mount_root", root.string());
    MountUnitStartup(SettingsPath());
  }
  ~RealWindow() {
    window.reset();
    MountUnitShutdown();
  }
  std::filesystem::path root;
};

}  // namespace vandrel::test
