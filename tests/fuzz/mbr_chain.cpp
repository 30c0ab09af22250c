// The MBR and its extended chains over any bytes: the walk ends (each
// table read once, none past the disk), and every partition it lists
// starts on the disk's side of 64-bit arithmetic with a positive size.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/log.h"
#include "support/memory_disk.h"
#include "volumes/partitions/mbr.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    vandrel::SetLogEnabled(false);
    return true;
  }();
  (void)quiet;
  if (size < 512) return 0;
  // Whole sectors only: links land on table sectors the input holds.
  std::vector<std::uint8_t> bytes(data, data + size / 512 * 512);
  vandrel::test::MemoryDisk disk(std::move(bytes), 512, false);
  vandrel::ReadMbr(disk);
  // Four entries a table, one table a sector.
  if (disk.Partitions.size() > 4 * static_cast<std::size_t>(disk.SectorCount)) __builtin_trap();
  for (const auto& entry : disk.Partitions)
    if (entry.Start < 0 || entry.Count <= 0) __builtin_trap();
  return 0;
}
