// The member disks of a dead NAS in the window, as a user brings them:
// three md 1.2 RAID 5 members holding one LVM PV, whose LV vg1000/lv holds
// ext4. Each image is added with Ctrl+M; the LV is listed with its file
// system, mounted with Enter, every file read through the mount is the file
// the kernel read, and Delete dismounts it. With one member missing the
// array is degraded but the files are the same.
#include <gtest/gtest.h>

#include <QStackedWidget>
#include <QTest>
#include <QTreeWidgetItem>

#include <filesystem>
#include <string>
#include <vector>

#include "mount/system_view.h"
#include "platform/mount_points.h"
#include "support/fixtures.h"
#include "ui/list_view_func.h"
#include "ui_test_support.h"
#include "user_window.h"

namespace vandrel {
namespace {

namespace fs = std::filesystem;

std::string RowTexts(test::Window& w) {
  std::string texts;
  for (QTreeWidgetItem* row : w.List().Rows())
    texts += row->text(kColumnName).toStdString() + " | " + row->text(kColumnFileSystem).toStdString() + " | " +
             row->text(kColumnSource).toStdString() + " | " + row->text(kColumnMount).toStdString() + "\n";
  return texts;
}

TEST(NasWindow, LvOnAnMdArrayListsMountsAndReadsAsTheKernelRead) {
  const std::string missingTool = test::MissingForMountTest("ext");
  VANDREL_REQUIRE(missingTool.empty(), missingTool);
  VANDREL_REQUIRE(test::HaveTool("sha256sum"), "sha256sum missing");
  std::string why;
  const std::string folder = test::SharedFixtureDir("linux/nas-md12-lvm-ext4.tar.zst", why);
  ASSERT_FALSE(folder.empty()) << why;
  const std::string set = folder + "/nas-md12-lvm-ext4";
  const std::vector<std::string> images = {"m0.img", "m1.img", "m2.img"};

  for (int missing = -1; missing < 3; ++missing) {
    SCOPED_TRACE(missing < 0 ? std::string("all members") : images[static_cast<std::size_t>(missing)] + " missing");
    test::RecordingPrompt prompt;
    test::RealWindow w;
    w.Next();
    for (int m = 0; m < 3; ++m)
      if (m != missing) w.MountImageByTyping(set + "/" + images[static_cast<std::size_t>(m)]);
    for (const auto& shown : prompt.shown) ADD_FAILURE() << "on adding: " << shown.caption << ": " << shown.text;

    QTreeWidgetItem* row = w.Row("vg1000/lv");
    ASSERT_NE(row, nullptr) << RowTexts(w);
    EXPECT_EQ(row->text(kColumnFileSystem), "ext4") << RowTexts(w);
    EXPECT_EQ(row->text(kColumnMount), "Mount") << RowTexts(w);
    // The LV's row names the files it is read from, through the array, and
    // how many are missing; the member files have no rows of their own.
    QString source;
    for (int m = 0; m < 3; ++m)
      if (m != missing) source += (source.isEmpty() ? "" : ", ") + QString::fromStdString(images[static_cast<std::size_t>(m)]);
    if (missing >= 0) source += ", 1 missing";
    EXPECT_EQ(row->text(kColumnSource), source) << RowTexts(w);
    EXPECT_EQ(w.List().Rows().size(), 1) << RowTexts(w);

    w.Click(row, kColumnName);
    w.Key(Qt::Key_Return);
    for (const auto& shown : prompt.shown) ADD_FAILURE() << "on mounting: " << shown.caption << ": " << shown.text;
    prompt.shown.clear();
    ASSERT_EQ(w.window->MountCount(), 1);
    EXPECT_EQ(w.List().currentItem()->text(kColumnStatus), "Mounted");
    const fs::path mount = w.root / w.List().currentItem()->text(kColumnLetter).left(1).toStdString();
    ASSERT_TRUE(platform::IsMountPoint(mount.string())) << mount;

    std::string output;
    EXPECT_TRUE(test::RunCommand("cd " + test::ShellQuote((mount / "FileSystem").string()) +
                                     " && sha256sum --quiet -c " + test::ShellQuote(set + "/guest/files.sha256") +
                                     " 2>&1",
                                 output))
        << output;

    prompt.answers = {true};
    w.Key(Qt::Key_Delete);
    EXPECT_EQ(w.window->MountCount(), 0);
    EXPECT_FALSE(platform::IsMountPoint(mount.string()));
  }
}

}  // namespace
}  // namespace vandrel
