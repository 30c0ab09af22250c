/*
 * Implements the manager of the machine's disks, floppy and image files. A scan rebuilds the OS
 * volume table, clears the recorded permission failures, and opens the floppy and each listed
 * physical disk as a THardDrive device, added as rescannable. Paths opened on request become
 * devices that are not rescannable, and a prefixed list splits into several such opens. The system
 * volumes and access failures sit in one process-wide table behind one mutex, shared by every
 * manager and by THardDrive's calls to NoteAccessFailure.
 */
#include "storage/hdd_manager.h"

#include <algorithm>
#include <cerrno>

#include "common/func.h"
#include "common/log.h"
#include "storage/partition_types.h"
#include "platform/clock.h"
#include "platform/disks.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "storage/hard_drive.h"

namespace vandrel {
namespace {

// The one process-wide instance, a function-local static created on first use.
struct SharedTables {
  std::mutex mutex;
  std::vector<platform::SystemVolume> volumes;
  std::vector<std::string> accessFailures;
};

SharedTables& Shared() {
  static SharedTables tables;
  return tables;
}

}  // namespace

THddManager::THddManager() { Name = "Hard Disk Manager"; }

// Also empties the volume table that every manager shares.
THddManager::~THddManager() {
  ClearDevices();
  std::lock_guard lock(Shared().mutex);
  Shared().volumes.clear();
}

std::vector<platform::SystemVolume> THddManager::SystemVolumes() {
  std::lock_guard lock(Shared().mutex);
  return Shared().volumes;
}

void THddManager::RebuildSystemVolumes() {
  // Read outside the lock, so the mutex is held only for the move.
  auto volumes = platform::ReadSystemVolumes();
  std::lock_guard lock(Shared().mutex);
  Shared().volumes = std::move(volumes);
}

std::vector<std::string> THddManager::AccessFailures() {
  std::lock_guard lock(Shared().mutex);
  return Shared().accessFailures;
}

// Records only EACCES and EPERM, and each path only once.
void THddManager::NoteAccessFailure(const std::string& path, int error) {
  if (error != EACCES && error != EPERM) return;
  std::lock_guard lock(Shared().mutex);
  auto& list = Shared().accessFailures;
  if (std::find(list.begin(), list.end(), path) == list.end()) list.push_back(path);
}

// BeginScan and EndScan always bracket the enumeration.
bool THddManager::Refresh() {
  BeginScan();
  const bool found = Enumerate();
  EndScan();
  return found;
}

bool THddManager::Enumerate() { return ScanDisks(); }

TDevice* THddManager::GetDevice(std::int32_t index) {
  if (index < 0 || index >= DeviceCount()) return nullptr;
  return devices_[static_cast<std::size_t>(index)].Device.get();
}

bool THddManager::ScanDisks() {
  RebuildSystemVolumes();
  {
    std::lock_guard lock(Shared().mutex);
    Shared().accessFailures.clear();
  }
  int added = 0;
  // The floppy counts only when its device is valid.
  if (FloppyScan) {
    const std::string floppy = platform::FloppyPath();
    StatusText("A:\\");
    if (!floppy.empty() && OpenLetterDevice('A', floppy)) ++added;
  }
  if (!PhysicalScan) return added > 0;
  const std::vector<std::string> disks = platform::ListPhysicalDisks();
  // At most 256 disks are taken. The disk number is the list index, so skipped disks leave gaps in
  // the numbering.
  const std::size_t limit = std::min<std::size_t>(disks.size(), 256);
  for (std::size_t n = 0; n < limit; ++n) {
    const std::string& osPath = disks[n];
    platform::BlockFile probe;
    // A disk that cannot be opened is recorded (for permission errors only) and skipped, as is one
    // with no size.
    if (!probe.Open(osPath, true, false, false)) {
      NoteAccessFailure(osPath, platform::LastOsError());
      continue;
    }
    const std::int64_t bytes = probe.Size();
    probe.Close();
    if (bytes <= 0) continue;
    const int number = static_cast<int>(n);
    StatusText(Sprintf("Disk %d, Size %s", number, FormatSize(static_cast<std::uint64_t>(bytes)).c_str()));
    auto drive = std::make_unique<THardDrive>(this, "", 0, 0, 0, number, osPath);
    StatusText(Sprintf("%s, Size %s", drive->GetName(false).c_str(),
                       FormatSize(static_cast<std::uint64_t>(drive->Size)).c_str()));
    TBusDeviceRec record;
    record.Address = {number, 0, 0, 0};
    record.Device = std::move(drive);
    record.Rescannable = true;
    AddDevice(std::move(record));
    ++added;
  }
  return added > 0;
}

bool THddManager::OpenLetterDevice(char letter, const std::string& path) {
  const std::int32_t subtype = letter == 'A' ? kSubtypeFloppy : kSubtypeVolumePath;
  auto drive = std::make_unique<THardDrive>(this, path, 0, subtype, letter, kAddressByPath);
  if (!drive->ValidDevice) return false;
  TBusDeviceRec record;
  record.Address = {kAddressByPath, letter, subtype, 0};
  record.Path = path;
  record.Device = std::move(drive);
  record.Rescannable = true;
  AddDevice(std::move(record));
  return true;
}

// LastOpenFailure is copied before the validity check, so the reason a container was refused
// survives the return of null. The drive and its partitions are marked as user-added, and the
// returned pointer stays valid because the record now owns the drive.
TStorage* THddManager::OpenSinglePath(const std::string& path) {
  auto drive = std::make_unique<THardDrive>(this, path, 0, 0, 0, kAddressByPath);
  LastOpenFailure = drive->OpenFailure();
  drive->MarkUserAdded();
  for (std::int32_t i = 0; i < drive->PartitionCount(); ++i)
    if (TPartition* partition = drive->GetPartition(i)) partition->MarkUserAdded();
  if (!drive->ValidDevice) return nullptr;
  TStorage* result = drive.get();
  TBusDeviceRec record;
  record.Address = {kAddressByPath, 0, 0, 0};
  record.Path = path;
  record.Device = std::move(drive);
  record.Rescannable = false;
  AddDevice(std::move(record));
  return result;
}

// The first field, which holds the prefix, is skipped, and so are empty fields. For example,
// "base_____*a.img*b.img" opens a.img and b.img and returns b.img's storage. The result is null
// when none of them opens.
TStorage* THddManager::OpenByPath(const std::string& path) {
  if (path.find(kImageListSeparator) != std::string::npos && path.starts_with(kImageListPrefix)) {
    TStorage* last = nullptr;
    std::size_t begin = 0;
    bool first = true;
    // Using <= also visits the empty field after a trailing separator, which is then skipped.
    while (begin <= path.size()) {
      std::size_t end = path.find(kImageListSeparator, begin);
      if (end == std::string::npos) end = path.size();
      const std::string line = path.substr(begin, end - begin);
      if (!first && !line.empty())
        if (TStorage* opened = OpenSinglePath(line)) last = opened;
      first = false;
      begin = end + 1;
    }
    return last;
  }
  return OpenSinglePath(path);
}

// Gives "<type> Volume <n>", where n counts the partitions without a table name that share this
// one's Type and type name, across every device in order, up to and including this one.
// Unallocated space or null gives an empty string, and a partition not found gives the text
// without a number.
std::string THddManager::GetVolumeName(TPartition* partition) {
  if (partition == nullptr || partition->Information.Kind == pkUnallocated) return {};
  const std::string typeName = VolumeTypeName(*partition);
  int count = 0;
  for (std::int32_t d = 0; d < DeviceCount(); ++d) {
    TDevice* device = GetDevice(d);
    if (device == nullptr) continue;
    for (std::int32_t p = 0; p < device->PartitionCount(); ++p) {
      TPartition* other = device->GetPartition(p);
      if (other == nullptr || !other->Information.Name.empty() ||
          other->Information.Type != partition->Information.Type || VolumeTypeName(*other) != typeName)
        continue;
      ++count;
      if (other == partition) return Sprintf("%s %s %d", typeName.c_str(), "Volume", count);
    }
  }
  return Sprintf("%s %s", typeName.c_str(), "Volume");
}

}  // namespace vandrel
