/*
 * Builds the cluster maps that locate exFAT file data. Append grows runs and records where each
 * run starts, so Find can binary-search by cluster index. TExFatTable::Entry reads FAT entries
 * through a mutex-guarded cache of 64 KiB blocks. Contiguous maps a NoFatChain file as a single
 * run, clipped at the heap's end. Chain follows Entry from cluster to cluster and stops with the
 * damage named at an invalid, revisited or unreadable cluster.
 */
#include "filesystems/exfat/fat_table.h"

#include <algorithm>
#include <map>

#include "common/endian.h"
#include "filesystems/volume_read.h"

namespace vandrel {

void TExFatClusterMap::Append(std::uint32_t cluster) {
  // Clusters 10, 11, 12 then 20 give runs {10,3} and {20,1} with RunStart {0,3}; the 64-bit sum
  // keeps First + Count from wrapping.
  if (!Runs.empty() && std::uint64_t{Runs.back().First} + Runs.back().Count == cluster) {
    ++Runs.back().Count;
  } else {
    Runs.push_back(TExFatRun{cluster, 1});
    RunStart.push_back(Clusters);
  }
  ++Clusters;
}

const TExFatRun* TExFatClusterMap::Find(std::uint64_t index, std::uint64_t& inRun) const {
  if (index >= Clusters || Runs.empty()) return nullptr;
  // upper_bound finds the first run starting after index, and the run before it holds the index;
  // with RunStart {0,3}, index 4 gives run 1 at inRun 1.
  const auto it = std::upper_bound(RunStart.begin(), RunStart.end(), index) - 1;
  const std::size_t run = static_cast<std::size_t>(it - RunStart.begin());
  inRun = index - *it;
  return &Runs[run];
}

TExFatTable::TExFatTable(TStorage* volume, std::uint64_t offset, std::uint32_t clusterCount)
    : volume_(volume), offset_(offset), clusterCount_(clusterCount) {}

bool TExFatTable::Entry(std::uint32_t cluster, std::uint32_t& value) const {
  value = 0;
  if (volume_ == nullptr || cluster >= std::uint64_t{clusterCount_} + 2) return false;
  const std::uint64_t at = std::uint64_t{cluster} * 4;
  const std::uint64_t block = at / kBlockBytes;
  std::lock_guard lock(mutex_);
  auto it = blocks_.find(block);
  if (it == blocks_.end()) {
    if (blocks_.size() >= kMaxBlocks) blocks_.clear();
    // The last block ends with the table's last entry.
    const std::uint64_t tableBytes = (std::uint64_t{clusterCount_} + 2) * 4;
    // 100,000 clusters give 400,008 table bytes, so block 6 starts at 393,216 and reads only 6,792
    // bytes.
    const std::uint64_t length = std::min(kBlockBytes, tableBytes - block * kBlockBytes);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
    if (!ReadVolumeBytes(*volume_, offset_ + block * kBlockBytes, bytes.data(), bytes.size())) return false;
    it = blocks_.emplace(block, std::move(bytes)).first;
  }
  value = Le32(it->second, at % kBlockBytes);
  return true;
}

TExFatClusterMap TExFatTable::Contiguous(std::uint32_t first, std::uint64_t clusters) const {
  TExFatClusterMap map;
  if (clusters == 0) return map;
  if (!IsValidCluster(first)) {
    map.Damage = TDamage::RunOutsideVolume;
    return map;
  }
  // Clusters past the heap's end are dropped: first 5 and 10 clusters on a 10-cluster heap give 7.
  const std::uint64_t available = std::uint64_t{clusterCount_} + 2 - first;
  const std::uint64_t count = std::min(clusters, available);
  // Runs hold 32-bit counts: a heap holds fewer than 2^32 clusters.
  map.Runs.push_back(TExFatRun{first, static_cast<std::uint32_t>(count)});
  map.RunStart.push_back(0);
  map.Clusters = count;
  if (count < clusters) map.Damage = TDamage::RunOutsideVolume;
  return map;
}

TExFatClusterMap TExFatTable::Chain(std::uint32_t first, std::uint64_t clusters) const {
  TExFatClusterMap map;
  // The clusters passed so far as intervals (first -> end), so that the
  // loop check costs memory by runs, not by clusters.
  std::map<std::uint32_t, std::uint64_t> passed;
  auto wasPassed = [&passed](std::uint32_t c) {
    auto it = passed.upper_bound(c);
    if (it == passed.begin()) return false;
    --it;
    return c < it->second;
  };
  std::uint32_t cluster = first;
  // A chain visits each cluster once at most: the heap's size bounds it.
  while (map.Clusters < clusters) {
    if (!IsValidCluster(cluster)) {
      // An end-of-chain mark before enough clusters means the recorded length outruns the chain;
      // any other value out of range, the bad-cluster mark included, means the chain left the
      // heap.
      map.Damage = cluster == kExFatEndOfChain ? TDamage::SizeBeyondMap : TDamage::RunOutsideVolume;
      break;
    }
    if (wasPassed(cluster)) {
      map.Damage = TDamage::ExtentLoop;
      break;
    }
    // A cluster that extends the last run widens that run's interval in place, so consecutive
    // clusters cost one map entry.
    const bool extends = !map.Runs.empty() && std::uint64_t{map.Runs.back().First} + map.Runs.back().Count == cluster;
    map.Append(cluster);
    if (extends)
      passed[map.Runs.back().First] = std::uint64_t{cluster} + 1;
    else
      passed.emplace(cluster, std::uint64_t{cluster} + 1);
    if (map.Clusters == clusters) break;
    std::uint32_t next = 0;
    if (!Entry(cluster, next)) {
      map.Damage = TDamage::Unreadable;
      break;
    }
    cluster = next;
  }
  return map;
}

}  // namespace vandrel
