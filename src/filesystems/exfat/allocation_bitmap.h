// The exFAT allocation bitmap: one bit per cluster of the heap, set where
// the cluster is in use. It alone says which clusters are free (the FAT
// does not), so deleted files are recovered only over clear bits.
#pragma once

#include <cstdint>
#include <vector>

#include "common/endian.h"

namespace vandrel {

class TExFatBitmap {
 public:
  TExFatBitmap() = default;
  // `bits` holds the bitmap file's bytes; a shorter one leaves the
  // clusters it does not reach unknown.
  TExFatBitmap(std::vector<std::uint8_t> bits, std::uint32_t clusterCount);

  bool Loaded() const { return !bits_.empty(); }
  // In use, or unknown (outside the heap or past the bitmap's bytes).
  bool InUse(std::uint64_t cluster) const;
  // Whether every cluster of [first, first + count) is known to be free.
  bool AllFree(std::uint64_t first, std::uint64_t count) const;
  std::uint64_t FreeClusters() const;

 private:
  std::vector<std::uint8_t> bits_;
  std::uint32_t clusterCount_ = 0;
};

}  // namespace vandrel
