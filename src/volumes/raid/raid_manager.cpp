/*
 * Finds RAID arrays by reading the tail, and where possible the head, of every non-floppy device,
 * and of partitions whose type byte may hold a member. The detectors collect what they find as
 * candidates; their names are normalized, and each candidate is registered as a TRaidDevice, or as
 * a TRaidVolume for the Linux family. A device builds its layout through CreateRaidStorage when it
 * is opened and counts its opens, so the layout lives from the first Open until the matching last
 * Close. Refresh runs BeginScan, Enumerate and EndScan in that order, because EndScan hides disk
 * areas and partitions that the freshly registered arrays cover or repeat.
 */
#include "volumes/raid/raid_manager.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/func.h"
#include "common/log.h"
#include "storage/volume_services.h"
#include "volumes/raid/md_superblock.h"
#include "volumes/raid/raid_detect.h"
#include "storage/hard_drive.h"
#include "storage/hdd_manager.h"

namespace vandrel {

namespace {

// Longest array name kept in a device record's path; RegisterCandidate cuts longer names to this
// length.
constexpr std::size_t kPathField = 260;
// Partition types that may hold a member of a software RAID.
constexpr std::uint8_t kMemberPartitionTypes[] = {0x63, 0x82, 0x83, 0x85, 0xC2, 0xC3, 0xFD};

// Compares member storages position by position: the same count and the same storage object at
// each index. Offsets, starts and sizes are not compared.
bool SameMembers(const TRaidInfo& a, const TRaidInfo& b) {
  if (a.Members.size() != b.Members.size()) return false;
  for (std::size_t i = 0; i < a.Members.size(); ++i)
    if (a.Members[i].Disk != b.Members[i].Disk) return false;
  return true;
}

// An image carries no drive serial; a user names each member image after
// its disk's serial, so a file name holding one of the serials the Intel
// metadata lists stands for it.
void TakeSerialFromImageName(THardDrive& drive, const std::vector<std::string>& serials) {
  // Only a disk image that has no serial yet takes one; a real drive, or an image whose serial is
  // already set, is left alone.
  if (!drive.DiskImage || !drive.Serial.empty()) return;
  const std::string fileName = std::filesystem::path(drive.OsPath()).filename().string();
  std::string best;
  std::string listed;
  for (std::size_t j = 0; j < serials.size(); ++j) {
    const std::string& serial = serials[j];
    listed += (j == 0 ? "" : ", ") + serial;
    // The longest serial contained in the file name wins. With serials "AB12" and "AB123" and the
    // file "AB123.img", both match and "AB123" is taken. Serials shorter than two characters never
    // match.
    if (serial.size() >= 2 && serial.size() > best.size() && Contains(fileName, serial)) best = serial;
  }
  if (best.empty()) {
    // Without a serial the member is never found: say which names would do.
    LogText(Sprintf("Intel: image %s names none of the member serials (%s); name each image after its disk's serial",
                    fileName.c_str(), listed.c_str()));
    return;
  }
  drive.Serial = best;
  LogText(Sprintf("Intel: image %s taken as the disk with serial %s", fileName.c_str(), best.c_str()));
}

// Sector 0 of a storage, opened for the read and closed again.
bool ReadFirstSector(TStorage* storage, std::vector<std::uint8_t>& sector) {
  // One zero-filled sector, at least one byte long. HideDuplicates compares these buffers whole,
  // and it pairs only partitions of equal sector size.
  sector.assign(static_cast<std::size_t>(std::max(storage->SectorSize, 1)), 0);
  if (!storage->Open(true, false, false)) return false;
  const bool ok = storage->ReadSectors(sector.data(), 1, 0);
  storage->Close(false);
  return ok;
}

// The first bytes of a storage (`head.size()` of them), where md 1.1 and 1.2
// keep their superblocks.
bool ReadHead(TStorage* storage, std::vector<std::uint8_t>& head) {
  // The head must be a whole number of sectors. For example, 8192 bytes over 512-byte sectors is
  // 16 sectors, while a size that does not divide evenly is refused.
  if (storage->SectorSize <= 0 || head.size() % static_cast<std::size_t>(storage->SectorSize) != 0) return false;
  const auto n = static_cast<std::int64_t>(head.size()) / storage->SectorSize;
  // A storage shorter than the head is refused rather than read past its end.
  if (storage->SectorCount < n || !storage->Open(true, false, false)) return false;
  bool read = false;
  // An exception from the read counts as a failed read, so Close still runs.
  try {
    read = storage->ReadSectors(head.data(), static_cast<std::int32_t>(n), 0);
  } catch (...) {
    read = false;
  }
  storage->Close(false);
  return read;
}

}  // namespace

// A partition of a RAID device answers its parent device; any other storage answers none.
TRaidDevice* RaidDeviceOf(TStorage* storage) {
  if (auto* device = dynamic_cast<TRaidDevice*>(storage)) return device;
  if (auto* partition = dynamic_cast<TPartition*>(storage)) return dynamic_cast<TRaidDevice*>(partition->Parent());
  return nullptr;
}

// ------------------------------------------------------------- TRaidDevice

TRaidDevice::TRaidDevice(TBusManager* manager, const std::string& path, const TRaidInfo& info,
                         std::int32_t presentMembers, std::int32_t arrayIndex, std::int32_t addressNumber)
    : TStorageWithPartitions(manager, path, 0, presentMembers, arrayIndex, addressNumber), Info(info) {
  StorageSource = ssRaid;
  StorageType = stHardDrive;
  // Construct opens the device, which builds the layout from Info, so StorageSource and
  // StorageType are set beforehand.
  Construct();
}

TRaidDevice::~TRaidDevice() {
  ReleaseReader();
  Partitions.clear();
  layout_.reset();
}

void TRaidDevice::Construct() {
  // A missing or negative sector size in the metadata falls back to 512.
  SectorSize = Info.SectorSize > 0 ? Info.SectorSize : 512;
  // Sizes come from metadata: one that overflows in bytes is no size.
  SectorCount = Info.SizeInSector > 0 && Info.SizeInSector <= INT64_MAX / SectorSize ? Info.SizeInSector : 0;
  Size = SectorCount * SectorSize;
  // Opening builds the layout, whose LimitToMembers may already have cut the size to what the
  // members hold.
  ValidDevice = Open(true, false, false);
  if (ValidDevice) {
    // The members may hold less than the metadata claims.
    if (layout_ && layout_->SectorCount < SectorCount) {
      SectorCount = layout_->SectorCount;
      Size = SectorCount * SectorSize;
    }
    // Partitions are enumerated while the layout is open; the device is closed again once they are
    // listed.
    EnumerateVolumes();
    Close(false);
  }
  // The state comes from the metadata alone, and is then forced to broken when the device could
  // not be opened.
  RaidState = ComputeRaidState(Info);
  // What cannot be opened reads nothing, whatever its members.
  if (!ValidDevice) RaidState = rsBroken;
  if (!Info.Refusal.empty()) LogText(Info.Name + ": not read: " + Info.Refusal);
  if (RaidState == rsBroken)
    LogEvent(11, 0, 0, Info.Name + ": RAID is damaged. Recovery is possible, but some data may be lost.", 3);
  else if (RaidState == rsRecoverable)
    LogEvent(11, 0, 0, Info.Name + ": RAID is damaged. Recovery is possible.", 3);
  else
    LogText(Info.Name + ": raid_storage.TRaidDevice.Open: norm!");
}

bool TRaidDevice::Open(bool read, bool write, bool exclusive) {
  // Every call counts, including one that finds the layout already built, so each successful Open
  // must be paired with one Close.
  ++openCount_;
  if (layout_) {
    LogText("RaidDevice.Open: Storage already open");
    return true;
  }
  try {
    // CreateRaidStorage answers null for unknown types, refused arrays and arrays with too many
    // members. A null layout falls through to the reset below.
    layout_ = CreateRaidStorage(Info);
    if (layout_ && layout_->Open(read, write, exclusive)) return true;
  } catch (...) {
    LogText("RaidDevice.Open: failed");
  }
  // A failed open leaves nothing to close.
  layout_.reset();
  // A failed open takes back its count, so the caller must not Close it.
  --openCount_;
  return false;
}

bool TRaidDevice::Read(std::uint8_t* buffer, std::int32_t count, std::int64_t sector) {
  // Reads need a prior Open; reading after the last Close fails with a log line.
  if (!layout_) {
    LogText("RaidDevice.Read: failed, volume not open");
    return false;
  }
  try {
    return layout_->ReadSectors(buffer, count, sector);
  } catch (...) {
    LogText(Sprintf("RaidDevice.Read: failed, offset: %lld, count: %d", static_cast<long long>(sector), count));
    return false;
  }
}

THostRange TRaidDevice::HostRange(std::int64_t offset, std::int64_t length) {
  // BytesWithin clips the request to the device's size. A request outside it, a device without a
  // layout, or one marked Gone gives an empty range.
  const std::int64_t inside = BytesWithin(offset, length, SectorCount * SectorSize);
  if (!layout_ || inside == 0 || Gone) return {};
  return layout_->HostRange(offset, inside);
}

void TRaidDevice::Close(bool releaseReader) {
  try {
    // The base Close runs on every call. The count never goes below zero, so surplus Close calls
    // do nothing further.
    TStorage::Close(releaseReader);
    if (openCount_ <= 0) return;
    --openCount_;
    // The layout is released only when the last opener closes; the next Open builds a fresh one
    // from Info.
    if (openCount_ == 0 && layout_) {
      // The members' own readers stay: only this device is closing.
      layout_->Close(false);
      layout_.reset();
    }
  } catch (...) {
    LogText("RaidDevice.Close: failed");
  }
}

std::string TRaidDevice::GetName(bool shortName) {
  if (shortName) return Info.Name;
  return Sprintf("%s (%s)", Info.Name.c_str(), KindName().c_str());
}

std::string TRaidDevice::KindName() const {
  // A kind named by the metadata wins over the short type name.
  return Info.Kind.empty() ? RaidTypeName(Info.Type, false) : Info.Kind;
}

bool TRaidDevice::UnmountStorage(TStorage* storage) {
  if (storage == this) {
    LogText("raid_storage.TRaidDevice.UnmountStorage: Storage=Self");
    return false;
  }
  // Member pointers are cleared both in this device's Info and in the layout's own copy, so
  // neither reads the storage again.
  for (TRaidMember& member : Info.Members)
    if (member.Disk == storage) member.Disk = nullptr;
  if (layout_) layout_->UnmountStorage(storage);
  return true;
}

// ------------------------------------------------------------- TRaidVolume

TRaidVolume::TRaidVolume(TBusManager* manager, const std::string& path, const TRaidInfo& info,
                         std::int32_t presentMembers, std::int32_t arrayIndex, std::int32_t addressNumber)
    : TRaidDevice(manager, path, info, presentMembers, arrayIndex, addressNumber) {
  // These replace the source and type that the base constructor set.
  StorageSource = ssLdm;
  StorageType = stEmptyHardDriveForPartition;
  std::uint8_t type = 0;
  // Open for the probe and for the partition, which reads its boot sector
  // and label as it is created.
  const bool opened = Open(true, false, false);
  // The probed file system kind becomes the partition type. When the open fails, the type stays 0.
  if (opened) type = KindToPartitionType(ProbeVolume(*this));
  FsType = type;
  TPartitionInformation entry;
  // Linux arrays get pkLinuxRaid, the Lvm family gets pkLogicalVolume, and every other family gets
  // pkDynamicDisk.
  entry.Kind = Info.Base == TRaidFamily::Linux ? pkLinuxRaid : Info.Base == TRaidFamily::Lvm ? pkLogicalVolume
                                                                                           : pkDynamicDisk;
  entry.Start = 0;
  // The single partition spans the whole device from sector 0, after Construct has limited
  // SectorCount.
  entry.Count = SectorCount;
  entry.Type = type;
  entry.DetectedType = type;
  volume_ = std::make_unique<TPartition>(this, entry);
  volume_->Metadata = Metadata;
  // Closes only an open it made itself, keeping the open count balanced.
  if (opened) Close(false);
}

TRaidVolume::~TRaidVolume() { volume_.reset(); }

// Only index 0 exists, matching PartitionCount.
TPartition* TRaidVolume::GetPartition(std::int32_t index) { return index == 0 ? volume_.get() : nullptr; }

std::string TRaidVolume::GetName(bool shortName) {
  const std::string name = TRaidDevice::GetName(shortName);
  // The first partition of the volume's table; a free-space entry's label
  // names the volume itself and would nest its name inside its name.
  const auto first = std::find_if(Partitions.begin(), Partitions.end(),
                                  [](const TPartitionInformation& entry) { return entry.Kind != pkUnallocated; });
  // A Linux volume keeps the plain name. Otherwise a labelled first partition is shown inside the
  // name, for example "Data (Backup, Mirror)".
  if (Info.Base != TRaidFamily::Linux && first != Partitions.end() && !first->Label.empty())
    return Info.Name + " (" + first->Label + ", " + KindName() + ")";
  return name;
}

// ------------------------------------------------------------ TRaidManager

TRaidManager::TRaidManager(THddManager* disks) : disks_(disks) { Name = "Raid Manager"; }

TRaidManager::~TRaidManager() {
  // Candidates go first, then the devices built from them.
  candidates_.clear();
  ClearDevices();
}

TDevice* TRaidManager::GetDevice(std::int32_t index) {
  // Out-of-range indices answer null rather than touching the list.
  if (index < 0 || index >= DeviceCount()) return nullptr;
  return devices_[static_cast<std::size_t>(index)].Device.get();
}

std::string TRaidManager::GetVolumeName(TPartition* partition) {
  if (partition == nullptr || partition->Information.Kind == pkUnallocated) return {};
  return "raid";
}

bool TRaidManager::Refresh() {
  // BeginScan, Enumerate and EndScan run in this order; EndScan's hiding needs the devices that
  // Enumerate registered.
  BeginScan();
  const bool found = Enumerate();
  EndScan();
  return found;
}

void TRaidManager::BeginScan() { TBusManager::BeginScan(); }

bool TRaidManager::ScanTail(TStorage* storage, std::vector<std::uint8_t>& tail, THardDrive* drive) {
  if (storage == nullptr || storage->SectorSize <= 0) return false;
  // Integer division: a sector larger than kRaidTailBytes gives n = 0, and the storage is refused.
  // Any remainder of the tail size is dropped.
  const std::int64_t n = static_cast<std::int64_t>(kRaidTailBytes) / storage->SectorSize;
  if (n <= 0 || storage->SectorCount < n) return false;
  tail.assign(static_cast<std::size_t>(n) * static_cast<std::size_t>(storage->SectorSize), 0);
  if (!storage->Open(true, false, false)) return false;
  bool read = false;
  try {
    // The tail ends at the storage's last sector.
    read = storage->ReadSectors(tail.data(), static_cast<std::int32_t>(n), storage->SectorCount - n);
  } catch (...) {
    read = false;
  }
  storage->Close(false);
  if (!read) return false;
  std::vector<std::uint8_t> head(kMd1HeadBytes);
  // A head that cannot be read is passed on empty, and the detectors work from the tail alone.
  if (!ReadHead(storage, head)) head.clear();
  if (drive == nullptr) return DetectRaid(tail, storage, candidates_, {}, head);
  // The serial list is read from the tail before detection, so an image can take its serial from
  // its file name and then be matched by that serial.
  if (const auto serials = IntelMemberSerials(tail, storage)) TakeSerialFromImageName(*drive, *serials);
  return DetectRaid(tail, storage, candidates_, drive->Serial, head);
}

void NormalizeRaidNames(TRaidInfoArray& candidates) {
  // Counts unnamed arrays across the whole list, so blank names become "Raid Array 1", "Raid Array
  // 2" and so on, in candidate order.
  int unnamed = 0;
  try {
    for (TRaidInfo& info : candidates) {
      std::string name;
      bool blank = false;
      // Runs of blanks collapse to one space placed only between words. For example, "  My   Raid
      // " becomes "My Raid".
      for (char c : Trim(info.Name)) {
        if (c == ' ') {
          blank = true;
          continue;
        }
        if (blank && !name.empty()) name.push_back(' ');
        blank = false;
        name.push_back(c);
      }
      if (name.empty()) name = Sprintf("Raid Array %d", ++unnamed);
      info.Name = name;
    }
  } catch (...) {
  }
}

bool TRaidManager::Enumerate() {
  if (disks_ == nullptr) return false;
  StatusText("Detecting Raid Arrays ...");
  // Candidates are rebuilt on each scan from what the disks hold now.
  candidates_.clear();
  std::vector<std::uint8_t> tail;
  tail.reserve(kRaidTailBytes);
  for (std::int32_t d = 0; d < disks_->DeviceCount(); ++d) {
    TDevice* device = disks_->GetDevice(d);
    if (device == nullptr || device->StorageType == stFloppy) continue;
    // A device whose own tail yields an array is not searched for member partitions.
    if (ScanTail(device, tail, dynamic_cast<THardDrive*>(device))) continue;
    for (std::int32_t p = 0; p < device->PartitionCount(); ++p) {
      TPartition* partition = device->GetPartition(p);
      if (partition == nullptr) continue;
      const std::uint8_t type = partition->Information.Type;
      // Only partitions whose type byte appears in kMemberPartitionTypes are scanned.
      if (std::find(std::begin(kMemberPartitionTypes), std::end(kMemberPartitionTypes), type) !=
          std::end(kMemberPartitionTypes))
        ScanTail(partition, tail);
    }
  }
  tail.clear();
  // The tail buffer is released once every storage has been scanned.
  tail.shrink_to_fit();
  // Names are settled before registration, because a record's path, used to match kept devices,
  // comes from the name.
  NormalizeRaidNames(candidates_);

  for (std::size_t i = 0; i < candidates_.size(); ++i)
    RegisterCandidate(static_cast<std::int32_t>(i), candidates_[i], candidates_[i].Base == TRaidFamily::Linux);
  // True when at least one device is listed.
  return !devices_.empty();
}

TRaidDevice* TRaidManager::RegisterCandidate(std::int32_t index, const TRaidInfo& candidate, bool volume) {
  const std::int32_t present = PresentMemberCount(candidate);
  TBusDeviceRec record;
  // An array is identified by its candidate index and present member count together with its name,
  // so the same array found again with another member count is a different record.
  record.Address = {0, index, present, 0};
  record.Path = candidate.Name.substr(0, kPathField);
  record.Rescannable = true;
  // A kept device must still read from the very member storages found now.
  for (std::size_t r = 0; r < devices_.size(); ++r) {
    auto* old = dynamic_cast<TRaidDevice*>(devices_[r].Device.get());
    if (old == nullptr || devices_[r].Address != record.Address || devices_[r].Path != record.Path) continue;
    if (!SameMembers(old->Information(), candidate)) devices_.erase(devices_.begin() + static_cast<std::ptrdiff_t>(r));
    break;
  }
  std::unique_ptr<TRaidDevice> device;
  if (volume)
    device = std::make_unique<TRaidVolume>(this, "", candidate, present, index, 0);
  else
    device = std::make_unique<TRaidDevice>(this, "", candidate, present, index, 0);
  // An array with no present member is marked as metadata.
  device->Metadata = present == 0;
  record.Device = std::move(device);
  // A device kept from the last scan stays in place of the new one.
  return dynamic_cast<TRaidDevice*>(GetDevice(AddDevice(std::move(record))));
}

void TRaidManager::EndScan() {
  TBusManager::EndScan();
  // Hiding runs after the base EndScan has settled the device list.
  HideCoveredParts();
}

void TRaidManager::HideCoveredParts() {
  // On each THardDrive member of a registered array, every unallocated entry, and its partition
  // object if there is one, becomes metadata.
  if (disks_ == nullptr) return;
  for (auto& record : devices_) {
    auto* raid = dynamic_cast<TRaidDevice*>(record.Device.get());
    if (raid == nullptr) continue;
    for (const TRaidMember& member : raid->Information().Members) {
      auto* disk = dynamic_cast<THardDrive*>(member.Disk);
      if (disk == nullptr) continue;
      for (TPartitionInformation& entry : disk->Partitions) {
        if (entry.Kind != pkUnallocated) continue;
        entry.Metadata = true;
        if (entry.Partition) entry.Partition->Metadata = true;
      }
    }
  }
  HideDuplicates(disks_);
}

// Each partition of each RAID device is checked against every partition of every device in
// `against`. Only pairs of equal size and sector size have their first sectors read.
void TRaidManager::HideDuplicates(TBusManager* against) {
  if (against == nullptr) return;
  std::vector<std::uint8_t> mine;
  std::vector<std::uint8_t> theirs;
  for (auto& record : devices_) {
    TDevice* raid = record.Device.get();
    if (raid == nullptr) continue;
    for (std::int32_t p = 0; p < raid->PartitionCount(); ++p) {
      TPartition* ours = raid->GetPartition(p);
      if (ours == nullptr) continue;
      for (std::int32_t d = 0; d < against->DeviceCount(); ++d) {
        TDevice* disk = against->GetDevice(d);
        if (disk == nullptr) continue;
        for (std::int32_t q = 0; q < disk->PartitionCount(); ++q) {
          TPartition* other = disk->GetPartition(q);
          if (other == nullptr || other->Metadata || other->Size != ours->Size ||
              other->SectorSize != ours->SectorSize)
            continue;
          // A pair where either first sector fails to read is skipped and left unchanged.
          if (!ReadFirstSector(ours, mine) || !ReadFirstSector(other, theirs)) continue;
          // Entries already marked as metadata are skipped above, so in effect this assignment
          // only ever turns the flag on.
          other->Metadata = mine == theirs;
          // The table entry at the same index mirrors the flag, if the disk keeps a table that
          // long.
          if (auto* owner = dynamic_cast<TStorageWithPartitions*>(disk);
              owner != nullptr && static_cast<std::size_t>(q) < owner->Partitions.size())
            owner->Partitions[static_cast<std::size_t>(q)].Metadata = other->Metadata;
        }
      }
    }
  }
}

}  // namespace vandrel
