// The device manager's storage list, image adding and reader attachment.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "common/log.h"
#include "devices/device_manager.h"
#include "storage/hard_drive.h"
#include "support/fixtures.h"
#include "support/memory_disk.h"

namespace vandrel {
namespace {

namespace fs = std::filesystem;

// A bus manager holding prepared memory devices.
class ListBus : public TBusManager {
 public:
  // Each name becomes one memory disk over 4096 zero bytes, built with that name and this bus, and
  // kept in the order given; GetDevice hands them out in that order and the list never changes
  // afterwards.
  explicit ListBus(std::vector<std::string> names) {
    for (const auto& name : names) {
      TBusDeviceRec record;
      record.Device = std::make_unique<test::MemoryDisk>(std::vector<std::uint8_t>(4096), 512, false, name, this);
      devices_.push_back(std::move(record));
    }
  }
  // Enumeration counts as a success only when at least one device was prepared, so a bus built
  // with no names reports failure here; Refresh simply repeats it.
  bool Enumerate() override { return DeviceCount() > 0; }
  bool Refresh() override { return Enumerate(); }
  std::int32_t DeviceCount() override { return static_cast<std::int32_t>(devices_.size()); }
  // Negative indices and indices at or past the count give nullptr instead of indexing the vector.
  TDevice* GetDevice(std::int32_t i) override {
    return i >= 0 && i < DeviceCount() ? devices_[static_cast<std::size_t>(i)].Device.get() : nullptr;
  }
  // No path opens a storage on this bus and its partitions have no volume names, so the manager
  // reaches these devices only by index.
  TStorage* OpenByPath(const std::string&) override { return nullptr; }
  std::string GetVolumeName(TPartition*) override { return {}; }
};

// Each test gets its own folder under the system temp directory, named with the process id,
// holding a 64 KiB zero-filled image; TearDown removes the whole folder, image included.
class DeviceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vandrel-dm-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    image_ = (dir_ / "disk.img").string();
    std::ofstream(image_, std::ios::binary) << std::string(64 * 1024, '\0');
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Drops every log line for the fixture's life so that expected failures stay quiet; the
  // attachment test sets up its own capturing sink to read the message it expects.
  ScopedLogSink quiet_{[](const std::string&, int) {}};
  fs::path dir_;
  std::string image_;
};

// The global list follows the slots and not the order of Install calls: the raid devices come
// before the ldm one although they were installed after it, and the image added by path is first.
// GetStorage gives nullptr past either end, and IndexOf maps a storage back to its position.
TEST_F(DeviceManagerTest, SlotsGiveTheGlobalOrder) {
  TDeviceManager devices(DeviceManagerOptions{false});
  devices.RefreshAll();
  ASSERT_NE(devices.AddByPath(image_), nullptr);
  devices.Install(kSlotLdm, std::make_unique<ListBus>(std::vector<std::string>{"ldm0"}));
  devices.Install(kSlotRaid, std::make_unique<ListBus>(std::vector<std::string>{"raid0", "raid1"}));
  ASSERT_EQ(devices.StorageCount(), 4);
  EXPECT_EQ(devices.GetStorage(0)->GetName(false), image_);
  EXPECT_EQ(devices.GetStorage(1)->GetName(false), "raid0");
  EXPECT_EQ(devices.GetStorage(2)->GetName(false), "raid1");
  EXPECT_EQ(devices.GetStorage(3)->GetName(false), "ldm0");
  EXPECT_EQ(devices.GetStorage(4), nullptr);
  EXPECT_EQ(devices.GetStorage(-1), nullptr);
  EXPECT_EQ(devices.IndexOf(devices.GetStorage(2)), 2);
}

TEST_F(DeviceManagerTest, AddByPathRules) {
  TDeviceManager devices(DeviceManagerOptions{false});
  // Both refusals give nullptr and add nothing, so after the one good add the count is 1.
  EXPECT_EQ(devices.AddByPath("@@" + image_), nullptr);  // slot 4 is empty
  EXPECT_EQ(devices.AddByPath((dir_ / "none.img").string()), nullptr);
  TStorage* storage = devices.AddByPath(image_, -1);
  ASSERT_NE(storage, nullptr);
  EXPECT_TRUE(storage->UserAdded());
  EXPECT_EQ(devices.StorageCount(), 1);
}

TEST_F(DeviceManagerTest, ReaderAttachmentAndWrappersOnBadHandles) {
  std::vector<std::string> log;
  ScopedLogSink capture([&](const std::string& line, int) { log.push_back(line); });
  TDeviceManager devices(DeviceManagerOptions{false});
  TStorage* storage = devices.AddByPath(image_);
  ASSERT_NE(storage, nullptr);
  // A null storage is refused outright.
  EXPECT_FALSE(devices.CreateReader(nullptr, true, TReaderChoice::kByKind));
  // A blank image has no file system a reader could take.
  storage->FsType = 0x42;
  // The cast feeds a choice outside the named values; the failure must still be reported through
  // the log, which the capture sink collects.
  EXPECT_FALSE(devices.CreateReader(storage, true, static_cast<TReaderChoice>(99)));
  EXPECT_NE(std::find(log.begin(), log.end(), "File system is not supported"), log.end());
}

// What the scan and the readers tell, as the window and the CLI hear it.
struct RecordingObserver : TScanObserver {
  void ScanBegins(const std::string& text) override { calls.push_back("begins:" + text); }
  void ScanEnds() override { calls.push_back("ends"); }
  void Status(const std::string& text) override { calls.push_back("status:" + text); }
  // Answers "go on" only below 50 percent, so the relay test gets one yes at 42 and one no at 60;
  // every call is recorded with its prefix so that order can be checked.
  bool Progress(int percent, const std::string& text) override {
    calls.push_back("progress:" + std::to_string(percent) + ":" + text);
    return percent < 50;
  }
  void Warning(const std::string& text) override { calls.push_back("warning:" + text); }
  std::vector<std::string> calls;
};

// Forms one device for each device a later slot lists: what a single pass
// over the slots in order cannot see.
class StackedBus : public ListBus {
 public:
  // Starts with no devices and remembers the manager and the slot whose device count it copies.
  StackedBus(TDeviceManager& devices, int below) : ListBus({}), manager_(devices), below_(below) {}
  // Adds "formed" disks until its count equals that of slot below_, and never removes any, so a
  // refresh with nothing new in that slot adds nothing. The status text is what the scan test
  // expects to reach the observer as "status:stacking".
  bool Refresh() override {
    StatusText("stacking");
    const std::int32_t want = manager_.Manager(below_)->DeviceCount();
    while (DeviceCount() < want) {
      TBusDeviceRec record;
      record.Device = std::make_unique<test::MemoryDisk>(std::vector<std::uint8_t>(4096), 512, false, "formed", this);
      devices_.push_back(std::move(record));
    }
    return true;
  }

 private:
  TDeviceManager& manager_;
  int below_;
};

// After Scan, slot kLower must hold as many devices as slot kUpper (two), and the observer must
// have heard the scan begin first, end last and the stacking status in between.
TEST_F(DeviceManagerTest, ScanRepeatsUntilNothingNewAndTellsTheObserver) {
  RecordingObserver observer;
  TDeviceManager devices(DeviceManagerOptions{false}, &observer);
  // Free slots: the array managers in theirs hold on to each other.
  constexpr int kLower = 1;
  constexpr int kUpper = 6;
  devices.Install(kLower, std::make_unique<StackedBus>(devices, kUpper));
  devices.Install(kUpper, std::make_unique<ListBus>(std::vector<std::string>{"ldm0", "ldm1"}));
  devices.Scan("Searching");
  EXPECT_EQ(devices.Manager(kLower)->DeviceCount(), 2);
  ASSERT_GE(observer.calls.size(), 3u);
  EXPECT_EQ(observer.calls.front(), "begins:Searching");
  EXPECT_EQ(observer.calls.back(), "ends");
  EXPECT_NE(std::find(observer.calls.begin(), observer.calls.end(), "status:stacking"), observer.calls.end());
}

// ProgressRelay turns the observer's answer into nonzero for go on (42) and 0 for stop (60), and
// both calls reach the observer in order; a manager without an observer returns nonzero.
TEST_F(DeviceManagerTest, ProgressAnswersComeFromTheObserver) {
  RecordingObserver observer;
  TDeviceManager devices(DeviceManagerOptions{false}, &observer);
  EXPECT_NE(devices.ProgressRelay(42, "x"), 0);
  EXPECT_EQ(devices.ProgressRelay(60, "y"), 0);
  EXPECT_EQ(observer.calls, (std::vector<std::string>{"progress:42:x", "progress:60:y"}));
  // Nobody listening: long steps run to their end.
  TDeviceManager silent(DeviceManagerOptions{false});
  EXPECT_NE(silent.ProgressRelay(1, "x"), 0);
}

}  // namespace
}  // namespace vandrel
