/*
 * Reads Linux md metadata and turns each superblock into an array record in the shared list: the
 * 0.90 superblock near a storage's end (detect_Linux) and the 1.x superblocks at its start or end
 * (detect_LinuxMd1). The first member seen creates the record, keyed by the set's identity. Later
 * members find that record with FindRaidRecord and claim their slot, after which SumMemberSizes
 * recomputes the sizes that depend on which members are present. For 1.x, event counts decide
 * whose superblock describes the array and which members are set aside as stale. IsLinuxRaidMember
 * reads a storage itself and tests it for either superblock kind.
 */
#include "volumes/raid/raid_detect_linux.h"

#include <algorithm>
#include <vector>

#include "common/endian.h"
#include "common/func.h"
#include "common/log.h"
#include "volumes/raid/md_raid0_zones.h"
#include "volumes/raid/raid_detect.h"
#include "storage/bus_manager.h"

namespace vandrel {

// Sums the first 1024 words twice: once with end-around carry, once modulo 2^32. The stored
// checksum at byte 152 is part of the sum, so when it equals the sum of the other words the total
// is twice the stored value; for example, other words summing to 1000 with 1000 stored give 2000.
// Either sum within 4 of that doubled value passes, and a zero sum never does.
bool LinuxSuperblockChecksumOk(std::span<const std::uint8_t> superblock, bool logFailure) {
  if (superblock.size() < kMd090SuperblockBytes) return false;
  std::uint32_t withCarry = 0;
  std::uint32_t plain = 0;
  std::uint32_t carry = 0;
  for (std::size_t i = 0; i < 1024; ++i) {
    const std::uint32_t word = Le32(superblock, i * 4);
    const std::uint64_t sum = std::uint64_t{withCarry} + word + carry;
    withCarry = static_cast<std::uint32_t>(sum);
    carry = static_cast<std::uint32_t>(sum >> 32);
    plain += word;
  }
  // The last carry is folded back in, as end-around addition needs.
  withCarry += carry;
  const std::uint32_t stored = Le32(superblock, 152);
  const auto near = [stored](std::uint32_t value) {
    const auto diff = static_cast<std::int32_t>(value - 2 * stored);
    return diff >= -4 && diff <= 4;
  };
  if (withCarry != 0 && plain != 0 && (near(plain) || near(withCarry))) return true;
  if (logFailure) {
    LogText("Linux detect. CheckSum Error");
    LogText(Sprintf("Linux.Detect.CheckSum linux: %u, diff: %2d", withCarry,
                    static_cast<std::int32_t>(2 * stored - withCarry)));
    LogText(Sprintf("Linux.Detect.CheckSum default: %u, diff: %2d", plain, static_cast<std::int32_t>(2 * stored - plain)));
  }
  return false;
}

bool IsLinuxRaidMember(TStorage* volume) {
  if (volume == nullptr || volume->SectorCount <= 0 || volume->SectorSize <= 0) return false;
  // Positions in 512-byte units, converted to this storage's sectors.
  const std::int64_t units = volume->Size / 512;
  // Example: 1,000,000 units round down to 999,936, then step back 128 to unit 999,808. A storage
  // under 256 units starts at unit 0.
  const std::int64_t startUnit = std::max<std::int64_t>(0, (units / 128) * 128 - 128);
  const std::int64_t startByte = startUnit * 512;
  // On sectors larger than 512 bytes the position must fall on a sector boundary, or the storage
  // is not taken as a member.
  if (startByte % volume->SectorSize != 0) return false;
  const std::int64_t sector = startByte / volume->SectorSize;
  const std::int64_t wanted = (kMd090SuperblockBytes + volume->SectorSize - 1) / volume->SectorSize;
  if (sector + wanted > volume->SectorCount) return false;
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(wanted * volume->SectorSize));
  if (!volume->Open(true, false, false)) return false;
  bool member = volume->ReadSectors(buffer.data(), static_cast<std::int32_t>(wanted), sector) &&
                LinuxSuperblockChecksumOk(buffer, false);
  // A 1.0 superblock sits in the last 8 KiB, rounded down to 4 KiB.
  const auto md1Units = static_cast<std::uint64_t>(units);
  const auto md1 = Md1SuperblockSector(TMdMinorVersion::V10, md1Units);
  // The 1.0 check runs only when no 0.90 superblock passed and sectors are 512 bytes; its position
  // is counted in 512-byte units.
  if (!member && md1 && volume->SectorSize == 512 &&
      static_cast<std::int64_t>(*md1) + static_cast<std::int64_t>(kMd1SuperblockBytes / 512) <= volume->SectorCount) {
    std::vector<std::uint8_t> block(kMd1SuperblockBytes);
    std::string why;
    member = volume->ReadSectors(block.data(), static_cast<std::int32_t>(kMd1SuperblockBytes / 512),
                                 static_cast<std::int64_t>(*md1)) &&
             ParseMd1Superblock(block, TMdMinorVersion::V10, *md1, md1Units, why).has_value();
  }
  // Closed after both checks, whatever their result.
  volume->Close(false);
  return member;
}

}  // namespace vandrel

// ------------------------------------------------------------ detect_Linux

namespace vandrel {

namespace {

// Descriptors begin at byte 512, 128 bytes each, 27 of them. This disk's own descriptor sits at
// byte 3968.
constexpr std::size_t kDescriptors = 512;
constexpr std::size_t kDescriptorBytes = 128;
constexpr std::size_t kDescriptorCount = 27;
constexpr std::size_t kThisDisk = 3968;
// Ident byte that marks an entry whose descriptor was found (a descriptor
// of all zeros is otherwise indistinguishable from an empty entry).
constexpr std::size_t kIdentFilled = 16;
// Bit 0 of a descriptor's state word. Descriptors with it set get no member slot.
constexpr std::uint32_t kDescriptorFaulty = 1;

// Word n of the superblock, read little-endian at byte 4n.
std::uint32_t Word(ByteSpan sb, std::size_t word) { return Le32(sb, 4 * word); }

// The md RAID 5 algorithm numbers.
TRaidLayout ParityLayout(std::uint32_t layout) {
  switch (layout) {
    case 0: return TRaidLayout::LeftAsymmetric;
    case 1: return TRaidLayout::RightAsymmetric;
    case 2: return TRaidLayout::LeftSymmetric;
    case 3: return TRaidLayout::RightSymmetric;
    // The caller refuses any other number.
    default: return TRaidLayout::ByFamily;
  }
}

// md RAID 10 in either metadata version: the copies placed by the layout
// word over members of `memberSectors` used sectors.
void SetMdRaid10Record(TRaidInfo& info, std::uint32_t layout, std::int64_t memberSectors) {
  info.Type = TRaidType::Raid10;
  info.Layout = TRaidLayout::MdRaid10;
  info.FamilyLayout = layout;
  // A chunk md could not have written is refused with its own reason.
  const auto geometry = MdRaid10Geometry(layout, info.DiskCount, std::max(info.StripeSize, 1), memberSectors);
  info.SizeInSector = geometry ? geometry->ArraySectors : 0;
  if (!geometry && info.Refusal.empty())
    info.Refusal = Sprintf("raid10 layout %#x over %d members", layout, static_cast<int>(info.DiskCount));
}

// Sizes that add up from the members found: linear's sum; raid0's zones
// once every member is there (an incomplete one reads no further than its
// smallest member's rows, and not at all where a member is missing).
void SumMemberSizes(TRaidInfo& info) {
  if (info.Type == TRaidType::Span) {
    info.SizeInSector = 0;
    for (const TRaidMember& member : info.Members) info.SizeInSector += member.Size;
  } else if (info.Type == TRaidType::Stripe) {
    // Until every member is present the size is the smallest present member times the member
    // count. Example: members of 900 and 1000 found out of 3 give 2700.
    std::int64_t smallest = -1;
    for (const TRaidMember& member : info.Members)
      if (member.Disk != nullptr && (smallest < 0 || member.Size < smallest)) smallest = member.Size;
    info.SizeInSector = std::max<std::int64_t>(smallest, 0) * info.DiskCount;
    // Zones need every member's size, so an incomplete md raid0 keeps that estimate.
    if (info.Layout != TRaidLayout::MdRaid0 || PresentMemberCount(info) != info.DiskCount) return;
    std::vector<std::int64_t> sizes;
    for (const TRaidMember& member : info.Members) sizes.push_back(member.Size);
    std::string why;
    // When the zones fail, the estimate stays and a refusal is set only if none is recorded yet.
    const auto zones = MdRaid0Geometry(sizes, std::max(info.StripeSize, 1), info.FamilyLayout, why);
    if (zones) {
      info.SizeInSector = zones->ArraySectors();
    } else if (info.Refusal.empty()) {
      info.Refusal = why;
      LogText(Sprintf("Linux raid %s is not read: %s", info.Name.c_str(), why.c_str()));
    }
  }
}

}  // namespace

bool detect_Linux(RaidTail tail, TStorage* storage, TRaidInfoArray& list) {
  if (storage == nullptr || storage->SectorSize <= 0 || storage->Size <= 0) return false;
  // Superblock position in 512-byte units: the last 64 KiB-aligned 64 KiB.
  const std::int64_t units = storage->Size / 512;
  // Example: 2,000 units give 1,920 - 128 = 1,792. A storage under 128 units has no position and
  // is skipped.
  const std::int64_t sbUnit = (units / 128) * 128 - 128;
  if (sbUnit < 0) return false;
  const std::int64_t tailStart = storage->Size - static_cast<std::int64_t>(tail.size());
  // The superblock must lie wholly inside the tail buffer, which ends at the storage's end.
  const std::int64_t offset = sbUnit * 512 - tailStart;
  if (offset < 0 || offset + static_cast<std::int64_t>(kMd090SuperblockBytes) > static_cast<std::int64_t>(tail.size()))
    return false;
  const ByteSpan sb = tail.subspan(static_cast<std::size_t>(offset), kMd090SuperblockBytes);
  // The magic word must match before any checksum is computed.
  if (Le32(sb, 0) != 0xA92B4EFC) return false;
  if (!LinuxSuperblockChecksumOk(sb, true)) return false;

  const auto level = static_cast<std::int32_t>(Word(sb, 7));
  const std::uint32_t layout = Word(sb, 64);
  // The data area ends where the superblock's 64 KiB begin.
  const std::int64_t storageUnits = units;
  const auto memberSize = [&] {
    // The size word doubled into 512-byte units, but never past the storage or the superblock's
    // start. A zero or negative result falls back to the superblock's start.
    std::int64_t m = std::min<std::int64_t>(2 * std::int64_t{Word(sb, 8)}, std::min(storageUnits, sbUnit));
    if (m <= 0) m = sbUnit;
    return m;
  };

  std::array<std::uint8_t, 32> key{};
  // The key is words 5 and 13..15, then words 10, 7, 8 and 65 (read below as member count, level,
  // size and chunk). Members must agree on all eight words to share a record.
  const std::size_t keyWords[] = {5, 13, 14, 15, 10, 7, 8, 65};
  for (std::size_t k = 0; k < 8; ++k)
    for (std::size_t b = 0; b < 4; ++b) key[4 * k + b] = sb[4 * keyWords[k] + b];

  std::int32_t index = FindRaidRecord(list, key);
  if (index < 0) {
    TRaidInfo info;
    info.Name = Sprintf("Linux volume %d", static_cast<int>(list.size() + 1));
    info.Vendor = "Linux Raid";
    info.Base = TRaidFamily::Linux;
    // The member count is clamped to 2..16; mirror and parity levels adjust it further below.
    info.DiskCount = static_cast<std::int32_t>(std::clamp<std::uint32_t>(Word(sb, 10), 2, 16));
    info.SectorSize = 512;
    // Chunk in sectors, at most 4096; for example, 65,536 bytes give 128.
    info.StripeSize = static_cast<std::int32_t>(std::min<std::uint32_t>(Word(sb, 65) / 512, 4096));
    const std::int64_t m = memberSize();
    switch (level) {
      case -1:
        // Members of a linear array differ in size: each contributes its own
        // data area, summed as the members are found.
        info.Type = TRaidType::Span;
        info.SizeInSector = 0;
        break;
      case 0:
        // Each member stripes all of its data area, zone after zone when
        // their sizes differ; the size adds up as the members are found.
        info.Type = TRaidType::Stripe;
        info.Layout = TRaidLayout::MdRaid0;
        info.FamilyLayout = layout;
        info.SizeInSector = 0;
        break;
      case 1:
        info.Type = TRaidType::Mirror;
        // A mirror record always has two members, whatever the superblock counts.
        info.DiskCount = 2;
        info.SizeInSector = m;
        break;
      case 4:
        info.Type = TRaidType::Raid4;
        // Parity arrays take at least three members, and the size is (members - 1) members' worth
        // of data.
        info.DiskCount = std::max(info.DiskCount, 3);
        info.SizeInSector = m * (info.DiskCount - 1);
        break;
      case 5:
        info.Type = TRaidType::Raid5;
        info.DiskCount = std::max(info.DiskCount, 3);
        info.SizeInSector = m * (info.DiskCount - 1);
        info.Layout = ParityLayout(layout);
        // An unsupported algorithm leaves an Unknown record with a refusal rather than a guessed
        // placement.
        if (info.Layout == TRaidLayout::ByFamily) {
          LogText(Sprintf("Linux raid 5 layout %u is not supported", layout));
          info.Type = TRaidType::Unknown;
          info.Refusal = Sprintf("raid5 layout %u", layout);
        }
        break;
      case 10: {
        // The layout word packs near copies in bits 0..7, far copies in bits 8..15 and an offset
        // flag in bit 16. Example: 0x102 is two near copies and one far.
        const std::uint32_t nearCopies = layout & 0xFF;
        const std::uint32_t farCopies = (layout >> 8) & 0xFF;
        const bool offsetCopies = (layout & 0x10000) != 0;
        info.SizeInSector = m * (info.DiskCount / 2);
        if (farCopies == 1 && !offsetCopies && nearCopies == 2) {
          // Near copies sit side by side: pairs of members for an even
          // count, copies running on across the members for an odd one.
          if (info.DiskCount % 2 == 0) {
            info.Type = TRaidType::Raid10;
          } else {
            info.Type = TRaidType::Raid1E;
            info.Layout = TRaidLayout::Interleaved;
            // Example: 1000 sectors per member, 3 members and a 128-sector chunk give 1500,
            // rounded down to 1408.
            info.SizeInSector = m * info.DiskCount / 2 / std::max(info.StripeSize, 1) * std::max(info.StripeSize, 1);
          }
        } else if (farCopies == 1 && !offsetCopies && nearCopies == 1) {
          // One near copy and one far copy is plain striping over every member.
          info.Type = TRaidType::Stripe;
          info.SizeInSector = m * info.DiskCount;
        } else {
          // Far and offset copies, and near copies other than two.
          SetMdRaid10Record(info, layout, m);
        }
        break;
      }
      default:
        info.Type = TRaidType::Unknown;
        info.SizeInSector = m;
        info.Refusal = Sprintf("unknown md level %d", level);
        LogText("Unknown Linux raid types");
    }
    // A chunk is a power-of-two number of sectors; anything else names no
    // layout md could have written.
    const std::uint32_t chunkBytes = Word(sb, 65);
    const bool striped = level == 0 || level == 4 || level == 5 || level == 10;
    // Example: 65,536 bytes is 128 sectors and passes; 98,304 bytes is 192 sectors, and 192 & 191
    // is 128, so it is refused.
    if (striped && info.Refusal.empty() &&
        (chunkBytes < 512 || chunkBytes % 512 != 0 || ((chunkBytes / 512) & (chunkBytes / 512 - 1)) != 0))
      info.Refusal = Sprintf("chunk size of %u bytes is not a power-of-two multiple of 512", chunkBytes);
    if (!info.Refusal.empty()) LogText(Sprintf("Linux raid %s is not read: %s", info.Name.c_str(), info.Refusal.c_str()));
    // The record's Id is the key built above, so later members carrying the same key find it.
    info.Id = key;
    info.Members.resize(static_cast<std::size_t>(info.DiskCount));
    for (std::size_t g = 0; g < kDescriptorCount; ++g) {
      const std::size_t at = kDescriptors + kDescriptorBytes * g;
      // A descriptor's raid_disk word is the member's role in the array.
      const std::uint32_t role = Le32(sb, at + 12);
      // Roles at or beyond the member count, and faulty descriptors, get no slot.
      if (role >= static_cast<std::uint32_t>(info.DiskCount) || (Le32(sb, at + 16) & kDescriptorFaulty) != 0) continue;
      TRaidMember& member = info.Members[role];
      // The first descriptor naming a role keeps it; later descriptors for the same role are
      // ignored.
      if (member.Ident[kIdentFilled] != 0) continue;
      for (std::size_t b = 0; b < 16; ++b) member.Ident[b] = sb[at + b];
      member.Ident[kIdentFilled] = 1;
      // Linear and raid0 members start at size 0 and get their real size once their disk is found,
      // so unfound members add nothing to the sums.
      member.Size = level == -1 || level == 0 ? 0 : m;
      member.Index = static_cast<std::uint8_t>(role);
    }
    list.push_back(std::move(info));
    index = static_cast<std::int32_t>(list.size() - 1);
  }
  TRaidInfo& info = list[static_cast<std::size_t>(index)];
  for (std::size_t g = 0; g < info.Members.size(); ++g) {
    TRaidMember& member = info.Members[g];
    // An entry is this disk when its 16 stored descriptor bytes equal the disk's own descriptor at
    // byte 3968. The loop does not stop at the first match.
    if (member.Ident[kIdentFilled] == 0 || !std::equal(member.Ident.begin(), member.Ident.begin() + 16, sb.begin() + kThisDisk))
      continue;
    member.Disk = storage;
    member.Offset = 0;
    member.Start = 0;
    member.VolumeStart = 0;
    // Linear members use everything before the superblock, and raid0 members the same rounded down
    // to whole chunks. Others keep the size set at creation unless it is not positive.
    if (info.Type == TRaidType::Span)
      member.Size = sbUnit;
    else if (info.Layout == TRaidLayout::MdRaid0)
      member.Size = sbUnit / std::max(info.StripeSize, 1) * std::max(info.StripeSize, 1);
    else if (member.Size <= 0)
      member.Size = memberSize();
    member.Index = static_cast<std::uint8_t>(g);
  }
  // Recomputed after every member, since span and raid0 sizes depend on which members are present.
  SumMemberSizes(info);
  // True even when no entry matched this disk, because the superblock itself was recognised.
  return true;
}

}  // namespace vandrel

// ------------------------------------------------------------ md 1.x

namespace vandrel {

namespace {

// Written into bytes 16..19 of a 1.x record's Id, after the 16-byte set UUID.
constexpr std::array<std::uint8_t, 4> kMd1KeyMark = {'m', 'd', '1', 'x'};
constexpr std::uint32_t kMaxMd1Members = 64;
// Chunks above 1 GiB are no md chunk size; they would only make reads huge.
constexpr std::uint32_t kMaxMd1Chunk = 1u << 21;
// Caps sizes and offsets read from the superblock before they become signed values.
constexpr std::uint64_t kMaxMd1Sectors = std::uint64_t{1} << 48;

// The superblock's bytes at `sector` (512-byte units) if the head or tail holds them.
ByteSpan Md1Bytes(RaidTail head, RaidTail tail, const TStorage* storage, std::uint64_t sector) {
  // Example: sector 8 is byte 4096, served from the head when the head holds 4096 +
  // kMd1SuperblockBytes bytes; otherwise the position is mapped into the tail, which ends at the
  // storage's end.
  const std::uint64_t at = sector * 512;
  if (at + kMd1SuperblockBytes <= head.size()) return head.subspan(static_cast<std::size_t>(at), kMd1SuperblockBytes);
  const auto size = static_cast<std::uint64_t>(storage->Size);
  if (tail.size() > size || at < size - tail.size()) return {};
  const std::uint64_t offset = at - (size - tail.size());
  if (offset + kMd1SuperblockBytes > tail.size()) return {};
  return tail.subspan(static_cast<std::size_t>(offset), kMd1SuperblockBytes);
}

bool Power2(std::uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

// md's RAID 5 and RAID 6 algorithm numbers.
std::optional<TRaidLayout> MdParityLayout(std::uint32_t layout, bool raid6) {
  switch (layout) {
    case 0: return TRaidLayout::LeftAsymmetric;
    case 1: return TRaidLayout::RightAsymmetric;
    case 2: return TRaidLayout::LeftSymmetric;
    case 3: return TRaidLayout::RightSymmetric;
    case 4: return TRaidLayout::ParityFirst;
    case 5: return TRaidLayout::ParityLast;
    default: break;
  }
  // Numbers 16..20 are RAID 6 placements only; for RAID 5 they are refused.
  if (!raid6) return std::nullopt;
  switch (layout) {
    case 16: return TRaidLayout::LeftAsymmetric6;
    case 17: return TRaidLayout::RightAsymmetric6;
    case 18: return TRaidLayout::LeftSymmetric6;
    case 19: return TRaidLayout::RightSymmetric6;
    case 20: return TRaidLayout::ParityFirst6;
    default: return std::nullopt;
  }
}

// The sectors of a member that belong to the array, as md takes them.
std::int64_t Md1MemberSize(const TMdSuperblock1& s) {
  if (s.Level == -1 || s.Level == 0) {
    // linear and raid0 use each member's whole data area, in whole chunks.
    const std::uint64_t chunk = s.ChunkSize > 0 && s.ChunkSize <= kMaxMd1Chunk ? s.ChunkSize : 1;
    return static_cast<std::int64_t>(s.DataSize / chunk * chunk);
  }
  return static_cast<std::int64_t>(s.Size);
}

// The record of an array as superblock `s` describes it, without members.
TRaidInfo Md1Record(const TMdSuperblock1& s) {
  TRaidInfo info;
  info.Name = s.SetName;
  info.Vendor = "Linux Raid";
  info.Base = TRaidFamily::Linux;
  info.SectorSize = 512;
  std::copy(s.SetUuid.begin(), s.SetUuid.end(), info.Id.begin());
  std::copy(kMd1KeyMark.begin(), kMd1KeyMark.end(), info.Id.begin() + 16);
  // Only the first reason is kept; later checks still run and still fill in the record.
  const auto refuse = [&info](std::string why) {
    if (info.Refusal.empty()) info.Refusal = std::move(why);
  };
  if (s.RaidDisks == 0 || s.RaidDisks > kMaxMd1Members) refuse(Sprintf("%u members", s.RaidDisks));
  // Clamped even when refused, so Members can always be sized.
  info.DiskCount = static_cast<std::int32_t>(std::clamp<std::uint32_t>(s.RaidDisks, 1, kMaxMd1Members));
  const std::int64_t n = info.DiskCount;
  const bool striped = s.Level == 0 || s.Level == 4 || s.Level == 5 || s.Level == 6 || s.Level == 10;
  if (striped && !Power2(s.ChunkSize)) refuse(Sprintf("chunk size of %u sectors is not a power of two", s.ChunkSize));
  if (s.ChunkSize > kMaxMd1Chunk) refuse(Sprintf("chunk size of %u sectors", s.ChunkSize));
  info.StripeSize = static_cast<std::int32_t>(std::min(s.ChunkSize, kMaxMd1Chunk));
  if (s.Size > kMaxMd1Sectors || s.DataSize > kMaxMd1Sectors) refuse("member size beyond any disk");
  if ((s.FeatureMap & kMdFeatureReshapeActive) != 0) refuse("a reshape is in progress");
  const std::int64_t size = std::min<std::int64_t>(Md1MemberSize(s), static_cast<std::int64_t>(kMaxMd1Sectors));
  const std::int64_t chunk = std::max<std::int64_t>(info.StripeSize, 1);
  // Each member's size rounded down to whole chunks. Example: 1000 sectors with 128-sector chunks
  // give 896, and a six-member RAID 6 then gives 896 × 4 = 3584.
  const std::int64_t rows = size / chunk * chunk;
  switch (s.Level) {
    case -1: info.Type = TRaidType::Span; break;
    case 0:
      info.Type = TRaidType::Stripe;
      info.Layout = TRaidLayout::MdRaid0;
      info.FamilyLayout = s.Layout;
      break;
    case 1:
      info.Type = TRaidType::Mirror;
      info.SizeInSector = size;
      break;
    case 4:
      info.Type = TRaidType::Raid4;
      info.Layout = TRaidLayout::ParityLast;
      info.SizeInSector = rows * (n - 1);
      if (n < 2) refuse("raid4 of one member");
      break;
    case 5: {
      const auto layout = MdParityLayout(s.Layout, false);
      if (!layout) refuse(Sprintf("raid5 layout %u", s.Layout));
      // The fixed placements are RAID 4's.
      const bool fixed = layout == TRaidLayout::ParityFirst || layout == TRaidLayout::ParityLast;
      info.Type = fixed ? TRaidType::Raid4 : TRaidType::Raid5;
      info.Layout = layout.value_or(TRaidLayout::ByFamily);
      info.SizeInSector = rows * (n - 1);
      if (n < 2) refuse("raid5 of one member");
      break;
    }
    case 6: {
      const auto layout = MdParityLayout(s.Layout, true);
      if (!layout) refuse(Sprintf("raid6 layout %u", s.Layout));
      info.Type = TRaidType::Raid6;
      info.Layout = layout.value_or(TRaidLayout::ByFamily);
      info.SizeInSector = rows * (n - 2);
      if (n < 4) refuse(Sprintf("raid6 of %lld members", static_cast<long long>(n)));
      break;
    }
    // Needs DiskCount and StripeSize, which are set above.
    case 10: SetMdRaid10Record(info, s.Layout, size); break;
    default:
      info.Type = TRaidType::Unknown;
      refuse(Sprintf("unknown md level %d", s.Level));
  }
  info.Members.resize(static_cast<std::size_t>(info.DiskCount));
  for (TRaidMember& member : info.Members) {
    // Linear and striped members start at 0 so that unfound members add nothing. Every slot starts
    // as missing until a disk claims it.
    member.Size = info.Type == TRaidType::Span || info.Type == TRaidType::Stripe ? 0 : size;
    member.State = "missing";
  }
  for (std::size_t i = 0; i < info.Members.size(); ++i) info.Members[i].Index = static_cast<std::uint8_t>(i);
  return info;
}

// The fields all members of one array agree on.
bool SameGeometry(const TMdSuperblock1& s, const TRaidInfo& info) {
  // Rebuilding a record from the new superblock compares exactly the fields Md1Record derives.
  // Span and stripe sizes are left out because they grow as members are found.
  const TRaidInfo other = Md1Record(s);
  return other.Type == info.Type && other.DiskCount == info.DiskCount && other.StripeSize == info.StripeSize &&
         other.Layout == info.Layout && other.FamilyLayout == info.FamilyLayout &&
         (info.Type == TRaidType::Span || info.Type == TRaidType::Stripe || other.SizeInSector == info.SizeInSector);
}

// The highest event count among placed members; unplaced slots do not count.
std::uint64_t RecordEvents(const TRaidInfo& info) {
  std::uint64_t events = 0;
  for (const TRaidMember& member : info.Members)
    if (member.Disk != nullptr) events = std::max(events, member.Events);
  return events;
}

}  // namespace

std::optional<TMdSuperblock1> FindMd1Superblock(RaidTail head, RaidTail tail, const TStorage* storage) {
  if (storage == nullptr || storage->Size <= 0) return std::nullopt;
  const auto units = static_cast<std::uint64_t>(storage->Size) / 512;
  // Tries 1.2, then 1.1, then 1.0. The first that parses wins, and each refused parse is logged
  // before the next one is tried.
  for (const TMdMinorVersion minor : {TMdMinorVersion::V12, TMdMinorVersion::V11, TMdMinorVersion::V10}) {
    const auto sector = Md1SuperblockSector(minor, units);
    if (!sector) continue;
    const ByteSpan bytes = Md1Bytes(head, tail, storage, *sector);
    // The magic and a second word of 1 are checked before the full parse.
    if (bytes.size() < 4 || Le32(bytes, 0) != 0xA92B4EFC || Le32(bytes, 4) != 1) continue;
    std::string why;
    auto found = ParseMd1Superblock(bytes, minor, *sector, units, why);
    if (found) return found;
    LogText(Sprintf("md %s superblock at sector %llu refused: %s", Md1VersionName(minor).c_str(),
                    static_cast<unsigned long long>(*sector), why.c_str()));
  }
  return std::nullopt;
}

bool detect_LinuxMd1(RaidTail head, RaidTail tail, TStorage* storage, TRaidInfoArray& list) {
  const auto found = FindMd1Superblock(head, tail, storage);
  if (!found) return false;
  const TMdSuperblock1& s = *found;
  // A member with any other sector size is reported as recognised but placed nowhere.
  if (storage->SectorSize != 512) {
    LogText(Sprintf("md %s member with %d-byte sectors is not read", Md1VersionName(s.Minor).c_str(),
                    storage->SectorSize));
    return true;
  }
  TRaidMember member;
  member.Disk = storage;
  member.Offset = static_cast<std::int64_t>(std::min(s.DataOffset, kMaxMd1Sectors));
  member.Size = std::min<std::int64_t>(Md1MemberSize(s), static_cast<std::int64_t>(kMaxMd1Sectors));
  member.Events = s.Events;
  member.Version = Md1VersionName(s.Minor);
  member.State = "active";
  std::copy(s.DeviceUuid.begin(), s.DeviceUuid.end(), member.Ident.begin());
  const std::uint16_t role = s.Role();
  // Roles above 255 are clamped only for Index; the full role still decides the slot below.
  member.Index = static_cast<std::uint8_t>(std::min<std::uint16_t>(role, 255));

  std::array<std::uint8_t, 32> key{};
  std::copy(s.SetUuid.begin(), s.SetUuid.end(), key.begin());
  std::copy(kMd1KeyMark.begin(), kMd1KeyMark.end(), key.begin() + 16);
  std::int32_t index = FindRaidRecord(list, key);
  if (index < 0) {
    list.push_back(Md1Record(s));
    index = static_cast<std::int32_t>(list.size() - 1);
  }
  TRaidInfo& info = list[static_cast<std::size_t>(index)];
  // Lists the member under Unused with its reason, and still reports it as recognised.
  const auto leaveOut = [&info, &member](std::string state) {
    member.State = std::move(state);
    info.Unused.push_back(member);
    return true;
  };
  const std::uint64_t events = RecordEvents(info);
  const bool anyPlaced = PresentMemberCount(info) > 0;
  // While no member is placed, any event count is accepted.
  if (anyPlaced && s.Events < events)
    return leaveOut(Sprintf("stale (events %llu, the array's %llu)", static_cast<unsigned long long>(s.Events),
                            static_cast<unsigned long long>(events)));
  if (anyPlaced && s.Events > events) {
    // This member is fresher: its superblock describes the array, and the
    // members placed so far hold older data.
    TRaidInfo fresh = Md1Record(s);
    // Members left out earlier stay listed alongside the ones that have just become stale.
    fresh.Unused = std::move(info.Unused);
    for (TRaidMember& old : info.Members) {
      if (old.Disk == nullptr) continue;
      old.State = Sprintf("stale (events %llu, the array's %llu)", static_cast<unsigned long long>(old.Events),
                          static_cast<unsigned long long>(s.Events));
      fresh.Unused.push_back(old);
    }
    // Assigning through the reference replaces the record in the list in place, so its index is
    // unchanged.
    info = std::move(fresh);
  } else if (anyPlaced && !SameGeometry(s, info)) {
    return leaveOut("metadata differs from the other members'");
  }
  if (role == kMdRoleSpare) return leaveOut("spare");
  if (role == kMdRoleFaulty) return leaveOut("faulty");
  if (role == kMdRoleJournal) return leaveOut("journal");
  // Checked against the current record, which may just have been rebuilt from this very
  // superblock.
  if (role >= info.Members.size()) return leaveOut(Sprintf("role %u out of range", role));
  if ((s.FeatureMap & kMdFeatureRecoveryOffset) != 0)
    return leaveOut(Sprintf("being rebuilt (valid to sector %llu)", static_cast<unsigned long long>(s.RecoveryOffset)));
  TRaidMember& slot = info.Members[role];
  // When two disks claim one role, the second is left out.
  if (slot.Disk != nullptr) return leaveOut(Sprintf("role %u taken by another member", role));
  // Redundant levels need the whole per-member array size on the disk. Linear and raid0 members
  // are measured by their data size instead.
  if (info.Type != TRaidType::Span && info.Type != TRaidType::Stripe && s.DataSize < s.Size)
    return leaveOut("holds less than the array uses");
  slot = member;
  // Recomputes the span and raid0 sizes now that one more member is present.
  SumMemberSizes(info);
  return true;
}

}  // namespace vandrel
