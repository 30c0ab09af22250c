// The exFAT reader: the boot region (the backup when the main one is
// damaged), the active FAT, allocation bitmap and up-case table in hand;
// folders as entry sets, files by their chain or, with NoFatChain, their
// consecutive clusters; deleted entry sets listed for recovery while
// their clusters are still free.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "filesystems/exfat/allocation_bitmap.h"
#include "filesystems/exfat/boot_region.h"
#include "filesystems/exfat/directory.h"
#include "filesystems/exfat/fat_table.h"
#include "filesystems/exfat/upcase_table.h"
#include "filesystems/file_system.h"

namespace vandrel {

// Where a listed entry's data lies, as its stream extension says.
struct TExFatStream {
  std::uint32_t FirstCluster = 0;
  std::uint64_t DataLength = 0;
  std::uint64_t ValidDataLength = 0;
  bool NoFatChain = false;
  bool Deleted = false;
  bool Root = false;  // the root folder: a chain without a recorded length
};

class TExFat : public FileSystem {
 public:
  explicit TExFat(TStorage* storage);
  ~TExFat() override;

  TFileSystemKind GetKind() override { return TFileSystemKind::kExFat; }
  bool Open() override;
  // The boot region and the root's label and GUID only: what the volume
  // list shows, without the bitmap and up-case table.
  bool OpenBootAndRoot();
  void Prepare() override {}
  bool IsSectorInUse(std::int64_t sector) override;
  std::int64_t GetDataStartSector(const TFileEntry& entry) override;
  // Names compare through the volume's up-case table.
  bool NamesMatch(std::string_view stored, std::string_view typed) override;
  FsHandle FindFirstByPath(std::string_view directoryPath, TFileEntry& out) override;
  FsHandle FindFirst(const TFileEntry& directory, TFileEntry& out) override;
  bool FindNext(FsHandle handle, TFileEntry& out) override;
  void FindClose(FsHandle handle) override;
  TDamage FindDamage(const TFileEntry& directory, FsHandle handle) override;
  std::unique_ptr<FileReader> OpenFile(const TFileEntry& entry) override;
  std::string GetSectorList(const TFileEntry& entry) override;
  bool GetFreeSpace(std::int64_t& bytes) override;

  const TExFatBootSector& Boot() const { return boot_; }
  // Whether the main boot region was damaged and the backup was read.
  bool UsedBackupBoot() const { return usedBackup_; }
  const std::string& Label() const { return label_; }
  // The volume GUID as text; empty when the volume has none.
  const std::string& Guid() const { return guid_; }
  const TExFatBitmap& Bitmap() const { return bitmap_; }
  // The stream of a listed entry; false for entries this reader never listed.
  bool StreamOf(const TFileEntry& entry, TExFatStream& out) const;
  // The clusters of a stream: its chain, its consecutive clusters, or for
  // a deleted one whichever of them is still free.
  TExFatClusterMap MapStream(const TExFatStream& stream) const;

 private:
  struct TFindHandle {
    std::vector<TFileEntry> entries;
    std::size_t cursor = 0;
    bool damaged = false;
  };
  class TExFatFile;

  bool LoadBootRegion(std::uint64_t offset, std::uint32_t bytesPerSector);
  std::uint64_t ClusterOffset(std::uint64_t cluster) const {
    return heapOffset_ + (cluster - kExFatFirstCluster) * clusterSize_;
  }
  // The first `length` bytes the map covers; false when some could not be read.
  bool ReadMapped(const TExFatClusterMap& map, std::uint64_t length, std::vector<std::uint8_t>& out) const;
  // A folder's entries as bytes; with the volume offset of each cluster.
  bool ReadFolderBytes(const TExFatStream& stream, std::vector<std::uint8_t>& bytes, TExFatClusterMap& map) const;
  // A metadata file (bitmap, up-case table) named by a root entry.
  bool ReadRootFile(ByteSpan entry, std::uint64_t maxBytes, std::vector<std::uint8_t>& out) const;
  void ReadFolderEntries(std::int64_t folderId, const TExFatStream& stream, TFindHandle& find);
  void FillEntry(const TExFatEntrySet& set, std::int64_t id, std::int64_t parent, TFileEntry& out) const;
  void RememberStream(std::int64_t id, const TExFatStream& stream);

  bool opened_ = false;
  bool usedBackup_ = false;
  TExFatBootSector boot_;
  std::uint64_t heapOffset_ = 0;
  std::unique_ptr<TExFatTable> fat_;
  TExFatBitmap bitmap_;
  TExFatUpcase upcase_;
  std::string label_;
  std::string guid_;
  std::vector<std::uint8_t> bitmapEntry_, upcaseEntry_;  // the root's entries naming them
  mutable std::mutex streamsMutex_;  // guards streams_
  std::map<std::int64_t, TExFatStream> streams_;  // by entry id: the file entry's volume offset
  HandleTable<TFindHandle> finds_;
};

// The label of an exFAT volume, empty when it has none or is unreadable.
std::string ExFatVolumeLabel(TStorage& volume);

}  // namespace vandrel
