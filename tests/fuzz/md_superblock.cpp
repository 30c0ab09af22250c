// Fuzz target for the md 1.x superblock and its members' records: the input
// is laid down as the head of one member (a 1.1 or 1.2 superblock) and the
// end of another (a 1.0 superblock); both are detected into one list, and
// every record that comes out is built into a layout and read at a few places.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/log.h"
#include "volumes/raid/md_superblock.h"
#include "volumes/raid/raid_detect.h"
#include "volumes/raid/raid_detect_linux.h"
#include "fuzz/raid_layouts.h"
#include "support/memory_disk.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vandrel;
  static const bool quiet = [] {
    SetLogSink([](const std::string&, int) {});
    return true;
  }();
  (void)quiet;
  const std::size_t used = std::min<std::size_t>(size, kMd1HeadBytes);
  constexpr std::size_t kMember = kRaidTailBytes * 2;
  std::vector<std::uint8_t> atHead(kMember, 0);
  std::vector<std::uint8_t> atEnd(kMember, 0);
  if (used > 0) {
    std::memcpy(atHead.data(), data, used);
    // The same bytes where a 1.0 superblock lies: 8 KiB before the end, 4 KiB aligned.
    const std::size_t sb10 = ((kMember / 512 - 16) & ~std::size_t{7}) * 512;
    std::memcpy(atEnd.data() + sb10, data, std::min(used, kMember - sb10));
    // A 1.2 superblock begins 4 KiB in: give the input that place too.
    if (used > 4096) std::memcpy(atEnd.data(), data + 4096, used - 4096);
  }
  test::MemoryDisk first(atHead);
  test::MemoryDisk second(atEnd);
  test::MemoryDisk third(atHead);
  TRaidInfoArray list;
  for (test::MemoryDisk* disk : {&first, &second, &third}) {
    const std::vector<std::uint8_t>& bytes = disk->Bytes();
    detect_LinuxMd1(std::span<const std::uint8_t>(bytes).first(kMd1HeadBytes),
                    std::span<const std::uint8_t>(bytes).last(kRaidTailBytes), disk, list);
  }
  fuzz::ReadEveryLayout(list);
  return 0;
}
