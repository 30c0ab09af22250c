/*
 * Runs every metadata detector over one storage, and offers two helpers the detectors share:
 * finding an array record that already exists by its key, and cutting one sector out of the tail
 * buffer.
 */
#include "volumes/raid/raid_detect.h"

#include <algorithm>
#include <cstring>

#include "volumes/raid/raid_detect_linux.h"

namespace vandrel {

std::int32_t FindRaidRecord(const TRaidInfoArray& list, std::span<const std::uint8_t> key) {
  // Only the first 32 bytes of a longer key count. A shorter key matches any record whose Id
  // begins with it, so a 24-byte key compares just 24 bytes.
  if (key.size() > 32) key = key.first(32);
  for (std::size_t i = 0; i < list.size(); ++i)
    if (std::equal(key.begin(), key.end(), list[i].Id.begin())) return static_cast<std::int32_t>(i);
  return -1;
}

std::span<const std::uint8_t> TailSector(RaidTail tail, const TStorage* storage, std::int32_t fromEnd) {
  if (storage == nullptr || storage->SectorSize <= 0 || fromEnd <= 0) return {};
  const auto size = static_cast<std::size_t>(storage->SectorSize);
  const std::size_t back = size * static_cast<std::size_t>(fromEnd);
  // Example: 512-byte sectors and fromEnd 2 need 1024 tail bytes and give the 512 bytes that begin
  // 1024 bytes before the tail's end.
  if (back > tail.size() || storage->SectorCount < fromEnd) return {};
  return tail.subspan(tail.size() - back, size);
}

bool DetectRaid(RaidTail tail, TStorage* storage, TRaidInfoArray& list, const std::string& serial, RaidTail head) {
  if (storage == nullptr) return false;
  bool found = false;
  // Every detector runs: one disk can carry several kinds of metadata.
  found |= detect_Intel(tail, storage, list, serial);
  found |= detect_nVidia(tail, storage, list);
  found |= detect_VIA(tail, storage, list);
  found |= detect_Linux(tail, storage, list);
  found |= detect_LinuxMd1(head, tail, storage, list);
  found |= detect_DDF(tail, storage, list);
  return found;
}

}  // namespace vandrel
