// The bus manager of LVM2 logical volumes: finds physical volumes on the
// devices and partitions of the managers below it (disks, images, RAID
// arrays, dynamic volumes), reads the newest metadata of every volume
// group, and turns each logical volume into a RAID volume read through the
// RAID layouts (a linear LV is a span of its segments, a striped one a
// stripe, a raid1 or mirror LV a mirror of its images).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "volumes/lvm/lvm_label.h"
#include "volumes/lvm/lvm_metadata.h"
#include "volumes/raid/raid_manager.h"

namespace vandrel {

class THddManager;

// A physical volume as found on a storage.
struct TLvmFoundPv {
  TStorage* storage = nullptr;
  TLvmPvLabel label;
  std::string vgId;  // of the newest metadata it holds; empty when none
};

// A volume group of the last scan, with the storage each of its PVs was
// found on (none: missing).
struct TLvmGroup {
  TLvmVg vg;
  std::vector<TStorage*> pvStorages;  // by the index of vg.pvs
};

class TLvmManager : public TRaidManager {
 public:
  // `sources`: the managers whose devices may hold PVs.
  TLvmManager(THddManager* disks, std::vector<TBusManager*> sources);
  ~TLvmManager() override;

  bool Enumerate() override;
  void EndScan() override;
  std::string GetVolumeName(TPartition* /*partition*/) override { return "lvm"; }

  const std::vector<TLvmGroup>& Groups() const { return groups_; }
  // The group and LV behind one of this manager's devices, or none.
  const TLvmGroup* GroupOf(const TRaidDevice* device, const TLvmLv** lv) const;

  // The record a layout reads an LV through; Type stays Unknown (with a log
  // line) for kinds that are listed but not read.
  static TRaidInfo LvRecord(const TLvmGroup& group, const TLvmLv& lv);

 private:
  // Reads the label and metadata of `storage`; true when it is a PV.
  bool ProbePv(TStorage* storage, std::vector<TLvmFoundPv>& found, std::vector<TLvmVg>& texts);
  void HideMemberPartitions();

  std::vector<TBusManager*> sources_;
  std::vector<TLvmGroup> groups_;
};

}  // namespace vandrel
