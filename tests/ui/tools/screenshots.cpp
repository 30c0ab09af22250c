// Makes the README's pictures of the windows: vandrel_screenshots OUTDIR
// IMAGE... (run on the offscreen platform by scripts/screenshots).
#include <QApplication>
#include <QAbstractItemView>
#include <QComboBox>
#include <QDir>
#include <QEventLoop>
#include <QPalette>
#include <QStyleFactory>
#include <QPixmap>
#include <QTimer>
#include <QTreeWidgetItem>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "devices/device_manager.h"
#include "mount/mount2_system.h"
#include "ui/browser_window.h"
#include "ui/copy_window.h"
#include "ui/entry_models.h"
#include "ui/settings.h"
#include "ui/qt_prompt.h"
#include "ui/connect_image.h"
#include "ui/drive_properties.h"
#include "ui/driver_status.h"
#include "ui/list_view_func.h"
#include "ui/main.h"

using namespace vandrel;

namespace {

// show() and processEvents() let the widget lay out and paint before grab(). A failed save is only
// reported on stderr and the run goes on; saved paths go to stdout.
void Save(QWidget& widget, const QString& path) {
  widget.show();
  QApplication::processEvents();
  if (!widget.grab().save(path)) std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
  else std::printf("%s\n", qPrintable(path));
}

// A dark palette of the kind dark desktop themes hand to Qt programs.
QPalette DarkPalette() {
  // Only the roles listed here are set; every other role keeps Qt's default colour. Disabled text
  // and button text get a dimmer grey.
  QPalette dark;
  const QColor window(45, 45, 48), base(30, 30, 32), text(230, 230, 230);
  dark.setColor(QPalette::Window, window);
  dark.setColor(QPalette::WindowText, text);
  dark.setColor(QPalette::Base, base);
  dark.setColor(QPalette::AlternateBase, window);
  dark.setColor(QPalette::ToolTipBase, QColor(60, 60, 40));
  dark.setColor(QPalette::ToolTipText, text);
  dark.setColor(QPalette::PlaceholderText, QColor(160, 160, 160));
  dark.setColor(QPalette::Text, text);
  dark.setColor(QPalette::Button, window);
  dark.setColor(QPalette::ButtonText, text);
  dark.setColor(QPalette::Highlight, QColor(42, 130, 218));
  dark.setColor(QPalette::HighlightedText, Qt::white);
  dark.setColor(QPalette::Link, QColor(110, 170, 255));
  dark.setColor(QPalette::Disabled, QPalette::Text, QColor(120, 120, 120));
  dark.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(120, 120, 120));
  return dark;
}

}  // namespace

// argv[2] and later are image paths. The welcome page is saved before any image is added, then the
// disk list with a mount, its dark variant, the browser and copy summary, the properties and the
// connect dialog.
int Draw(int argc, char** argv, const QString& out) {
  TfmMainOptions options;
  // Physical scanning is off, so only the given images are listed.
  options.devices.scanPhysical = false;
  TfmMain window(std::move(options));
  Save(window, out + "/welcome.png");
  for (int i = 2; i < argc; ++i) window.Devices().AddByPath(argv[i]);
  window.btnNextClick();
  // A mount when the build can mount; the letter column shows the choice
  // either way.
  QList<QTreeWidgetItem*> rows = window.lvDisk->Rows();
  // With no rows, first stays null, and the mount and both properties pictures are skipped.
  TStorage* first = rows.isEmpty() ? nullptr : TGroupedListView::RowStorage(rows.first());
  if (first != nullptr) {
    window.MountOrDismount(first, "M:");
    if (QTreeWidgetItem* row = window.FindRow(first)) window.lvDisk->setCurrentItem(row);
  }
  Save(window, out + "/main-window.png");
  const QPalette light = QApplication::palette();
  QApplication::setPalette(DarkPalette());
  Save(window, out + "/main-window-dark.png");
  // Every page and dialog in the dark palette, to look at (not for the
  // README): VANDREL_DARK_CHECK=FOLDER.
  if (const char* check = std::getenv("VANDREL_DARK_CHECK")) {
    const QString folder = QString::fromLocal8Bit(check);
    // Back to the welcome page for its dark picture, then on to the disk list again.
    window.btnBackClick();
    Save(window, folder + "/dark-welcome.png");
    window.btnNextClick();
    if (first != nullptr) {
      TfmDriveProperties properties(&window, window.Devices());
      properties.ShowStorage(first, &window.Pictures16(), &window.Pictures48(), &window.Pictures32());
      Save(properties, folder + "/dark-properties.png");
    }
    rows = window.lvDisk->Rows();
    // The letter box is opened on the second row, so at least two rows are needed.
    if (rows.size() > 1) {
      window.ShowLetterBox(rows.at(1));
      window.cbLetter->showPopup();
      Save(window, folder + "/dark-letter-box.png");
      // The open popup is a window of its own, so its list is grabbed from that window rather than
      // through Save.
      window.cbLetter->view()->window()->grab().save(folder + "/dark-letter-list.png");
      window.cbLetter->hidePopup();
    }
    TfmDriverStatus driver(&window);
    Save(driver, folder + "/dark-driver.png");
    TfmConnectImage connect(&window);
    Save(connect, folder + "/dark-connect-image.png");
  }
  // Restores the palette saved before the dark pictures, so the pictures that follow are light.
  QApplication::setPalette(light);

  // The stick's files in the browser, a letter previewed.
  for (QTreeWidgetItem* row : window.lvDisk->Rows()) {
    // Only rows whose name contains PROBE16 get a browser.
    if (!row->text(kColumnName).contains(QStringLiteral("PROBE16"))) continue;
    window.lvDisk->setCurrentItem(row);
    if (TBrowserWindow* browser = window.Browse(TGroupedListView::RowStorage(row))) {
      browser->Go("/Documents/letter.txt");
      Save(*browser, out + "/browser.png");
      // Its documents copied out, and what the copy says at its end.
      std::vector<TCopyItem> items;
      for (int i = 0; i < browser->entries->rowCount(); ++i)
        if (const TEntryRow* entry = browser->entries->Row(browser->entries->index(i, 0)))
          items.push_back({entry->Entry, entry->Path});
      // The target folder is made in the temp directory and removed again after the summary
      // picture.
      const QString target = QDir::tempPath() + "/Recovered documents";
      QDir().mkpath(target);
      {
        // The block destroys the copy window before its target folder is removed.
        TCopyWindow copy(std::move(items), target, QStringLiteral("PROBE16"), browser);
        copy.show();
        while (copy.Running()) QApplication::processEvents(QEventLoop::AllEvents, 50);
        QApplication::processEvents();
        Save(copy, out + "/copy-summary.png");
      }
      QDir(target).removeRecursively();
      browser->close();
    }
  }

  if (first != nullptr) {
    TfmDriveProperties properties(&window, window.Devices());
    properties.ShowStorage(first, &window.Pictures16(), &window.Pictures48(), &window.Pictures32());
    Save(properties, out + "/properties.png");
  }
  // Writes the images into the KnowImages history from last to first, keyed by argc-1-i. With argc
  // 5, argv[4] gets "0", argv[3] "1" and argv[2] "2".
  for (int i = argc - 1; i >= 2; --i) WriteSetting("KnowImages", std::to_string(argc - 1 - i), argv[i]);
  TfmConnectImage connect(&window);
  // argv[2] exists, because main returns early when argc is below 3.
  connect.cbImageName->setEditText(QString::fromLocal8Bit(argv[2]));
  Save(connect, out + "/connect-image.png");
  window.close();
  return 0;
}

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  // The same look on every machine, light or dark.
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  if (argc < 3) {
    std::fprintf(stderr, "usage: vandrel_screenshots OUTDIR IMAGE...\n");
    return 2;
  }
  const QString out = QString::fromLocal8Bit(argv[1]);
  // The settings file sits in the output folder and is deleted before the program exits.
  SetSettingsPath((out + "/screenshots-rvk.ini").toStdString());
  // The process id makes the mount root differ between concurrent runs.
  const std::string mountRoot = "/tmp/vandrel-screenshots-" + std::to_string(QCoreApplication::applicationPid());
  WriteSetting("main", "mount_root", mountRoot);
  // Runs after mount_root is written, so the startup sees it.
  MountUnitStartup(SettingsPath());
  const int result = Draw(argc, argv, out);
  // The mount unit is shut down before its root is removed; remove_all reports errors into error
  // instead of throwing, and they are not checked.
  MountUnitShutdown();
  std::error_code error;
  std::filesystem::remove_all(mountRoot, error);
  std::remove((out + "/screenshots-rvk.ini").toLocal8Bit().constData());
  return result;
}
