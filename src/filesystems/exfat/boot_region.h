// The exFAT boot region: the boot sector's fields, the checksum sector
// that covers the region's first eleven sectors, and the choice between
// the main region and its backup twelve sectors on.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "common/endian.h"

namespace vandrel {

inline constexpr std::size_t kExFatJumpBoot = 0;
inline constexpr std::size_t kExFatFileSystemName = 3;
inline constexpr std::size_t kExFatMustBeZero = 11;
inline constexpr std::size_t kExFatMustBeZeroLength = 53;
inline constexpr std::size_t kExFatPartitionOffset = 64;
inline constexpr std::size_t kExFatVolumeLength = 72;
inline constexpr std::size_t kExFatFatOffset = 80;
inline constexpr std::size_t kExFatFatLength = 84;
inline constexpr std::size_t kExFatClusterHeapOffset = 88;
inline constexpr std::size_t kExFatClusterCount = 92;
inline constexpr std::size_t kExFatFirstClusterOfRoot = 96;
inline constexpr std::size_t kExFatVolumeSerialNumber = 100;
inline constexpr std::size_t kExFatFileSystemRevision = 104;
inline constexpr std::size_t kExFatVolumeFlags = 106;
inline constexpr std::size_t kExFatBytesPerSectorShift = 108;
inline constexpr std::size_t kExFatSectorsPerClusterShift = 109;
inline constexpr std::size_t kExFatNumberOfFats = 110;
inline constexpr std::size_t kExFatPercentInUse = 112;
inline constexpr std::size_t kExFatBootSignature = 510;

// Sectors of one boot region; the checksum sector is its last.
inline constexpr std::uint32_t kExFatBootRegionSectors = 12;
inline constexpr std::uint32_t kExFatChecksumSector = 11;
// The volume flag that makes the second FAT and bitmap the active ones.
inline constexpr std::uint16_t kExFatActiveFat = 0x0001;
// Clusters are at most 32 MiB.
inline constexpr unsigned kExFatMaxClusterShift = 25;
inline constexpr std::uint32_t kExFatFirstCluster = 2;
// Highest cluster count the FAT's entries can address.
inline constexpr std::uint32_t kExFatMaxClusterCount = 0xFFFFFFF5u;

// What damages a boot sector, the first fault found.
enum class TExFatBootFault : std::uint8_t {
  None,
  NoSignature,     // not "EXFAT   " or no 0x55AA
  NotZeroed,       // the FAT BPB area is not zero
  BadSectorSize,   // sector shift outside 9..12
  BadClusterSize,  // cluster above 32 MiB
  BadLayout,       // FAT, heap, counts or root cluster outside the volume
  BadChecksum,     // the checksum sector does not match the region
};

struct TExFatBootSector {
  std::uint64_t PartitionOffset = 0;
  std::uint64_t VolumeLength = 0;  // sectors
  std::uint32_t FatOffset = 0;     // sectors
  std::uint32_t FatLength = 0;     // sectors
  std::uint32_t ClusterHeapOffset = 0;
  std::uint32_t ClusterCount = 0;
  std::uint32_t FirstClusterOfRoot = 0;
  std::uint32_t VolumeSerialNumber = 0;
  std::uint16_t FileSystemRevision = 0;
  std::uint16_t VolumeFlags = 0;
  std::uint8_t BytesPerSectorShift = 0;
  std::uint8_t SectorsPerClusterShift = 0;
  std::uint8_t NumberOfFats = 0;
  std::uint8_t PercentInUse = 0;

  std::uint32_t BytesPerSector() const { return std::uint32_t{1} << BytesPerSectorShift; }
  std::uint64_t BytesPerCluster() const { return std::uint64_t{1} << (BytesPerSectorShift + SectorsPerClusterShift); }
  // The FAT in use: the second one when the flag says so and there is one.
  std::uint32_t ActiveFat() const { return NumberOfFats == 2 && (VolumeFlags & kExFatActiveFat) != 0 ? 1 : 0; }
};

// Whether the sector carries the exFAT name (nothing else is checked).
bool HasExFatName(ByteSpan sector);
// The fields of a boot sector, each checked alone and against the others.
TExFatBootFault ParseExFatBootSector(ByteSpan sector, TExFatBootSector& out);
// The checksum of a boot region's first eleven sectors (`region` holds at
// least 11 sectors of `bytesPerSector`), VolumeFlags and PercentInUse left out.
std::uint32_t ExFatBootChecksum(ByteSpan region, std::uint32_t bytesPerSector);
// Parses a whole boot region (12 sectors) and checks its checksum sector.
TExFatBootFault CheckExFatBootRegion(ByteSpan region, TExFatBootSector& out);
// Text of a fault for the log.
const char* ExFatBootFaultText(TExFatBootFault fault);

}  // namespace vandrel
