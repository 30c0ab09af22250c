/*
 * Validates an exFAT boot region in two stages and reports the first fault found.
 * ParseExFatBootSector checks the name and signature, the zeroed legacy area, the sector and
 * cluster shifts and the placement of FATs, heap and root. CheckExFatBootRegion then recomputes
 * the rotate-and-add checksum over the first eleven sectors and compares it with every 32-bit word
 * of the twelfth. The filled TExFatBootSector is meant to be used only when the result is None.
 */
#include "filesystems/exfat/boot_region.h"

#include <algorithm>

namespace vandrel {

bool HasExFatName(ByteSpan sector) { return BytesEqual(sector, kExFatFileSystemName, "EXFAT   "); }

TExFatBootFault ParseExFatBootSector(ByteSpan s, TExFatBootSector& out) {
  // The output is reset first, so a failed parse never leaves fields from an earlier call.
  out = {};
  // The 512-byte test comes first because every later field read, up to the signature at offset
  // 510, relies on it.
  if (!Fits(s, 0, 512) || !HasExFatName(s) || Le16(s, kExFatBootSignature) != 0xAA55)
    return TExFatBootFault::NoSignature;
  const auto zero = s.subspan(kExFatMustBeZero, kExFatMustBeZeroLength);
  // Bytes 11 through 63 must all be zero.
  if (std::any_of(zero.begin(), zero.end(), [](std::uint8_t b) { return b != 0; })) return TExFatBootFault::NotZeroed;
  out.PartitionOffset = Le64(s, kExFatPartitionOffset);
  out.VolumeLength = Le64(s, kExFatVolumeLength);
  out.FatOffset = Le32(s, kExFatFatOffset);
  out.FatLength = Le32(s, kExFatFatLength);
  out.ClusterHeapOffset = Le32(s, kExFatClusterHeapOffset);
  out.ClusterCount = Le32(s, kExFatClusterCount);
  out.FirstClusterOfRoot = Le32(s, kExFatFirstClusterOfRoot);
  out.VolumeSerialNumber = Le32(s, kExFatVolumeSerialNumber);
  out.FileSystemRevision = Le16(s, kExFatFileSystemRevision);
  out.VolumeFlags = Le16(s, kExFatVolumeFlags);
  out.BytesPerSectorShift = Le8(s, kExFatBytesPerSectorShift);
  out.SectorsPerClusterShift = Le8(s, kExFatSectorsPerClusterShift);
  out.NumberOfFats = Le8(s, kExFatNumberOfFats);
  out.PercentInUse = Le8(s, kExFatPercentInUse);
  // Shifts 9..12 mean sectors of 512 to 4096 bytes.
  if (out.BytesPerSectorShift < 9 || out.BytesPerSectorShift > 12) return TExFatBootFault::BadSectorSize;
  // With 4096-byte sectors (shift 12) the sectors-per-cluster shift may be at most 13, keeping
  // clusters at 32 MiB or less.
  if (out.BytesPerSectorShift + out.SectorsPerClusterShift > kExFatMaxClusterShift)
    return TExFatBootFault::BadClusterSize;
  // The regions follow each other inside the volume: boot regions, FAT(s),
  // cluster heap; the root directory is one of the heap's clusters.
  const std::uint64_t fatsEnd = std::uint64_t{out.FatOffset} + std::uint64_t{out.FatLength} * out.NumberOfFats;
  // The heap's end in sectors, compared below with VolumeLength, which is also in sectors.
  const std::uint64_t heapEnd =
      std::uint64_t{out.ClusterHeapOffset} + (std::uint64_t{out.ClusterCount} << out.SectorsPerClusterShift);
  // Each FAT entry takes 4 bytes and entries 0 and 1 are reserved, so 1000 clusters need 4008
  // bytes of FAT.
  const std::uint64_t fatEntriesNeeded = (std::uint64_t{out.ClusterCount} + 2) * 4;
  const std::uint64_t fatBytes = std::uint64_t{out.FatLength} << out.BytesPerSectorShift;
  // The FATs must start after both boot regions (24 sectors), the heap after the FATs and inside
  // the volume, and the root cluster must lie in 2..ClusterCount+1.
  if (out.NumberOfFats < 1 || out.NumberOfFats > 2 || out.FatOffset < 2 * kExFatBootRegionSectors ||
      out.FatLength == 0 || out.ClusterCount == 0 || out.ClusterCount > kExFatMaxClusterCount ||
      fatBytes < fatEntriesNeeded || out.ClusterHeapOffset < fatsEnd || heapEnd > out.VolumeLength ||
      out.FirstClusterOfRoot < kExFatFirstCluster || out.FirstClusterOfRoot >= std::uint64_t{out.ClusterCount} + 2)
    return TExFatBootFault::BadLayout;
  return TExFatBootFault::None;
}

std::uint32_t ExFatBootChecksum(ByteSpan region, std::uint32_t bytesPerSector) {
  // Only the first eleven sectors are summed even when more bytes are passed; a shorter region is
  // summed as far as it goes.
  const std::size_t length = std::min<std::size_t>(region.size(), std::size_t{bytesPerSector} * kExFatChecksumSector);
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < length; ++i) {
    // Bytes 106, 107 and 112 (VolumeFlags and PercentInUse) are left out of the sum.
    if (i == kExFatVolumeFlags || i == kExFatVolumeFlags + 1 || i == kExFatPercentInUse) continue;
    // A 32-bit rotate right by one, then the byte is added.
    sum = ((sum & 1) != 0 ? 0x80000000u : 0u) + (sum >> 1) + region[i];
  }
  return sum;
}

TExFatBootFault CheckExFatBootRegion(ByteSpan region, TExFatBootSector& out) {
  const TExFatBootFault fault = ParseExFatBootSector(region, out);
  if (fault != TExFatBootFault::None) return fault;
  const std::uint32_t bps = out.BytesPerSector();
  // A region shorter than twelve sectors cannot hold the checksum sector and counts as a mismatch.
  if (!Fits(region, 0, std::uint64_t{bps} * kExFatBootRegionSectors)) return TExFatBootFault::BadChecksum;
  const std::uint32_t sum = ExFatBootChecksum(region, bps);
  // The checksum sector repeats the value over its whole length.
  const std::uint64_t at = std::uint64_t{bps} * kExFatChecksumSector;
  // With 512-byte sectors, all 128 words at bytes 5632..6143 must equal the sum.
  for (std::uint64_t i = 0; i < bps; i += 4)
    if (Le32(region, at + i) != sum) return TExFatBootFault::BadChecksum;
  return TExFatBootFault::None;
}

const char* ExFatBootFaultText(TExFatBootFault fault) {
  switch (fault) {
    case TExFatBootFault::None: return "sound";
    case TExFatBootFault::NoSignature: return "no exFAT signature";
    case TExFatBootFault::NotZeroed: return "BIOS parameter area not zero";
    case TExFatBootFault::BadSectorSize: return "sector size out of range";
    case TExFatBootFault::BadClusterSize: return "cluster size out of range";
    case TExFatBootFault::BadLayout: return "FAT, cluster heap or root outside the volume";
    case TExFatBootFault::BadChecksum: return "boot region checksum mismatch";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

}  // namespace vandrel
