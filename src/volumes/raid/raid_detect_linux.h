// Linux software RAID (md, version 0.90 and 1.x superblocks).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "volumes/raid/md_superblock.h"
#include "volumes/raid/raid_storage.h"

namespace vandrel {

class TStorage;

// Bytes of a 0.90 superblock and where it sits: the last 64 KiB-aligned
// 64 KiB of the member.
inline constexpr std::uint32_t kMd090SuperblockBytes = 4096;

// The superblock checksum test (either summing convention is accepted).
bool LinuxSuperblockChecksumOk(std::span<const std::uint8_t> superblock, bool logFailure);

// Whether the volume carries an md member superblock (0.90 or 1.0) near its
// end, where a member's own data may begin with a file system.
bool IsLinuxRaidMember(TStorage* volume);

// The valid md 1.x superblock of a member, looked for where 1.2, 1.1 and
// 1.0 keep it: `head` holds the member's first kMd1HeadBytes, `tail` its
// last bytes. Superblocks that fail their checks are logged and skipped.
std::optional<TMdSuperblock1> FindMd1Superblock(std::span<const std::uint8_t> head, std::span<const std::uint8_t> tail,
                                                const TStorage* storage);

// Adds the member to its array's record (by array UUID), placed by its
// role; a stale, spare, faulty or disagreeing member is listed as unused.
bool detect_LinuxMd1(std::span<const std::uint8_t> head, std::span<const std::uint8_t> tail, TStorage* storage,
                     TRaidInfoArray& list);

}  // namespace vandrel
