/*
 * Builds md RAID 0 zone geometry from member sizes and maps array sectors onto members.
 * MdRaid0Geometry cuts each member to whole chunks and lays zones out from the smallest remaining
 * member upward. It consults the layout word only when the two placements would actually differ.
 * Map finds a sector's zone by binary search over zone ends, then resolves the member, the member
 * sector and the sectors left to the chunk's end.
 */
#include "volumes/raid/md_raid0_zones.h"

#include <algorithm>
#include <limits>

#include "common/func.h"

namespace vandrel {

std::optional<TMdRaid0Geometry> MdRaid0Geometry(std::span<const std::int64_t> memberSectors, std::int64_t chunk,
                                                std::uint32_t layout, std::string& why) {
  TMdRaid0Geometry g;
  g.Chunk = chunk;
  // A non-positive chunk would break the divisions below, and an empty member list yields no
  // zones.
  if (chunk <= 0 || memberSectors.empty() || memberSectors.size() > 256) {
    why = "no chunk or no members";
    return std::nullopt;
  }
  std::vector<std::int64_t> sizes;
  for (const std::int64_t size : memberSectors) {
    if (size < 0) {
      why = "a member of unknown size";
      return std::nullopt;
    }
    // Worked example: members of 1000 and 2050 sectors with chunk 128 become 896 and 1920.
    sizes.push_back(size / chunk * chunk);
  }
  // Each zone ends where the smallest member still in it ends.
  std::int64_t memberStart = 0;
  std::int64_t arrayStart = 0;
  // Continuing the example, zone 0 holds both members with length 896 and End 1792. Zone 1 starts
  // at array sector 1792, member sector 896, holds only member 1 with length 1024, and has End
  // 2816. The loop ends when no member reaches past memberStart.
  for (;;) {
    TMdRaid0Zone zone;
    zone.Start = arrayStart;
    zone.MemberStart = memberStart;
    std::int64_t smallest = std::numeric_limits<std::int64_t>::max();
    for (std::size_t i = 0; i < sizes.size(); ++i)
      if (sizes[i] > memberStart) {
        zone.Members.push_back(static_cast<std::int32_t>(i));
        smallest = std::min(smallest, sizes[i]);
      }
    if (zone.Members.empty()) break;
    const auto count = static_cast<std::int64_t>(zone.Members.size());
    const std::int64_t length = smallest - memberStart;
    // Checks that arrayStart + length * count fits in int64 before End is computed from it.
    if (length > (std::numeric_limits<std::int64_t>::max() - arrayStart) / count) {
      why = "members larger than any disk";
      return std::nullopt;
    }
    zone.End = arrayStart + length * count;
    arrayStart = zone.End;
    memberStart = smallest;
    g.Zones.push_back(std::move(zone));
  }
  // Empty only when every member is smaller than one chunk, since each size then rounds down to 0.
  if (g.Zones.empty()) {
    why = "members hold no whole chunk";
    return std::nullopt;
  }
  // The two placements differ only in a later zone of several members
  // whose first chunk is no multiple of its member count.
  bool differ = false;
  for (std::size_t z = 1; z < g.Zones.size(); ++z) {
    const auto count = static_cast<std::int64_t>(g.Zones[z].Members.size());
    // Zone 0 starts at 0, so it never differs. A two-member zone starting at chunk 3 would pick a
    // different member counting from the array than counting from the zone, because 3 % 2 is 1.
    differ = differ || (count > 1 && (g.Zones[z].Start / chunk) % count != 0);
  }
  g.ZoneRelative = layout == kMdRaid0AlternateLayout;
  // When the placements agree, any layout word is accepted, and ZoneRelative is set only for the
  // alternate value.
  if (differ && layout != kMdRaid0OriginalLayout && layout != kMdRaid0AlternateLayout) {
    why = Sprintf("raid0 layout %u names neither the original nor the alternate placement of its zones", layout);
    return std::nullopt;
  }
  return g;
}

bool TMdRaid0Geometry::Map(std::int64_t sector, std::int32_t& member, std::int64_t& memberSector,
                           std::int64_t& run) const {
  if (sector < 0 || sector >= ArraySectors() || Chunk <= 0) return false;
  // Finds the first zone whose End lies past the sector. Zones are contiguous and ascending, so
  // that zone holds it.
  const auto zone = std::upper_bound(Zones.begin(), Zones.end(), sector,
                                     [](std::int64_t s, const TMdRaid0Zone& z) { return s < z.End; });
  if (zone == Zones.end()) return false;
  const auto count = static_cast<std::int64_t>(zone->Members.size());
  const std::int64_t inZone = sector - zone->Start;
  const std::int64_t picking = ZoneRelative ? inZone : sector;
  member = zone->Members[static_cast<std::size_t>((picking / Chunk) % count)];
  // Using the array sector is valid because every zone Start is a whole number of chunks.
  const std::int64_t within = sector % Chunk;
  // Worked example with the zones above: sector 2000 falls in zone 1 with inZone 208 and member 1.
  // Its memberSector is 896 + 208/128*128 + 80 = 1104, and run is 48.
  memberSector = zone->MemberStart + inZone / (count * Chunk) * Chunk + within;
  run = Chunk - within;
  return true;
}

}  // namespace vandrel
