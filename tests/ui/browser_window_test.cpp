// The browser as a user drives it with the keyboard alone: an image made
// by mkfs.fat and mtools added with Ctrl+M, browsed with Ctrl+B, three
// folders deep by typing names and Enter, filtered, searched, previewed;
// what it lists and shows compared with mtools' view of the same image.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QTimer>
#include <QTreeWidget>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>
#include <QTreeView>
#include <QTreeWidgetItem>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <sys/resource.h>
#include <unistd.h>

#include "mount/system_view.h"
#include "support/fixtures.h"
#include "ui/browser_window.h"
#include "ui/copy_window.h"
#include "ui/entry_models.h"
#include "ui/preview_pane.h"
#include "ui_test_support.h"
#include "user_window.h"

namespace vandrel {
namespace {

namespace fs = std::filesystem;

const char kNote[] = "Dear reader,\nthe bytes of this letter were read from a FAT volume.\n";

// 5000 bytes of text: ten 512-byte clusters.
std::string LongText() {
  std::string text;
  for (int line = 0; text.size() < 5000; ++line) text += "line " + std::to_string(line) + " of a long letter\n";
  return text.substr(0, 5000);
}

// HOME (where the folder dialog starts) set to a folder of the test's own.
class ScopedHome {
 public:
  explicit ScopedHome(const fs::path& folder) : before_(qgetenv("HOME")) { qputenv("HOME", folder.string().c_str()); }
  ~ScopedHome() { qputenv("HOME", before_); }

 private:
  QByteArray before_;
};

// A folder removed with the test.
struct TempFolder {
  TempFolder() {
    path = fs::temp_directory_path() / ("vandrel-browser-" + std::to_string(::getpid()) + "-" + std::to_string(count++));
    fs::create_directories(path);
  }
  ~TempFolder() {
    std::error_code error;
    fs::remove_all(path, error);
  }
  fs::path path;
  static inline int count = 0;
};

void WriteFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// A FAT16 image with a tree three folders deep, texts in UTF-8 and UTF-16,
// a picture, a folder of many files and a deleted file; "" when the tools
// are missing (the reason in `why`).
std::string MakeTreeImage(const fs::path& work, std::string& why) {
  for (const char* tool : {"mkfs.fat", "mcopy", "mmd", "mdel"})
    if (!test::HaveTool(tool)) {
      why = std::string(tool) + " not installed";
      return {};
    }
  const fs::path tree = work / "tree";
  WriteFile(tree / "docs/letters/2024/note.txt", kNote);
  std::string utf16 = "\xff\xfe";
  for (char c : std::string("Report in UTF-16\n")) utf16 += std::string{c, '\0'};
  WriteFile(tree / "docs/letters/2024/report.txt", utf16);
  WriteFile(tree / "docs/letters/2024/records.bin", std::string("\x00\x01\x02\x03\xff\xfe binary", 14));
  WriteFile(tree / "docs/readme.md", "# Docs\n");
  QImage dot(24, 16, QImage::Format_RGB32);
  dot.fill(Qt::darkGreen);
  fs::create_directories(tree / "pictures");
  if (!dot.save(QString::fromStdString((tree / "pictures/dot.png").string()))) {
    why = "cannot write a PNG";
    return {};
  }
  for (int i = 0; i < 40; ++i) WriteFile(tree / "many" / ("file " + std::to_string(i) + ".txt"), std::to_string(i));
  WriteFile(tree / "old/forgotten.txt", "gone but listed\n");
  WriteFile(tree / "long.txt", LongText());
  const std::string image = (work / "tree.img").string();
  const std::string q = test::ShellQuote(image);
  std::string out;
  if (!test::RunCommand("mkfs.fat -C -F 16 -s 1 -n TREE " + q + " 16384 2>&1", out) ||
      !test::RunCommand("cd " + test::ShellQuote(tree.string()) + " && MTOOLS_SKIP_CHECK=1 mcopy -s -i " + q +
                            " ./* ::/ 2>&1",
                        out) ||
      !test::RunCommand("MTOOLS_SKIP_CHECK=1 mdel -i " + q + " ::/old/forgotten.txt 2>&1", out)) {
    why = "making the image failed: " + out;
    return {};
  }
  return image;
}

// The names mtools lists in a folder of the image.
std::set<std::string> MtoolsNames(const std::string& image, const std::string& folder) {
  std::string out;
  EXPECT_TRUE(test::RunCommand("MTOOLS_SKIP_CHECK=1 mdir -b -i " + test::ShellQuote(image) + " " +
                                   test::ShellQuote("::" + folder) + " 2>&1",
                               out))
      << out;
  std::set<std::string> names;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    const std::size_t slash = line.find_last_of('/', line.size() - 2);
    std::string name = line.substr(slash + 1);
    if (!name.empty() && name.back() == '/') name.pop_back();
    if (name != "." && name != "..") names.insert(name);
  }
  return names;
}

struct Browsing : test::Window {
  Browsing() : Window(true) {}
  TBrowserWindow* browser = nullptr;

  // Ctrl+B on the selected row; the browser that opened.
  void OpenBrowser() {
    // Shortcuts reach only the active window, which a dialog just closed
    // hands back later.
    QApplication::setActiveWindow(window.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    Key(Qt::Key_B, Qt::ControlModifier);
    const std::vector<TBrowserWindow*> open = window->Browsers();
    ASSERT_EQ(open.size(), 1u);
    browser = open.front();
    // The offscreen platform hands the activation over only when asked.
    QApplication::setActiveWindow(browser);
    ASSERT_TRUE(QTest::qWaitForWindowActive(browser));
  }
  void Type(const QString& text) { QTest::keyClicks(QApplication::focusWidget(), text); }
  void Press(int key, Qt::KeyboardModifiers modifiers = {}) {
    QTest::keyClick(QApplication::focusWidget(), static_cast<Qt::Key>(key), modifiers);
  }
  // Types the start of a name into the entry list (its own search by
  // typing), as a user picks a row; waits out the typing interval after.
  void PickByTyping(const QString& name) {
    ASSERT_EQ(QApplication::focusWidget(), browser->lvEntries);
    Type(name);
    QTest::qWait(QApplication::keyboardInputInterval() + 50);
  }
  QString CurrentName() const {
    const TEntryRow* row = browser->entries->Row(browser->lvEntries->currentIndex());
    return row != nullptr ? row->Name : QString();
  }
  std::set<std::string> ShownNames() const {
    std::set<std::string> names;
    while (browser->entries->canFetchMore({})) browser->entries->fetchMore({});
    for (int i = 0; i < browser->entries->rowCount(); ++i)
      names.insert(browser->entries->Row(browser->entries->index(i, 0))->Name.toStdString());
    return names;
  }
  // Alt+C (Copy to…); in the folder dialog, which opens in the folder
  // chosen last (else the home folder), `name` typed (nothing: that folder
  // itself) and Enter; then waits for the summary.
  TCopyWindow* CopyTo(const QString& name, bool wait = true) {
    QTimer driver;
    driver.setInterval(20);
    bool answered = false;
    QObject::connect(&driver, &QTimer::timeout, [&] {
      auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      if (dialog == nullptr || answered) return;
      answered = true;
      auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
      ASSERT_NE(edit, nullptr);
      QTest::keyClicks(edit, name);
      QTest::keyClick(edit, Qt::Key_Return);
      // A dialog that stayed (a warning over it) would hold the test for
      // ever.
      if (QApplication::activeModalWidget() != nullptr && QApplication::activeModalWidget() != browser) {
        QWidget* left = QApplication::activeModalWidget();
        if (left->isVisible() && (qobject_cast<QFileDialog*>(left) != nullptr || qobject_cast<QMessageBox*>(left) != nullptr)) {
          ADD_FAILURE() << "the folder dialog did not take " << name.toStdString();
          QMetaObject::invokeMethod(left, "reject", Qt::QueuedConnection);
          if (left != dialog) QMetaObject::invokeMethod(dialog, "reject", Qt::QueuedConnection);
        }
      }
    });
    driver.start();
    Press(Qt::Key_C, Qt::AltModifier);
    EXPECT_TRUE(QTest::qWaitFor([&] { return answered && browser->Copy() != nullptr; }, 5000));
    driver.stop();
    TCopyWindow* copy = browser->Copy();
    if (copy != nullptr && wait) {
      EXPECT_TRUE(QTest::qWaitFor([&] { return !copy->Running(); }, 30000));
    }
    return copy;
  }

  // On to the list, the image added by typing its path (Ctrl+M), its
  // volume browsed with Ctrl+B.
  void Browse(const std::string& image, const QString& label = QStringLiteral("TREE")) {
    Next();
    MountImageByTyping(image);
    ASSERT_NE(List().currentItem(), nullptr);
    ASSERT_TRUE(List().currentItem()->text(kColumnName).contains(label)) << List().currentItem()->text(0).toStdString();
    OpenBrowser();
  }
};

TEST(BrowserWindow, KeyboardOnlyBrowsesThreeDeepFiltersSearchesAndPreviews) {
  TempFolder work;
  std::string why;
  const std::string image = MakeTreeImage(work.path, why);
  VANDREL_REQUIRE(!image.empty(), why);
  test::RecordingPrompt prompt;
  Browsing w;
  ASSERT_NO_FATAL_FAILURE(w.Browse(image));
  TBrowserWindow& b = *w.browser;
  EXPECT_EQ(b.CurrentPath(), "/");
  EXPECT_EQ(w.ShownNames(), MtoolsNames(image, "/"));

  // Three folders down by typing names and Enter.
  for (const QString& name : {QStringLiteral("docs"), QStringLiteral("letters"), QStringLiteral("2024")}) {
    w.PickByTyping(name);
    ASSERT_EQ(w.CurrentName(), name);
    w.Press(Qt::Key_Return);
  }
  EXPECT_EQ(b.CurrentPath(), "/docs/letters/2024");
  EXPECT_EQ(b.edPath->text(), "/docs/letters/2024");
  EXPECT_EQ(b.folders->PathOf(b.tvFolders->currentIndex()), "/docs/letters/2024");
  EXPECT_EQ(w.ShownNames(), MtoolsNames(image, "/docs/letters/2024"));

  // The letter previews as text, byte for byte.
  w.PickByTyping("note");
  ASSERT_EQ(w.CurrentName(), "note.txt");
  EXPECT_EQ(b.preview->CurrentView(), TPreviewPane::View::Text);
  EXPECT_EQ(b.preview->edText->toPlainText().toStdString(), kNote);
  EXPECT_TRUE(b.preview->ReadFailure().isEmpty());
  // A UTF-16 text is found by its mark; bytes that are no text show as hex.
  w.PickByTyping("report");
  EXPECT_EQ(b.preview->CurrentView(), TPreviewPane::View::Text);
  EXPECT_EQ(b.preview->edText->toPlainText(), "Report in UTF-16\n");
  w.PickByTyping("records");
  EXPECT_EQ(b.preview->CurrentView(), TPreviewPane::View::Hex);
  EXPECT_TRUE(b.preview->edHex->toPlainText().startsWith("00000000  00 01 02 03 ff fe 20 62"))
      << b.preview->edHex->toPlainText().toStdString();

  // Backspace goes up with the folder we came from selected.
  w.Press(Qt::Key_Backspace);
  EXPECT_EQ(b.CurrentPath(), "/docs/letters");
  EXPECT_EQ(w.CurrentName(), "2024");
  w.Press(Qt::Key_Up, Qt::AltModifier);
  EXPECT_EQ(b.CurrentPath(), "/docs");

  // The path bar: Ctrl+L, a path, Enter.
  w.Press(Qt::Key_L, Qt::ControlModifier);
  ASSERT_EQ(QApplication::focusWidget(), b.edPath);
  w.Type("/many");
  w.Press(Qt::Key_Return);
  EXPECT_EQ(b.CurrentPath(), "/many");
  EXPECT_EQ(QApplication::focusWidget(), b.lvEntries);
  EXPECT_EQ(w.ShownNames(), MtoolsNames(image, "/many"));
  // The filter narrows the list as one types.
  w.Press(Qt::Key_F, Qt::ControlModifier);
  ASSERT_EQ(QApplication::focusWidget(), b.edFilter);
  w.Type("e 3");
  EXPECT_EQ(w.ShownNames(), (std::set<std::string>{"file 3.txt", "file 30.txt", "file 31.txt", "file 32.txt",
                                                   "file 33.txt", "file 34.txt", "file 35.txt", "file 36.txt",
                                                   "file 37.txt", "file 38.txt", "file 39.txt"}));
  EXPECT_TRUE(b.lbStatus->text().startsWith("11 of 40 entries")) << b.lbStatus->text().toStdString();
  w.Press(Qt::Key_Escape);
  EXPECT_EQ(w.ShownNames().size(), 40u);

  // A picture shows as one.
  w.Press(Qt::Key_L, Qt::ControlModifier);
  w.Type("/pictures/dot.png");
  w.Press(Qt::Key_Return);
  EXPECT_EQ(b.CurrentPath(), "/pictures");
  EXPECT_EQ(w.CurrentName(), "dot.png");
  EXPECT_EQ(b.preview->CurrentView(), TPreviewPane::View::Picture);
  ASSERT_FALSE(b.preview->lbPicture->pixmap().isNull());
  EXPECT_EQ(b.preview->lbPicture->pixmap().size(), QSize(24, 16));

  // The deleted file is listed in the recovered colour, and says so.
  w.Press(Qt::Key_L, Qt::ControlModifier);
  w.Type("/old");
  w.Press(Qt::Key_Return);
  const std::set<std::string> old = w.ShownNames();
  EXPECT_TRUE(MtoolsNames(image, "/old").empty());
  ASSERT_EQ(old.size(), 1u);
  const QModelIndex recovered = b.entries->index(0, TEntryListModel::kKind);
  EXPECT_TRUE(recovered.data().toString().endsWith(", recovered")) << recovered.data().toString().toStdString();
  EXPECT_EQ(recovered.data(Qt::ForegroundRole).value<QColor>(), RecoveredColour());
  EXPECT_TRUE(b.lbLegend->isVisible());

  // Search through the whole volume; results come with their folders.
  w.Press(Qt::Key_F, Qt::ControlModifier | Qt::ShiftModifier);
  ASSERT_EQ(QApplication::focusWidget(), b.edSearch);
  w.Type("NOTE");
  w.Press(Qt::Key_Return);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !b.Searching(); }, 10000));
  EXPECT_TRUE(b.lbStatus->text().startsWith("1 found for “NOTE”")) << b.lbStatus->text().toStdString();
  ASSERT_EQ(b.entries->rowCount(), 1);
  EXPECT_EQ(b.entries->index(0, TEntryListModel::kFolder).data().toString(), "/docs/letters/2024");
  // Enter on a result shows it in its folder.
  b.lvEntries->setFocus();
  w.Press(Qt::Key_Return);
  EXPECT_EQ(b.CurrentPath(), "/docs/letters/2024");
  EXPECT_EQ(w.CurrentName(), "note.txt");

  // Open (Alt+O) copies the file out and hands the copy to the desktop.
  w.Press(Qt::Key_O, Qt::AltModifier);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w.openedFiles.empty(); }));
  ASSERT_EQ(w.openedFiles.size(), 1u);
  EXPECT_EQ(fs::path(w.openedFiles[0]).filename(), "note.txt");
  EXPECT_EQ(ReadFile(w.openedFiles[0]), kNote);
  for (const auto& shown : prompt.shown) ADD_FAILURE() << shown.caption << ": " << shown.text;
}

TEST(BrowserWindow, OpensByDoubleClickButtonAndMenuOnceAndGoesWithItsImage) {
  TempFolder work;
  std::string why;
  const std::string image = MakeTreeImage(work.path, why);
  VANDREL_REQUIRE(!image.empty(), why);
  test::RecordingPrompt prompt;
  Browsing w;
  w.Next();
  w.MountImageByTyping(image);
  QTreeWidgetItem* row = w.List().currentItem();
  ASSERT_NE(row, nullptr);
  // A double-click on a volume that is not mounted browses it.
  QTest::mouseDClick(w.List().viewport(), Qt::LeftButton, {}, w.CellCentre(row, kColumnName));
  ASSERT_EQ(w.window->Browsers().size(), 1u);
  TBrowserWindow* browser = w.window->Browsers().front();
  EXPECT_TRUE(browser->isVisible());
  EXPECT_EQ(w.window->MountCount(), 0);
  // The button and the row's menu bring the same browser back.
  QApplication::setActiveWindow(w.window.get());
  ASSERT_TRUE(w.window->btnBrowse->isVisible());
  ASSERT_TRUE(w.window->btnBrowse->isEnabled());
  QTest::mouseClick(w.window->btnBrowse, Qt::LeftButton);
  EXPECT_TRUE(w.RowMenu(w.List().currentItem(), "Browse…"));
  ASSERT_EQ(w.window->Browsers().size(), 1u);
  EXPECT_EQ(w.window->Browsers().front(), browser);
  // Removing the image closes the browser that reads it.
  EXPECT_TRUE(w.RowMenu(w.List().currentItem(), "Remove image"));
  EXPECT_TRUE(w.window->Browsers().empty());
  EXPECT_TRUE(w.List().Rows().isEmpty());
  for (const auto& shown : prompt.shown) ADD_FAILURE() << shown.caption << ": " << shown.text;
}

// Named streams are rows under their file (ntfs-3g wrote them), links show
// the target the kernel stored.
TEST(BrowserWindow, StreamsUnderTheirFileLinksWithTheirTarget) {
  const struct {
    const char* fixture;
    const char* label;
    const char* path;     // typed into the path bar
    QString kind;         // of the entry
    int streams;          // rows under it
    const char* preview;  // of its first stream
  } cases[] = {
      {"ntfs_filled_512", "FILLED", "/streams.txt", "Plain text document", 2, "hidden stream data\n"},
      {"ext4_links", "links", "/dir/rel", "Link to file.txt", 0, nullptr},
      {"ext4_links", "links", "/up", "Link to dir/file.txt", 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string why;
    const std::string image = test::FixtureImage(c.fixture, why);
    VANDREL_REQUIRE(!image.empty(), why);
    test::RecordingPrompt prompt;
    Browsing w;
    ASSERT_NO_FATAL_FAILURE(w.Browse(image, c.label));
    TBrowserWindow& b = *w.browser;
    w.Press(Qt::Key_L, Qt::ControlModifier);
    w.Type(c.path);
    w.Press(Qt::Key_Return);
    const QModelIndex at = b.lvEntries->currentIndex();
    EXPECT_EQ(QString::fromStdString(b.entries->Row(at)->Path), c.path);
    EXPECT_EQ(b.entries->index(at.row(), TEntryListModel::kKind).data().toString(), c.kind);
    ASSERT_EQ(b.entries->rowCount(at.siblingAtColumn(0)), c.streams);
    if (c.streams == 0) continue;
    // Right opens the file's streams, Down goes to the first.
    w.Press(Qt::Key_Right);
    w.Press(Qt::Key_Down);
    const TEntryRow* stream = b.entries->Row(b.lvEntries->currentIndex());
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->Name, "streams.txt:alt");
    EXPECT_EQ(b.entries->index(0, TEntryListModel::kKind, at.siblingAtColumn(0)).data().toString(), "Named stream");
    EXPECT_EQ(b.preview->edText->toPlainText(), c.preview);
    for (const auto& shown : prompt.shown) ADD_FAILURE() << shown.caption << ": " << shown.text;
  }
}

// The files mtools copies out of a folder of the image.
std::string MtoolsCopy(const std::string& image, const std::string& folder, const fs::path& into) {
  fs::create_directories(into);
  std::string out;
  EXPECT_TRUE(test::RunCommand("MTOOLS_SKIP_CHECK=1 mcopy -s -n -i " + test::ShellQuote(image) + " " +
                                   test::ShellQuote("::" + folder + "/*") + " " + test::ShellQuote(into.string()) +
                                   " 2>&1",
                               out))
      << out;
  return test::DescribeTree(into.string());
}

TEST(BrowserWindow, CopyToByKeysCopiesWhatMtoolsCopiesAndAsksOnceOnClashes) {
  TempFolder work;
  std::string why;
  const std::string image = MakeTreeImage(work.path, why);
  VANDREL_REQUIRE(!image.empty(), why);
  test::RecordingPrompt prompt;
  Browsing w;
  ASSERT_NO_FATAL_FAILURE(w.Browse(image));
  TBrowserWindow& b = *w.browser;
  w.Press(Qt::Key_L, Qt::ControlModifier);
  w.Type("/docs");
  w.Press(Qt::Key_Return);
  // Everything in /docs: a folder tree and a file.
  w.Press(Qt::Key_A, Qt::ControlModifier);
  const fs::path target = work.path / "copied";
  fs::create_directories(target);
  const ScopedHome home(work.path);
  TCopyWindow* copy = w.CopyTo("copied");
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->pages->currentIndex(), 1);
  EXPECT_TRUE(copy->lbSummary->text().startsWith("4 items (")) << copy->lbSummary->text().toStdString();
  EXPECT_TRUE(copy->lbSummary->text().endsWith(QString::fromStdString(") copied to " + target.string() + ".")))
      << copy->lbSummary->text().toStdString();
  EXPECT_FALSE(copy->lvProblems->isVisible());
  EXPECT_EQ(test::DescribeTree(target.string()), MtoolsCopy(image, "/docs", work.path / "reference"));
  QTest::keyClick(copy, Qt::Key_Return);  // Close
  EXPECT_TRUE(QTest::qWaitFor([&] { return b.Copy() == nullptr; }));

  // Again into the same folder: one question, answered Skip for all.
  QTimer answer;
  answer.setInterval(20);
  int asked = 0;
  QPointer<QMessageBox> answered;
  QObject::connect(&answer, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    // A mnemonic clicks a moment later: the box answered stays a while.
    if (box == nullptr || !box->isVisible() || box == answered) return;
    answered = box;
    ++asked;
    // By mouse: the box may not be the active window yet.
    QTest::mouseClick(box->checkBox(), Qt::LeftButton, {}, QPoint(8, box->checkBox()->height() / 2));
    for (QAbstractButton* button : box->buttons())
      if (button->text() == "&Skip") QTest::mouseClick(button, Qt::LeftButton);
  });
  answer.start();
  b.activateWindow();
  QApplication::setActiveWindow(&b);
  copy = w.CopyTo("");
  answer.stop();
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(copy->lbSummary->text().startsWith("0 items")) << copy->lbSummary->text().toStdString();
  EXPECT_TRUE(copy->lbSummary->text().contains("4 skipped.")) << copy->lbSummary->text().toStdString();
  EXPECT_EQ(copy->lvProblems->topLevelItemCount(), 4);
  EXPECT_EQ(test::DescribeTree(target.string()), test::DescribeTree((work.path / "reference").string()));
  for (const auto& shown : prompt.shown) ADD_FAILURE() << shown.caption << ": " << shown.text;
}

std::uint64_t Get(const std::vector<std::uint8_t>& bytes, std::uint64_t at, int width) {
  std::uint64_t value = 0;
  for (int i = 0; i < width; ++i) value |= std::uint64_t{bytes.at(at + static_cast<std::uint64_t>(i))} << (8 * i);
  return value;
}

TEST(BrowserWindow, BytesThatCannotBeReadAreNeverShown) {
  TempFolder work;
  std::string why;
  const std::string image = MakeTreeImage(work.path, why);
  VANDREL_REQUIRE(!image.empty(), why);
  // long.txt's cluster chain ends after five of its ten clusters, in both
  // copies of the FAT.
  std::vector<std::uint8_t> bytes = test::ReadFileBytes(image);
  const std::string name = "LONG    TXT";
  const auto entry = std::search(bytes.begin(), bytes.end(), name.begin(), name.end());
  ASSERT_NE(entry, bytes.end());
  const std::uint64_t first = Get(bytes, static_cast<std::uint64_t>(entry - bytes.begin()) + 26, 2);
  const std::uint64_t fatStart = Get(bytes, 14, 2) * 512;
  const std::uint64_t fatBytes = Get(bytes, 22, 2) * 512;
  for (std::uint64_t copy = 0; copy < 2; ++copy) {
    const std::uint64_t at = fatStart + copy * fatBytes + (first + 4) * 2;
    bytes.at(at) = 0xFF;
    bytes.at(at + 1) = 0xFF;
  }
  std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));

  test::RecordingPrompt prompt;
  Browsing w;
  ASSERT_NO_FATAL_FAILURE(w.Browse(image));
  TBrowserWindow& b = *w.browser;
  w.PickByTyping("long");
  ASSERT_EQ(w.CurrentName(), "long.txt");
  const QModelIndex kind = b.entries->index(b.lvEntries->currentIndex().row(), TEntryListModel::kKind);
  EXPECT_TRUE(kind.data().toString().endsWith(", damaged")) << kind.data().toString().toStdString();
  EXPECT_EQ(kind.data(Qt::ForegroundRole).value<QColor>(), DamagedColour());
  EXPECT_TRUE(kind.data(Qt::ToolTipRole).toString().contains("damaged: size beyond map"));

  // The text up to the damage, and a word where the rest would be.
  EXPECT_EQ(b.preview->CurrentView(), TPreviewPane::View::Text);
  EXPECT_EQ(b.preview->edText->toPlainText().toStdString(), LongText().substr(0, 2560));
  EXPECT_EQ(b.preview->ReadFailure(), "The read failed at byte 2560 (size beyond map): nothing from there on is shown.");
  EXPECT_TRUE(b.preview->lbNote->isVisible());
  EXPECT_EQ(b.preview->lbNote->text(), b.preview->ReadFailure());
  const QString hex = b.preview->edHex->toPlainText();
  EXPECT_EQ(hex.count(QLatin1Char('\n')), 2560 / 16);
  EXPECT_TRUE(hex.trimmed().split(QLatin1Char('\n')).last().startsWith("000009f0"));

  // Open gives no copy that looks whole.
  // A mnemonic clicks its button a moment later.
  w.Press(Qt::Key_O, Qt::AltModifier);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !prompt.shown.empty(); }));
  EXPECT_TRUE(w.openedFiles.empty());
  ASSERT_EQ(prompt.shown.size(), 1u);
  EXPECT_EQ(prompt.shown[0].text,
            "long.txt cannot be opened: the read failed at byte 2560 (size beyond map). Copy to… copies what can "
            "be read.");

  // Copy to… copies what can be read and counts the rest, for the file;
  // a crafted image writes under a bound.
  struct FileSizeLimit {
    FileSizeLimit() {
      ::getrlimit(RLIMIT_FSIZE, &before);
      rlimit bound = before;
      bound.rlim_cur = std::min<rlim_t>(before.rlim_cur, rlim_t{64} << 20);
      ::setrlimit(RLIMIT_FSIZE, &bound);
    }
    ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &before); }
    rlimit before{};
  } limit;
  const fs::path target = work.path / "copied";
  fs::create_directories(target);
  const ScopedHome home(work.path);
  TCopyWindow* copy = w.CopyTo("copied");
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(copy->lbSummary->text().contains("1 copied with unreadable ranges")) << copy->lbSummary->text().toStdString();
  ASSERT_EQ(copy->lvProblems->topLevelItemCount(), 1);
  const QTreeWidgetItem* row = copy->lvProblems->topLevelItem(0);
  EXPECT_EQ(row->text(0), "/long.txt");
  EXPECT_EQ(row->text(1), "Damaged");
  EXPECT_TRUE(row->text(2).startsWith("1 damaged range, 2440 bytes unreadable (written as zeros)"))
      << row->text(2).toStdString();
  EXPECT_EQ(ReadFile(target / "long.txt"), LongText().substr(0, 2560) + std::string(2440, '\0'));
}

TEST(BrowserWindow, CancelMidCopyLeavesNoPartOfTheFile) {
  TempFolder work;
  for (const char* tool : {"mkfs.fat", "mcopy", "qemu-img"})
    VANDREL_REQUIRE(test::HaveTool(tool), std::string(tool) + " not installed");
  // In a QCOW2 container every byte passes through the reader (a raw
  // image's would go by the kernel at once): the copy takes a while.
  const std::string raw = (work.path / "big.img").string();
  const std::string image = (work.path / "big.qcow2").string();
  const fs::path big = work.path / "big.bin";
  std::string out;
  ASSERT_TRUE(test::RunCommand("head -c 300M /dev/urandom > " + test::ShellQuote(big.string()) + " && mkfs.fat -C -F 32 -n TREE " +
                                   test::ShellQuote(raw) + " 330000 >/dev/null && MTOOLS_SKIP_CHECK=1 mcopy -i " +
                                   test::ShellQuote(raw) + " " + test::ShellQuote(big.string()) +
                                   " ::/big.bin 2>&1 && qemu-img convert -O qcow2 " + test::ShellQuote(raw) + " " +
                                   test::ShellQuote(image) + " 2>&1",
                               out))
      << out;
  fs::remove(big);
  fs::remove(raw);
  test::RecordingPrompt prompt;
  Browsing w;
  ASSERT_NO_FATAL_FAILURE(w.Browse(image));
  w.PickByTyping("big");
  ASSERT_EQ(w.CurrentName(), "big.bin");
  const fs::path target = work.path / "copied";
  fs::create_directories(target);
  const ScopedHome home(work.path);
  TCopyWindow* copy = w.CopyTo("copied", false);
  ASSERT_NE(copy, nullptr);
  // Cancel once the file is under way.
  ASSERT_TRUE(QTest::qWaitFor([&] { return copy->lbFile->text().startsWith("/big.bin ("); }, 20000));
  ASSERT_TRUE(copy->Running());
  QTest::mouseClick(copy->btCancel, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !copy->Running(); }, 20000));
  EXPECT_TRUE(copy->WasCancelled());
  EXPECT_TRUE(copy->lbSummary->text().startsWith("Cancelled.")) << copy->lbSummary->text().toStdString();
  EXPECT_TRUE(fs::is_empty(target)) << test::DescribeTree(target.string());
}

}  // namespace
}  // namespace vandrel
