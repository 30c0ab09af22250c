/*
 * Reads a QCOW image's header and L1 table straight from the file and classes each guest cluster,
 * in the layer that holds it, as unallocated, all-zero, data or damaged. Open loads the L1 table
 * once; Lookup goes from L1 to an L2 table, keeping one L2 table cached under the mutex. Apply
 * runs after libqcow fills a buffer, walking each cluster up the SetParent chain to zero all-zero
 * clusters or fail on damage. Version 1 images skip all of this.
 */
#include "storage/containers/qcow_cluster_map.h"

#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "common/func.h"

namespace vandrel {
namespace {

// Header fields (big-endian), as the format names them.
constexpr std::uint64_t kQcowMagic = 0;
constexpr std::uint64_t kQcowVersion = 4;
constexpr std::uint64_t kQcowClusterBits = 20;
constexpr std::uint64_t kQcowL1Size = 36;
constexpr std::uint64_t kQcowL1TableOffset = 40;
constexpr std::uint64_t kQcowIncompatibleFeatures = 72;
// Reaches past the incompatible-features word at byte 72; Open accepts a 72-byte read and then
// skips the feature check.
constexpr std::uint64_t kQcowHeaderBytes = 104;
constexpr std::uint32_t kQcowMagicValue = 0x514649fb;

// Table entry bits.
constexpr std::uint64_t kEntryOffsetMask = 0x00fffffffffffe00ULL;
constexpr std::uint64_t kEntryCompressed = 1ULL << 62;
constexpr std::uint64_t kEntryAllZeros = 1;
// Incompatible feature: 16-byte L2 entries with subclusters.
constexpr std::uint64_t kFeatureExtendedL2 = 1ULL << 4;

// An L1 table beyond this is no image this program will meet (it maps
// petabytes); it is taken for damage.
constexpr std::uint64_t kMaxL1Bytes = 32ULL << 20;

}  // namespace

bool TQcowClusterMap::Open(const std::string& path, std::string& failure) {
  if (!file_.Open(path, true, false, false)) {
    failure = "cannot be opened";
    return false;
  }
  // A failed size query gives 0, so every later in-file check fails.
  fileSize_ = static_cast<std::uint64_t>(std::max<std::int64_t>(file_.Size(), 0));
  std::uint8_t header[kQcowHeaderBytes] = {};
  const std::int64_t got = file_.ReadAt(0, header, sizeof(header));
  const ByteSpan bytes(header, sizeof(header));
  if (got < 72 || Be32(bytes, kQcowMagic) != kQcowMagicValue) {
    failure = "QCOW header unreadable";
    return false;
  }
  version_ = Be32(bytes, kQcowVersion);
  // Version 1 has other tables and no zero clusters: libqcow alone reads it.
  if (version_ < 2) return true;
  clusterBits_ = Be32(bytes, kQcowClusterBits);
  // Clusters from 512 bytes to 2 MiB are accepted; anything else is taken for damage.
  if (clusterBits_ < 9 || clusterBits_ > 21) {
    failure = Sprintf("QCOW header damaged: cluster bits %u", clusterBits_);
    return false;
  }
  if (version_ >= 3 && got >= static_cast<std::int64_t>(kQcowIncompatibleFeatures + 8) &&
      (Be64(bytes, kQcowIncompatibleFeatures) & kFeatureExtendedL2) != 0) {
    failure = "QCOW2 image with subclusters (extended L2 entries), which cannot be read";
    return false;
  }
  const std::uint64_t l1Size = Be32(bytes, kQcowL1Size);
  const std::uint64_t l1Offset = Be64(bytes, kQcowL1TableOffset);
  // l1Offset is checked against the file first so fileSize_ - l1Offset cannot wrap; l1Size is
  // 32-bit, so l1Size * 8 cannot overflow.
  if (l1Size * 8 > kMaxL1Bytes || l1Offset > fileSize_ || l1Size * 8 > fileSize_ - l1Offset) {
    failure = "QCOW L1 table outside the file";
    return false;
  }
  std::vector<std::uint8_t> table(static_cast<std::size_t>(l1Size * 8));
  if (!table.empty() && file_.ReadAt(l1Offset, table.data(), table.size()) != static_cast<std::int64_t>(table.size())) {
    failure = "QCOW L1 table unreadable";
    return false;
  }
  l1_.resize(static_cast<std::size_t>(l1Size));
  for (std::size_t i = 0; i < l1_.size(); ++i) l1_[i] = Be64(table, i * 8);
  return true;
}

bool TQcowClusterMap::LoadL2(std::uint64_t offset) const {
  // The emptiness test stops the initial cachedOffset_ of 0 from matching; a failed load clears
  // the cache so the next lookup reads again.
  if (!cached_.empty() && cachedOffset_ == offset) return true;
  const std::size_t bytes = std::size_t{1} << clusterBits_;
  cached_.assign(bytes, 0);
  if (file_.ReadAt(offset, cached_.data(), bytes) != static_cast<std::int64_t>(bytes)) {
    cached_.clear();
    return false;
  }
  cachedOffset_ = offset;
  return true;
}

TQcowClusterMap::TEntry TQcowClusterMap::Lookup(std::uint64_t cluster) const {
  const std::uint64_t clusterBytes = std::uint64_t{1} << clusterBits_;
  // An L2 table is one cluster of 8-byte entries, mapping 2^(clusterBits - 3) clusters: with 16
  // bits, cluster 10000 has L1 index 1 and entry 1808.
  const unsigned l2Bits = clusterBits_ - 3;
  const std::uint64_t l1Index = cluster >> l2Bits;
  if (l1Index >= l1_.size()) return TEntry::Unallocated;
  const std::uint64_t l2Offset = l1_[static_cast<std::size_t>(l1Index)] & kEntryOffsetMask;
  if (l2Offset == 0) return TEntry::Unallocated;
  // The L2 table must be cluster-aligned and wholly inside the file, or the entry is damaged.
  if (l2Offset % clusterBytes != 0 || l2Offset > fileSize_ || clusterBytes > fileSize_ - l2Offset) return TEntry::Damaged;
  std::lock_guard lock(mutex_);
  if (!LoadL2(l2Offset)) return TEntry::Damaged;
  const std::uint64_t entry = Be64(cached_, (cluster & ((std::uint64_t{1} << l2Bits) - 1)) * 8);
  // Compressed entries are left to libqcow without offset checks.
  if ((entry & kEntryCompressed) != 0) return TEntry::Data;
  // Only version 3 and later give bit 0 the all-zeros meaning.
  if (version_ >= 3 && (entry & kEntryAllZeros) != 0) return TEntry::Zero;
  const std::uint64_t data = entry & kEntryOffsetMask;
  if (data == 0) return TEntry::Unallocated;
  // The last cluster of a file may be written only in part.
  if (data % clusterBytes != 0 || data >= fileSize_) return TEntry::Damaged;
  return TEntry::Data;
}

bool TQcowClusterMap::Apply(std::uint64_t offset, std::uint8_t* buffer, std::size_t length, std::string& reason) const {
  if (version_ < 2 || length == 0) return true;
  const std::uint64_t clusterBytes = std::uint64_t{1} << clusterBits_;
  const std::uint64_t end = offset + length;
  // With 16 cluster bits, offset 100000 and length 50000 visit clusters 1 and 2; if cluster 1 is
  // all-zero, buffer bytes 0 to 31071 (image bytes 100000 to 131071) are cleared.
  for (std::uint64_t cluster = offset >> clusterBits_; (cluster << clusterBits_) < end; ++cluster) {
    // The layer that holds the cluster decides; the chain's depth is bounded
    // where the images are opened.
    for (const TQcowClusterMap* layer = this; layer != nullptr; layer = layer->parent_) {
      const TEntry entry = layer->Lookup(cluster);
      if (entry == TEntry::Unallocated) continue;
      if (entry == TEntry::Damaged) {
        reason = Sprintf("cluster table entry of cluster %llu damaged", static_cast<unsigned long long>(cluster));
        return false;
      }
      if (entry == TEntry::Zero) {
        const std::uint64_t from = std::max(offset, cluster * clusterBytes);
        const std::uint64_t to = std::min(end, (cluster + 1) * clusterBytes);
        std::memset(buffer + (from - offset), 0, static_cast<std::size_t>(to - from));
      }
      // The first layer that holds the cluster ends the walk; if none holds it, libqcow's bytes
      // stand.
      break;
    }
  }
  return true;
}

}  // namespace vandrel
