// Where the chunks of a parity array (RAID 4, 5 and 6) lie: pure
// functions over every placement the metadata families use.
#pragma once

#include <cstdint>
#include <optional>

namespace vandrel {

// Placement of data and parity (or of the copies of RAID 1E) that a
// record's metadata names. The RAID 5 names are the md driver's: "left"
// starts parity on the last member and moves it down row by row, "right"
// starts it on member 0 and moves it up; "asymmetric" fills the data
// members of every row from member 0, "symmetric" goes on after the parity
// member and wraps around.
enum class TRaidLayout : std::uint8_t {
  ByFamily = 0,  // nothing in the metadata: the family's usual placement
  LeftAsymmetric = 1,
  RightAsymmetric = 2,
  LeftSymmetric = 3,
  RightSymmetric = 4,
  Interleaved = 5,  // RAID 1E copies following each other across the members
  ParityFirst = 6,  // RAID 4 with parity on member 0
  ParityLast = 7,   // RAID 4 with parity on the last member
  // RAID 6 as md writes it after converting from RAID 5: P placed as the
  // RAID 5 layout of the same name over all members but the last, Q always
  // on the last member.
  LeftAsymmetric6 = 8,
  RightAsymmetric6 = 9,
  LeftSymmetric6 = 10,
  RightSymmetric6 = 11,
  ParityFirst6 = 12,  // P on member 0, Q on the last
  MdRaid10 = 13,      // md's near/far/offset copies (the metadata's own layout word)
  MdRaid0 = 14,       // md's stripe zones over members of unequal size (md_raid0_zones.h)
};

// Where one data chunk of a parity array lies.
struct TParityChunk {
  std::int32_t DataMember = 0;
  std::int32_t ParityMember = 0;
  std::int64_t Row = 0;  // the chunk-sized row of every member holding it
};

// Data chunk `chunk` (counted from the array's start) of an array of
// `members` members laid out as `layout`; nothing for a layout without
// parity, fewer than two members or a negative chunk.
std::optional<TParityChunk> MapParityChunk(TRaidLayout layout, std::int32_t members, std::int64_t chunk);

// One row of a RAID 6 array: where P and Q lie, and which member holds
// each data chunk of the row. The rotating layouts place P as RAID 5 does
// and Q on the member after it; ParityFirst puts P and Q on members 0 and 1,
// ParityLast on the last two.
struct TRaid6Row {
  std::int32_t P = 0;
  std::int32_t Q = 0;
  std::int32_t Members = 0;
  TRaidLayout Layout = TRaidLayout::ByFamily;

  // The member holding data chunk `index` (0 .. Members-3) of the row.
  std::int32_t DataMember(std::int32_t index) const;
  // The data member's coefficient in Q (g to this power): md counts the
  // data members from the one after Q, around the row.
  std::int32_t QSlot(std::int32_t member) const;
};

// Row `row` of a RAID 6 array of `members` members; nothing for a layout
// that is not a RAID 6 placement or fewer than four members.
std::optional<TRaid6Row> MapRaid6Row(TRaidLayout layout, std::int32_t members, std::int64_t row);

}  // namespace vandrel
