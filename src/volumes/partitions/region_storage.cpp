/*
 * Presents a run of another storage's sectors as a storage of its own. The constructor clamps the
 * start and the count. Reads and host ranges are shifted by the start before they go to the
 * underlying device, and open, close, name and services pass straight through to it.
 */
#include "volumes/partitions/region_storage.h"

#include <algorithm>
#include <limits>

namespace vandrel {

TRegionStorage::TRegionStorage(TStorage& device, std::int64_t start, std::int64_t count)
    : TStorage(device.Manager), device_(device), start_(std::max<std::int64_t>(start, 0)) {
  SectorSize = device.SectorSize;
  // Keep start + count and the byte size representable.
  const std::int64_t limit = SectorSize > 0 ? std::numeric_limits<std::int64_t>::max() / SectorSize : 0;
  // A negative count becomes 0, and a count past limit - start_ is cut down to it, so Size on the
  // next line stays within int64.
  SectorCount = std::clamp<std::int64_t>(count, 0, std::max<std::int64_t>(0, limit - start_));
  Size = SectorCount * SectorSize;
  StorageSource = device.StorageSource;
  StorageType = stPartition;
}

bool TRegionStorage::Read(std::uint8_t* buffer, std::int32_t count, std::int64_t sector) {
  // Sector numbers here are relative to the region and are shifted by start_ before they reach the
  // device.
  return device_.ReadSectors(buffer, count, start_ + sector);
}

THostRange TRegionStorage::HostRange(std::int64_t offset, std::int64_t length) {
  const std::int64_t inside = BytesWithin(offset, length, SectorCount * SectorSize);
  // A request with no bytes inside the region gets an empty range. Otherwise the device is asked
  // for just the trimmed length, at the region's byte offset.
  if (inside == 0) return {};
  return device_.HostRange(start_ * SectorSize + offset, inside);
}

void TRegionStorage::Close(bool releaseReader) {
  // Closes this storage's own state first, then closes the device without releasing its reader.
  TStorage::Close(releaseReader);
  device_.Close(false);
}

}  // namespace vandrel
