// md RAID 0 over members of unequal size: the stripe runs over every
// member until the smallest ends, then on over those that still have room,
// zone after zone ("strip zones"). One pure mapping from the members'
// sizes, as md builds it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vandrel {

struct TMdRaid0Zone {
  std::int64_t Start = 0;        // first array sector of the zone
  std::int64_t End = 0;          // array sector after it
  std::int64_t MemberStart = 0;  // where the zone begins on each of its members
  std::vector<std::int32_t> Members;  // in role order
};

struct TMdRaid0Geometry {
  std::int64_t Chunk = 0;  // sectors
  // Later zones pick the member by the chunk counted from the zone's start
  // (md's "alternate" layout) instead of from the array's.
  bool ZoneRelative = false;
  std::vector<TMdRaid0Zone> Zones;

  std::int64_t ArraySectors() const { return Zones.empty() ? 0 : Zones.back().End; }
  // Member and member sector of array sector `sector`, and the sectors from
  // there to the chunk's end; false outside the array.
  bool Map(std::int64_t sector, std::int32_t& member, std::int64_t& memberSector, std::int64_t& run) const;
};

// md's raid0 layout word.
inline constexpr std::uint32_t kMdRaid0OriginalLayout = 1;
inline constexpr std::uint32_t kMdRaid0AlternateLayout = 2;

// The zones over members of `memberSectors` sectors each (in role order;
// each cut to whole chunks), placed as `layout` says. Nothing, with the
// reason in `why`, for an unusable chunk or size, or when the layout word
// names neither placement and the two would differ.
std::optional<TMdRaid0Geometry> MdRaid0Geometry(std::span<const std::int64_t> memberSectors, std::int64_t chunk,
                                                std::uint32_t layout, std::string& why);

}  // namespace vandrel
