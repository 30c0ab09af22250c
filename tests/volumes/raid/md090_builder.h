// Member images with a hand-written md 0.90 superblock, for layouts no tool
// here writes without the md driver: the superblock as md keeps it (the
// last 64 KiB-aligned 64 KiB of the member) with md's own checksum.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <map>
#include <set>
#include <sstream>

#include "common/endian.h"
#include "devices/device_manager.h"
#include "volumes/raid/raid_manager.h"
#include "support/fixtures.h"

namespace vandrel::test {

struct Md090Array {
  std::int32_t level = 0;
  std::uint32_t layout = 0;
  std::uint32_t chunkBytes = 65536;
  std::uint32_t sizeKib = 0;  // the used size of each member (0 for raid0 and linear)
  std::int32_t disks = 0;
  std::uint32_t uuid = 0x1a2b3c4d;  // tells sets apart
};

// Where the 0.90 superblock of a member of `sectors` sectors begins.
constexpr std::int64_t Md090SuperblockSector(std::int64_t sectors) { return sectors / 128 * 128 - 128; }

// Writes the superblock of member `role` into `image` (whole 512-byte
// sectors): clean, every member active and in sync.
inline void WriteMd090Superblock(std::vector<std::uint8_t>& image, const Md090Array& a, std::int32_t role) {
  const auto sb = static_cast<std::size_t>(Md090SuperblockSector(static_cast<std::int64_t>(image.size() / 512)) * 512);
  std::memset(image.data() + sb, 0, 4096);
  const auto word = [&](std::size_t w, std::uint32_t v) {
    for (int b = 0; b < 4; ++b) image[sb + 4 * w + static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(v >> (8 * b));
  };
  word(0, 0xA92B4EFC);
  word(2, 90);
  word(5, a.uuid);      // set_uuid0
  word(6, 1700000000);  // ctime
  word(7, static_cast<std::uint32_t>(a.level));
  word(8, a.sizeKib);
  word(9, static_cast<std::uint32_t>(a.disks));
  word(10, static_cast<std::uint32_t>(a.disks));
  word(13, 0x5e6f7081);
  word(14, 0x92a3b4c5);
  word(15, a.layout ^ static_cast<std::uint32_t>(a.level));
  word(32, 1700000100);  // utime
  word(33, 1);           // clean
  word(34, static_cast<std::uint32_t>(a.disks));
  word(35, static_cast<std::uint32_t>(a.disks));
  word(39, 7);  // events
  word(64, a.layout);
  word(65, a.chunkBytes);
  // Descriptors: number, major, minor, raid_disk, state (active, in sync).
  const auto descriptor = [&](std::size_t at, std::int32_t i) {
    word(at, static_cast<std::uint32_t>(i));
    word(at + 1, 7);
    word(at + 2, static_cast<std::uint32_t>(i));
    word(at + 3, static_cast<std::uint32_t>(i));
    word(at + 4, 6);
  };
  for (std::int32_t i = 0; i < a.disks; ++i) descriptor(128 + 32 * static_cast<std::size_t>(i), i);
  descriptor(992, role);
  // md's checksum: the words summed into 64 bits, then folded.
  std::uint64_t sum = 0;
  for (std::size_t w = 0; w < 1024; ++w) sum += Le32(image, sb + 4 * w);
  word(38, static_cast<std::uint32_t>((sum & 0xFFFFFFFF) + (sum >> 32)));
}

// Array sector `n` describing itself: its text, then n as a 64-bit number.
inline void PatternSector(const std::string& name, std::int64_t n, std::uint8_t* out) {
  std::memset(out, 0, 512);
  const std::string text = "ARRAY " + name + " LBA " + std::to_string(n) + "\n";
  std::memcpy(out, text.data(), text.size());
  for (int b = 0; b < 8; ++b) out[504 + b] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(n) >> (8 * b));
}

// The one array `manager` assembles from the member images `paths`, those
// whose index is in `missing` left out; none when it forms none or several.
inline TRaidDevice* AssembleArray(TDeviceManager& manager, const std::vector<std::string>& paths,
                                  const std::set<int>& missing = {}) {
  for (std::size_t i = 0; i < paths.size(); ++i)
    if (missing.count(static_cast<int>(i)) == 0) manager.AddByPath(paths[i]);
  TBusManager* raid = manager.Manager(kSlotRaid);
  manager.RefreshManager(raid);
  return raid->DeviceCount() == 1 ? dynamic_cast<TRaidDevice*>(raid->GetDevice(0)) : nullptr;
}

// mdadm --examine's view of a member image: its "Key : value" lines, and
// the RaidDevice of its "this" line (0.90) as "this RaidDevice". Examining
// reads the image file only; no config is read and no array started.
inline std::map<std::string, std::string> MdadmExamine(const std::string& image) {
  std::string out;
  std::map<std::string, std::string> fields;
  if (!RunCommand("mdadm --examine --config=/dev/null " + ShellQuote(image) + " 2>&1", out)) return fields;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const auto colon = line.find(" : ");
    if (colon != std::string::npos) {
      const auto begin = line.find_first_not_of(' ');
      fields[line.substr(begin, colon - begin)] = line.substr(colon + 3);
    } else if (line.starts_with("this")) {
      // "this     0       7        0        0      active sync"
      std::istringstream words(line.substr(4));
      std::string number, major, minor, raidDevice;
      words >> number >> major >> minor >> raidDevice;
      fields["this RaidDevice"] = raidDevice;
    }
  }
  return fields;
}

}  // namespace vandrel::test
