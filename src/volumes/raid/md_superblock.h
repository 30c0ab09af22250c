// The md 1.x member superblock: where versions 1.0, 1.1 and 1.2 keep it,
// its fields and its checksum. Positions and sizes are in 512-byte units,
// as md counts them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vandrel {

// What a superblock and its role table may occupy.
inline constexpr std::size_t kMd1SuperblockBytes = 4096;
// Bytes of the head a 1.1 or 1.2 superblock lies in.
inline constexpr std::size_t kMd1HeadBytes = 8192;

// dev_roles entries that name no slot of the array.
inline constexpr std::uint16_t kMdRoleSpare = 0xFFFF;
inline constexpr std::uint16_t kMdRoleFaulty = 0xFFFE;
inline constexpr std::uint16_t kMdRoleJournal = 0xFFFD;

// feature_map bits that change how the members must be read.
inline constexpr std::uint32_t kMdFeatureBitmap = 0x1;
inline constexpr std::uint32_t kMdFeatureRecoveryOffset = 0x2;
inline constexpr std::uint32_t kMdFeatureReshapeActive = 0x4;

enum class TMdMinorVersion : std::uint8_t { V10 = 0, V11 = 1, V12 = 2 };

struct TMdSuperblock1 {
  TMdMinorVersion Minor = TMdMinorVersion::V12;
  std::uint32_t FeatureMap = 0;
  std::array<std::uint8_t, 16> SetUuid{};
  std::string SetName;  // "host:name"
  std::uint64_t CreationTime = 0;  // seconds (the low 40 bits of ctime)
  std::int32_t Level = 0;
  std::uint32_t Layout = 0;
  std::uint64_t Size = 0;  // sectors of each member the array uses
  std::uint32_t ChunkSize = 0;  // sectors
  std::uint32_t RaidDisks = 0;
  std::int32_t BitmapOffset = 0;  // sectors from the superblock
  std::uint64_t DataOffset = 0;
  std::uint64_t DataSize = 0;
  std::uint64_t SuperOffset = 0;
  std::uint64_t RecoveryOffset = 0;
  std::uint32_t DevNumber = 0;
  std::array<std::uint8_t, 16> DeviceUuid{};
  std::uint16_t BadBlockLogSize = 0;  // sectors
  std::int32_t BadBlockLogOffset = 0;  // sectors from the superblock
  std::uint64_t UpdateTime = 0;
  std::uint64_t Events = 0;
  std::uint64_t ResyncOffset = 0;
  std::uint32_t Checksum = 0;
  std::uint32_t MaxDev = 0;
  std::vector<std::uint16_t> DevRoles;

  // This member's entry of the role table (kMdRoleFaulty when the table
  // does not reach its dev_number).
  std::uint16_t Role() const;
};

// The checksum md stores: 32-bit words of the superblock and role table
// summed into 64 bits with the checksum field taken as zero, then folded.
std::uint32_t Md1Checksum(std::span<const std::uint8_t> superblock, std::uint32_t maxDev);

// Decodes the superblock at the start of `bytes`, expected at `superOffset`
// (512-byte units) of a member of `memberSectors` units. Nothing, with the
// reason in `why`, for a wrong magic, version, location, role table size or
// checksum.
std::optional<TMdSuperblock1> ParseMd1Superblock(std::span<const std::uint8_t> bytes, TMdMinorVersion minor,
                                                 std::uint64_t superOffset, std::uint64_t memberSectors,
                                                 std::string& why);

// Where each minor version keeps its superblock on a member of
// `memberSectors` units; nothing when the member is too small.
std::optional<std::uint64_t> Md1SuperblockSector(TMdMinorVersion minor, std::uint64_t memberSectors);

// "1.0", "1.1", "1.2".
std::string Md1VersionName(TMdMinorVersion minor);
// The UUID as mdadm prints it: "daf8e7b2:07b349b5:a9fe002f:7744b038".
std::string MdUuidText(const std::array<std::uint8_t, 16>& uuid);
// The level as mdadm names it ("raid5", "linear"), or "" for none known.
std::string MdLevelName(std::int32_t level);

}  // namespace vandrel
