// An exFAT card image in the window, as a user brings one: added with
// Ctrl+M, listed with its label and file system, mounted with Enter, read
// through the mount as exfat-fuse shows the same image, dismounted with
// Delete.
#include <gtest/gtest.h>

#include <QStackedWidget>
#include <QTest>
#include <QTreeWidgetItem>

#include <unistd.h>

#include <filesystem>

#include "mount/system_view.h"
#include "platform/mount_points.h"
#include "support/fixtures.h"
#include "ui/list_view_func.h"
#include "ui_test_support.h"
#include "user_window.h"

namespace vandrel {
namespace {

namespace fs = std::filesystem;

TEST(ExFatWindow, CardImageListsMountsAndReadsAsExfatFuseShowsIt) {
  VANDREL_FIXTURE(card, "exfat_32k");
  const std::string missing = test::MissingForMountTest("exfat");
  VANDREL_REQUIRE(missing.empty(), missing);
  test::RecordingPrompt prompt;
  test::RealWindow w;
  w.Next();
  w.MountImageByTyping(card);
  QTreeWidgetItem* row = nullptr;
  for (QTreeWidgetItem* candidate : w.List().Rows())
    if (candidate->text(kColumnFileSystem) == "exFAT") row = candidate;
  ASSERT_NE(row, nullptr);
  EXPECT_TRUE(row->text(kColumnName).contains("EXFAT 32K")) << row->text(kColumnName).toStdString();
  EXPECT_EQ(row->text(kColumnMount), "Mount");

  w.Click(row, kColumnName);
  w.Key(Qt::Key_Return);
  for (const auto& shown : prompt.shown) ADD_FAILURE() << shown.caption << ": " << shown.text;
  ASSERT_EQ(w.window->MountCount(), 1);
  EXPECT_EQ(w.List().currentItem()->text(kColumnStatus), "Mounted");
  const fs::path folder = w.root / w.List().currentItem()->text(kColumnLetter).left(1).toStdString();
  ASSERT_TRUE(platform::IsMountPoint(folder.string())) << folder;

  // The deleted file the mount recovers is not in exfat-fuse's view.
  const fs::path reference = fs::temp_directory_path() / ("vandrel-exfat-window-" + std::to_string(::getpid()));
  fs::create_directories(reference);
  std::string out;
  ASSERT_TRUE(test::MakeSystemView("exfat", card, reference.string(), out)) << out;
  const std::string theirs = test::DescribeTree(reference.string());
  test::ReleaseSystemView("exfat", reference.string());
  fs::remove_all(reference);
  EXPECT_EQ(test::DescribeTree((folder / "FileSystem").string(), {"./del/deleted file.txt"}), theirs);

  prompt.answers = {true};
  w.Key(Qt::Key_Delete);
  EXPECT_EQ(w.window->MountCount(), 0);
  EXPECT_FALSE(platform::IsMountPoint(folder.string()));
}

}  // namespace
}  // namespace vandrel
