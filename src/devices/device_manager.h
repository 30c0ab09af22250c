// The one object through which the windows, the command-line tool and the
// mount service reach storage: it owns the bus managers, numbers their
// devices as one list, and attaches readers.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "devices/scan_observer.h"
#include "filesystems/file_system.h"
#include "storage/bus_manager.h"

namespace vandrel {

class THddManager;

// Bus manager slots, visited in this order by every walk.
inline constexpr int kSlotCount = 10;
inline constexpr int kSlotDisks = 0;
inline constexpr int kSlotRaid = 2;
inline constexpr int kSlotLdm = 3;
inline constexpr int kSlotExtra = 4;
// Logical volumes, found on what every slot before it lists.
inline constexpr int kSlotLvm = 5;

struct DeviceManagerOptions {
  // Probe the machine's disks and floppy; off, only images added by path
  // (and arrays built from them) are listed.
  bool scanPhysical = true;
};

class TDeviceManager {
 public:
  // Scans, opens and readers report to `observer` (none: nobody is told,
  // and long steps run to their end). It must outlive this manager.
  explicit TDeviceManager(DeviceManagerOptions options = {}, TScanObserver* observer = nullptr);
  ~TDeviceManager();
  TDeviceManager(const TDeviceManager&) = delete;
  TDeviceManager& operator=(const TDeviceManager&) = delete;

  std::int32_t RefreshManager(TBusManager* manager);
  // Each bus manager once, in slot order.
  void RefreshAll();
  // The scan: refreshes every bus manager, again while a pass finds what
  // the one before did not (an array on volumes a later slot formed), with
  // the observer told it runs and what it does. Returns at once while one
  // scan is running.
  void Scan(const std::string& text);

  std::int32_t StorageCount();
  TStorage* GetStorage(std::int32_t index);
  // Index of a storage in the global list, or -1.
  std::int32_t IndexOf(const TStorage* storage);
  // slot -1 means the disk manager; "@@" selects slot 4.
  TStorage* AddByPath(const std::string& path, std::int32_t slot = -1);

  static std::string DisplayName(TStorage* volume, bool shortName);
  static std::string SizeText(const TStorage* volume);

  bool CreateReader(TStorage* volume, bool replace, TReaderChoice choice);
  // Attaches `reader` to `volume` and keeps it until the volume is closed
  // with releaseReader, goes away, or this manager does.
  void AttachReader(TStorage* volume, std::unique_ptr<FileSystem> reader);
  // Drops the reader this manager attached to `volume`, if any.
  void DropReader(TStorage& volume);

  // The disk, image or array a volume lies on (the storage itself when it
  // is no partition).
  static TStorage* HoldingDevice(TStorage* storage);
  // Whether reading `storage` reads `image`: it is the image, one of its
  // partitions, or an array or dynamic volume with a member on it.
  static bool ReadsFrom(TStorage* storage, const TStorage* image);
  // The image or disk the user added that `storage` lies on, or none.
  TStorage* AddedImageOf(TStorage* storage) const;
  // Takes an image the user added out of the list with the arrays and
  // dynamic volumes that read from it, and forms again what the other
  // disks still hold. Nothing of it may be mounted or open. False when
  // `image` is not an added image.
  bool RemoveImage(TStorage* image);

  // The observer's answers in the callbacks' terms (0: stop).
  int ProgressRelay(int percent, const std::string& text);
  bool StatusRelay(const std::string& text);

  TBusManager* Manager(int slot) const;
  // Puts a bus manager into a slot (replacing what was there), wired to the
  // progress and status relays.
  void Install(int slot, std::unique_ptr<TBusManager> manager);
  THddManager* Disks() const;

 private:
  void Warn(const std::string& text);

  TScanObserver* observer_;
  std::array<std::unique_ptr<TBusManager>, kSlotCount> managers_;
  bool scanning_ = false;
  std::recursive_mutex lock_;
  // The readers this manager attached, by volume. Its own lock: a reader is
  // dropped from within destructors and closes that hold the others.
  std::mutex readersMutex_;
  std::map<TStorage*, std::unique_ptr<FileSystem>> readers_;
};

}  // namespace vandrel
