// The connect-image dialog's history, the properties window's pages, the
// driver dialog, language files and the settings kept between runs.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>
#include <fstream>

#include "devices/device_manager.h"
#include "storage/hard_drive.h"
#include "support/fixtures.h"
#include "support/memory_disk.h"
#include "ui/lng.h"
#include "ui/connect_image.h"
#include "ui/drive_properties.h"
#include "ui/driver_status.h"
#include "ui/icon_index_and_group.h"
#include "ui/product_name.h"
#include "ui_test_support.h"

namespace vandrel {
namespace {

using test::RecordingPrompt;
using test::ScopedSettings;

// Reads the connect-image history from keys 0 to 24 of the KnowImages section and skips empty
// values. Reading more keys than the twenty kept lets a test see whether a 21st was written.
std::vector<std::string> History() {
  std::vector<std::string> paths;
  for (int i = 0; i < 25; ++i) {
    const std::string value = ReadSetting("KnowImages", std::to_string(i), "");
    if (!value.empty()) paths.push_back(value);
  }
  return paths;
}

// Twenty stored paths fill the history. Connecting a path already in it leaves the order alone. A
// new path is written at key 0 and pushes the rest down, so /img/19.img falls off the end and
// twenty remain.
TEST(ConnectImageDialog, NewFilesGoFirstKnownFilesStayAndTwentyAreKept) {
  ScopedSettings settings;
  for (int i = 0; i < 20; ++i) WriteSetting("KnowImages", std::to_string(i), "/img/" + std::to_string(i) + ".img");
  {
    TfmConnectImage dialog;
    // The combo lists all twenty stored paths but starts with an empty edit text, so nothing is
    // preselected.
    EXPECT_EQ(dialog.cbImageName->count(), 20);
    EXPECT_TRUE(dialog.cbImageName->currentText().isEmpty());
    dialog.cbImageName->setEditText("/img/7.img");
    // With a non-empty name, btConnectClick accepts the dialog without asking for a file, and
    // ImageFileName returns the edited text.
    dialog.btConnectClick();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.ImageFileName(), "/img/7.img");
  }
  EXPECT_EQ(History()[0], "/img/0.img");  // a known file does not move up
  EXPECT_EQ(History()[7], "/img/7.img");
  {
    TfmConnectImage dialog;
    dialog.cbImageName->setEditText("/img/IMG/7.img");
    dialog.btConnectClick();
  }
  const std::vector<std::string> history = History();
  // The size is 20, not 21: History reads up to key 24, so it would have found a 21st entry had
  // one been written.
  ASSERT_EQ(history.size(), 20u);
  EXPECT_EQ(history[0], "/img/IMG/7.img");
  EXPECT_EQ(history[1], "/img/0.img");
  EXPECT_EQ(history[19], "/img/18.img");  // the 21st entry is no longer written
  {
    // Case matters: another spelling is another file.
    TfmConnectImage dialog;
    dialog.cbImageName->setEditText("/IMG/0.img");
    dialog.btConnectClick();
  }
  // The path differs from the stored /img/0.img only in the case of its folder, and it is stored
  // as a new first entry rather than matched to that one.
  EXPECT_EQ(History()[0], "/IMG/0.img");
}

// With an empty name, btConnectClick calls ChooseFile. An empty answer leaves the dialog shown and
// writes no history, while a returned path is accepted and stored as though it had been typed.
TEST(ConnectImageDialog, EmptyNameOpensTheFileDialogAndCancelKeepsItOpen) {
  ScopedSettings settings;
  TfmConnectImage dialog;
  int asked = 0;
  // ChooseFile is replaced so the test answers in place of a file dialog; returning an empty
  // QString acts as a cancel.
  dialog.ChooseFile = [&](QWidget*) {
    ++asked;
    return QString();
  };
  dialog.show();
  dialog.btConnectClick();
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_TRUE(History().empty());
  dialog.ChooseFile = [&](QWidget*) { return QStringLiteral("/data/chosen.img"); };
  QTest::keyClick(dialog.cbImageName->lineEdit(), Qt::Key_Return);  // Enter presses Mount
  // The returned path closed the dialog as Accepted, and the history holds exactly that one path.
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(History(), std::vector<std::string>{"/data/chosen.img"});
}

// The fixture's two partitions are picked by their start sectors. The window is then checked for
// each partition, for the disk itself, and after a double-click in its volume list.
TEST(PropertiesWindow, PartitionAndDiskPagesWithoutRaid) {
  VANDREL_FIXTURE(disk, "mbr_fat_ext2");
  TDeviceManager manager(DeviceManagerOptions{false});
  // The ASSERT stops the test if AddByPath gives null or a storage that is not a THardDrive, since
  // dynamic_cast yields null for both.
  auto* drive = dynamic_cast<THardDrive*>(manager.AddByPath(disk));
  ASSERT_NE(drive, nullptr);
  ASSERT_GE(drive->PartitionCount(), 2);
  TPartition* fat = nullptr;
  TPartition* ext = nullptr;
  for (int i = 0; i < drive->PartitionCount(); ++i) {
    TPartition* p = drive->GetPartition(i);
    if (p->Information.Start == 2048) fat = p;
    if (p->Information.Start == 43008) ext = p;
  }
  ASSERT_NE(fat, nullptr);
  ASSERT_NE(ext, nullptr);
  // These are picture lists at 16, 32 and 48 pixels; ShowStorage takes them in the order 16, 48,
  // 32.
  TPictureList il16(16), il32(32), il48(48);
  TfmDriveProperties window(nullptr, manager);
  window.ShowStorage(fat, &il16, &il48, &il32);
  EXPECT_TRUE(window.PageVisible(window.tsPartition));
  EXPECT_TRUE(window.PageVisible(window.tsPhysicalDisk));
  EXPECT_FALSE(window.PageVisible(window.tsRaid));
  EXPECT_EQ(window.PageControl->currentWidget(), window.tsPartition);
  EXPECT_TRUE(window.lbName->text().startsWith("DATA"));
  // Worked numbers: 40960 sectors of 512 bytes are 20 971 520 bytes, and 2048 + 40960 = 43008, the
  // start of the ext partition. Sizes are grouped in threes by spaces, with two spaces before the
  // b.
  EXPECT_EQ(window.lbPartSize->text(), "20 971 520  b");
  EXPECT_EQ(window.lbpartType->text(), "FAT 16");
  EXPECT_EQ(window.lbBootInd->text(), "Active");
  EXPECT_EQ(window.lbStartingOffset->text(), "2048");
  EXPECT_EQ(window.lbPartLen->text(), "40960");
  EXPECT_EQ(window.lbPartitionType->text(), "MBR Partition");
  EXPECT_FALSE(window.pnlAdv->isHidden());
  EXPECT_EQ(window.lbDiskSize->text(), "67 108 864  b");
  // 131 072 sectors of 512 bytes give the 67 108 864 bytes above; the sector count text ends in a
  // space.
  EXPECT_EQ(window.lbSecTotal->text(), "131 072 ");
  EXPECT_EQ(window.lbbytespersector->text(), "512");
  EXPECT_TRUE(window.lbPart->isHidden());  // "Part of" without RAID
  ASSERT_NE(window.lbPartOf, nullptr);
  EXPECT_TRUE(window.lbPartOf->isHidden());
  // There is one volume row for each partition of the drive.
  EXPECT_EQ(window.lvVolume->topLevelItemCount(), drive->PartitionCount());

  // The same window is reused for the second partition. Its boot indicator changes, and its type
  // text is only checked to be non-empty.
  window.ShowStorage(ext, &il16, &il48, &il32);
  EXPECT_EQ(window.lbBootInd->text(), "Not Active");
  EXPECT_EQ(window.lbpartType->text().toStdString().empty(), false);

  // A disk shows its own page only.
  window.ShowStorage(drive, &il16, &il48, &il32);
  // For a disk, the partition page is hidden and the current page moves to the disk page.
  EXPECT_FALSE(window.PageVisible(window.tsPartition));
  EXPECT_TRUE(window.PageVisible(window.tsPhysicalDisk));
  EXPECT_EQ(window.PageControl->currentWidget(), window.tsPhysicalDisk);

  // Double-clicking a volume of the disk shows that volume.
  QTreeWidgetItem* item = nullptr;
  // RowStorage maps a row back to its storage, so the FAT partition's row is found without relying
  // on row order.
  for (int i = 0; i < window.lvVolume->topLevelItemCount(); ++i)
    if (TfmDriveProperties::RowStorage(window.lvVolume->topLevelItem(i)) == fat) item = window.lvVolume->topLevelItem(i);
  ASSERT_NE(item, nullptr);
  // Emitting the signal runs the handler a real double-click would reach, without any mouse
  // geometry.
  emit window.lvVolume->itemDoubleClicked(item, 0);
  EXPECT_TRUE(window.PageVisible(window.tsPartition));
  EXPECT_TRUE(window.lbName->text().startsWith("DATA"));
}

// For kind -1 each case tests the disk itself. Otherwise it tests a partition appended with that
// kind. Either way the test checks the picture index and the group that PictureAndGroup picks for
// the type and source.
TEST(PictureAndGroup, FollowsTypeSourceAndKind) {
  struct Case {
    TStorageType type;
    TStorageSource source;
    int kind;  // -1: the device itself
    int picture;
    int group;
  };
  const Case cases[] = {
      {stHardDrive, ssRemovable, -1, 4, kGroupPhysical},
      {stFloppy, ssRemovable, -1, 3, kGroupRemovable},
      {stHardDrive, ssImageFile, -1, 2, kGroupImages},
      {stHardDrive, ssPhysical, -1, 0, kGroupPhysical},
      {stCD, ssCD, -1, 5, kGroupRemovable},
      {stContainer, ssPhysical, -1, 4, kGroupContainers},
      {stPartition, ssPhysical, pkRecovered, 1, kGroupRecovered},
      {stPartition, ssPhysical, pkVirtual, 1, kGroupRecovered},
      {stPartition, ssPhysical, pkMbr, 1, kGroupHardDisks},
      {stPartition, ssPhysical, pkUnallocated, 16, kGroupHardDisks},
      {stPartition, ssImageFile, pkMbr, 2, kGroupImages},
      {stPartition, ssRemovable, pkMbr, 4, kGroupRemovable},
      {stPartition, ssRaid, pkMbr, 1, kGroupRaid},
      {stRaidVolume, ssRaid, -1, 17, kGroupHardDisks},
      {stEmpty, ssLdm, -1, 17, kGroupHardDisks},
      {stEmpty, ssNetwork, -1, 2, kGroupRemote},
  };
  for (const Case& c : cases) {
    // A fresh 64-sector disk is made for each case, so partitions appended by earlier cases do not
    // carry over.
    test::MemoryDisk disk(std::vector<std::uint8_t>(512 * 64), 512);
    TStorage* subject = &disk;
    disk.StorageType = c.type;
    disk.StorageSource = c.source;
    if (c.kind >= 0) {
      TPartitionInformation entry;
      entry.Kind = static_cast<std::uint8_t>(c.kind);
      entry.Start = 1;
      entry.Count = 8;
      // The partition gets the same type and source as its disk, so only the kind varies within a
      // case; Start 1 and Count 8 lie inside the 64 sectors.
      subject = disk.GetPartition(disk.AppendPartition(std::move(entry)));
      subject->StorageType = c.type;
      subject->StorageSource = c.source;
    }
    const TPictureAndGroup result = PictureAndGroup(subject);
    EXPECT_EQ(result.picture, c.picture) << int(c.type) << "/" << int(c.source) << "/" << c.kind;
    EXPECT_EQ(result.group, c.group) << int(c.type) << "/" << int(c.source) << "/" << c.kind;
  }
  // A null storage is accepted and yields picture 16 and group 1.
  EXPECT_EQ(PictureAndGroup(nullptr).picture, 16);
  EXPECT_EQ(PictureAndGroup(nullptr).group, 1);
  EXPECT_EQ(GroupCaption(kGroupRemovable), "Drives with Removeable Storage");
  EXPECT_EQ(GroupCaption(kGroupRecovered), "Recovered Partitions");
}

// The dialog says what FUSE there is and whether this user can mount with
// it; there is nothing to install or remove, and every line shows.
TEST(DriverDialog, ShowsFuseAndWhetherThisUserCanMount) {
  // The injected status callback fills the text and returns whether mounting works. Flipping
  // usable switches its answer.
  bool usable = true;
  TfmDriverStatus dialog(nullptr, [&](std::string& text) {
    text = usable ? "FUSE 3.14.0: volumes can be mounted."
                  : "FUSE 3.14.0: volumes cannot be mounted: this user may not open /dev/fuse. Ask the administrator "
                    "to open /dev/fuse to users (most systems do), or run Vandrel as root.";
    return usable;
  });
  dialog.show();
  EXPECT_EQ(dialog.lbStatus->text(), "FUSE 3.14.0: volumes can be mounted.");
  // Exactly one push button exists in the dialog.
  EXPECT_TRUE(dialog.findChildren<QPushButton*>().size() == 1);
  usable = false;
  // UpdateStatus asks the callback again, so the flipped flag brings up the longer message.
  dialog.UpdateStatus();
  EXPECT_TRUE(dialog.lbStatus->text().contains("may not open /dev/fuse"));
  // The short wait lets layout run. The label's height is then compared with what its wrapped text
  // needs at its width, which shows the long message is not clipped.
  QTest::qWait(10);
  EXPECT_GE(dialog.lbStatus->height(), dialog.lbStatus->heightForWidth(dialog.lbStatus->width()));
  QTest::mouseClick(dialog.btnClose, Qt::LeftButton);
  EXPECT_FALSE(dialog.isVisible());
}

// The real status of this machine names the FUSE version.
TEST(DriverDialog, DefaultStatusNamesTheFuseVersion) {
  TfmDriverStatus dialog;
  EXPECT_TRUE(dialog.lbStatus->text().startsWith("FUSE 3.")) << dialog.lbStatus->text().toStdString();
}

TEST(ProductName, VersionAsCaptionsShowIt) {
  EXPECT_EQ(DisplayVersion("3.1.0.0"), "3.1");
  EXPECT_EQ(DisplayVersion("2.5.0.0"), "2.5");
  EXPECT_EQ(DisplayVersion("1.2.3.4"), "1.2.3.4");
  // Only a trailing ".0.0" goes (cutting "1.0.0.5" would show "1.0.").
  EXPECT_EQ(DisplayVersion("1.0.0.5"), "1.0.0.5");
  // The caption joins the name with ProductVersion as returned, not with the shortened
  // DisplayVersion form.
  EXPECT_EQ(ProductCaption(), "Vandrel " + ProductVersion());
}

// Parent folders are created first, and binary mode writes the CRLF line ends unchanged.
void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Both dialogs take their captions, hints and font from the current language file. Keys absent
// from the file keep their English text, and the name -1 returns to English.
TEST(LanguageFiles, TranslateBothDialogs) {
  ScopedSettings settings;
  const std::filesystem::path file = settings.Folder() / "lng" / "test.lng";
  // Sections are named after the forms. As the checks below show, numbered keys give captions and
  // h-prefixed keys give hints. The text uses UTF-8 bytes and CRLF line ends.
  WriteFile(file,
            "[fileinfo]\r\nLngID=1031\r\nfont=DejaVu Serif\r\ncharset=0\r\n"
            "[fmConnectImage]\r\n0=Abbild einbinden\r\n1=Bitte die Abbilddatei w\xC3\xA4hlen:\r\n"
            "3=Einbinden\r\nh3=Bindet das Abbild ein\r\n"
            "[fmDriveProperties]\r\n0=Eigenschaften\r\n1=Partition\r\n2=Gr\xC3\xB6\xC3\x9F" "e:\\nin Bytes|b\r\n");
  // Each dialog is built inside its own block after this call, so it is constructed with the file
  // already current.
  SetCurrentLanguageFile(file.string());
  {
    TfmConnectImage dialog;
    EXPECT_EQ(dialog.windowTitle(), "Abbild einbinden");
    EXPECT_EQ(dialog.lbIntro->text(), QString::fromUtf8("Bitte die Abbilddatei w\xC3\xA4hlen:"));
    EXPECT_EQ(dialog.btConnect->text(), "Einbinden");
    EXPECT_EQ(dialog.btConnect->toolTip(), "Bindet das Abbild ein");
    EXPECT_EQ(dialog.btnBrowse->text(), "Browse ...");  // no key: stays
    EXPECT_TRUE(dialog.btnBrowse->toolTip().isEmpty());
    EXPECT_EQ(dialog.font().family(), "DejaVu Serif");
  }
  {
    TDeviceManager manager(DeviceManagerOptions{false});
    TfmDriveProperties window(nullptr, manager);
    EXPECT_EQ(window.windowTitle(), "Eigenschaften");
    EXPECT_EQ(window.PageControl->tabText(0), "Partition");
    // The size label is found by its tag property; if several labels matched, the last one found
    // would be kept.
    QLabel* size = nullptr;
    for (QLabel* label : window.findChildren<QLabel*>())
      if (label->property("tag").toInt() == 10002) size = label;
    ASSERT_NE(size, nullptr);
    // The file's backslash-n escape and its bar reach the label as a line break and a tab.
    EXPECT_EQ(size->text(), QString::fromUtf8("Gr\xC3\xB6\xC3\x9F" "e:\nin Bytes\tb"));
  }
  // -1 selects no language file, so the next dialog built is English.
  SetCurrentLanguageFile("-1");
  TfmConnectImage english;
  EXPECT_EQ(english.windowTitle(), "Mount disk image");
}

TEST(LanguageFiles, EscapesBecomeLineBreaksAndTabs) {
  // The escaped n becomes a newline followed by a carriage return, and each bar becomes a tab.
  EXPECT_EQ(UnescapeLanguageText("one\\ntwo|three"), "one\n\rtwo\tthree");
  // A lone trailing backslash has nothing after it to escape and is kept as it is.
  EXPECT_EQ(UnescapeLanguageText("trailing\\"), "trailing\\");
}

// ChooseLanguage and StoreLanguage are called in turn as successive program starts would call
// them. The test then checks that the image history outlives the dialog that wrote it.
TEST(Settings, LanguageAndHistorySurviveARestart) {
  ScopedSettings settings;
  // A fresh installation: no settings, no user value: English, and an
  // empty name is stored at exit.
  ChooseLanguage();
  EXPECT_EQ(CurrentLanguageFile(), "");
  StoreLanguage();
  // The default -1 is not what comes back, so a key was written, and its value is empty.
  EXPECT_EQ(ReadSetting("Main", "Lng", "-1"), "");
  // A chosen file is kept by name and found again at the next start.
  WriteSetting("MAIN", "lng", "deutsch.lng");
  ChooseLanguage();
  // Only the file name is compared, since CurrentLanguageFile may hold a longer path.
  EXPECT_EQ(std::filesystem::path(CurrentLanguageFile()).filename(), "deutsch.lng");
  StoreLanguage();
  ChooseLanguage();
  EXPECT_EQ(std::filesystem::path(CurrentLanguageFile()).filename(), "deutsch.lng");
  // The language is set back to English before the dialogs below are built.
  SetCurrentLanguageFile("-1");
  {
    TfmConnectImage dialog;
    dialog.cbImageName->setEditText("/data/disk.img");
    dialog.btConnectClick();
  }
  // A new dialog, built after the first was destroyed, lists the one connected path read back from
  // the stored history.
  TfmConnectImage again;
  ASSERT_EQ(again.cbImageName->count(), 1);
  EXPECT_EQ(again.cbImageName->itemText(0), "/data/disk.img");
}

}  // namespace
}  // namespace vandrel
