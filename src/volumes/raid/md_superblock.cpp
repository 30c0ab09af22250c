/*
 * Reads and checks md version 1 member superblocks. Md1SuperblockSector gives where each minor
 * version expects the superblock. ParseMd1Superblock checks the magic, major version, role table
 * size, checksum and stored self-location before decoding the fields, and finally checks that the
 * data area fits on the member clear of the superblock. The remaining functions format the
 * version, UUID and level for display.
 */
#include "volumes/raid/md_superblock.h"

#include "common/endian.h"
#include "common/func.h"

namespace vandrel {

namespace {

constexpr std::uint32_t kMdMagic = 0xA92B4EFC;
constexpr std::uint32_t kMdMajorVersion = 1;

// Field offsets of the superblock.
constexpr std::size_t kMagic = 0;
constexpr std::size_t kMajorVersion = 4;
constexpr std::size_t kFeatureMap = 8;
constexpr std::size_t kSetUuid = 16;
constexpr std::size_t kSetName = 32;
constexpr std::size_t kSetNameBytes = 32;
constexpr std::size_t kCtime = 64;
constexpr std::size_t kLevel = 72;
constexpr std::size_t kLayout = 76;
constexpr std::size_t kSize = 80;
constexpr std::size_t kChunkSize = 88;
constexpr std::size_t kRaidDisks = 92;
constexpr std::size_t kBitmapOffset = 96;
constexpr std::size_t kDataOffset = 128;
constexpr std::size_t kDataSize = 136;
constexpr std::size_t kSuperOffset = 144;
constexpr std::size_t kRecoveryOffset = 152;
constexpr std::size_t kDevNumber = 160;
constexpr std::size_t kDeviceUuid = 168;
constexpr std::size_t kBblogSize = 186;
constexpr std::size_t kBblogOffset = 188;
constexpr std::size_t kUtime = 192;
constexpr std::size_t kEvents = 200;
constexpr std::size_t kResyncOffset = 208;
constexpr std::size_t kSbCsum = 216;
constexpr std::size_t kMaxDev = 220;
constexpr std::size_t kDevRoles = 256;
// The role table must fit in the superblock's 4 KiB.
constexpr std::uint32_t kMaxDevLimit = (kMd1SuperblockBytes - kDevRoles) / 2;
// Applied to ctime and utime, this keeps their low 40 bits and drops the upper 24.
constexpr std::uint64_t kTimeMask = (std::uint64_t{1} << 40) - 1;

std::array<std::uint8_t, 16> Uuid(std::span<const std::uint8_t> sb, std::size_t at) {
  std::array<std::uint8_t, 16> uuid{};
  // Copies 16 single bytes from `at`, so byte order does not apply.
  for (std::size_t i = 0; i < uuid.size(); ++i) uuid[i] = Le8(sb, at + i);
  return uuid;
}

}  // namespace

std::uint16_t TMdSuperblock1::Role() const {
  // A dev_number past the table's end reports faulty instead of reading out of range.
  return DevNumber < DevRoles.size() ? DevRoles[DevNumber] : kMdRoleFaulty;
}

std::uint32_t Md1Checksum(std::span<const std::uint8_t> superblock, std::uint32_t maxDev) {
  // An oversize table or a short buffer yields 0 rather than a read past the span.
  if (maxDev > kMaxDevLimit) return 0;
  std::size_t size = kDevRoles + 2 * std::size_t{maxDev};
  if (superblock.size() < size) return 0;
  std::uint64_t sum = 0;
  std::size_t at = 0;
  for (; size >= 4; size -= 4, at += 4)
    if (at != kSbCsum) sum += Le32(superblock, at);
  // The size is 256 plus twice maxDev, so the remainder is 0 or 2 bytes. An odd maxDev leaves one
  // trailing 16-bit role.
  if (size == 2) sum += Le16(superblock, at);
  // Folds the carries back in: a sum of 0x100000005 gives 5 + 1 = 6.
  return static_cast<std::uint32_t>((sum & 0xFFFFFFFF) + (sum >> 32));
}

std::optional<std::uint64_t> Md1SuperblockSector(TMdMinorVersion minor, std::uint64_t memberSectors) {
  switch (minor) {
    case TMdMinorVersion::V10:
      // 8 KiB before the end, rounded down to 4 KiB.
      if (memberSectors < 16 + 8) return std::nullopt;
      // Worked example: 1001 sectors gives 985 & ~7 = 984. The 24-sector minimum keeps the result
      // at 8 or more.
      return (memberSectors - 16) & ~std::uint64_t{7};
    // A 1.1 superblock sits at sector 0 and a 1.2 at sector 8. Each needs the 8 sectors of its 4
    // KiB block to fit on the member.
    case TMdMinorVersion::V11: return memberSectors >= 8 ? std::optional<std::uint64_t>(0) : std::nullopt;
    case TMdMinorVersion::V12: return memberSectors >= 16 ? std::optional<std::uint64_t>(8) : std::nullopt;
  }
  return std::nullopt;
}

std::optional<TMdSuperblock1> ParseMd1Superblock(std::span<const std::uint8_t> sb, TMdMinorVersion minor,
                                                 std::uint64_t superOffset, std::uint64_t memberSectors,
                                                 std::string& why) {
  // Checking for at least kDevRoles bytes first lets every fixed field below be read from the
  // span.
  if (sb.size() < kDevRoles || Le32(sb, kMagic) != kMdMagic) {
    why = "no md superblock";
    return std::nullopt;
  }
  if (Le32(sb, kMajorVersion) != kMdMajorVersion) {
    why = Sprintf("md superblock major version %u", Le32(sb, kMajorVersion));
    return std::nullopt;
  }
  TMdSuperblock1 s;
  s.Minor = minor;
  s.MaxDev = Le32(sb, kMaxDev);
  // The size is computed in size_t, so 2 * MaxDev cannot wrap. Rejecting here keeps both the
  // checksum and the role loop inside the span.
  if (s.MaxDev > kMaxDevLimit || sb.size() < kDevRoles + 2 * std::size_t{s.MaxDev}) {
    why = Sprintf("md superblock role table of %u entries", s.MaxDev);
    return std::nullopt;
  }
  s.Checksum = Le32(sb, kSbCsum);
  const std::uint32_t sum = Md1Checksum(sb, s.MaxDev);
  if (sum != s.Checksum) {
    why = Sprintf("md superblock checksum %08x, computed %08x", s.Checksum, sum);
    return std::nullopt;
  }
  s.SuperOffset = Le64(sb, kSuperOffset);
  if (s.SuperOffset != superOffset) {
    // A superblock of another version (a 1.2 one read as 1.0 inside a
    // member's data, say) names its own place.
    why = Sprintf("md superblock found at sector %llu names sector %llu", static_cast<unsigned long long>(superOffset),
                  static_cast<unsigned long long>(s.SuperOffset));
    return std::nullopt;
  }
  s.FeatureMap = Le32(sb, kFeatureMap);
  s.SetUuid = Uuid(sb, kSetUuid);
  s.SetName = LoadText(sb, kSetName, kSetNameBytes);
  s.CreationTime = Le64(sb, kCtime) & kTimeMask;
  s.Level = LeS32(sb, kLevel);
  s.Layout = Le32(sb, kLayout);
  s.Size = Le64(sb, kSize);
  s.ChunkSize = Le32(sb, kChunkSize);
  s.RaidDisks = Le32(sb, kRaidDisks);
  s.BitmapOffset = LeS32(sb, kBitmapOffset);
  s.DataOffset = Le64(sb, kDataOffset);
  s.DataSize = Le64(sb, kDataSize);
  s.RecoveryOffset = Le64(sb, kRecoveryOffset);
  s.DevNumber = Le32(sb, kDevNumber);
  s.DeviceUuid = Uuid(sb, kDeviceUuid);
  s.BadBlockLogSize = Le16(sb, kBblogSize);
  s.BadBlockLogOffset = LeS32(sb, kBblogOffset);
  s.UpdateTime = Le64(sb, kUtime) & kTimeMask;
  s.Events = Le64(sb, kEvents);
  s.ResyncOffset = Le64(sb, kResyncOffset);
  s.DevRoles.resize(s.MaxDev);
  for (std::uint32_t i = 0; i < s.MaxDev; ++i) s.DevRoles[i] = Le16(sb, kDevRoles + 2 * std::size_t{i});
  // The data must lie on the member, clear of the superblock.
  if (s.DataOffset > memberSectors || s.DataSize > memberSectors - s.DataOffset) {
    why = Sprintf("md data area %llu+%llu past the member's %llu sectors", static_cast<unsigned long long>(s.DataOffset),
                  static_cast<unsigned long long>(s.DataSize), static_cast<unsigned long long>(memberSectors));
    return std::nullopt;
  }
  // Data that starts at or before the superblock overlaps it when it runs past superOffset. Data
  // that starts after it overlaps when it begins inside the superblock's 8 sectors. For example, a
  // 1.2 superblock at 8 with DataOffset 2048 passes.
  const bool overlaps = s.DataOffset <= superOffset ? s.DataOffset + s.DataSize > superOffset
                                                    : superOffset + kMd1SuperblockBytes / 512 > s.DataOffset;
  // An empty data area is accepted wherever it lies.
  if (overlaps && s.DataSize > 0) {
    why = "md data area overlaps its superblock";
    return std::nullopt;
  }
  return s;
}

std::string Md1VersionName(TMdMinorVersion minor) {
  // The enum values 0, 1 and 2 are the minor digits.
  return Sprintf("1.%d", static_cast<int>(minor));
}

std::string MdUuidText(const std::array<std::uint8_t, 16>& uuid) {
  std::string text;
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    // A colon goes before every fourth byte after the first, giving four groups of eight hex
    // digits.
    if (i > 0 && i % 4 == 0) text.push_back(':');
    text += Sprintf("%02x", uuid[i]);
  }
  return text;
}

std::string MdLevelName(std::int32_t level) {
  switch (level) {
    case -1: return "linear";
    case 0: return "raid0";
    case 1: return "raid1";
    case 4: return "raid4";
    case 5: return "raid5";
    case 6: return "raid6";
    case 10: return "raid10";
    // Levels not listed return an empty string.
    default: return {};
  }
}

}  // namespace vandrel
