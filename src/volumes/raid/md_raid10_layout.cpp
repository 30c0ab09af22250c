/*
 * Decodes md's RAID 10 layout word into near, far and offset copy counts, a far-set size and a
 * stride. It then lists, for any array sector, each member and member sector holding a copy.
 * Copies walks the near copies across consecutive members of a row. For each of them, the far
 * copies step on by NearCopies members within the far set and down by Stride.
 */
#include "volumes/raid/md_raid10_layout.h"

#include <limits>

namespace vandrel {

std::optional<TMdRaid10Geometry> MdRaid10Geometry(std::uint32_t layout, std::int32_t raidDisks, std::int64_t chunk,
                                                  std::int64_t deviceSectors) {
  TMdRaid10Geometry g;
  g.RaidDisks = raidDisks;
  g.NearCopies = static_cast<std::int32_t>(layout & 0xFF);
  g.FarCopies = static_cast<std::int32_t>((layout >> 8) & 0xFF);
  g.OffsetCopies = (layout & 0x10000) != 0;
  g.Chunk = chunk;
  // Bits 19 and up must be clear. With at most 64 members, CopyCount cannot exceed the 64-entry
  // table EveryChunkHasACopy uses.
  if (raidDisks < 2 || raidDisks > 64 || chunk <= 0 || deviceSectors < 0 || (layout >> 19) != 0) return std::nullopt;
  if (g.NearCopies < 1 || g.FarCopies < 1 || g.CopyCount() > raidDisks) return std::nullopt;
  // Bits 17-18 choose how far copies group members: all members as one set, FarCopies equal
  // groups, or groups of NearCopies * FarCopies members.
  switch (layout >> 17) {
    case 0: g.FarSetSize = raidDisks; break;
    case 1: g.FarSetSize = raidDisks / g.FarCopies; break;
    case 2: g.FarSetSize = g.FarCopies * g.NearCopies; break;
    default: return std::nullopt;
  }
  if (g.FarSetSize <= 0) return std::nullopt;
  // Worked example: near 2, far 1, 4 disks, chunk 128 and 1024 sectors each give 8 chunks per
  // member, so 8 * 4 / 2 = 16 array chunks and 2048 array sectors.
  const std::int64_t arrayChunks = deviceSectors / chunk / g.FarCopies * raidDisks / g.NearCopies;
  // Rejects sizes whose later sector arithmetic could overflow int64.
  if (arrayChunks > std::numeric_limits<std::int64_t>::max() / 4 / chunk / raidDisks) return std::nullopt;
  g.ArraySectors = arrayChunks * chunk;
  if (g.OffsetCopies) {
    g.Stride = chunk;
  } else {
    // Chunks each member uses, rounded up, shared among the far copies.
    const std::int64_t used = (arrayChunks * g.CopyCount() + raidDisks - 1) / raidDisks;
    g.Stride = used / g.FarCopies * chunk;
  }
  return g;
}

std::int32_t TMdRaid10Geometry::Copies(std::int64_t sector, std::span<TMdCopy> out) const {
  if (sector < 0 || sector >= ArraySectors || out.size() < static_cast<std::size_t>(CopyCount())) return 0;
  // Each array chunk occupies NearCopies consecutive device slots. With near 2 over 4 disks, array
  // chunk 3 starts at slot 6, which is device 2 in stripe 1.
  const std::int64_t chunk = sector / Chunk * NearCopies;
  std::int64_t within = sector % Chunk;
  std::int32_t dev = static_cast<std::int32_t>(chunk % RaidDisks);
  std::int64_t stripe = chunk / RaidDisks;
  // Offset layouts reserve FarCopies rows per stripe, so the following rows can hold the shifted
  // copies.
  if (OffsetCopies) stripe *= FarCopies;
  within += stripe * Chunk;
  const std::int32_t lastSetStart = (RaidDisks / FarSetSize - 1) * FarSetSize;
  // When RaidDisks is not a multiple of FarSetSize, the last set also takes the leftover members.
  const std::int32_t lastSetSize = FarSetSize + RaidDisks % FarSetSize;
  std::int32_t count = 0;
  for (std::int32_t n = 0; n < NearCopies; ++n) {
    std::int32_t d = dev;
    std::int64_t s = within;
    out[static_cast<std::size_t>(count++)] = {d, s};
    for (std::int32_t f = 1; f < FarCopies; ++f) {
      const std::int32_t set = d / FarSetSize;
      d += NearCopies;
      if (RaidDisks % FarSetSize != 0 && d > lastSetStart) {
        d = (d - lastSetStart) % lastSetSize + lastSetStart;
      } else {
        d = d % FarSetSize + FarSetSize * set;
      }
      s += Stride;
      out[static_cast<std::size_t>(count++)] = {d, s};
    }
    // A near copy that passes the last member wraps to member 0 one chunk further down.
    if (++dev >= RaidDisks) {
      dev = 0;
      within += Chunk;
    }
  }
  return count;
}

}  // namespace vandrel
