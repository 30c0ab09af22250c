// The Raid section of `info`: the array behind a RAID device, a RAID volume
// or one of their partitions, with its members and their storages.
#include <algorithm>

#include "cli/info_sections.h"
#include "common/func.h"
#include "common/messages.h"
#include "volumes/raid/raid_manager.h"

namespace vandrel::cli {
namespace {

// Builds one section for the array that RaidDeviceOf finds: array facts first, then one row per
// member. Placed members come first, then those in Unused. No section is returned when `storage`
// has no RAID device.
std::vector<InfoSection> RaidSection(Session& /*session*/, TStorage* storage) {
  TRaidDevice* raid = RaidDeviceOf(storage);
  if (raid == nullptr) return {};
  const TRaidInfo& info = raid->Information();
  InfoSection s{"Raid", {}, {}};
  s.facts.emplace_back("Name", raid->GetName(false));
  s.facts.emplace_back("Type", info.Vendor);
  s.facts.emplace_back("Layout", RaidTypeName(info.Type, true));
  // Stripe size is in sectors, multiplied by the sector size in 64 bits to give bytes; for example
  // 128 and 512 give 65536 before GroupDigits. A zero stripe size shows Message(105) instead.
  s.facts.emplace_back("Stripe size", info.StripeSize == 0 ? Message(105)
                                                            : GroupDigits(static_cast<std::uint64_t>(info.StripeSize) *
                                                                          static_cast<std::uint64_t>(raid->SectorSize)) +
                                                                  "b");
  s.facts.emplace_back("Total disks", std::to_string(info.DiskCount));
  s.facts.emplace_back("Status", RaidStateName(raid->RaidState));
  if (!info.Refusal.empty()) s.facts.emplace_back("Not readable", info.Refusal);
  // The metadata version comes from the first placed member with a non-empty Version; members in
  // Unused are not consulted.
  const auto versioned = std::find_if(info.Members.begin(), info.Members.end(),
                                      [](const TRaidMember& m) { return !m.Version.empty(); });
  if (versioned != info.Members.end()) s.facts.emplace_back("Metadata", "md " + versioned->Version);
  // Members placed by role, then those left out (stale, spare, faulty).
  std::vector<const TRaidMember*> members;
  // These pointers refer into info.Members and info.Unused, so `members` is only valid while
  // `info` is unchanged.
  for (const TRaidMember& member : info.Members) members.push_back(&member);
  for (const TRaidMember& member : info.Unused) members.push_back(&member);
  for (std::size_t i = 0; i < members.size(); ++i) {
    const TRaidMember& member = *members[i];
    std::vector<std::pair<std::string, std::string>> row;
    // Members were appended before Unused, so the first Members.size() indices are exactly the
    // placed ones.
    const bool placed = i < info.Members.size();
    // A member with no disk gets only a name, plus Role and State when State is set. Here Role is
    // the member's Index, whether it is placed or not.
    if (member.Disk == nullptr) {
      row.emplace_back("Name", Message(105));
      if (!member.State.empty()) {
        row.emplace_back("Role", std::to_string(member.Index));
        row.emplace_back("State", member.State);
      }
      s.rows.push_back(row);
      continue;
    }
    row.emplace_back("Name", member.Disk->GetName(false));
    row.emplace_back("Size", TDeviceManager::SizeText(member.Disk));
    auto* drive = dynamic_cast<THardDrive*>(member.Disk);
    // The ID is shown only for members that are THardDrive with a drive number from 0 to 255;
    // otherwise it is empty.
    row.emplace_back("ID", drive != nullptr && drive->DriveNumber() >= 0 && drive->DriveNumber() <= 255
                               ? std::to_string(drive->DriveNumber())
                               : std::string());
    row.emplace_back("Serial number", drive != nullptr ? drive->Serial : std::string());
    // A negative base or size is clamped to 0 before the unsigned conversion, so GroupDigits never
    // sees a wrapped value.
    row.emplace_back("Start Sector", GroupDigits(static_cast<std::uint64_t>(std::max<std::int64_t>(0, MemberBase(member)))));
    row.emplace_back("Count Sector", GroupDigits(static_cast<std::uint64_t>(std::max<std::int64_t>(0, member.Size))));
    if (!member.State.empty()) {
      // Members from Unused show "-" in place of Index.
      row.emplace_back("Role", placed ? std::to_string(member.Index) : "-");
      row.emplace_back("State", member.State);
      row.emplace_back("Events", std::to_string(member.Events));
    }
    s.rows.push_back(row);
  }
  return {s};
}

const InfoRegistrar kRaid{25, RaidSection};

}  // namespace
}  // namespace vandrel::cli
