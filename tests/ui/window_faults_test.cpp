// Faults a user ran into in the main window, driven by mouse and keys: an
// array's mount while a member is added, the selection across a rebuild,
// signals and mounts left behind, a dismount under a reader, arrays that
// cannot be read, and the keyboard and screen-reader paths.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QStackedWidget>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>
#include <QTreeWidgetItem>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>

#include <unistd.h>

#include "mount/mount2_system.h"
#include "platform/mount_points.h"
#include "support/cli_run.h"
#include "support/fixtures.h"
#include "ui/about.h"
#include "ui/list_view_func.h"
#include "ui/main.h"
#include "ui/signal_relay.h"
#include "ui/single_instance.h"
#include "ui_test_support.h"
#include "user_window.h"

namespace vandrel {
namespace {

using test::RecordingPrompt;
using test::Window;
using test::RealWindow;

#define REQUIRE_FUSE()                                                                                     \
  VANDREL_REQUIRE(test::IsRoot() || platform::ProgramOnPath("fusermount3"), "FUSE needs root or fusermount3"); \
  VANDREL_REQUIRE(std::filesystem::exists("/dev/fuse"), "/dev/fuse is missing")

// The first row whose source names `text`.
QTreeWidgetItem* RowFrom(Window& w, const QString& text) {
  for (QTreeWidgetItem* row : w.List().Rows())
    if (row->text(kColumnSource).contains(text)) return row;
  return nullptr;
}

std::string FirstLine(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string Md090Member(const char* set, int member) {
  std::string why;
  const std::string folder = test::SharedFixtureDir(std::string("raid/") + set + ".tar.zst", why);
  if (folder.empty()) return {};
  return folder + "/" + set + "/m" + std::to_string(member) + ".img";
}

// The md 0.90 mirror with a FAT file system in the array's data area of
// both members, as mkfs.fat writes it on the assembled array (a 0.90
// mirror keeps its data from the start of each member).
bool MirrorWithFiles(const std::filesystem::path& folder, std::string& m0, std::string& m1) {
  const std::string source0 = Md090Member("md090-raid1", 0);
  const std::string source1 = Md090Member("md090-raid1", 1);
  if (source0.empty() || source1.empty()) return false;
  m0 = (folder / "m0.img").string();
  m1 = (folder / "m1.img").string();
  std::filesystem::copy_file(source0, m0, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(source1, m1, std::filesystem::copy_options::overwrite_existing);
  const std::string text = (folder / "hello.txt").string();
  std::ofstream(text) << "hello from the mirror\n";
  std::string out;
  return test::RunCommand("mkfs.fat -F 12 -n MIRROR '" + m0 + "' 4096 2>&1", out) &&
         test::RunCommand("MTOOLS_SKIP_CHECK=1 mcopy -i '" + m0 + "' '" + text + "' ::/HELLO.TXT 2>&1", out) &&
         test::RunCommand("dd if='" + m0 + "' of='" + m1 + "' bs=1M count=4 conv=notrunc status=none 2>&1", out);
}

TEST(WindowFaults, AddingAMemberWhileItsArrayIsMountedAsksFirstAndNeverStrandsTheMount) {
  REQUIRE_FUSE();
  RecordingPrompt prompt;
  RealWindow w;
  std::string m0, m1;
  VANDREL_REQUIRE(MirrorWithFiles(w.settings.Folder(), m0, m1), "the md 0.90 reference sets or dosfstools/mtools are missing");
  w.Next();
  w.MountImageByTyping(m0);
  QTreeWidgetItem* array = RowFrom(w, "m0.img, 1 missing");
  ASSERT_NE(array, nullptr);
  prompt.answers = {true};  // the warning about the missing mirror
  w.ClickLink(array);
  array = RowFrom(w, "m0.img, 1 missing");
  ASSERT_NE(array, nullptr);
  ASSERT_EQ(array->text(kColumnStatus), "Mounted");
  const std::filesystem::path hello = w.root / "A" / "FileSystem" / "HELLO.TXT";
  EXPECT_EQ(FirstLine(hello), "hello from the mirror");
  prompt.shown.clear();

  // No keeps the mount: nothing is added, the row still says Mounted and
  // the volume still reads.
  prompt.answers = {false};
  bool dialogStayed = false;
  w.MountImageByTyping(m1, [&](TfmConnectImage* dialog) { dialogStayed = dialog != nullptr; });
  EXPECT_TRUE(dialogStayed);
  ASSERT_EQ(prompt.shown.size(), 1u);
  EXPECT_EQ(prompt.shown[0].text,
            "A: is mounted from an array, and m1.img may belong to it: the array is then formed anew.\n\n"
            "Dismount A: and add m1.img?");
  EXPECT_EQ(w.Row("m1.img"), nullptr);
  array = RowFrom(w, "m0.img, 1 missing");
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(array->text(kColumnStatus), "Mounted");
  EXPECT_EQ(FirstLine(hello), "hello from the mirror");

  // Yes dismounts first; the array is formed with both members.
  prompt.answers = {true};
  w.MountImageByTyping(m1);
  EXPECT_FALSE(platform::IsMountPoint((w.root / "A").string()));
  EXPECT_EQ(w.window->MountCount(), 0);
  array = RowFrom(w, "m0.img, m1.img");
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(array->text(kColumnSource), "m0.img, m1.img");
  EXPECT_EQ(array->text(kColumnMount), "Mount");
  // And mounts again, whole, without a warning.
  prompt.answers = {};
  prompt.shown.clear();
  w.ClickLink(array);
  for (const auto& entry : prompt.shown) ADD_FAILURE() << entry.text;
  EXPECT_EQ(RowFrom(w, "m0.img, m1.img")->text(kColumnStatus), "Mounted");
  EXPECT_EQ(FirstLine(hello), "hello from the mirror");
}

TEST(WindowFaults, SelectionFollowsTheVolumeWhenTheListIsBuiltAgain) {
  VANDREL_FIXTURE(disk, "mbr_fat_ext2");
  VANDREL_FIXTURE(stick, "fat16_plain");
  RecordingPrompt prompt;
  Window w(true);
  w.Next();
  w.MountImageByTyping(stick);
  w.MountImageByTyping(disk);
  QApplication::setActiveWindow(w.window.get());
  ASSERT_EQ(w.List().Rows().size(), 3);
  // The last row by keys.
  w.List().setFocus();
  w.Key(Qt::Key_End);
  QTreeWidgetItem* chosen = w.List().currentItem();
  ASSERT_NE(chosen, nullptr);
  const QString name = chosen->text(kColumnName);
  TStorage* storage = TGroupedListView::RowStorage(chosen);
  auto chosenStill = [&] {
    QTreeWidgetItem* current = w.List().currentItem();
    return current != nullptr && TGroupedListView::RowStorage(current) == storage &&
           current->text(kColumnName) == name && current->isSelected();
  };
  // F5 builds the list anew.
  w.Key(Qt::Key_F5);
  EXPECT_TRUE(chosenStill());
  // A mount that fails builds it anew too; Enter then acts on the same volume.
  w.fake->failWith = "no FUSE here";
  w.Key(Qt::Key_Return);
  EXPECT_TRUE(chosenStill());
  w.fake->failWith.clear();
  w.Key(Qt::Key_Return);
  ASSERT_EQ(w.fake->requests.size(), 2u);
  EXPECT_EQ(w.Row(name)->text(kColumnStatus), "Mounted");
  EXPECT_TRUE(chosenStill());
  // Another volume mounted by its link: the selection goes with the click.
  QTreeWidgetItem* other = w.List().Rows().value(0) == w.Row(name) ? w.List().Rows().value(1) : w.List().Rows().value(0);
  const QString otherName = other->text(kColumnName);
  w.ClickLink(other);
  EXPECT_EQ(w.List().currentItem()->text(kColumnName), otherName);
  // Delete on it dismounts that one, not the row now at its old place.
  prompt.answers = {true};
  w.Key(Qt::Key_Delete);
  EXPECT_EQ(w.Row(otherName)->text(kColumnStatus), "");
  EXPECT_EQ(w.Row(name)->text(kColumnStatus), "Mounted");
}

// Signals that end the program dismount every volume first.
TEST(WindowFaults, EndingSignalsDismountEveryVolume) {
  REQUIRE_FUSE();
  VANDREL_FIXTURE(disk, "mbr_fat_ext2");
  for (int number : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(number);
    RecordingPrompt prompt;
    RealWindow w;
    w.Next();
    w.MountImageByTyping(disk);
    // Each mount builds the list anew: the rows are looked up again.
    for (int i = 0; i < 2; ++i) {
      w.List().setFocus();
      w.List().setCurrentItem(w.List().Rows().value(i));
      w.Key(Qt::Key_Return);
    }
    ASSERT_EQ(w.window->MountCount(), 2);
    ASSERT_TRUE(platform::IsMountPoint((w.root / "A").string()));
    ASSERT_TRUE(platform::IsMountPoint((w.root / "B").string()));
    int received = 0;
    {
      // As the program does: the signal ends the loop, and the window goes.
      TSignalRelay relay;
      QObject::connect(&relay, &TSignalRelay::received, [&](int signal) {
        received = signal;
        w.window.reset();
      });
      ASSERT_EQ(::kill(::getpid(), number), 0);
      EXPECT_TRUE(QTest::qWaitFor([&] { return received != 0; }, 5000));
    }
    EXPECT_EQ(received, number);
    EXPECT_FALSE(platform::IsMountPoint((w.root / "A").string()));
    EXPECT_FALSE(platform::IsMountPoint((w.root / "B").string()));
  }
}

// A mount whose server was killed is cleared at the next start, said so,
// and its letter is taken again.
TEST(WindowFaults, MountsLeftBehindAreClearedAtStartAndTheirLetterIsReused) {
  REQUIRE_FUSE();
  VANDREL_FIXTURE(stick, "fat16_plain");
  RecordingPrompt prompt;
  RealWindow w;
  const std::filesystem::path dead = w.root / "A";
  std::filesystem::create_directories(dead);
  std::string out;
  ASSERT_TRUE(test::RunCommand(std::string(VANDREL_CLI_PATH) + " --images-only --image '" + stick + "' mount 0 '" +
                                   dead.string() + "' --background 2>&1",
                               out))
      << out;
  std::smatch found;
  ASSERT_TRUE(std::regex_search(out, found, std::regex("process ([0-9]+)"))) << out;
  const pid_t server = std::stoi(found[1]);
  ASSERT_EQ(::kill(server, SIGKILL), 0);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return platform::InspectMountFolder(dead.string()) == platform::MountFolderState::kDeadMount; }, 5000));

  EXPECT_EQ(w.window->ClearDeadMounts(), std::vector<std::string>{"A:"});
  ASSERT_EQ(prompt.shown.size(), 1u);
  EXPECT_EQ(prompt.shown[0].text, "A Vandrel that ended without dismounting left A: mounted with nobody serving it. "
                                  "Vandrel cleared that mount in " + w.root.string() + ": its letter is free again.");
  EXPECT_FALSE(platform::IsMountPoint(dead.string()));
  // Nothing left: nothing said.
  EXPECT_TRUE(w.window->ClearDeadMounts().empty());
  EXPECT_EQ(prompt.shown.size(), 1u);

  w.Next();
  w.MountImageByTyping(stick);
  w.List().setFocus();
  w.Key(Qt::Key_Home);
  w.Key(Qt::Key_Return);
  EXPECT_EQ(w.List().currentItem()->text(kColumnLetter), "A:");
  EXPECT_TRUE(platform::IsMountPoint(dead.string()));
  EXPECT_TRUE(std::filesystem::is_directory(dead / "FileSystem"));
}

// A dismount while a program works in the volume names the program, and
// happens only when the user says so.
TEST(WindowFaults, DismountUnderAReaderNamesItAndWaitsOrForces) {
  REQUIRE_FUSE();
  VANDREL_FIXTURE(stick, "fat16_plain");
  RecordingPrompt prompt;
  RealWindow w;
  w.Next();
  w.MountImageByTyping(stick);
  w.List().setFocus();
  w.Key(Qt::Key_Home);
  w.Key(Qt::Key_Return);
  const std::filesystem::path folder = w.root / "A";
  ASSERT_TRUE(platform::IsMountPoint(folder.string()));
  QProcess reader;
  reader.setWorkingDirectory(QString::fromStdString((folder / "FileSystem").string()));
  reader.start(QStringLiteral("sleep"), {QStringLiteral("60")});
  ASSERT_TRUE(reader.waitForStarted());
  const std::string pid = std::to_string(reader.processId());

  prompt.answers = {false};  // wait
  w.Key(Qt::Key_Delete);
  ASSERT_EQ(prompt.shown.size(), 1u);
  EXPECT_EQ(prompt.shown[0].text, "A: is busy: sleep (pid " + pid + ") uses files in " + folder.string() +
                                      ".\n\nDismount it anyway? Those programs can no longer read their open "
                                      "files.\n\nChoose No to wait: close them, then dismount again.");
  EXPECT_TRUE(platform::IsMountPoint(folder.string()));
  EXPECT_EQ(w.List().currentItem()->text(kColumnStatus), "Mounted");

  prompt.answers = {true};  // force
  w.Key(Qt::Key_Delete);
  EXPECT_EQ(prompt.shown.size(), 2u);
  EXPECT_FALSE(platform::IsMountPoint(folder.string()));
  EXPECT_EQ(w.window->MountCount(), 0);
  reader.kill();
  reader.waitForFinished();

  // Nobody inside: the plain question.
  w.Key(Qt::Key_Return);
  prompt.answers = {true};
  w.Key(Qt::Key_Delete);
  EXPECT_EQ(prompt.shown.back().text, "Do you want to dismount the device?");
  EXPECT_FALSE(platform::IsMountPoint(folder.string()));
}

// An array with more members missing than it survives says so and offers
// no Mount; one that is degraded but readable still mounts.
TEST(WindowFaults, ArraysThatCannotBeReadOfferNoMount) {
  const std::string stripe = Md090Member("md090-raid0", 0);
  const std::string parity0 = Md090Member("md090-raid5-ls3", 0);
  const std::string parity1 = Md090Member("md090-raid5-ls3", 1);
  VANDREL_REQUIRE(!stripe.empty() && !parity0.empty(), "the md 0.90 reference sets are missing");
  RecordingPrompt prompt;
  Window w(true);
  w.Next();
  w.MountImageByTyping(stripe);
  QTreeWidgetItem* broken = RowFrom(w, "m0.img");
  ASSERT_NE(broken, nullptr);
  EXPECT_EQ(broken->text(kColumnFileSystem), "cannot be read: 2 of 3 members missing")
      << broken->text(kColumnName).toStdString();
  // Wide enough to be read whole.
  EXPECT_GE(w.List().columnWidth(kColumnFileSystem),
            w.List().fontMetrics().horizontalAdvance(broken->text(kColumnFileSystem)));
  EXPECT_EQ(broken->text(kColumnMount), "");
  // Neither Enter nor the letter cell nor the row menu mounts it.
  w.List().setFocus();
  w.List().setCurrentItem(broken);
  w.Key(Qt::Key_Return);
  w.Click(broken, kColumnLetter);
  EXPECT_FALSE(w.window->cbLetter->isVisible());
  EXPECT_FALSE(w.RowMenu(broken, "Mount"));
  EXPECT_TRUE(w.fake->requests.empty());

  // A mirror with one of two members reads whole: Mount, and the warning.
  std::string mirror, other;
  ASSERT_TRUE(MirrorWithFiles(w.settings.Folder(), mirror, other));
  w.MountImageByTyping(mirror);
  QTreeWidgetItem* degraded = RowFrom(w, "m0.img, 1 missing");
  ASSERT_NE(degraded, nullptr);
  EXPECT_EQ(degraded->text(kColumnStatus), "");
  EXPECT_EQ(degraded->text(kColumnMount), "Mount");
  prompt.shown.clear();
  w.ClickLink(degraded);
  EXPECT_EQ(w.fake->requests.size(), 1u);
  ASSERT_EQ(prompt.shown.size(), 1u);
  EXPECT_NE(prompt.shown[0].text.find(": RAID is damaged. Recovery is possible."), std::string::npos)
      << prompt.shown[0].text;
  // A row without a file system has no Mount either: the pattern-filled
  // array of the parity set holds none.
  prompt.answers = {true};  // the mirror's volume goes before an image is added
  w.MountImageByTyping(parity0);
  w.MountImageByTyping(parity1);
  QTreeWidgetItem* raw = RowFrom(w, "m0.img, m1.img, 1 missing");
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(raw->text(kColumnMount), "");
}

// Every control is reached and worked by keys, and a screen reader finds
// its role, name and action.
TEST(WindowFaults, KeysReachEveryControlAndScreenReadersNameThem) {
  VANDREL_FIXTURE(stick, "fat16_plain");
  RecordingPrompt prompt;
  Window w(true);
  w.Next();
  w.MountImageByTyping(stick);
  TfmMain& window = *w.window;

  // Tab from the list reaches the Menu link, and Space opens the menu.
  w.List().setFocus();
  bool reached = false;
  for (int i = 0; i < 8 && !reached; ++i) {
    w.Key(Qt::Key_Tab);
    reached = window.focusWidget() == window.lnkMenu;
  }
  ASSERT_TRUE(reached);
  w.Key(Qt::Key_Space);
  EXPECT_TRUE(window.ppMenu->isVisible());
  window.ppMenu->close();
  // Without a notification area there is no To Tray to vanish into.
  EXPECT_EQ(window.miToTray->isVisible(), QSystemTrayIcon::isSystemTrayAvailable());
  // F10 and Alt+M open it too.
  for (auto [key, modifiers] : {std::pair{Qt::Key_F10, Qt::KeyboardModifiers{}}, {Qt::Key_M, Qt::AltModifier}}) {
    QApplication::setActiveWindow(&window);
    w.List().setFocus();
    w.Key(key, modifiers);
    // A mnemonic clicks its button a moment later.
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.ppMenu->isVisible(); }, 1000)) << key;
    window.ppMenu->close();
  }
  // Shift+F10 opens the row's menu beside the current row.
  QApplication::setActiveWindow(&window);
  w.List().setFocus();
  w.Key(Qt::Key_Home);
  w.Key(Qt::Key_F10, Qt::ShiftModifier);
  ASSERT_TRUE(window.ppDisk->isVisible());
  EXPECT_TRUE(window.miMount->isVisible());
  window.ppDisk->close();
  // F1 opens About.
  QApplication::setActiveWindow(&window);
  bool about = false;
  QTimer::singleShot(0, [&] {
    about = qobject_cast<TfmAbout*>(QApplication::activeModalWidget()) != nullptr;
    if (QWidget* dialog = QApplication::activeModalWidget()) dialog->close();
  });
  w.List().setFocus();
  w.Key(Qt::Key_F1);
  EXPECT_TRUE(about);

  // The focused row is marked: it paints differently with the focus.
  QApplication::setActiveWindow(&window);
  w.List().setFocus();
  QTreeWidgetItem* current = w.List().currentItem();
  ASSERT_NE(current, nullptr);
  const QRect rect = w.List().visualItemRect(current);
  const QImage focused = w.List().viewport()->grab(rect).toImage();
  window.btnClose->setFocus();
  const QImage unfocused = w.List().viewport()->grab(rect).toImage();
  EXPECT_NE(focused, unfocused);

  // Roles, names and actions as a screen reader reads them.
  auto reader = [](QObject* object) { return QAccessible::queryAccessibleInterface(object); };
  ASSERT_NE(reader(&window), nullptr);
  EXPECT_EQ(reader(&window)->role(), QAccessible::Window);
  EXPECT_FALSE(reader(&window)->text(QAccessible::Name).isEmpty());
  EXPECT_EQ(reader(window.lvDisk)->text(QAccessible::Name), "Volumes");
  EXPECT_EQ(reader(window.cbLetter)->text(QAccessible::Name), "Drive letter");
  for (QPushButton* link : {window.lnkMenu, window.lnkRefresh}) {
    QAccessibleInterface* button = reader(link);
    EXPECT_EQ(button->role(), QAccessible::Button);
    ASSERT_NE(button->actionInterface(), nullptr);
    EXPECT_TRUE(button->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
  }
  EXPECT_EQ(reader(window.lnkMenu)->text(QAccessible::Name), "Menu");
  // Pressing Menu through the reader opens the menu.
  reader(window.lnkMenu)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_TRUE(QTest::qWaitFor([&] { return window.ppMenu->isVisible(); }, 1000));
  window.ppMenu->close();

  // The list is a list of volumes; each offers Mount or Dismount, its menu
  // and the focus.
  QAccessibleInterface* list = reader(window.lvDisk);
  EXPECT_EQ(list->role(), QAccessible::List);
  ASSERT_EQ(list->childCount(), w.List().Rows().size());
  QAccessibleInterface* volume = list->child(0);
  ASSERT_NE(volume, nullptr);
  EXPECT_EQ(volume->role(), QAccessible::ListItem);
  QTreeWidgetItem* first = w.List().Rows().value(0);
  EXPECT_EQ(volume->text(QAccessible::Name),
            first->text(kColumnName) + ", 32.00 MiB, FAT 16, " + first->text(kColumnSource));
  EXPECT_EQ(list->indexOfChild(volume), 0);
  ASSERT_NE(volume->actionInterface(), nullptr);
  EXPECT_EQ(volume->actionInterface()->actionNames(),
            QStringList({"Mount", QAccessibleActionInterface::showMenuAction(),
                         QAccessibleActionInterface::setFocusAction()}));
  volume->actionInterface()->doAction("Mount");
  EXPECT_TRUE(QTest::qWaitFor([&] { return w.List().Rows().value(0)->text(kColumnStatus) == "Mounted"; }, 2000));
  EXPECT_EQ(w.fake->requests.size(), 1u);
  volume = list->child(0);
  EXPECT_EQ(volume->actionInterface()->actionNames().value(0), "Dismount");
  volume->actionInterface()->doAction(QAccessibleActionInterface::showMenuAction());
  EXPECT_TRUE(QTest::qWaitFor([&] { return window.ppDisk->isVisible(); }, 1000));
  EXPECT_EQ(window.miMount->text(), "Dismount");
  window.ppDisk->close();

  TfmConnectImage dialog(&window);
  EXPECT_EQ(reader(dialog.cbImageName)->text(QAccessible::Name), "Image file");
}

TEST(WindowFaults, ASecondStartRaisesTheFirst) {
  const QString key = QStringLiteral("vandrel-test-%1").arg(::getpid());
  TSingleInstance first(key);
  TSingleInstance second(key);
  EXPECT_FALSE(first.RaiseRunning());
  ASSERT_TRUE(first.Listen());
  int raised = 0;
  QStringList handed;
  QObject::connect(&first, &TSingleInstance::raiseRequested, [&](const QStringList& images) {
    ++raised;
    handed = images;
  });
  EXPECT_TRUE(second.RaiseRunning());
  EXPECT_TRUE(QTest::qWaitFor([&] { return raised == 1; }, 2000));
  EXPECT_TRUE(handed.isEmpty());
  // The images a second start was given are listed by the first.
  const QStringList images{QStringLiteral("/data/disk one.img"), QStringLiteral("/data/\u00e9t\u00e9.img")};
  EXPECT_TRUE(second.RaiseRunning(images));
  EXPECT_TRUE(QTest::qWaitFor([&] { return raised == 2; }, 2000));
  EXPECT_EQ(handed, images);
}

}  // namespace
}  // namespace vandrel

namespace vandrel {
namespace {

// The smaller things: the history keeps full paths, the automatic letter
// passes over a folder that holds files, and a mount root that is a file is
// named as such.
TEST(WindowFaults, HistoryPathsLettersAndAMountRootThatIsAFile) {
  VANDREL_FIXTURE(stick, "fat16_plain");
  RecordingPrompt prompt;
  {
    Window w(true);
    const std::filesystem::path root = w.settings.Folder() / "mnt";
    std::filesystem::create_directories(root / "A");
    std::ofstream(root / "A" / "left-over.txt") << "x";
    WriteSetting("main", "mount_root", root.string());
    MountUnitStartup(SettingsPath());
    // Typed relative to where the program runs: kept as a full path.
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(std::filesystem::path(stick).parent_path());
    w.Next();
    w.MountImageByTyping(std::filesystem::path(stick).filename().string());
    std::filesystem::current_path(before);
    EXPECT_EQ(test::History(), std::vector<std::string>{stick});
    w.List().setFocus();
    w.Key(Qt::Key_Home);
    w.Key(Qt::Key_Return);
    EXPECT_EQ(w.fake->requests, std::vector<std::string>{"B:"});
    MountUnitShutdown();
  }
  {
    Window w(false);
    const std::filesystem::path root = w.settings.Folder() / "mnt";
    std::ofstream(root) << "not a folder";
    WriteSetting("main", "mount_root", root.string());
    MountUnitStartup(SettingsPath());
    w.Next();
    w.MountImageByTyping(stick);
    w.List().setFocus();
    w.Key(Qt::Key_Home);
    prompt.shown.clear();
    w.Key(Qt::Key_Return);
    ASSERT_EQ(prompt.shown.size(), 1u);
    EXPECT_EQ(prompt.shown[0].text.rfind("A: could not be mounted: Vandrel mounts volumes in folders under " +
                                             root.string() + ", but " + root.string() + " is a file, not a folder.",
                                         0),
              0u)
        << prompt.shown[0].text;
    EXPECT_EQ(w.window->MountCount(), 0);
    MountUnitShutdown();
  }
}

}  // namespace
}  // namespace vandrel
