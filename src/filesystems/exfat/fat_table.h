// The exFAT FAT: 32-bit entries read from the volume in blocks on demand,
// and a file's clusters as runs, either the contiguous ones NoFatChain
// promises or the chain through the table, bounded and loop-checked.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "filesystems/file_system.h"

namespace vandrel {

inline constexpr std::uint32_t kExFatBadCluster = 0xFFFFFFF7u;
inline constexpr std::uint32_t kExFatEndOfChain = 0xFFFFFFFFu;

// Consecutive clusters of a file.
struct TExFatRun {
  std::uint32_t First = 0;
  std::uint32_t Count = 0;
};

// A file's clusters in order, and why they stop short of what it needs.
struct TExFatClusterMap {
  std::vector<TExFatRun> Runs;
  std::vector<std::uint64_t> RunStart;  // index of each run's first cluster in the file
  std::uint64_t Clusters = 0;
  TDamage Damage = TDamage::None;

  void Append(std::uint32_t cluster);
  // The run holding the file's `index`-th cluster, nullptr beyond the map;
  // `inRun` is the cluster's place in that run.
  const TExFatRun* Find(std::uint64_t index, std::uint64_t& inRun) const;
};

class TExFatTable {
 public:
  // The table of `clusterCount` clusters at byte `offset` of `volume`.
  TExFatTable(TStorage* volume, std::uint64_t offset, std::uint32_t clusterCount);

  bool IsValidCluster(std::uint64_t cluster) const { return cluster >= 2 && cluster < std::uint64_t{clusterCount_} + 2; }
  // The entry of `cluster`; false when it lies outside the table or
  // cannot be read.
  bool Entry(std::uint32_t cluster, std::uint32_t& value) const;
  // The `clusters` consecutive clusters from `first`.
  TExFatClusterMap Contiguous(std::uint32_t first, std::uint64_t clusters) const;
  // Up to `clusters` clusters along the chain from `first`. A chain that
  // ends early, leaves the heap, meets a bad cluster or comes back to a
  // cluster it passed is cut there, with the damage named.
  TExFatClusterMap Chain(std::uint32_t first, std::uint64_t clusters) const;

 private:
  static constexpr std::uint64_t kBlockBytes = 64 * 1024;
  static constexpr std::size_t kMaxBlocks = 256;

  TStorage* volume_;
  std::uint64_t offset_;
  std::uint32_t clusterCount_;
  mutable std::mutex mutex_;  // guards blocks_
  mutable std::unordered_map<std::uint64_t, std::vector<std::uint8_t>> blocks_;
};

}  // namespace vandrel
