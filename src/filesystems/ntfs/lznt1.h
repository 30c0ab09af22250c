// LZNT1, the compression of NTFS compressed attributes: a compression unit
// is a sequence of chunks, each standing for 4096 bytes of data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/endian.h"

namespace vandrel {

// Bytes of data one chunk stands for.
inline constexpr std::size_t kLznt1ChunkBytes = 4096;
// The only compression unit NTFS writes, as the attribute's field holds it
// (log2 of the clusters per unit), and the largest cluster LZNT1 is used
// with: anything else is not compressed data as NTFS stores it.
inline constexpr std::uint8_t kNtfsCompressionUnit = 4;
inline constexpr std::uint32_t kNtfsMaxCompressedCluster = 4096;

// Whether a compressed attribute with this unit field on a volume of this
// cluster size can be decoded.
constexpr bool CompressionUnitSupported(std::uint8_t unitField, std::uint32_t clusterSize) {
  return unitField == kNtfsCompressionUnit && clusterSize > 0 && clusterSize <= kNtfsMaxCompressedCluster;
}

class TNTFS_Unpack {
 public:
  TNTFS_Unpack(std::uint32_t clusterSize, std::uint32_t unitSize) : clusterSize_(clusterSize), unitSize_(unitSize) {}

  // Decompresses one unit into `out` (zero-filled first; the bytes after a
  // short chunk or after the end mark are zeros, as the format defines).
  // Answers the bytes produced, or nothing when a chunk is damaged: a
  // back-reference before the chunk's start, a token or a chunk running past
  // its bounds, a stored chunk of the wrong size. Nothing is written outside
  // `out`.
  std::optional<std::size_t> DecompressUnit(ByteSpan source, MutableByteSpan out) const;

  std::uint32_t ClusterSize() const { return clusterSize_; }
  std::uint32_t UnitSize() const { return unitSize_; }

 private:
  std::uint32_t clusterSize_;
  std::uint32_t unitSize_;
};

// One compressed chunk body into `out` (at most 4096 bytes): the bytes
// produced, or nothing when the chunk is damaged.
std::optional<std::size_t> Lznt1DecompressChunk(ByteSpan body, MutableByteSpan out);

}  // namespace vandrel
