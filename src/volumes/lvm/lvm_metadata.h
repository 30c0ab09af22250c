// A volume group as its text metadata describes it: its physical volumes
// and logical volumes with their segments, checked for sizes and
// references that cannot hold.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "volumes/lvm/lvm_text.h"

namespace vandrel {

struct TLvmPv {
  std::string name;  // "pv0", as the segments refer to it
  std::string uuid;  // without dashes
  std::int64_t peStart = 0;  // 512-byte sectors
  std::int64_t peCount = 0;
  std::int64_t devSize = 0;
};

// One area of a segment: a PV and its first extent for striped segments, a
// sub-LV (and its first extent) for mirror and raid segments.
struct TLvmArea {
  std::string name;
  std::int64_t startExtent = 0;
};

struct TLvmSegment {
  std::int64_t startExtent = 0;
  std::int64_t extentCount = 0;
  std::string type;  // "striped", "mirror", "raid1", "thin", ...
  std::int64_t stripeCount = 1;
  std::int64_t stripeSize = 0;  // sectors
  std::vector<TLvmArea> areas;
  std::string cowStore;  // a snapshot's copy-on-write LV
};

enum class TLvmLvKind : std::uint8_t {
  Linear, Striped, Mirror, Raid1, ThinPool, Thin, Snapshot, Cache, Other,
};

struct TLvmLv {
  std::string name;
  std::string id;
  bool visible = false;
  std::vector<TLvmSegment> segments;
  TLvmLvKind kind = TLvmLvKind::Other;
  std::string typeText;  // the segment type behind an Other kind
};

struct TLvmVg {
  std::string name;
  std::string id;
  std::int64_t seqno = 0;
  std::int64_t extentSize = 0;  // sectors
  std::vector<TLvmPv> pvs;
  std::vector<TLvmLv> lvs;

  const TLvmPv* FindPv(const std::string& name) const;
  const TLvmLv* FindLv(const std::string& name) const;
};

// The name of a kind as lists show it: "linear", "striped", "thin pool", ...
std::string LvmKindName(TLvmLvKind kind, const std::string& typeText);

// The volume group in a parsed metadata text; none (with `error` set) when
// the text holds none or it cannot be used.
std::optional<TLvmVg> ParseLvmVg(const TLvmSection& root, std::string& error);

// "C61IHC-8nhU-..." -> "C61IHC8nhU..."
std::string LvmUuidWithoutDashes(const std::string& uuid);

}  // namespace vandrel
