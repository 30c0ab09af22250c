// Where md's RAID 10 keeps the copies of a chunk: "near" copies on
// neighbouring members of one row, "far" copies a stride further down on
// the following members, "offset" copies in the next row shifted by one
// member. One pure function over the metadata's layout word.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace vandrel {

struct TMdCopy {
  std::int32_t Member = 0;
  std::int64_t Sector = 0;  // on the member, from its data start
};

struct TMdRaid10Geometry {
  std::int32_t RaidDisks = 0;
  std::int32_t NearCopies = 1;
  std::int32_t FarCopies = 1;
  bool OffsetCopies = false;
  std::int32_t FarSetSize = 0;
  std::int64_t Chunk = 0;   // sectors
  std::int64_t Stride = 0;  // sectors between far copies
  std::int64_t ArraySectors = 0;

  std::int32_t CopyCount() const { return NearCopies * FarCopies; }
  // Every copy of logical sector `sector`; the count written to `out`
  // (which must hold CopyCount() entries), 0 when out of range.
  std::int32_t Copies(std::int64_t sector, std::span<TMdCopy> out) const;
  // Whether every chunk keeps a copy on a member for which `present` holds.
  template <typename Present>
  bool EveryChunkHasACopy(Present present) const;
};

// The geometry of `layout` (near copies in bits 0-7, far copies in 8-15,
// offset in bit 16, far-set version in bits 17-18) over `raidDisks` members
// of `deviceSectors` used sectors each; nothing for a layout md would refuse.
std::optional<TMdRaid10Geometry> MdRaid10Geometry(std::uint32_t layout, std::int32_t raidDisks, std::int64_t chunk,
                                                  std::int64_t deviceSectors);

template <typename Present>
bool TMdRaid10Geometry::EveryChunkHasACopy(Present present) const {
  // Which members hold a chunk depends only on the chunk number modulo the
  // member count.
  TMdCopy copies[64];
  if (CopyCount() > 64) return false;
  for (std::int64_t c = 0; c < RaidDisks; ++c) {
    const std::int32_t n = Copies(c * Chunk, copies);
    bool any = false;
    for (std::int32_t i = 0; i < n; ++i) any = any || present(copies[i].Member);
    if (!any) return false;
  }
  return true;
}

}  // namespace vandrel
