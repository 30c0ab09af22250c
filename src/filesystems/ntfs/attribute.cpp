/*
 * Builds and checks descriptions of NTFS attributes. DescFromHeader turns one attribute header of
 * a record into a TNtfsAttrDesc, keeping a resident value or decoding the runlist. CoveredBytes
 * and EffectiveSize work out how many bytes the runs can supply, and DescDamage reports the first
 * problem it finds.
 */
#include "filesystems/ntfs/attribute.h"

#include "filesystems/ntfs/lznt1.h"

#include <algorithm>

namespace vandrel {

std::int64_t TNtfsAttrDesc::CoveredBytes(std::uint32_t clusterSize) const {
  if (Runs.empty()) return 0;
  const TRunNode& last = Runs.back();
  // The reach is taken from the last run, e.g. Vcn 10 with Length 6 and 4096-byte clusters gives
  // 16 * 4096 = 65536.
  return (last.Vcn + last.Length) * static_cast<std::int64_t>(clusterSize);
}

std::int64_t EffectiveSize(const TNtfsAttrDesc& d, std::uint32_t clusterSize) {
  if (d.Resident) return static_cast<std::int64_t>(d.Value.size());
  const std::int64_t covered = d.CoveredBytes(clusterSize);
  // A negative DataSize falls back to the covered bytes; otherwise reads stop at whichever ends
  // first.
  if (d.DataSize < 0) return covered;
  return std::min(d.DataSize, covered);
}

TDamage DescDamage(const TNtfsAttrDesc& d, std::uint32_t clusterSize) {
  if (d.Resident) return TDamage::None;
  for (const TRunNode& r : d.Runs)
    if (r.Lcn == kLcnOutside) return TDamage::RunOutsideVolume;
  if (d.Damage != TDamage::None) return d.Damage;
  if ((d.Flags & kNtfsFlagCompressed) != 0 && !CompressionUnitSupported(d.CompressionUnit, clusterSize))
    return TDamage::CompressionUnitUnsupported;
  if (d.DataSize > d.CoveredBytes(clusterSize) || d.DataSize > d.AllocatedSize) return TDamage::SizeBeyondMap;
  return TDamage::None;
}

void DescFromHeader(ByteSpan record, const TNtfsAttrHeader& h, std::int64_t recordNumber, std::int64_t clusterCount,
                    TNtfsAttrDesc& d) {
  // The reset keeps fields from an earlier use of `d` out of this one.
  d = {};
  d.Type = h.Type;
  d.Flags = h.Flags;
  d.RecordNumber = recordNumber;
  if (!h.NonResident) {
    d.Resident = true;
    // A value that does not fit inside the record is left empty, so all three sizes become 0.
    if (Fits(record, h.ValueOffset, h.ValueLength))
      d.Value.assign(record.begin() + h.ValueOffset, record.begin() + h.ValueOffset + h.ValueLength);
    d.DataSize = d.InitializedSize = d.AllocatedSize = static_cast<std::int64_t>(d.Value.size());
    return;
  }
  d.CompressionUnit = h.CompressionUnit;
  d.AllocatedSize = h.AllocatedSize;
  d.DataSize = h.DataSize;
  d.InitializedSize = h.InitializedSize;
  if (h.RunlistLength > 0 && Fits(record, h.RunlistOffset, h.RunlistLength))
    DecodeRunlist(record.subspan(h.RunlistOffset, h.RunlistLength), h.StartVcn, clusterCount, d.Runs);
  // The runs of an extent end exactly after its last VCN. `end` is at least
  // the start VCN (not negative), so `end - 1` cannot overflow.
  const std::int64_t end = d.Runs.empty() ? std::max<std::int64_t>(h.StartVcn, 0) : d.Runs.back().Vcn + d.Runs.back().Length;
  // Example: StartVcn 0 with runs ending at VCN 8 gives end - 1 = 7; LastVcn 9 is short, LastVcn 5
  // is long.
  if (h.LastVcn > end - 1) d.Damage = TDamage::RunlistShort;
  else if (h.LastVcn < end - 1) d.Damage = TDamage::RunlistLong;
}

}  // namespace vandrel
