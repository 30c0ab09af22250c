/*
 * Reads a volume's label without opening a full reader. The partition type byte picks the way:
 * NTFS, FAT or exFAT by their own readers, and for Unix types the Ext superblock. FAT labels come
 * from the boot parameter block in sector 0. Ext labels and version names both come from the
 * 1024-byte superblock, read by one shared helper. Any read or probe that does not succeed yields
 * an empty string.
 */
#include "filesystems/volume_label.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "common/endian.h"
#include "common/func.h"
#include "common/text.h"
#include "filesystems/exfat/exfat.h"
#include "filesystems/ext/superblock.h"
#include "filesystems/fat/boot_sector.h"
#include "filesystems/file_system.h"
#include "filesystems/ntfs/label.h"
#include "filesystems/volume_read.h"
#include "storage/bus_manager.h"
#include "storage/file_system_kind.h"
#include "storage/partition_types.h"

namespace vandrel {

namespace {

std::string FatVolumeLabel(TStorage& volume) {
  // The buffer is at least 512 bytes even when the volume reports a smaller or zero sector size,
  // so both label offsets stay inside it.
  std::vector<std::uint8_t> sector(static_cast<std::size_t>(std::max(volume.SectorSize, 512)));
  if (volume.SectorCount <= 0 || !volume.ReadSectors(sector.data(), 1, 0)) return {};
  // The boot-sector probe applies the same cluster count that tells FAT32
  // from FAT12/16, whose labels sit at different places.
  const TFileSystemKind kind = ProbeBootSectorBytes(sector, nullptr);
  if (!IsFat(kind)) return {};
  // FAT32 keeps its label at a later offset than FAT12/16, because its parameter block is longer.
  const std::size_t offset = kind == TFileSystemKind::kFat32 ? kFatBpbVolumeLabel32 : kFatBpbVolumeLabel16;
  const ByteSpan bytes(sector);
  return Trim(Latin1ToUtf8(
      std::string_view(reinterpret_cast<const char*>(bytes.data()) + offset, kFatVolumeLabelLength)));
}

bool ReadExtSuperblock(TStorage& volume, std::vector<std::uint8_t>& superblock) {
  // Sized to the superblock's 1024 bytes and zeroed before each read.
  superblock.assign(1024, 0);
  return ReadVolumeBytes(volume, kExt2SuperblockOffset, superblock.data(), superblock.size());
}

}  // namespace

std::string VolumeLabel(TStorage& volume, std::uint8_t partitionType) {
  const TFileSystemKind kind = PartitionTypeKind(partitionType);
  // NTFS keeps its label in the $Volume file.
  if (kind == TFileSystemKind::kNtfs) return ReadVolumeLabel(volume);
  if (IsFat(kind)) return FatVolumeLabel(volume);
  if (kind == TFileSystemKind::kExFat) return ExFatVolumeLabel(volume);
  std::vector<std::uint8_t> superblock;
  // Ext is tried only for Unix partition types; a superblock that cannot be read gives an empty
  // label.
  if (IsUnixType(partitionType) && ReadExtSuperblock(volume, superblock)) return Ext2VolumeLabel(superblock);
  return {};
}

std::string VolumeVersionText(TStorage& volume, std::uint8_t partitionType) {
  std::vector<std::uint8_t> superblock;
  if (IsUnixType(partitionType) && ReadExtSuperblock(volume, superblock)) return Ext2VersionName(superblock);
  return {};
}

}  // namespace vandrel
