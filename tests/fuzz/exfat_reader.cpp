// Damaged exFAT volumes: boot region, FAT, bitmap, up-case table, entry
// sets and chains. The first input byte chooses whether the input overlays
// the volume from its start (boot region included) or a sound boot
// region's FAT, root folder and clusters, so the fuzzer reaches entry sets
// and chains at once.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/log.h"
#include "filesystems/exfat/boot_region.h"
#include "filesystems/exfat/exfat.h"
#include "fuzz/fs_walk.h"
#include "support/memory_disk.h"

namespace {

// 512-byte sectors and clusters; FAT at sector 24 (1 sector), heap at 32
// of 480 clusters; root in cluster 2. The boot region's checksum is set.
constexpr std::size_t kSize = 512 * 512;
constexpr std::size_t kOverlayStart = 24 * 512;

void Put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v, int bytes = 4) {
  for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::vector<std::uint8_t> Skeleton() {
  std::vector<std::uint8_t> b(kSize, 0);
  const std::uint8_t jump[] = {0xEB, 0x76, 0x90, 'E', 'X', 'F', 'A', 'T', ' ', ' ', ' '};
  std::copy(std::begin(jump), std::end(jump), b.begin());
  Put32(b, vandrel::kExFatVolumeLength, 512, 8);
  Put32(b, vandrel::kExFatFatOffset, 24);
  Put32(b, vandrel::kExFatFatLength, 8);
  Put32(b, vandrel::kExFatClusterHeapOffset, 32);
  Put32(b, vandrel::kExFatClusterCount, 480);
  Put32(b, vandrel::kExFatFirstClusterOfRoot, 2);
  b[vandrel::kExFatBytesPerSectorShift] = 9;
  b[vandrel::kExFatNumberOfFats] = 1;
  b[510] = 0x55;
  b[511] = 0xAA;
  const std::uint32_t sum = vandrel::ExFatBootChecksum(b, 512);
  for (std::size_t at = 11 * 512; at < 12 * 512; at += 4) Put32(b, at, sum);
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (vandrel::SetLogEnabled(false), true);
  (void)quiet;
  if (size < 2) return 0;
  std::vector<std::uint8_t> bytes = Skeleton();
  const std::size_t at = (data[0] & 1) != 0 ? 0 : kOverlayStart;
  std::copy(data + 1, data + std::min(size, bytes.size() - at + 1), bytes.begin() + static_cast<std::ptrdiff_t>(at));
  const vandrel::fuzz::ImageTruth truth(bytes);
  vandrel::test::MemoryDisk disk(std::move(bytes));
  disk.Open(true, false, false);
  vandrel::TExFat exfat(&disk);
  if (exfat.Open()) {
    // A read that succeeds hands out the image's bytes (or the zeros past
    // a valid data length), never made-up ones.
    vandrel::fuzz::WalkCheck check{&truth, nullptr, {}};
    vandrel::fuzz::WalkAndRead(exfat, nullptr, &check);
    if (!check.wrong.empty()) __builtin_trap();
  }
  return 0;
}
