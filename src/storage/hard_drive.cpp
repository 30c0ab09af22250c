/*
 * Implements THardDrive, a disk, floppy or image file opened through a platform BlockFile, and
 * TPartition, a volume inside any device. A THardDrive takes its sector size from the block device
 * or, for an image file, from a container that OpenImageContainer probes once. It then reads
 * either raw by positioned file reads or decoded through that container. Opens nest through
 * openCount_, so the file is closed only by the Close that balances the first Open. A TPartition
 * forwards opening, closing, flushing and reads to its parent, shifted by its start sector, and
 * FinishPartitionCreation then fixes its storage type, file-system type and label.
 */
#include "storage/hard_drive.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/func.h"
#include "common/log.h"
#include "platform/disks.h"
#include "platform/errors.h"
#include "storage/hdd_manager.h"
#include "storage/volume_services.h"

namespace vandrel {

// Codes 0 to 14 index the table directly; 15 and above give the fallback text.
std::string BusTypeName(std::uint8_t code) {
  static const char* const kNames[] = {"Unknown", "Scsi",  "Atapi", "Ata",  "1394", "Ssa", "Fibre", "Usb",
                                       "RAID",    "iScsi", "Sas",   "Sata", "Sd",   "Mmc", "Max"};
  return code < 15 ? kNames[code] : "unknow but type";
}

// Trims first, then drops the whole serial on any other character. For example, "  AB-12 " gives
// "AB-12", while "AB#12" gives an empty string.
std::string FilterSerial(const std::string& serial) {
  const std::string trimmed = Trim(serial);
  for (char c : trimmed) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
                         c == '-' || c == '_';
    if (!allowed) return {};
  }
  return trimmed;
}

// -------------------------------------------------------------- TPartition

namespace {

// Long name cut before its first " (" when that comes after the first
// character: "Intel RAID (2 disks)" -> "Intel RAID".
std::string ShortDeviceName(TStorageWithPartitions& device) {
  std::string name = device.GetName(false);
  const auto cut = name.find(" (");
  if (cut != std::string::npos && cut > 0) name.resize(cut);
  return name;
}

}  // namespace

// A RAID volume is labelled "<device short name> Volume <ordinal>", and a dynamic-disk volume
// takes the device's short name. Unallocated space keeps its label either way. The probed
// file-system kind replaces Type, DetectedType and FsType only when sector 0 of the partition can
// be read. The version text is always set, and the services supply a label only when none was set
// before.
void FinishPartitionCreation(TPartition& partition) {
  TPartitionInformation& info = partition.Information;
  TStorageWithPartitions* device = partition.Parent();
  if (device != nullptr && device->StorageSource == ssRaid) {
    partition.StorageType = stRaidVolume;
    if (info.Kind != pkUnallocated)
      info.Label = Sprintf("%s Volume %d", ShortDeviceName(*device).c_str(), info.Ordinal);
  } else if (device != nullptr && device->StorageSource == ssLdm) {
    partition.StorageType = stDynamicDisk;
    if (info.Kind != pkUnallocated) info.Label = ShortDeviceName(*device);
  }

  TVolumeServices* services = partition.Services();
  if (services == nullptr) return;
  // At least 512 bytes, even when SectorSize is smaller or zero.
  std::vector<std::uint8_t> sector(static_cast<std::size_t>(std::max(partition.SectorSize, 512)));
  if (partition.SectorCount > 0 && partition.ReadSectors(sector.data(), 1, 0)) {
    const std::uint8_t type = KindToPartitionType(services->ProbeFileSystem(partition));
    info.Type = type;
    info.DetectedType = type;
    partition.FsType = type;
  }
  partition.FsTypeText = services->VersionText(partition, partition.FsType);

  if (info.Label.empty()) info.Label = services->VolumeLabel(partition, info.Type);
}


// CopyDescription leaves the owned partition object behind. Flags keeps only the user-added bit of
// the device. FinishPartitionCreation runs last because it reads through parent_ and needs
// SectorSize and SectorCount already set.
TPartition::TPartition(TStorageWithPartitions* device, const TPartitionInformation& entry)
    : TVolume(device->Manager), Information(entry.CopyDescription()), parent_(device) {
  SectorSize = device->SectorSize;
  SectorCount = entry.Count;
  // For example, 2048 sectors of 512 bytes give 1048576 bytes.
  Size = entry.Count * SectorSize;
  // An entry found without a table takes the type its contents were detected as.
  if (Information.Kind == pkWithoutTable) Information.Type = Information.DetectedType;
  FsType = Information.Type;
  StorageType = Information.Kind == pkFloppy ? stFloppy : stPartition;
  CacheSize = device->CacheSize;
  StorageSource = device->StorageSource;
  Metadata = Information.Metadata;
  Flags = device->Flags & kStorageUserAdded;
  FinishPartitionCreation(*this);
}

TVolumeServices* TPartition::Services() { return parent_ != nullptr ? parent_->Services() : nullptr; }

// Counts the sectors that really lie on the parent. With a parent of 1000 sectors, a start of 900
// and a count of 200, the result is clamp(100, 0, 200) = 100. A start beyond the parent's end
// gives 0, and a parent of unknown size gives the full count.
std::int64_t TPartition::ExistingSectorCount() const {
  if (parent_ == nullptr || parent_->SectorCount <= 0) return SectorCount;
  return std::clamp<std::int64_t>(parent_->SectorCount - Information.Start, 0, SectorCount);
}

// Clips the range to the existing sectors and then shifts it to a byte offset on the parent. The
// range is empty when nothing lies inside, the partition is gone, there is no parent, or the
// sector sizes differ, because the shift uses a single sector size for both.
THostRange TPartition::HostRange(std::int64_t offset, std::int64_t length) {
  const std::int64_t existing = std::min(SectorCount, ExistingSectorCount());
  const std::int64_t inside = BytesWithin(offset, length, existing * SectorSize);
  if (inside == 0 || Gone || parent_ == nullptr || parent_->SectorSize != SectorSize) return {};
  return parent_->HostRange(Information.Start * SectorSize + offset, inside);
}

// The sector counts from the partition's start; the parent reads at Information.Start + sector.
bool TPartition::Read(std::uint8_t* buffer, std::int32_t count, std::int64_t sector) {
  return parent_->ReadSectors(buffer, count, Information.Start + sector);
}

bool TPartition::Open(bool read, bool write, bool exclusive) { return parent_->Open(read, write, exclusive); }

// The parent's Close(false) balances the parent Open made by Open.
void TPartition::Close(bool releaseReader) {
  TStorage::Close(releaseReader);
  parent_->Close(false);
}

void TPartition::Flush() { parent_->Flush(); }

// Always forwards, so the parent also sees the storage being unmounted.
bool TPartition::UnmountStorage(TStorage* storage) {
  if (storage == this) Gone = true;
  return parent_->UnmountStorage(storage);
}

// A named entry gives its name, or "Name (Label)" in long form. Otherwise the label and the
// manager's generated name combine as "Label (Generated)", with either alone when the other is
// empty. Any exception from the manager leaves the generated name empty.
std::string TPartition::GetName(bool shortName) {
  const std::string& label = Information.Label;
  if (!Information.Name.empty()) {
    if (!shortName && !label.empty()) return Information.Name + " (" + label + ")";
    return Information.Name;
  }
  std::string fallback;
  try {
    if (Manager != nullptr) fallback = Manager->GetVolumeName(this);
  } catch (...) {
    fallback.clear();
  }
  if (!label.empty() && !fallback.empty()) return label + " (" + fallback + ")";
  if (!label.empty()) return label;
  return fallback;
}

// -------------------------------------------------------------- THardDrive

THardDrive::THardDrive(TBusManager* manager, const std::string& path, std::int32_t reserved,
                       std::int32_t subtype, std::int32_t letter, std::int32_t number, const std::string& osPath)
    : TStorageWithPartitions(manager, path, reserved, subtype, letter, number),
      driveNumber_(number),
      devicePath_(path),
      osPath_(osPath.empty() ? path : osPath) {
  // The kAddressByPath number marks a device opened by path, such as an image file.
  DiskImage = number == kAddressByPath;
  // The Linux device namespace plays the part of "\\.\" paths.
  DevicePath = path.starts_with("/dev/");
  // A disk addressed by number and given no path takes its OS path.
  if (Path.empty()) Path = osPath_;

  // Opens read-only just to size the device and read its table. The device is invalid when the
  // open fails or it has no sectors, and it is closed again before the constructor returns.
  ValidDevice = Open(true, false, false);
  if (ValidDevice) {
    DetectSize();
    ValidDevice = SectorCount > 0;
  }
  if (!ValidDevice) {
    // Nonzero when the open succeeded but the size came out as zero.
    if (openCount_ > 0) Close(false);
    return;
  }
  GetDeviceProperties();
  StorageType = stHardDrive;
  if (BusTypeNameText == "Usb") LogText(Sprintf("USB DISK: %s", GetName(false).c_str()));
  // The floppy subtype is checked first, then a /dev path, then an image, then removable. So a
  // removable device opened under /dev still counts as physical.
  if (subtype == kSubtypeFloppy) {
    StorageSource = ssRemovable;
    StorageType = stFloppy;
  } else if (DevicePath) {
    StorageSource = ssPhysical;
  } else if (DiskImage) {
    StorageSource = ssImageFile;
  } else if (Removable) {
    StorageSource = ssRemovable;
  } else {
    StorageSource = ssPhysical;
  }
  // A floppy has no table, so it gets one entry covering every sector, named by its letter, such
  // as "A:".
  if (subtype == kSubtypeFloppy) {
    TPartitionInformation entry;
    entry.Kind = pkFloppy;
    entry.Start = 0;
    entry.Count = SectorCount;
    entry.Type = 1;
    const std::string letterName = std::string(1, static_cast<char>(letter)) + ":";
    entry.Name = letterName;
    entry.WindowsPath = letterName;
    AppendPartition(std::move(entry));
  } else {
    EnumerateVolumes();
  }
  // Balances the Open above; the partitions were enumerated while it was open.
  Close(false);
}

THardDrive::~THardDrive() {
  // Readers and partitions read through this drive: they go first.
  ReleaseReader();
  Partitions.clear();
  container_.reset();
  file_.Close();
}

// Probes only once and keeps the failure text, so every later Open of a container that failed
// fails again with EINVAL. A recorded sector size is kept only when it is a power of two from 512
// to 4096: 4096 is kept, while 520 or 8192 become 512. A raw image has no container and returns
// true with SectorSize unchanged.
bool THardDrive::OpenContainer() {
  if (!containerProbed_) {
    containerProbed_ = true;
    container_ = OpenImageContainer(osPath_, openFailure_);
  }
  if (!openFailure_.empty()) {
    platform::SetLastOsError(EINVAL);
    return false;
  }
  if (container_ != nullptr) {
    const std::uint32_t recorded = container_->BytesPerSector();
    const bool usable = recorded >= 512 && recorded <= 4096 && (recorded & (recorded - 1)) == 0;
    SectorSize = usable ? static_cast<std::int32_t>(recorded) : 512;
  }
  return true;
}

// A container's size is rounded up to whole sectors, so 1000 bytes at 512 give 2 sectors. A block
// device keeps whole sectors only, with Size trimmed to match. A regular file is rounded up at 512
// bytes.
void THardDrive::DetectSize() {
  if (container_ != nullptr) {
    // The cap leaves room for Size + SectorSize - 1 without overflow.
    Size = static_cast<std::int64_t>(std::min<std::uint64_t>(container_->MediaSize(), INT64_MAX / 2));
    SectorCount = (Size + SectorSize - 1) / SectorSize;
    return;
  }
  const std::int64_t bytes = file_.Size();
  if (bytes <= 0) {
    SectorCount = 0;
    Size = 0;
    return;
  }
  const std::uint32_t logical = file_.LogicalSectorSize();
  if (file_.Kind() == platform::FileKind::kBlockDevice && logical > 0) {
    // Full 64-bit capacity: disks beyond 2^32 sectors are ordinary.
    SectorSize = static_cast<std::int32_t>(logical);
    SectorCount = bytes / SectorSize;
    Size = SectorCount * SectorSize;
  } else {
    SectorSize = 512;
    Size = bytes;
    SectorCount = (bytes + 511) / 512;
  }
}

// A nested Open only counts, and its flags are ignored. Failures are logged unless the file is
// missing, and a disk's permission errors are recorded for the manager. A block device takes the
// OS sector size, while a file starts at 512 and may take the container's size.
bool THardDrive::Open(bool read, bool write, bool exclusive) {
  if (openCount_ > 0) {
    ++openCount_;
    return true;
  }
  if (osPath_.empty()) return false;
  if (!file_.Open(osPath_, read, write, exclusive)) {
    const int error = platform::LastOsError();
    if (!platform::IsFileNotFound(error)) LogEvent(kSenderIo, 0, error, osPath_, 0);
    if (!DiskImage) THddManager::NoteAccessFailure(osPath_, error);
    return false;
  }
  if (file_.Kind() == platform::FileKind::kBlockDevice) {
    const std::uint32_t logical = file_.LogicalSectorSize();
    SectorSize = logical > 0 ? static_cast<std::int32_t>(logical) : 512;
  } else {
    SectorSize = 512;
    if (DiskImage && !OpenContainer()) {
      file_.Close();
      return false;
    }
  }
  openCount_ = 1;
  return true;
}

// The file closes only when the last nested open is closed; a Close at zero leaves the count at
// zero.
void THardDrive::Close(bool releaseReader) {
  TStorage::Close(releaseReader);
  if (openCount_ == 1) file_.Close();
  if (openCount_ > 0) --openCount_;
}

THostRange THardDrive::HostRange(std::int64_t offset, std::int64_t length) {
  // A container's sectors are decoded; only a raw image or disk lies as it is.
  if (Gone || container_ != nullptr || !file_.IsOpen()) return {};
  // Clips the range to Size. The last field tells whether the descriptor is a block device.
  const std::int64_t inside = BytesWithin(offset, length, Size);
  if (inside == 0) return {};
  return THostRange{file_.Descriptor(), offset, inside, file_.Kind() == platform::FileKind::kBlockDevice};
}

bool THardDrive::Read(std::uint8_t* buffer, std::int32_t count, std::int64_t sector) {
  // A request out of range zeroes count sectors of the buffer and reports sector-not-found. A
  // count of 0 at sector SectorCount passes.
  if (sector < 0 || count < 0 || sector > SectorCount || count > SectorCount - sector) {
    if (count > 0) std::memset(buffer, 0, static_cast<std::size_t>(count) * static_cast<std::size_t>(SectorSize));
    platform::SetLastOsError(platform::kErrorSectorNotFound);
    return false;
  }
  const std::uint64_t length = static_cast<std::uint64_t>(count) * static_cast<std::uint64_t>(SectorSize);
  if (container_ != nullptr) return ReadContainer(buffer, length, sector);
  // On an error, the bytes from arrived onward are zeroed. On a short read, only the last sector
  // of an image counts as success.
  std::uint64_t arrived = 0;
  const std::int64_t got =
      file_.ReadAt(static_cast<std::uint64_t>(sector) * static_cast<std::uint64_t>(SectorSize), buffer, length, &arrived);
  // What did not arrive reads as zeros.
  if (got < 0) {
    std::memset(buffer + arrived, 0, length - arrived);
    return false;
  }
  if (static_cast<std::uint64_t>(got) == length) return true;
  std::memset(buffer + got, 0, length - static_cast<std::uint64_t>(got));
  // The last sector of an image whose size is not a multiple of the sector.
  if (DiskImage && got > 0 && sector + count == SectorCount) return true;
  platform::SetLastOsError(platform::kErrorSectorNotFound);
  return false;
}

// Zeroes the part past Size. With Size 1000 and sector 1 of 512, the offset is 512, inside is 488,
// and the last 24 bytes become zeros. A request wholly past the end returns true as all zeros,
// while a failed read zeroes everything and sets EIO.
bool THardDrive::ReadContainer(std::uint8_t* buffer, std::uint64_t length, std::int64_t sector) {
  const std::uint64_t offset = static_cast<std::uint64_t>(sector) * static_cast<std::uint64_t>(SectorSize);
  const std::uint64_t size = static_cast<std::uint64_t>(Size);
  // The last sector of a disk whose size is not a multiple of the sector.
  const std::uint64_t inside = std::min(length, size - std::min(size, offset));
  std::memset(buffer + inside, 0, length - inside);
  if (inside == 0 || container_->ReadAt(offset, buffer, inside)) return true;
  std::memset(buffer, 0, length);
  platform::SetLastOsError(EIO);
  return false;
}

// Always the product text, whatever shortName asks for.
std::string THardDrive::GetName(bool /*shortName*/) { return Product; }

// Because nested opens only count, an already open drive flushes through its existing file, opened
// with its original flags.
void THardDrive::Flush() {
  if (!Open(true, true, false)) return;
  if (file_.Flush()) {
    LogText("Flush is ok!");
  } else {
    LogEvent(kSenderIdeScsi, 0, platform::LastOsError(), "", 0);
  }
  Close(false);
}

// Marks only itself, and always returns true.
bool THardDrive::UnmountStorage(TStorage* storage) {
  if (storage == this) Gone = true;
  return true;
}

// An image's product is its device path, or for the volume-path subtype "NT_Mapped_File " followed
// by the letter in Address[1]. A disk whose properties cannot be read becomes "Physical disk N"
// and returns false. With no vendor, the product's first word becomes the vendor when it has at
// least two characters, so "AB CD-1" gives "AB".
bool THardDrive::GetDeviceProperties() {
  if (DiskImage) {
    Product = devicePath_;
    if (Address[2] == kSubtypeVolumePath) Product = std::string("NT_Mapped_File ") + static_cast<char>(Address[1]);
    return true;
  }
  platform::DiskProperties properties;
  if (!platform::QueryDiskProperties(osPath_, properties)) {
    Product = Sprintf("Physical disk %d", driveNumber_);
    return false;
  }
  Vendor = Trim(properties.vendor);
  Product = Trim(properties.product);
  if (Contains(Product, "SAMSUNG")) Vendor = "SAMSUNG";
  if (Vendor.empty()) {
    const auto blank = Product.find(' ');
    if (blank != std::string::npos && blank >= 2) Vendor = Trim(Product.substr(0, blank));
  }
  Revision = Trim(properties.revision);
  Serial = FilterSerial(properties.serial);
  Removable = properties.removable;
  BusType = properties.busType;
  BusTypeNameText = BusTypeName(BusType);
  LogText("");
  LogText(Sprintf("DEVICE %s: %s - %s, REVISION: %s, SERIAL: %s", BusTypeNameText.c_str(), Vendor.c_str(),
                  Product.c_str(), Revision.c_str(), Serial.c_str()));
  return true;
}

}  // namespace vandrel
