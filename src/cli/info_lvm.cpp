// `info` of a logical volume: its volume group and every segment with the
// PVs (or sub-LVs) it lies on.
#include <string>
#include <vector>

#include "cli/info_sections.h"
#include "volumes/lvm/lvm_manager.h"

namespace vandrel::cli {
namespace {

// Returns no section unless `storage` resolves to a RAID device whose manager is a TLvmManager and
// GroupOf finds both the group and the LV. Otherwise it builds one section with VG and LV facts
// and one row per segment.
std::vector<InfoSection> LogicalVolumeSection(Session& /*session*/, TStorage* storage) {
  TRaidDevice* volume = RaidDeviceOf(storage);
  auto* manager = volume != nullptr ? dynamic_cast<TLvmManager*>(volume->Manager) : nullptr;
  const TLvmLv* lv = nullptr;
  // GroupOf returns the group and reports the LV through its out-parameter; both must be non-null.
  const TLvmGroup* group = manager != nullptr ? manager->GroupOf(volume, &lv) : nullptr;
  if (group == nullptr || lv == nullptr) return {};
  const TLvmVg& vg = group->vg;
  InfoSection s{"Logical Volume", {}, {}};
  s.facts.emplace_back("Volume group", vg.name);
  s.facts.emplace_back("VG id", vg.id);
  s.facts.emplace_back("Seqno", std::to_string(vg.seqno));
  s.facts.emplace_back("Extent size", std::to_string(vg.extentSize) + " sectors");
  s.facts.emplace_back("LV", lv->name);
  s.facts.emplace_back("LV id", lv->id);
  s.facts.emplace_back("Kind", LvmKindName(lv->kind, lv->typeText));
  for (const TLvmSegment& segment : lv->segments) {
    std::string areas;
    // Each area is shown as its name, a storage name in parentheses for every PV whose name
    // matches, and "@" plus its start extent. For example, a PV area "pv1" at extent 128 with no
    // storage gives "pv1 (missing) @128". A name that matches no PV, such as a sub-LV, stays bare.
    for (const TLvmArea& area : segment.areas) {
      std::string where = area.name;
      for (std::size_t p = 0; p < vg.pvs.size(); ++p) {
        if (vg.pvs[p].name != area.name) continue;
        // pvStorages is indexed in step with vg.pvs, and a null slot is printed as "missing".
        TStorage* pv = group->pvStorages[p];
        where += " (" + (pv != nullptr ? pv->GetName(false) : std::string("missing")) + ")";
      }
      areas += (areas.empty() ? "" : ", ") + where + " @" + std::to_string(area.startExtent);
    }
    s.rows.push_back({{"Start extent", std::to_string(segment.startExtent)},
                      {"Extents", std::to_string(segment.extentCount)},
                      {"Type", segment.type},
                      {"Stripes", std::to_string(segment.stripeCount)},
                      {"Stripe size", std::to_string(segment.stripeSize)},
                      {"Areas", areas}});
  }
  return {s};
}

const InfoRegistrar kLogicalVolume{27, LogicalVolumeSection};

}  // namespace
}  // namespace vandrel::cli
