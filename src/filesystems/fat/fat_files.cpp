// File access of the FAT reader: the clusters of a file are mapped into
// runs when it is opened, so reads and seeks need no chain walk.
#include <algorithm>
#include <cstring>

#include "common/func.h"
#include "common/log.h"
#include "filesystems/fat/fat.h"
#include "filesystems/fat/fat_table.h"
#include "common/error_codes.h"
#include "filesystems/volume_read.h"

namespace vandrel {

// Rebuilds the run list from the first cluster according to the read mode, then derives runStart
// and mappedClusters, which ReadAt searches. The file needs ceil(size / clusterSize) clusters, so
// a 5000-byte file with 4096-byte clusters needs 2, and an empty file maps none.
void TFAT::MapFile(TFatFileHandle& file) const {
  file.runs.clear();
  const std::uint64_t clusters = (static_cast<std::uint64_t>(file.size) + clusterSize_ - 1) / clusterSize_;
  const std::int64_t first = file.firstCluster;
  switch (file.mode) {
    case TFatReadMode::kChain:
      // The chain walk stops after the file's cluster count. With freeEnds false, a free entry
      // inside the chain continues at the next cluster instead of ending the map.
      ChainRuns(first, clusters, false, file.runs);
      break;
    case TFatReadMode::kContiguous:
      if (IsValidCluster(first)) {
        // The run is clipped at the last cluster of the volume, which is numbered clusterCount_ +
        // 1. With clusterCount_ 1000 and first cluster 995, at most 7 clusters (995 to 1001) are
        // mapped.
        const std::uint64_t available = static_cast<std::uint64_t>(clusterCount_ + 2 - first);
        file.runs.push_back(Run{file.firstCluster, static_cast<std::uint32_t>(std::min(clusters, available))});
      }
      break;
    case TFatReadMode::kFreeClusters: {
      std::int64_t c = first;
      // The walk starts at the first cluster if it is free, else at the next free one. It gathers
      // only free clusters until the count is reached, or until a used or invalid cluster stops
      // it.
      if (FatEntry(c) != 0) c = NextFreeCluster(c);
      for (std::uint64_t i = 0; i < clusters && IsValidCluster(c) && FatEntry(c) == 0; ++i) {
        // A free cluster right after the last run lengthens that run; a gap starts a new run.
        if (!file.runs.empty() && file.runs.back().first + file.runs.back().count == c)
          ++file.runs.back().count;
        else
          file.runs.push_back(Run{static_cast<std::uint32_t>(c), 1});
        c = NextFreeCluster(c);
      }
      break;
    }
  }
  // runStart holds the file cluster index at which each run begins. Runs of 3 and 2 clusters give
  // {0, 3} and mappedClusters 5.
  file.runStart.clear();
  std::uint64_t at = 0;
  for (const Run& run : file.runs) {
    file.runStart.push_back(at);
    at += run.count;
  }
  file.mappedClusters = at;
}

class TFAT::TFatFile : public FileReader {
 public:
  TFatFile(const TFAT& fs, std::unique_ptr<TFatFileHandle> file) : fs_(fs), file_(std::move(file)) {}
  std::int64_t Size() const override { return file_->size; }
  TReadResult ReadAt(std::int64_t offset, std::span<std::uint8_t> buffer) override;
  TFileExtents Extents() override;
  TDamage Damage() const override;
  std::int32_t TransferSize() const override { return static_cast<std::int32_t>(std::max<std::uint32_t>(fs_.clusterSize_, 65536)); }

 private:
  const TFAT& fs_;
  std::unique_ptr<TFatFileHandle> file_;
};

std::unique_ptr<FileReader> TFAT::OpenFile(const TFileEntry& entry) {
  // Deleted files have no chain left: their clusters are read in a row.
  return OpenFile(entry, (entry.Attributes & kAttrDeleted) != 0 ? TFatReadMode::kContiguous : TFatReadMode::kChain);
}

std::unique_ptr<FileReader> TFAT::OpenFile(const TFileEntry& entry, TFatReadMode mode) {
  // Without a cluster size, MapFile would divide by zero.
  if (!opened_ || clusterSize_ == 0) return nullptr;
  auto file = std::make_unique<TFatFileHandle>();
  // The low 28 bits of ObjectId are taken as the first cluster.
  file->firstCluster = static_cast<std::uint32_t>(entry.ObjectId & kFat32EntryMask);
  file->size = std::max<std::int64_t>(entry.Size, 0);
  file->mode = mode;
  MapFile(*file);
  return std::make_unique<TFatFile>(*this, std::move(file));
}

// A request is split at run ends, so each piece is one contiguous volume read.
TReadResult TFAT::TFatFile::ReadAt(std::int64_t offset, std::span<std::uint8_t> buffer) {
  TFatFileHandle* file = file_.get();
  if (buffer.empty() || offset < 0 || offset >= file->size) return TReadResult::Done(0);
  const std::uint64_t clusterSize = fs_.clusterSize_;
  std::uint8_t* out = buffer.data();
  // The request is clipped to the file's end: size 10000, offset 9000 and a 4096-byte buffer want
  // 1000 bytes.
  const std::uint64_t wanted = std::min<std::uint64_t>(buffer.size(), static_cast<std::uint64_t>(file->size - offset));
  std::uint64_t done = 0;
  while (done < wanted) {
    const std::uint64_t position = static_cast<std::uint64_t>(offset) + done;
    const std::uint64_t index = position / clusterSize;
    if (index >= file->mappedClusters) {
      // exchange makes only the first short read of this open file log, even when reads run on
      // several threads.
      if (!file->shortLogged.exchange(true))
        LogEvent(kSenderFat, kErrClusterList, 0,
                 Sprintf("Cluster chain of %u ends before the file's size", file->firstCluster), 3);
      // Past the chain there is nothing of the file: a failure, not its end.
      if (done == 0) return TReadResult::Damaged(TDamage::SizeBeyondMap);
      break;
    }
    // upper_bound finds the first run starting after index, and the run before it holds index.
    // With runStart {0, 3} and index 4, this gives run 1 with inRun 1.
    const auto it = std::upper_bound(file->runStart.begin(), file->runStart.end(), index) - 1;
    const Run& run = file->runs[static_cast<std::size_t>(it - file->runStart.begin())];
    const std::uint64_t inRun = index - *it;
    const std::uint64_t within = position % clusterSize;
    // These are the bytes from the position to the end of its run. With count 2, inRun 1, within
    // 100 and 4096-byte clusters, that is 3996.
    const std::uint64_t contiguous = (run.count - inRun) * clusterSize - within;
    const std::uint64_t take = std::min(contiguous, wanted - done);
    const std::int64_t cluster = std::int64_t{run.first} + static_cast<std::int64_t>(inRun);
    if (!ReadVolumeBytes(*fs_.storage_, fs_.ClusterOffset(cluster) + within, out + done, static_cast<std::size_t>(take))) {
      LogEvent(kSenderFat, kErrRead, 0,
               Sprintf("Cluster: %lld; Sector:  %lld", static_cast<long long>(cluster),
                       static_cast<long long>(fs_.ClusterToSector(cluster))),
               3);
      // Unreadable clusters are not data: the bytes before them are the
      // answer, the damage when the position itself cannot be read.
      if (done == 0) return TReadResult::Damaged(TDamage::Unreadable);
      break;
    }
    done += take;
  }
  return TReadResult::Done(static_cast<std::int64_t>(done));
}

// Each run gives one Data range, clipped to the size, which AddExtent merges with its neighbour
// when they are adjacent on the volume. Any size the runs do not cover becomes one Damaged range,
// which AddExtent drops when its length is 0.
TFileExtents TFAT::TFatFile::Extents() {
  TFileExtents extents;
  const std::int64_t clusterSize = fs_.clusterSize_;
  std::int64_t at = 0;
  for (const Run& run : file_->runs) {
    if (at >= file_->size) break;
    const std::int64_t length = std::min<std::int64_t>(std::int64_t{run.count} * clusterSize, file_->size - at);
    const auto volume = static_cast<std::int64_t>(fs_.ClusterOffset(run.first));
    AddExtent(extents, TFileExtent{at, length, TExtentKind::Data, volume, length});
    at += length;
  }
  AddExtent(extents, TFileExtent{at, file_->size - at, TExtentKind::Damaged, -1, 0});
  return extents;
}

TDamage TFAT::TFatFile::Damage() const {
  // Contiguous and free-cluster maps report no damage, even when they are shorter than the size.
  if (file_->mode != TFatReadMode::kChain) return TDamage::None;
  const std::uint64_t needed = (static_cast<std::uint64_t>(file_->size) + fs_.clusterSize_ - 1) / fs_.clusterSize_;
  return file_->mappedClusters < needed ? TDamage::SizeBeyondMap : TDamage::None;
}

}  // namespace vandrel
