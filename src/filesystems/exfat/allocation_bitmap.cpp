/*
 * Answers cluster questions from an exFAT allocation bitmap held in memory, where bit 0 of byte 0
 * stands for cluster 2, the heap's first. Whatever the bitmap cannot speak for counts as in use,
 * so a check for free clusters errs toward saying no.
 */
#include "filesystems/exfat/allocation_bitmap.h"

#include <bit>

namespace vandrel {

TExFatBitmap::TExFatBitmap(std::vector<std::uint8_t> bits, std::uint32_t clusterCount)
    : bits_(std::move(bits)), clusterCount_(clusterCount) {}

bool TExFatBitmap::InUse(std::uint64_t cluster) const {
  // Cluster numbers start at 2: with 100 clusters only 2..101 are looked up, and 0, 1 or 102
  // report in use.
  if (cluster < 2 || cluster >= std::uint64_t{clusterCount_} + 2) return true;
  const std::uint64_t bit = cluster - 2;
  if (bit / 8 >= bits_.size()) return true;
  return ((bits_[static_cast<std::size_t>(bit / 8)] >> (bit % 8)) & 1) != 0;
}

bool TExFatBitmap::AllFree(std::uint64_t first, std::uint64_t count) const {
  for (std::uint64_t c = first; c < first + count; ++c)
    if (InUse(c)) return false;
  return true;
}

std::uint64_t TExFatBitmap::FreeClusters() const {
  std::uint64_t used = 0;
  // One bit per cluster, rounded up: 20 clusters take 3 bytes, and only the last byte's low 20 % 8
  // = 4 bits are counted.
  const std::uint64_t bytes = std::min<std::uint64_t>(bits_.size(), (std::uint64_t{clusterCount_} + 7) / 8);
  for (std::uint64_t i = 0; i < bytes; ++i) {
    std::uint8_t b = bits_[static_cast<std::size_t>(i)];
    // Bits past the last cluster do not count.
    if (i == bytes - 1 && clusterCount_ % 8 != 0) b &= static_cast<std::uint8_t>((1u << (clusterCount_ % 8)) - 1);
    used += static_cast<std::uint64_t>(std::popcount(b));
  }
  return clusterCount_ - used;
}

}  // namespace vandrel
