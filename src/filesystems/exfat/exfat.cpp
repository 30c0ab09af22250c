/*
 * Reads an exFAT volume. OpenBootAndRoot picks the main boot region or its backup, sets up the
 * active FAT and scans the root for label, GUID, bitmap and up-case entries; Open then loads the
 * bitmap and up-case table through the same cluster mapping files use. Each listed entry's stream
 * is stored in streams_ under its id, the volume byte offset of its file entry, so FindFirst,
 * OpenFile and sector queries look it up instead of rereading folders. Deleted sets are listed
 * only while the bitmap shows all their clusters free.
 */
#include "filesystems/exfat/exfat.h"

#include <algorithm>
#include <limits>

#include "common/func.h"
#include "common/error_codes.h"
#include "common/log.h"
#include "common/text.h"
#include "filesystems/volume_read.h"

namespace vandrel {

namespace {

// A folder holds at most 256 MiB of entries; fewer here, as a listing
// takes at most kMaxFolderEntries entries anyway.
constexpr std::uint64_t kMaxFolderBytes = std::uint64_t{64} << 20;
// Bitmaps of more clusters than this are not held (512 Mi clusters).
constexpr std::uint64_t kMaxBitmapBytes = std::uint64_t{64} << 20;
// Upper bound on the up-case table file read by Open: 0x10000 * 2 * 2 = 262144 bytes.
constexpr std::uint64_t kMaxUpcaseBytes = 0x10000 * 2 * 2;
// The root folder's id; every other entry gets the volume byte offset of its file entry, set in
// ReadFolderEntries.
constexpr std::int64_t kRootId = 0;

std::uint64_t ClustersFor(std::uint64_t bytes, std::uint64_t clusterSize) {
  // Rounded up: 5000 bytes in 4096-byte clusters need 2 clusters; 0 bytes need 0.
  return bytes / clusterSize + (bytes % clusterSize != 0 ? 1 : 0);
}

}  // namespace

TExFat::TExFat(TStorage* storage) : FileSystem(storage) {}

TExFat::~TExFat() = default;

bool TExFat::LoadBootRegion(std::uint64_t offset, std::uint32_t bytesPerSector) {
  std::vector<std::uint8_t> region(std::size_t{bytesPerSector} * kExFatBootRegionSectors);
  if (!ReadVolumeBytes(*storage_, offset, region.data(), region.size())) return false;
  TExFatBootSector boot;
  const TExFatBootFault fault = CheckExFatBootRegion(region, boot);
  // The region must also declare the sector size it was read with, since that size fixed how many
  // bytes were read and summed.
  if (fault == TExFatBootFault::None && boot.BytesPerSector() == bytesPerSector) {
    boot_ = boot;
    return true;
  }
  LogText(Sprintf("exFAT: boot region at byte %llu: %s", static_cast<unsigned long long>(offset),
                  fault == TExFatBootFault::None ? "sector size differs" : ExFatBootFaultText(fault)));
  return false;
}

bool TExFat::OpenBootAndRoot() {
  opened_ = false;
  // opened_ stays false on every early return, so the other methods refuse to work on a half-set
  // reader.
  if (storage_ == nullptr || storage_->SectorSize <= 0) return false;
  // The main region's own sector size, else each size the backup may have.
  std::vector<std::uint8_t> first(512);
  TExFatBootSector peek;
  bool found = false;
  // Only the signature and the sector shift must hold here; any other fault still lets the main
  // region be tried at its declared size, where CheckExFatBootRegion logs it.
  if (ReadVolumeBytes(*storage_, 0, first.data(), first.size()) &&
      ParseExFatBootSector(first, peek) != TExFatBootFault::NoSignature && peek.BytesPerSectorShift >= 9 &&
      peek.BytesPerSectorShift <= 12)
    found = LoadBootRegion(0, peek.BytesPerSector());
  usedBackup_ = false;
  // The backup starts twelve sectors on, so its offset depends on the sector size; 512, 1024, 2048
  // and 4096 are tried in turn, and usedBackup_ ends true only if one of them loads.
  for (std::uint32_t bps = 512; !found && bps <= 4096; bps *= 2) {
    found = LoadBootRegion(std::uint64_t{bps} * kExFatBootRegionSectors, bps);
    usedBackup_ = found;
  }
  if (!found) return false;
  if (usedBackup_) LogText("exFAT: main boot region damaged, the backup boot region is read");
  sectorSize_ = static_cast<std::int32_t>(boot_.BytesPerSector());
  clusterSize_ = static_cast<std::uint32_t>(boot_.BytesPerCluster());
  heapOffset_ = std::uint64_t{boot_.ClusterHeapOffset} << boot_.BytesPerSectorShift;
  // Each FAT is FatLength sectors, so with the second FAT active it starts FatLength sectors after
  // the first.
  const std::uint64_t fatSector = std::uint64_t{boot_.FatOffset} + std::uint64_t{boot_.ActiveFat()} * boot_.FatLength;
  fat_ = std::make_unique<TExFatTable>(storage_, fatSector << boot_.BytesPerSectorShift, boot_.ClusterCount);

  rootEntry_.Clear();
  rootEntry_.Attributes = kAttrDirectory;
  rootEntry_.ObjectId = kRootId;
  rootEntry_.ParentId = kRootId;
  rootEntry_.Storage = storage_;
  rootEntry_.Fs = this;
  TExFatStream root;
  root.FirstCluster = boot_.FirstClusterOfRoot;
  root.Root = true;
  // The root has no entry set, so its stream is stored by hand with Root set, which maps a fixed
  // bound of clusters instead of a length.
  RememberStream(kRootId, root);

  // The root's own entries: bitmap, up-case table, label, GUID.
  std::vector<std::uint8_t> bytes;
  TExFatClusterMap map;
  // The read's result is ignored: whatever bytes came in are scanned, and entries not found leave
  // their fields empty.
  ReadFolderBytes(root, bytes, map);
  label_.clear();
  guid_.clear();
  bitmapEntry_.clear();
  upcaseEntry_.clear();
  for (std::size_t at = 0; at + kExFatEntrySize <= bytes.size(); at += kExFatEntrySize) {
    const ByteSpan entry = ByteSpan(bytes).subspan(at, kExFatEntrySize);
    const std::uint8_t type = entry[kExFatEntryType];
    // An end-of-directory type (0) ends the scan; entries after it are not looked at.
    if (type == kExFatEntryEnd) break;
    if (type == kExFatEntryLabel && label_.empty()) {
      label_ = ExFatLabelFromEntry(entry);
    } else if (type == kExFatEntryGuid && guid_.empty()) {
      guid_ = ExFatGuidText(entry);
    } else if (type == kExFatEntryBitmap) {
      // With two FATs there are two bitmaps; the flag's bit 0 says which.
      const bool second = (Le8(entry, kExFatBitmapFlags) & 1) != 0;
      // A bitmap entry matching the active FAT replaces any earlier one; a non-matching one is
      // kept only when none was found before.
      if (second == (boot_.ActiveFat() == 1) || bitmapEntry_.empty()) bitmapEntry_.assign(entry.begin(), entry.end());
    } else if (type == kExFatEntryUpcase && upcaseEntry_.empty()) {
      upcaseEntry_.assign(entry.begin(), entry.end());
    }
  }
  opened_ = true;
  return true;
}

bool TExFat::Open() {
  if (!OpenBootAndRoot()) return false;
  std::vector<std::uint8_t> bytes;
  // One bit per cluster, rounded up: 100 clusters need 13 bytes.
  const std::uint64_t bitmapBytes = (std::uint64_t{boot_.ClusterCount} + 7) / 8;
  // A bitmap failing any test leaves bitmap_ unloaded, which makes every cluster count as in use,
  // hides every deleted set and makes GetFreeSpace fail.
  if (bitmapEntry_.empty() || bitmapBytes > kMaxBitmapBytes || !ReadRootFile(bitmapEntry_, bitmapBytes, bytes) ||
      bytes.size() < bitmapBytes)
    LogText("exFAT: the allocation bitmap is missing or unreadable; no deleted file is recovered");
  else
    bitmap_ = TExFatBitmap(std::move(bytes), boot_.ClusterCount);
  bytes.clear();
  if (upcaseEntry_.empty() || !ReadRootFile(upcaseEntry_, kMaxUpcaseBytes, bytes))
    LogText("exFAT: the up-case table is missing or unreadable; names fold by ASCII only");
  else
    upcase_.Load(bytes, Le32(upcaseEntry_, kExFatUpcaseChecksum));
  // Open succeeds once the boot region and root are read; a bitmap or up-case table that cannot be
  // read is only logged.
  return true;
}

void TExFat::RememberStream(std::int64_t id, const TExFatStream& stream) {
  // Every access to streams_ takes streamsMutex_; a later listing of the same id replaces the
  // stream stored earlier.
  std::lock_guard lock(streamsMutex_);
  streams_[id] = stream;
}

bool TExFat::StreamOf(const TFileEntry& entry, TExFatStream& out) const {
  std::lock_guard lock(streamsMutex_);
  const auto it = streams_.find(entry.ObjectId);
  if (it == streams_.end()) return false;
  // The stream is copied out, so the caller holds no reference into the map once the lock is
  // released.
  out = it->second;
  return true;
}

// ------------------------------------------------------------- clusters

TExFatClusterMap TExFat::MapStream(const TExFatStream& stream) const {
  if (!fat_) return {};
  const std::uint64_t clusters =
      stream.Root ? kMaxFolderBytes / clusterSize_ : ClustersFor(stream.DataLength, clusterSize_);
  if (clusters == 0) return {};
  // NoFatChain files lie in consecutive clusters and their FAT entries are not consulted.
  if (stream.NoFatChain) return fat_->Contiguous(stream.FirstCluster, clusters);
  if (!stream.Deleted) return fat_->Chain(stream.FirstCluster, clusters);
  // A deleted file's FAT entries may be left or cleared: its chain counts
  // while it is whole and free, else its clusters are taken in a row.
  TExFatClusterMap chain = fat_->Chain(stream.FirstCluster, clusters);
  // The chain counts only when it reaches the full cluster count and every run is free in the
  // bitmap; without a bitmap AllFree reports false, so consecutive clusters are taken.
  bool free = chain.Clusters == clusters;
  for (const TExFatRun& run : chain.Runs) free = free && bitmap_.AllFree(run.First, run.Count);
  return free ? chain : fat_->Contiguous(stream.FirstCluster, clusters);
}

bool TExFat::ReadMapped(const TExFatClusterMap& map, std::uint64_t length, std::vector<std::uint8_t>& out) const {
  // Capped at the bytes the map covers: a short map yields a shorter buffer, not a padded one.
  length = std::min<std::uint64_t>(length, map.Clusters * clusterSize_);
  // Zero-filled first so a run that fails to read leaves zeros in its place while later runs are
  // still read.
  out.assign(static_cast<std::size_t>(length), 0);
  bool ok = true;
  std::uint64_t at = 0;
  for (const TExFatRun& run : map.Runs) {
    if (at >= length) break;
    // A run of 3 clusters of 4096 bytes with 5000 bytes still wanted takes 5000.
    const std::uint64_t take = std::min<std::uint64_t>(std::uint64_t{run.Count} * clusterSize_, length - at);
    if (!ReadVolumeBytes(*storage_, ClusterOffset(run.First), out.data() + at, static_cast<std::size_t>(take))) {
      LogEvent(kSenderFat, kErrRead, 0, Sprintf("exFAT cluster %u", run.First), 3);
      ok = false;
    }
    at += take;
  }
  return ok;
}

bool TExFat::ReadFolderBytes(const TExFatStream& stream, std::vector<std::uint8_t>& bytes,
                             TExFatClusterMap& map) const {
  map = MapStream(stream);
  // The root is read as far as its chain goes; other folders up to DataLength, capped at
  // kMaxFolderBytes.
  const std::uint64_t length =
      stream.Root ? map.Clusters * clusterSize_ : std::min<std::uint64_t>(stream.DataLength, kMaxFolderBytes);
  return ReadMapped(map, length, bytes);
}

bool TExFat::ReadRootFile(ByteSpan entry, std::uint64_t maxBytes, std::vector<std::uint8_t>& out) const {
  const std::uint64_t length = Le64(entry, kExFatDataLength);
  // A zero or oversized length is refused before any cluster is mapped.
  if (length == 0 || length > maxBytes) return false;
  // These files are written by the formatter in a row, but the format
  // chains them through the FAT.
  TExFatStream stream;
  stream.FirstCluster = Le32(entry, kExFatDataFirstCluster);
  stream.DataLength = length;
  const TExFatClusterMap map = MapStream(stream);
  // Any damage in the chain rejects the file outright, unlike listed files, whose readable part is
  // kept.
  if (map.Damage != TDamage::None) return false;
  return ReadMapped(map, length, out);
}

std::int64_t TExFat::GetDataStartSector(const TFileEntry& entry) {
  TExFatStream stream;
  if (!StreamOf(entry, stream) || !fat_ || !fat_->IsValidCluster(stream.FirstCluster) || storage_->SectorSize <= 0)
    return 0;
  // The volume sector where the first cluster starts; 0 when the stream or cluster is unknown.
  return static_cast<std::int64_t>(ClusterOffset(stream.FirstCluster) / static_cast<std::uint64_t>(storage_->SectorSize));
}

bool TExFat::IsSectorInUse(std::int64_t sector) {
  if (!opened_ || sector < 0) return false;
  const std::uint64_t byte = static_cast<std::uint64_t>(sector) * static_cast<std::uint64_t>(storage_->SectorSize);
  // Boot regions and FATs are the volume's own.
  if (byte < heapOffset_) return true;
  // With 4096-byte clusters and the heap at byte 1048576, 512-byte sector 2056 is byte 1052672, so
  // cluster 4096 / 4096 + 2 = 3.
  return bitmap_.InUse((byte - heapOffset_) / clusterSize_ + kExFatFirstCluster);
}

bool TExFat::GetFreeSpace(std::int64_t& bytes) {
  if (!opened_ || !bitmap_.Loaded()) return false;
  // Free clusters times cluster size; without a loaded bitmap the call fails rather than guess.
  bytes = static_cast<std::int64_t>(bitmap_.FreeClusters() * clusterSize_);
  return true;
}

std::string TExFat::GetSectorList(const TFileEntry& entry) {
  TExFatStream stream;
  if (!StreamOf(entry, stream) || storage_->SectorSize <= 0) return {};
  const TExFatClusterMap map = MapStream(stream);
  // Sectors per cluster; the list follows the same map a read would use.
  const std::uint64_t perCluster = clusterSize_ / static_cast<std::uint64_t>(storage_->SectorSize);
  // At most 2^20 sectors are listed, each followed by a comma, the last one included.
  constexpr std::uint64_t kMaxListed = 1 << 20;
  std::uint64_t listed = 0;
  std::string text;
  for (const TExFatRun& run : map.Runs) {
    const std::uint64_t first = ClusterOffset(run.First) / static_cast<std::uint64_t>(storage_->SectorSize);
    for (std::uint64_t k = 0; k < std::uint64_t{run.Count} * perCluster && listed < kMaxListed; ++k, ++listed)
      text += std::to_string(first + k) + ",";
  }
  return text;
}

// Names compare through the volume's up-case table.
bool TExFat::NamesMatch(std::string_view stored, std::string_view typed) { return upcase_.Equal(stored, typed); }

// -------------------------------------------------------------- folders

void TExFat::FillEntry(const TExFatEntrySet& set, std::int64_t id, std::int64_t parent, TFileEntry& out) const {
  out.Clear();
  out.Name = Utf16ToUtf8(set.Name);
  // Only the stored Windows attribute bits are kept; the deleted flag comes from how the set was
  // parsed.
  out.Attributes = (set.Attributes & kExFatAttributeMask) | (set.Deleted ? kAttrDeleted : 0);
  out.CreationTime = ExFatTimeToFileTime(set.CreateTimestamp, set.Create10ms, set.CreateUtcOffset);
  out.LastWriteTime = ExFatTimeToFileTime(set.ModifiedTimestamp, set.Modified10ms, set.ModifiedUtcOffset);
  // The access time has no 10 ms field, so 0 is passed.
  out.LastAccessTime = ExFatTimeToFileTime(set.AccessedTimestamp, 0, set.AccessedUtcOffset);
  const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Folders report size 0; DataLength is capped at the largest int64 so the size never turns
  // negative.
  out.Size = set.IsDirectory() ? 0 : static_cast<std::int64_t>(std::min(set.DataLength, limit));
  out.ObjectId = id;
  out.ParentId = parent;
  out.Storage = storage_;
  out.Fs = const_cast<TExFat*>(this);
  // A set whose checksum fails was torn by an interrupted update, as a
  // record whose update sequence does not match.
  if (set.Fault == TExFatSetFault::BadChecksum) out.MarkDamaged(TDamage::TornRecord);
}

void TExFat::ReadFolderEntries(std::int64_t folderId, const TExFatStream& folder, TFindHandle& find) {
  std::vector<std::uint8_t> bytes;
  TExFatClusterMap map;
  // A read failure marks the listing damaged, but whatever bytes were read are still walked.
  if (!ReadFolderBytes(folder, bytes, map)) find.damaged = true;
  // The root's chain has no recorded length: its end is no damage.
  if (map.Damage != TDamage::None && !(folder.Root && map.Damage == TDamage::SizeBeyondMap)) find.damaged = true;
  // A folder longer than kMaxFolderBytes was cut there, so entries past the cut are not listed.
  if (!folder.Root && folder.DataLength > kMaxFolderBytes) find.damaged = true;
  // The volume offset of the folder's `index`-th entry: the entry's id.
  auto entryId = [&](std::size_t index) -> std::int64_t {
    const std::uint64_t byte = std::uint64_t{index} * kExFatEntrySize;
    std::uint64_t inRun = 0;
    // Find gives the run holding the entry's cluster and that cluster's index within the run; no
    // run means the entry lies past the map and gets -1.
    const TExFatRun* run = map.Find(byte / clusterSize_, inRun);
    if (run == nullptr) return -1;
    // Entry 200 with 4096-byte clusters is byte 6400: map cluster 1, 2304 bytes into it.
    return static_cast<std::int64_t>(ClusterOffset(run->First + inRun) + byte % clusterSize_);
  };
  const ByteSpan all(bytes);
  const std::size_t count = bytes.size() / kExFatEntrySize;
  // i moves one entry at a time past entries that start no set and past sets that fail, and by the
  // whole set for parsed ones; listing stops at kMaxFolderEntries.
  for (std::size_t i = 0; i < count && find.entries.size() < kMaxFolderEntries;) {
    const std::uint8_t type = all[i * kExFatEntrySize];
    if (type == kExFatEntryEnd) break;
    const bool live = type == kExFatEntryFile;
    // Only file entries start a set, 0x85 live or 0x05 deleted; every other type, secondaries of
    // skipped sets included, is stepped over one entry at a time.
    if (!live && type != (kExFatEntryFile & ~kExFatInUse)) {
      ++i;
      continue;
    }
    const TExFatEntrySet set = ParseExFatEntrySet(all, i, !live);
    // Deleted sets must pass every check, checksum included; a live set with a bad checksum is
    // kept and marked torn by FillEntry.
    const bool usable = set.Fault == TExFatSetFault::None || (live && set.Fault == TExFatSetFault::BadChecksum);
    if (!usable) {
      // A live set that cannot be read is a file the listing misses.
      if (live) {
        find.damaged = true;
        LogText(Sprintf("exFAT: entry set at entry %zu of folder %lld unreadable", i, static_cast<long long>(folderId)));
      }
      ++i;
      continue;
    }
    const std::int64_t id = entryId(i);
    // The walk moves past the whole set before the id check, so a set without an id is still
    // skipped whole.
    i += set.Entries;
    if (id < 0) continue;
    TExFatStream stream;
    stream.FirstCluster = set.FirstCluster;
    stream.DataLength = set.DataLength;
    // Capped at DataLength for reading; the uncapped value is still checked below.
    stream.ValidDataLength = std::min(set.ValidDataLength, set.DataLength);
    stream.NoFatChain = set.NoFatChain();
    stream.Deleted = set.Deleted;
    TFileEntry entry;
    FillEntry(set, id, folderId, entry);
    const TExFatClusterMap data = MapStream(stream);
    // The clusters its map holds, up to those its length needs.
    if (!set.IsDirectory())
      entry.Allocated = static_cast<std::int64_t>(std::min(data.Clusters, ClustersFor(set.DataLength, clusterSize_)) * clusterSize_);
    if (set.Deleted) {
      // Recovered only while none of its clusters is in use again.
      if (!bitmap_.Loaded() || data.Clusters < ClustersFor(set.DataLength, clusterSize_)) continue;
      bool free = true;
      for (const TExFatRun& run : data.Runs) free = free && bitmap_.AllFree(run.First, run.Count);
      if (!free) continue;
    } else {
      if (set.ValidDataLength > set.DataLength) entry.MarkDamaged(TDamage::SizeBeyondMap);
      if (data.Damage != TDamage::None) entry.MarkDamaged(data.Damage);
      // A live file whose map falls short of its length stays listed but is marked damaged.
      if (set.DataLength > 0 && data.Clusters < ClustersFor(set.DataLength, clusterSize_))
        entry.MarkDamaged(TDamage::SizeBeyondMap);
    }
    // Only listed entries get a stream stored, so an entry not listed cannot be opened or mapped
    // by id.
    RememberStream(id, stream);
    find.entries.push_back(std::move(entry));
  }
}

FsHandle TExFat::FindFirst(const TFileEntry& directory, TFileEntry& out) {
  if (!opened_) return kNoHandle;
  TExFatStream stream;
  const bool root = directory.ObjectId == kRootId;
  // A non-root folder must have been listed before, so its stream is known.
  if (!root && (!directory.IsDirectory() || !StreamOf(directory, stream))) return kNoHandle;
  if (root && !StreamOf(rootEntry_, stream)) return kNoHandle;
  auto find = std::make_unique<TFindHandle>();
  ReadFolderEntries(directory.ObjectId, stream, *find);
  // Every listing begins with a '..' entry naming the parent, or the root for the root itself; the
  // folder's own entries come from FindNext.
  out.Clear();
  out.Name = "..";
  out.Attributes = kAttrDirectory | kAttrParentLink;
  out.ObjectId = root ? kRootId : directory.ParentId;
  out.ParentId = -1;
  out.Storage = storage_;
  out.Fs = this;
  // The handle owns the whole set of entries read above.
  return finds_.Add(std::move(find));
}

FsHandle TExFat::FindFirstByPath(std::string_view directoryPath, TFileEntry& out) {
  if (!opened_) return kNoHandle;
  TFileEntry directory;
  if (!LookupPath(directoryPath, directory, false, nullptr)) return kNoHandle;
  return FindFirst(directory, out);
}

bool TExFat::FindNext(FsHandle handle, TFileEntry& out) {
  TFindHandle* find = IsInvalidHandle(handle) ? nullptr : finds_.Get(handle);
  // cursor walks the entries in order; a finished listing returns false on every later call.
  if (find == nullptr || find->cursor >= find->entries.size()) return false;
  out = find->entries[find->cursor++];
  return true;
}

void TExFat::FindClose(FsHandle handle) {
  if (!IsInvalidHandle(handle)) finds_.Remove(handle);
}

TDamage TExFat::FindDamage(const TFileEntry&, FsHandle handle) {
  const TFindHandle* find = IsInvalidHandle(handle) ? nullptr : finds_.Get(handle);
  // Any damage met while reading the folder reports as FolderUnreadable.
  return find != nullptr && find->damaged ? TDamage::FolderUnreadable : TDamage::None;
}

// ---------------------------------------------------------------- files

// One open stream: its cluster map made at open, so reads walk no chain.
class TExFat::TExFatFile : public FileReader {
 public:
  // The map is built once here from the stream copied at open, so later changes to streams_ do not
  // touch an open file.
  TExFatFile(const TExFat& fs, const TExFatStream& stream)
      : fs_(fs),
        stream_(stream),
        map_(fs.MapStream(stream)),
        size_(static_cast<std::int64_t>(
            std::min<std::uint64_t>(stream.DataLength, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())))) {}
  std::int64_t Size() const override { return size_; }
  TReadResult ReadAt(std::int64_t offset, std::span<std::uint8_t> buffer) override;
  TFileExtents Extents() override;
  TDamage Damage() const override;
  // Reported as the cluster size, but at least 64 KiB.
  std::int32_t TransferSize() const override { return static_cast<std::int32_t>(std::max<std::uint32_t>(fs_.clusterSize_, 65536)); }

 private:
  const TExFat& fs_;
  const TExFatStream stream_;
  const TExFatClusterMap map_;
  const std::int64_t size_;
  // Keeps the short-map warning to one log line per open file, even when reads run at once.
  std::atomic<bool> shortLogged_ = false;
};

std::unique_ptr<FileReader> TExFat::OpenFile(const TFileEntry& entry) {
  if (!opened_ || entry.IsDirectory()) return nullptr;
  TExFatStream stream;
  if (!StreamOf(entry, stream)) return nullptr;
  return std::make_unique<TExFatFile>(*this, stream);
}

TReadResult TExFat::TExFatFile::ReadAt(std::int64_t offset, std::span<std::uint8_t> buffer) {
  // Reads at or past the size, or into an empty buffer, return 0 bytes and no damage.
  if (buffer.empty() || offset < 0 || offset >= size_) return TReadResult::Done(0);
  const std::uint64_t clusterSize = fs_.clusterSize_;
  std::uint8_t* out = buffer.data();
  const std::uint64_t wanted = std::min<std::uint64_t>(buffer.size(), static_cast<std::uint64_t>(size_ - offset));
  const std::uint64_t valid = stream_.ValidDataLength;
  std::uint64_t done = 0;
  while (done < wanted) {
    const std::uint64_t position = static_cast<std::uint64_t>(offset) + done;
    std::uint64_t inRun = 0;
    const TExFatRun* run = map_.Find(position / clusterSize, inRun);
    // No run means the map ended before the file's size.
    if (run == nullptr) {
      if (!shortLogged_.exchange(true))
        LogEvent(kSenderFat, kErrClusterList, 0,
                 Sprintf("exFAT clusters of %u end before the file's size", stream_.FirstCluster), 3);
      // Past the map there is nothing of the file: a failure, not its end.
      if (done == 0) return TReadResult::Damaged(Damage());
      // With some bytes already copied the read returns them, and the next call meets the failure.
      break;
    }
    const std::uint64_t within = position % clusterSize;
    // Bytes left in this run from the position: a run of 4 clusters of 4096 with inRun 1 and
    // within 100 leaves 3 * 4096 - 100 = 12188.
    const std::uint64_t contiguous = (run->Count - inRun) * clusterSize - within;
    std::uint64_t take = std::min(contiguous, wanted - done);
    if (position >= valid) {
      // Past the valid data length the format says zeros, whatever the clusters hold.
      std::fill_n(out + done, take, std::uint8_t{0});
    } else {
      // A span crossing the valid data length is cut there, so the next pass zero-fills the rest.
      take = std::min(take, valid - position);
      const std::uint64_t cluster = std::uint64_t{run->First} + inRun;
      if (!ReadVolumeBytes(*fs_.storage_, fs_.ClusterOffset(cluster) + within, out + done, static_cast<std::size_t>(take))) {
        LogEvent(kSenderFat, kErrRead, 0, Sprintf("exFAT cluster %llu", static_cast<unsigned long long>(cluster)), 3);
        // As above: a failure with nothing read is reported, a partial read returns what it has.
        if (done == 0) return TReadResult::Damaged(TDamage::Unreadable);
        break;
      }
    }
    done += take;
  }
  return TReadResult::Done(static_cast<std::int64_t>(done));
}

TFileExtents TExFat::TExFatFile::Extents() {
  TFileExtents extents;
  const auto clusterSize = static_cast<std::int64_t>(fs_.clusterSize_);
  // The valid length is clamped to the size, so no data part reaches past the file.
  const auto valid = static_cast<std::int64_t>(std::min<std::uint64_t>(stream_.ValidDataLength, static_cast<std::uint64_t>(size_)));
  std::int64_t at = 0;
  for (const TExFatRun& run : map_.Runs) {
    if (at >= size_) break;
    const std::int64_t length = std::min<std::int64_t>(static_cast<std::int64_t>(run.Count) * clusterSize, size_ - at);
    const auto volume = static_cast<std::int64_t>(fs_.ClusterOffset(run.First));
    // Allocated clusters past the valid data length read as zeros.
    const std::int64_t dataEnd = std::clamp(valid, at, at + length);
    AddExtent(extents, TFileExtent{at, dataEnd - at, TExtentKind::Data, volume, dataEnd - at});
    AddExtent(extents, TFileExtent{dataEnd, at + length - dataEnd, TExtentKind::Zeros, -1, at + length - dataEnd});
    at += length;
  }
  // Whatever of the size the runs do not cover is a damaged extent with no volume offset,
  // zero-length when the map covers the file.
  AddExtent(extents, TFileExtent{at, size_ - at, TExtentKind::Damaged, -1, 0});
  return extents;
}

TDamage TExFat::TExFatFile::Damage() const {
  // Only a map shorter than the length counts; its own damage is passed on, else the size is
  // beyond the map.
  if (map_.Clusters < ClustersFor(stream_.DataLength, fs_.clusterSize_))
    return map_.Damage != TDamage::None ? map_.Damage : TDamage::SizeBeyondMap;
  return TDamage::None;
}

std::string ExFatVolumeLabel(TStorage& volume) {
  TExFat reader(&volume);
  // Only the boot region and root are read, not the bitmap or up-case table, since the label comes
  // from the root's entries.
  return reader.OpenBootAndRoot() ? reader.Label() : std::string();
}

}  // namespace vandrel
