/*
 * Finds LVM2 volume groups on the storages of the source managers and registers each visible
 * logical volume as a RAID device. Enumerate probes every device and partition that is not an
 * array member through ProbePv, which reads the label and the newest metadata text of the PV's
 * areas. It then keeps the newest text per VG id and matches each VG's PVs to storages by UUID
 * into pvStorages, which runs parallel to vg.pvs. LvRecord maps linear, striped and mirrored LVs
 * onto span, stripe and mirror records whose members are PV ranges in storage sectors. EndScan
 * then marks the PVs' partitions as metadata.
 */
#include "volumes/lvm/lvm_manager.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "common/func.h"
#include "common/log.h"
#include "storage/hard_drive.h"
#include "storage/hdd_manager.h"

namespace vandrel {
namespace {

constexpr std::int64_t kMaxInt = std::numeric_limits<std::int64_t>::max();

// Widens a value to long long for the %lld formats passed to Sprintf.
long long Ll(std::int64_t value) { return static_cast<long long>(value); }

// Reads `out.size()` bytes at byte `offset` of an open storage.
bool ReadStorageBytes(TStorage* storage, std::uint64_t offset, std::span<std::uint8_t> out) {
  const auto sectorSize = static_cast<std::uint64_t>(storage->SectorSize);
  // An empty read succeeds; a zero sector size fails any other read.
  if (sectorSize == 0 || out.empty()) return out.empty();
  const std::uint64_t first = offset / sectorSize;
  // Rounds the byte range out to whole sectors. With 4096-byte sectors, offset 5000 and 100 bytes:
  // first is 1 and end is 2, so one sector is read and the bytes are copied from position 904
  // within it.
  const std::uint64_t end = (offset + out.size() + sectorSize - 1) / sectorSize;
  // end < first catches an offset plus size that wraps. The range must lie inside the storage, and
  // its sector count must fit the 32-bit count ReadSectors takes.
  if (end < first || end > static_cast<std::uint64_t>(storage->SectorCount) ||
      end - first > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
    return false;
  std::vector<std::uint8_t> sectors(static_cast<std::size_t>((end - first) * sectorSize));
  if (!storage->ReadSectors(sectors.data(), static_cast<std::int32_t>(end - first), static_cast<std::int64_t>(first)))
    return false;
  std::copy_n(sectors.begin() + static_cast<std::ptrdiff_t>(offset - first * sectorSize), out.size(), out.begin());
  return true;
}

// Storages the arrays and dynamic volumes of `managers` read from: their
// bytes belong to the array, and a PV label seen there (md metadata at the
// end leaves the array's first sectors at the member's start) is the
// array's.
std::set<const TStorage*> ArrayMembers(const std::vector<TBusManager*>& managers) {
  std::set<const TStorage*> members;
  for (TBusManager* manager : managers) {
    if (manager == nullptr) continue;
    // Only RAID devices contribute. Their members' disks are the storages Enumerate leaves
    // unprobed.
    for (std::int32_t d = 0; d < manager->DeviceCount(); ++d)
      if (auto* raid = dynamic_cast<TRaidDevice*>(manager->GetDevice(d)))
        for (const TRaidMember& member : raid->Information().Members)
          if (member.Disk != nullptr) members.insert(member.Disk);
  }
  return members;
}

struct Geometry {
  // For example, a 4096-byte storage sector holds 8 LVM sectors.
  std::int64_t perSector = 1;  // 512-byte units per storage sector
  std::int32_t sectorSize = 512;
};

// A run of LVM sectors in the storage's sectors; false when it does not
// fall on the storage's sector boundaries.
bool ToStorageSectors(const Geometry& g, std::int64_t lvmSectors, std::int64_t& out) {
  // With 8 LVM sectors per storage sector, 24 LVM sectors become 3 storage sectors, while 20 fail,
  // as do negative counts.
  if (lvmSectors < 0 || lvmSectors % g.perSector != 0) return false;
  out = lvmSectors / g.perSector;
  return true;
}

// One member of a record: `extents` extents of PV `pvName` from extent
// `startExtent`, placed at LV sector `volumeStart`.
bool AddArea(const TLvmGroup& group, const std::string& lvName, const std::string& pvName, std::int64_t startExtent,
             std::int64_t extents, std::int64_t volumeStart, const Geometry& g, TRaidInfo& info) {
  const TLvmVg& vg = group.vg;
  const auto found = std::find_if(vg.pvs.begin(), vg.pvs.end(), [&](const TLvmPv& pv) { return pv.name == pvName; });
  if (found == vg.pvs.end()) {
    LogText("LVM " + vg.name + "/" + lvName + ": segment names unknown PV " + pvName);
    return false;
  }
  const TLvmPv& pv = *found;
  TRaidMember member;
  member.Index = static_cast<std::uint8_t>(info.Members.size());
  // pvStorages is built in the order of vg.pvs, so the PV's index finds its storage. That entry is
  // null for a PV that was not found.
  member.Disk = group.pvStorages[static_cast<std::size_t>(found - vg.pvs.begin())];
  // The member is still added, with no disk, so it counts as absent and reads of its part fail.
  // The offset below is clamped to the PV's extent count.
  if (startExtent > kMaxInt - extents || startExtent + extents > pv.peCount) {
    // Bytes past the PV's extents are not the LV's: that part stays unread.
    LogText(Sprintf("LVM %s/%s: segment of %lld extents from %lld lies past PV %s (%lld extents)", vg.name.c_str(),
                    lvName.c_str(), Ll(extents), Ll(startExtent), pvName.c_str(), Ll(pv.peCount)));
    member.Disk = nullptr;
  }
  std::int64_t offset = 0;
  std::int64_t size = 0;
  std::int64_t start = 0;
  // pe_count was checked against the extent size, so these products fit.
  if (!ToStorageSectors(g, pv.peStart + std::min(startExtent, pv.peCount) * vg.extentSize, offset) ||
      !ToStorageSectors(g, extents * vg.extentSize, size) || !ToStorageSectors(g, volumeStart, start)) {
    LogText("LVM " + vg.name + "/" + lvName + ": extents do not fall on the PV's sectors");
    return false;
  }
  member.Offset = offset;
  member.Size = size;
  member.VolumeStart = start;
  // The member ident takes as many leading UUID characters as it has room for.
  const std::string uuid = pv.uuid.substr(0, member.Ident.size());
  std::copy(uuid.begin(), uuid.end(), member.Ident.begin());
  info.Members.push_back(member);
  return true;
}

// The one linear PV area of a sub-LV (a raid1 or mirror image), or none.
const TLvmSegment* PlainImage(const TLvmVg& vg, const std::string& name) {
  const TLvmLv* image = vg.FindLv(name);
  // Only a single linear segment can be mapped as one contiguous image.
  if (image == nullptr || image->kind != TLvmLvKind::Linear || image->segments.size() != 1) return nullptr;
  return &image->segments.front();
}

}  // namespace

TLvmManager::TLvmManager(THddManager* disks, std::vector<TBusManager*> sources)
    : TRaidManager(disks), sources_(std::move(sources)) {
  Name = "LVM Manager";
}

TLvmManager::~TLvmManager() { ClearDevices(); }

// Failures before the layout switch return the record with its name and kind but no members or
// type. Failures inside the switch go through `unread`, which also clears the type and members.
TRaidInfo TLvmManager::LvRecord(const TLvmGroup& group, const TLvmLv& lv) {
  const TLvmVg& vg = group.vg;
  TRaidInfo info;
  info.Name = vg.name + "/" + lv.name;
  info.Vendor = "LVM2";
  info.Base = TRaidFamily::Lvm;
  info.Kind = "LVM " + LvmKindName(lv.kind, lv.typeText);
  std::int64_t extents = 0;
  for (const TLvmSegment& segment : lv.segments) {
    // Sums the extents, returning early if the total would overflow. The next line requires
    // extents × extent size to fit as well.
    if (segment.extentCount > kMaxInt - extents) return info;
    extents += segment.extentCount;
  }
  if (extents > kMaxInt / vg.extentSize) return info;

  // Every PV of the LV must share one sector size.
  Geometry g;
  bool sizesAgree = true;
  bool first = true;
  // The first present storage sets the sector size and missing PVs are skipped. With none present,
  // the default of 512 stays.
  for (TStorage* storage : group.pvStorages) {
    if (storage == nullptr) continue;
    if (first) g.sectorSize = storage->SectorSize;
    sizesAgree = sizesAgree && storage->SectorSize == g.sectorSize;
    first = false;
  }
  // A sector size below 512 or not a multiple of 512 cannot hold whole LVM sectors.
  if (!sizesAgree || g.sectorSize < 512 || g.sectorSize % 512 != 0) {
    LogText("LVM " + info.Name + ": PVs of different sector sizes, left unread");
    return info;
  }
  g.perSector = g.sectorSize / 512;
  info.SectorSize = g.sectorSize;
  // For example, 1000 extents of 8192 LVM sectors on 4096-byte sectors give 1024000 storage
  // sectors.
  if (!ToStorageSectors(g, extents * vg.extentSize, info.SizeInSector)) return info;

  // Logs the reason, marks the type unknown, drops the members and returns a copy of the record.
  const auto unread = [&info](const std::string& why) {
    LogText("LVM " + info.Name + ": " + why + ", left unread");
    info.Type = TRaidType::Unknown;
    info.Members.clear();
    info.DiskCount = 0;
    return info;
  };
  // The segments must follow each other from extent 0 without a gap.
  std::int64_t next = 0;
  for (const TLvmSegment& segment : lv.segments) {
    // For example, segments of 10 and 5 extents must start at extents 0 and 10.
    if (segment.startExtent != next) return unread("segments leave a gap or overlap");
    next += segment.extentCount;
  }
  switch (lv.kind) {
    case TLvmLvKind::Linear:
      info.Type = TRaidType::Span;
      for (const TLvmSegment& segment : lv.segments) {
        // Each linear segment uses its first area, placed at the segment's LV position converted
        // to storage sectors.
        const TLvmArea& area = segment.areas.front();
        if (!AddArea(group, lv.name, area.name, area.startExtent, segment.extentCount,
                     segment.startExtent * vg.extentSize, g, info))
          return unread("segment unusable");
      }
      break;
    case TLvmLvKind::Striped: {
      if (lv.segments.size() != 1) return unread("striped over several segments");
      const TLvmSegment& segment = lv.segments.front();
      // For example, 300 extents over 3 stripes give each stripe area 100 extents of its PV.
      if (segment.extentCount % segment.stripeCount != 0) return unread("extents do not divide among the stripes");
      std::int64_t stripe = 0;
      // stripeSize counts LVM sectors, so 128 with 8 per storage sector becomes a stripe of 16
      // sectors.
      if (!ToStorageSectors(g, segment.stripeSize, stripe) || stripe <= 0 ||
          stripe > std::numeric_limits<std::int32_t>::max())
        return unread("stripe size unusable");
      info.Type = TRaidType::Stripe;
      info.StripeSize = static_cast<std::int32_t>(stripe);
      // Stripe members all start at LV sector 0, and their Index order follows the order of the
      // segment's areas.
      for (const TLvmArea& area : segment.areas)
        if (!AddArea(group, lv.name, area.name, area.startExtent, segment.extentCount / segment.stripeCount, 0, g,
                     info))
          return unread("stripe unusable");
      break;
    }
    case TLvmLvKind::Mirror:
    case TLvmLvKind::Raid1: {
      if (lv.segments.size() != 1) return unread("mirrored over several segments");
      const TLvmSegment& segment = lv.segments.front();
      info.Type = TRaidType::Mirror;
      for (const TLvmArea& area : segment.areas) {
        // Each mirror leg names a sub-LV. It is resolved to the PV area under it, shifted by the
        // leg's start extent within the image, and the leg's extents must lie within that image.
        const TLvmSegment* image = PlainImage(vg, area.name);
        if (image == nullptr || area.startExtent > kMaxInt - segment.extentCount ||
            area.startExtent + segment.extentCount > image->extentCount)
          return unread("image " + area.name + " is not one linear area");
        const TLvmArea& pvArea = image->areas.front();
        if (area.startExtent > kMaxInt - pvArea.startExtent ||
            !AddArea(group, lv.name, pvArea.name, pvArea.startExtent + area.startExtent, segment.extentCount, 0, g,
                     info))
          return unread("image " + area.name + " unusable");
      }
      break;
    }
    default:
      return unread(LvmKindName(lv.kind, lv.typeText) + " LV");
  }
  info.DiskCount = static_cast<std::int32_t>(info.Members.size());
  // A mirror still reads with a leg missing, so only the other layouts are marked incomplete.
  if (PresentMemberCount(info) < info.DiskCount && lv.kind != TLvmLvKind::Mirror && lv.kind != TLvmLvKind::Raid1) {
    info.Kind += ", incomplete";
    LogText("LVM " + info.Name + ": a PV it lies on is missing; its reads fail");
  }
  return info;
}

bool TLvmManager::ProbePv(TStorage* storage, std::vector<TLvmFoundPv>& found, std::vector<TLvmVg>& texts) {
  // Storages with no size are not probed, and one that fails to open is skipped.
  if (storage == nullptr || storage->SectorSize <= 0 || storage->SectorCount <= 0) return false;
  if (!storage->Open(true, false, false)) return false;
  const std::string name = storage->GetName(false);
  bool isPv = false;
  try {
    std::vector<std::uint8_t> head(kLvmLabelScanSectors * kLvmSectorBytes);
    const std::uint64_t bytes = static_cast<std::uint64_t>(storage->SectorCount) *
                                static_cast<std::uint64_t>(storage->SectorSize);
    // The storage must hold all four sectors scanned for the label.
    if (bytes >= head.size() && ReadStorageBytes(storage, 0, head)) {
      TLvmFoundPv pv;
      pv.storage = storage;
      switch (FindLvmLabel(head, pv.label)) {
        case TLvmLabelStatus::kNone: break;
        case TLvmLabelStatus::kBadChecksum: LogText("LVM: PV label checksum mismatch on " + name); break;
        case TLvmLabelStatus::kBadHeader: LogText("LVM: PV label damaged on " + name); break;
        case TLvmLabelStatus::kOk: isPv = true; break;
      }
      // A PV without usable metadata is still recorded, with an empty VG id.
      if (isPv) {
        // The newest text of the PV's metadata areas (usually one, or one
        // at each end).
        std::optional<TLvmVg> newest;
        for (const TLvmDiskArea& area : pv.label.metadataAreas) {
          const TLvmMetadataText text = ReadLvmMetadataText(
              area, [storage](std::uint64_t offset, std::span<std::uint8_t> out) {
                return ReadStorageBytes(storage, offset, out);
              });
          if (!text.error.empty()) {
            LogText("LVM: " + name + ": " + text.error);
            continue;
          }
          const TLvmTextResult parsed = ParseLvmText(text.text);
          if (!parsed.root) {
            LogText("LVM: " + name + ": metadata text damaged: " + parsed.error);
            continue;
          }
          std::string error;
          std::optional<TLvmVg> vg = ParseLvmVg(*parsed.root, error);
          if (!vg) {
            LogText("LVM: " + name + ": " + error);
            continue;
          }
          // On equal seqnos the area read first is kept.
          if (!newest || vg->seqno > newest->seqno) newest = std::move(vg);
        }
        if (newest) {
          pv.vgId = newest->id;
          texts.push_back(std::move(*newest));
        }
        LogText("LVM: PV " + pv.label.uuid + " on " + name);
        found.push_back(std::move(pv));
      }
    }
  } catch (...) {
    // A damaged storage must not end the scan of the others.
  }
  // Close runs whether the probe finished or threw.
  storage->Close(false);
  // True whenever a valid label was found, even when no metadata text was usable.
  return isPv;
}

bool TLvmManager::Enumerate() {
  StatusText("Detecting LVM volume groups ...");
  groups_.clear();
  const std::set<const TStorage*> members = ArrayMembers(sources_);
  std::vector<TLvmFoundPv> found;
  std::vector<TLvmVg> texts;
  for (TBusManager* manager : sources_) {
    if (manager == nullptr) continue;
    for (std::int32_t d = 0; d < manager->DeviceCount(); ++d) {
      TDevice* device = manager->GetDevice(d);
      // Floppies and array members are skipped. A device that is a PV itself has its partitions
      // left unprobed.
      if (device == nullptr || device->StorageType == stFloppy || members.contains(device)) continue;
      if (ProbePv(device, found, texts)) continue;
      for (std::int32_t p = 0; p < device->PartitionCount(); ++p) {
        TPartition* partition = device->GetPartition(p);
        if (partition == nullptr || partition->Information.Kind == pkUnallocated || members.contains(partition))
          continue;
        // A volume that is the whole device was read with it.
        if (partition->Information.Start == 0 && partition->SectorCount == device->SectorCount) continue;
        ProbePv(partition, found, texts);
      }
    }
  }

  // Each group as its newest text describes it.
  std::map<std::string, TLvmVg> newest;
  // Texts are merged by VG id. A different seqno is logged and the higher one kept; an equal seqno
  // keeps the first text silently.
  for (TLvmVg& vg : texts) {
    auto at = newest.find(vg.id);
    if (at == newest.end()) {
      newest.emplace(vg.id, std::move(vg));
    } else if (vg.seqno != at->second.seqno) {
      LogText(Sprintf("LVM: VG %s: PVs hold metadata of seqno %lld and %lld, the newer is used", vg.name.c_str(),
                      Ll(vg.seqno), Ll(at->second.seqno)));
      if (vg.seqno > at->second.seqno) at->second = std::move(vg);
    }
  }
  for (auto& [id, vg] : newest) {
    TLvmGroup group;
    group.vg = std::move(vg);
    // pvStorages gets exactly one entry per vg.pvs entry, in the same order, which AddArea relies
    // on.
    for (const TLvmPv& pv : group.vg.pvs) {
      TStorage* storage = nullptr;
      for (const TLvmFoundPv& candidate : found) {
        if (candidate.label.uuid != pv.uuid) continue;
        // When two storages carry the same UUID, the first in probe order is used.
        if (storage == nullptr) storage = candidate.storage;
        else
          LogText("LVM: PV " + pv.uuid + " found twice: on " + storage->GetName(false) + " and " +
                  candidate.storage->GetName(false) + "; the first is used");
      }
      if (storage == nullptr) LogText("LVM: VG " + group.vg.name + ": PV " + pv.name + " (" + pv.uuid + ") missing");
      group.pvStorages.push_back(storage);
    }
    groups_.push_back(std::move(group));
  }

  // index numbers the LVs across all groups in registration order.
  std::int32_t index = 0;
  for (const TLvmGroup& group : groups_) {
    const bool anyPv = std::any_of(group.pvStorages.begin(), group.pvStorages.end(),
                                   [](const TStorage* storage) { return storage != nullptr; });
    for (const TLvmLv& lv : group.vg.lvs) {
      if (!lv.visible) continue;
      // LVs without the visible flag are not registered, though LvRecord can still resolve them as
      // mirror images through PlainImage.
      TRaidDevice* device = RegisterCandidate(index++, LvRecord(group, lv), true);
      // An LV of a kind left unread has no members to be present, yet is
      // listed while its group is there.
      if (device != nullptr && device->Information().DiskCount == 0 && anyPv) {
        device->Metadata = false;
        if (TPartition* volume = device->GetPartition(0)) volume->Metadata = false;
      }
    }
  }
  // Succeeds only when at least one LV was registered.
  return DeviceCount() > 0;
}

// Matches the "vg/lv" name that LvRecord gave the record. Returns null for non-LVM devices and
// unknown names; `lv` may be null when the LV is not wanted.
const TLvmGroup* TLvmManager::GroupOf(const TRaidDevice* device, const TLvmLv** lv) const {
  if (device == nullptr || device->Information().Base != TRaidFamily::Lvm) return nullptr;
  const std::string& name = device->Information().Name;
  for (const TLvmGroup& group : groups_)
    for (const TLvmLv& candidate : group.vg.lvs)
      if (group.vg.name + "/" + candidate.name == name) {
        if (lv != nullptr) *lv = &candidate;
        return &group;
      }
  return nullptr;
}

void TLvmManager::HideMemberPartitions() {
  // A PV is a member of its group, listed as LDM members are: the
  // partition that holds it, or every volume of the device that is one.
  for (const TLvmGroup& group : groups_)
    for (TStorage* storage : group.pvStorages) {
      if (storage == nullptr) continue;
      // For a partition PV the flag is set on the partition, on its information, and on the
      // matching entry in its parent's table.
      if (auto* partition = dynamic_cast<TPartition*>(storage)) {
        partition->Metadata = true;
        partition->Information.Metadata = true;
        if (TStorageWithPartitions* parent = partition->Parent())
          for (TPartitionInformation& entry : parent->Partitions)
            if (entry.Partition.get() == partition) entry.Metadata = true;
        continue;
      }
      // A whole-device PV hides each of the device's volumes and each entry of its partition
      // table.
      auto* device = dynamic_cast<TDevice*>(storage);
      if (device == nullptr) continue;
      for (std::int32_t p = 0; p < device->PartitionCount(); ++p)
        if (TPartition* volume = device->GetPartition(p)) volume->Metadata = true;
      if (auto* disk = dynamic_cast<TStorageWithPartitions*>(device))
        for (TPartitionInformation& entry : disk->Partitions) entry.Metadata = true;
    }
}

void TLvmManager::EndScan() {
  // The base class's end of scan runs first, and the member marks are applied after it.
  TRaidManager::EndScan();
  HideMemberPartitions();
}

}  // namespace vandrel
