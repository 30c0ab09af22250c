/*
 * Turns a parsed metadata tree into a TLvmVg. ParseLvmVg picks the volume group section, reads its
 * extent size and PVs, then reads each LV through ReadLv. ReadLv reads every "segment..." child
 * through ReadSegment, sorts the segments by start extent and sets a kind with KindOf. Any number
 * out of range, bad area list or excess of segments fails the whole group, with the message in
 * `error` prefixed first by the LV name and then by the VG name. A last pass marks the
 * copy-on-write LV of each snapshot as a Snapshot.
 */
#include "volumes/lvm/lvm_metadata.h"

#include <algorithm>
#include <limits>

namespace vandrel {
namespace {

// Sums are checked against this before they are formed: `*start > kMaxInt - *count` rejects, say,
// start = kMaxInt - 5 with count = 10, whose sum would overflow.
constexpr std::int64_t kMaxInt = std::numeric_limits<std::int64_t>::max();
// Far more segments, areas or stripes than LVM ever writes for one LV.
constexpr std::size_t kMaxSegments = 4096;
constexpr std::int64_t kMaxStripes = 128;

// A missing field and a negative one are rejected alike.
bool NonNegative(const std::optional<std::int64_t>& value) { return value && *value >= 0; }

// Pairs of ["name", extent] from a list field.
bool ReadPairs(const TLvmValue* list, std::vector<TLvmArea>& areas) {
  // The list is read two items at a time, so an odd count fails: ["pv0", 0, "pv1", 0] gives two
  // areas, ["pv0", 0, "pv1"] none. On failure some areas may already be pushed, but ReadSegment
  // then fails the segment too.
  if (list == nullptr || list->kind != TLvmValue::Kind::List || list->items.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < list->items.size(); i += 2) {
    const TLvmValue& name = list->items[i];
    const TLvmValue& extent = list->items[i + 1];
    if (name.kind != TLvmValue::Kind::String || extent.kind != TLvmValue::Kind::Number || extent.number < 0)
      return false;
    areas.push_back({name.text, extent.number});
  }
  return true;
}

bool ReadSegment(const TLvmSection& section, TLvmSegment& segment, std::string& error) {
  const auto start = section.Number("start_extent");
  const auto count = section.Number("extent_count");
  const auto type = section.Text("type");
  if (!NonNegative(start) || !NonNegative(count) || !type || *start > kMaxInt - *count) {
    error = "segment without a valid start, extent count or type";
    return false;
  }
  segment.startExtent = *start;
  segment.extentCount = *count;
  segment.type = *type;
  if (segment.type == "striped" || segment.type == "linear") {
    // A segment without stripe_count has one stripe. stripe_size is read only for two or more
    // stripes, so single-stripe segments keep stripeSize 0.
    segment.stripeCount = section.Number("stripe_count").value_or(1);
    if (segment.stripeCount < 1 || segment.stripeCount > kMaxStripes) {
      error = "segment stripe count out of range";
      return false;
    }
    if (segment.stripeCount > 1) {
      const auto size = section.Number("stripe_size");
      // The stripe size must be positive and no larger than 1 << 24 sectors.
      if (!size || *size <= 0 || *size > (1 << 24)) {
        error = "segment stripe size out of range";
        return false;
      }
      segment.stripeSize = *size;
    }
    // The count must match: stripe_count = 2 with stripes = ["pv0", 0] fails.
    if (!ReadPairs(section.Find("stripes"), segment.areas) ||
        segment.areas.size() != static_cast<std::size_t>(segment.stripeCount)) {
      error = "segment stripes do not match the stripe count";
      return false;
    }
  } else if (segment.type == "mirror") {
    if (!ReadPairs(section.Find("mirrors"), segment.areas) || segment.areas.empty()) {
      error = "mirror segment without its images";
      return false;
    }
  } else if (segment.type == "raid1") {
    // raids = [meta0, image0, meta1, image1, ...]; a missing meta is "".
    const TLvmValue* raids = section.Find("raids");
    if (raids == nullptr || raids->kind != TLvmValue::Kind::List || raids->items.empty() ||
        raids->items.size() % 2 != 0) {
      error = "raid1 segment without its images";
      return false;
    }
    // Odd indexes only, so the meta entries are skipped and their kind is not checked. Each image
    // starts at extent 0.
    for (std::size_t i = 1; i < raids->items.size(); i += 2) {
      if (raids->items[i].kind != TLvmValue::Kind::String) {
        error = "raid1 segment image not a name";
        return false;
      }
      segment.areas.push_back({raids->items[i].text, 0});
    }
  } else if (segment.type == "snapshot") {
    // A missing cow_store leaves the name empty. Other types, such as thin or cache, keep no areas
    // and are accepted as read.
    segment.cowStore = section.Text("cow_store").value_or("");
  }
  return true;
}

// typeText gets the first segment's type, or "mixed" when the segments differ. With no segments it
// is left as it was. Linear and striped segments share one path: an LV whose every segment has one
// stripe is Linear, and a single two-stripe segment makes it Striped.
TLvmLvKind KindOf(const TLvmLv& lv, std::string& typeText) {
  if (lv.segments.empty()) return TLvmLvKind::Other;
  const std::string& first = lv.segments.front().type;
  typeText = first;
  const bool same = std::all_of(lv.segments.begin(), lv.segments.end(),
                                [&first](const TLvmSegment& s) { return s.type == first; });
  if (!same) {
    typeText = "mixed";
    return TLvmLvKind::Other;
  }
  if (first == "striped" || first == "linear") {
    const bool linear = std::all_of(lv.segments.begin(), lv.segments.end(),
                                    [](const TLvmSegment& s) { return s.stripeCount == 1; });
    return linear ? TLvmLvKind::Linear : TLvmLvKind::Striped;
  }
  if (first == "mirror") return TLvmLvKind::Mirror;
  if (first == "raid1") return TLvmLvKind::Raid1;
  if (first == "thin-pool") return TLvmLvKind::ThinPool;
  if (first == "thin") return TLvmLvKind::Thin;
  if (first == "snapshot") return TLvmLvKind::Snapshot;
  if (first == "cache" || first == "cache-pool" || first == "writecache") return TLvmLvKind::Cache;
  return TLvmLvKind::Other;
}

// Only children whose names start with "segment" are read, and others are ignored. Visibility
// comes from a VISIBLE flag in the status list.
bool ReadLv(const TLvmSection& section, TLvmLv& lv, std::string& error) {
  lv.name = section.name;
  lv.id = section.Text("id").value_or("");
  lv.visible = section.HasFlag("status", "VISIBLE");
  for (const auto& child : section.sections) {
    if (!child->name.starts_with("segment")) continue;
    // The cap is checked before each new segment, so at most kMaxSegments are kept.
    if (lv.segments.size() >= kMaxSegments) {
      error = "LV " + lv.name + ": too many segments";
      return false;
    }
    TLvmSegment segment;
    if (!ReadSegment(*child, segment, error)) {
      error = "LV " + lv.name + ": " + error;
      return false;
    }
    lv.segments.push_back(std::move(segment));
  }
  // Sorting puts the segments in LV address order whatever their order in the text. std::sort is
  // not stable, so segments with equal starts end up in no set order.
  std::sort(lv.segments.begin(), lv.segments.end(),
            [](const TLvmSegment& a, const TLvmSegment& b) { return a.startExtent < b.startExtent; });
  lv.kind = KindOf(lv, lv.typeText);
  return true;
}

}  // namespace

// Linear search returning the first PV with that name. The pointer points into `pvs`.
const TLvmPv* TLvmVg::FindPv(const std::string& pvName) const {
  for (const TLvmPv& pv : pvs)
    if (pv.name == pvName) return &pv;
  return nullptr;
}

const TLvmLv* TLvmVg::FindLv(const std::string& lvName) const {
  for (const TLvmLv& lv : lvs)
    if (lv.name == lvName) return &lv;
  return nullptr;
}

std::string LvmUuidWithoutDashes(const std::string& uuid) {
  std::string out;
  for (char c : uuid)
    if (c != '-') out.push_back(c);
  return out;
}

// Other falls back to the raw segment type, or to "unknown" for an LV without segments, whose
// typeText stays empty.
std::string LvmKindName(TLvmLvKind kind, const std::string& typeText) {
  switch (kind) {
    case TLvmLvKind::Linear: return "linear";
    case TLvmLvKind::Striped: return "striped";
    case TLvmLvKind::Mirror: return "mirror";
    case TLvmLvKind::Raid1: return "raid1";
    case TLvmLvKind::ThinPool: return "thin pool";
    case TLvmLvKind::Thin: return "thin";
    case TLvmLvKind::Snapshot: return "snapshot";
    case TLvmLvKind::Cache: return "cache";
    case TLvmLvKind::Other: break;
  }
  return typeText.empty() ? std::string("unknown") : typeText;
}

// The group is the first top-level section with a numeric seqno and a physical_volumes child, and
// any other top-level sections are skipped.
std::optional<TLvmVg> ParseLvmVg(const TLvmSection& root, std::string& error) {
  const TLvmSection* section = nullptr;
  for (const auto& child : root.sections)
    if (child->Number("seqno") && child->Child("physical_volumes") != nullptr) {
      section = child.get();
      break;
    }
  if (section == nullptr) {
    error = "no volume group in the metadata text";
    return std::nullopt;
  }
  TLvmVg vg;
  vg.name = section->name;
  vg.id = section->Text("id").value_or("");
  // Safe to dereference: the search loop only picks a section whose seqno is a number.
  vg.seqno = *section->Number("seqno");
  const auto extentSize = section->Number("extent_size");
  // The extent size must be in 1 to 2^32 sectors.
  if (!extentSize || *extentSize <= 0 || *extentSize > (std::int64_t{1} << 32)) {
    error = "VG " + vg.name + ": extent size out of range";
    return std::nullopt;
  }
  vg.extentSize = *extentSize;
  for (const auto& child : section->Child("physical_volumes")->sections) {
    TLvmPv pv;
    pv.name = child->name;
    pv.uuid = LvmUuidWithoutDashes(child->Text("id").value_or(""));
    const auto peStart = child->Number("pe_start");
    const auto peCount = child->Number("pe_count");
    if (pv.uuid.empty() || !NonNegative(peStart) || !NonNegative(peCount) ||
        *peCount > (kMaxInt - *peStart) / vg.extentSize) {
      error = "VG " + vg.name + ": PV " + pv.name + " without a valid id, pe_start or pe_count";
      return std::nullopt;
    }
    pv.peStart = *peStart;
    pv.peCount = *peCount;
    // dev_size is optional and is 0 when absent.
    pv.devSize = child->Number("dev_size").value_or(0);
    vg.pvs.push_back(std::move(pv));
  }
  // A group without a logical_volumes section is valid and has no LVs.
  if (const TLvmSection* lvs = section->Child("logical_volumes")) {
    for (const auto& child : lvs->sections) {
      TLvmLv lv;
      if (!ReadLv(*child, lv, error)) {
        error = "VG " + vg.name + ": " + error;
        return std::nullopt;
      }
      vg.lvs.push_back(std::move(lv));
    }
  }
  // The copy-on-write store of a snapshot is the snapshot as users see it;
  // read raw it would show the changed blocks, not the snapshot.
  for (const TLvmLv& lv : vg.lvs)
    for (const TLvmSegment& segment : lv.segments)
      if (segment.type == "snapshot")
        for (TLvmLv& cow : vg.lvs)
          if (cow.name == segment.cowStore) cow.kind = TLvmLvKind::Snapshot;
  return vg;
}

}  // namespace vandrel
