/*
 * Shows the storage and its file-system reader as FUSE inodes. The root, Storage and FileSystem
 * have fixed numbers; inode numbers below 16 are never resolved through listings. Each folder
 * listing, when first opened, receives a block of consecutive inode numbers from nextIno_ starting
 * at its Base. An inode then resolves to a (listing, index) pair through the block with the
 * greatest Base at or below it. Per-inode state (a folder's listing, an open file's reader and
 * host map, seek ranges) lives in a TMountNode made on demand. Forget drops a node when the
 * kernel's lookups of its inode reach zero, and erases a detached listing's block once nothing in
 * it is looked up. mapsMutex_ guards nodes_, blocks_ and nextIno_; nodes and listings each carry
 * their own mutex.
 */
#include "mount/mount_tree.h"

#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "common/log.h"
#include "storage/bus_manager.h"
#include "storage/stream.h"

namespace vandrel {
namespace {

// Bits of a reader's entry the volume does not show: hidden, system, and
// the reader's own marks above the Windows attributes.
constexpr std::uint32_t kHiddenBits = 0x2 | 0x4 | 0x8000 | 0x10000 | 0x20000 | 0x40000;
constexpr std::string_view kStorageName = "Storage";
constexpr std::string_view kFileSystemName = "FileSystem";
constexpr std::string_view kRecoveredFiles = "Recovered files";
// 10000-01-01: beyond it a time has no date-time form.
constexpr std::int64_t kLastValidUnixSecond = 253402300800LL;
// st_ino of items without an id of the volume's own: above every NTFS
// record number (below 2^48), so the two never meet.
constexpr std::uint64_t kOwnInoBit = std::uint64_t{1} << 62;

std::uint64_t NowFileTime() { return UnixToFileTime(static_cast<std::int64_t>(std::time(nullptr))); }

// A time that has no valid date-time form becomes the current time.
std::uint64_t ValidTime(std::uint64_t fileTime) {
  // Times at or past the year-10000 cutoff are replaced by the current time.
  return fileTime >= UnixToFileTime(kLastValidUnixSecond) ? NowFileTime() : fileTime;
}

timespec ToTimespec(std::uint64_t fileTime) {
  timespec ts{};
  if (fileTime < kFileTimeUnixEpoch) {
    // Before 1970: negative seconds with a positive fraction.
    const std::uint64_t before = kFileTimeUnixEpoch - fileTime;
    // FILETIME counts 100 ns ticks; seconds are rounded away from zero so the fraction stays
    // positive. Example: one tick before 1970 gives before = 1, seconds = 1, rest = 9999999, so
    // tv_sec = -1 and tv_nsec = 999999900.
    const auto seconds = static_cast<std::int64_t>((before + 9999999) / 10000000);
    const std::uint64_t rest = static_cast<std::uint64_t>(seconds) * 10000000 - before;
    ts.tv_sec = static_cast<time_t>(-seconds);
    ts.tv_nsec = static_cast<long>(rest * 100);
    return ts;
  }
  const std::uint64_t since = fileTime - kFileTimeUnixEpoch;
  // Example: 15000000 ticks after the epoch give 1 s and 500000000 ns.
  ts.tv_sec = static_cast<time_t>(since / 10000000);
  ts.tv_nsec = static_cast<long>((since % 10000000) * 100);
  return ts;
}

std::int64_t RoundUp512(std::int64_t size) {
  // Example: 1000 becomes 1024. Sizes near INT64_MAX come back unrounded, since adding 511 would
  // overflow.
  if (size <= 0) return 0;
  if (size > INT64_MAX - 511) return size;
  return (size + 511) / 512 * 512;
}

// The whole storage as one file.
class TStorageFile : public FileReader {
 public:
  // The size is taken once, at construction.
  explicit TStorageFile(TStorage* storage) : stream_(storage), size_(storage->Size) {}
  std::int64_t Size() const override { return size_; }
  TReadResult ReadAt(std::int64_t offset, std::span<std::uint8_t> buffer) override {
    // Reads at or past the end return 0 bytes, which is end of file.
    if (offset < 0 || offset >= size_ || buffer.empty()) return TReadResult::Done(0);
    bool failed = false;
    const std::int64_t got = stream_.ReadAt(offset, buffer.data(), static_cast<std::int64_t>(buffer.size()), &failed);
    // Zeros standing in for unreadable sectors are no data.
    if (failed) return TReadResult::Damaged(TDamage::Unreadable);
    // A negative count from the stream becomes 0 bytes.
    return TReadResult::Done(std::max<std::int64_t>(got, 0));
  }

 private:
  TRawDiskStream stream_;
  std::int64_t size_;
};

// A file with no content that its reader could not open.
class TEmptyFile : public FileReader {
 public:
  std::int64_t Size() const override { return 0; }
  TReadResult ReadAt(std::int64_t, std::span<std::uint8_t>) override { return TReadResult::Done(0); }
};

// Entries failing this stay in the listing, so their index and inode stay fixed, but they are
// neither shown nor put in ByName.
bool ValidName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

}  // namespace

// Only an NTFS reader gives stable inode numbers. Every item is owned by the running process's
// user and group.
TMountTree::TMountTree(TStorage* storage, std::uint64_t mountTime)
    : storage_(storage),
      reader_(storage->GetReader()),
      stableIds_(reader_ != nullptr && reader_->GetKind() == TFileSystemKind::kNtfs),
      mountTime_(mountTime),
      uid_(::getuid()),
      gid_(::getgid()) {}

FileSystem* TMountTree::ReaderOf(const TFileEntry& entry) const { return entry.Fs != nullptr ? entry.Fs : reader_; }

// blocks_ is keyed by Base; upper_bound then one step back finds the block with the greatest Base
// not above ino. Example: blocks at 100 (5 entries) and 105; ino 103 resolves to block 100, index
// 3. An empty listing reserves one number, and that number resolves nowhere.
bool TMountTree::Resolve(std::uint64_t ino, TPlace& place) const {
  std::shared_lock lock(mapsMutex_);
  auto it = blocks_.upper_bound(ino);
  if (it == blocks_.begin()) return false;
  --it;
  const std::uint64_t index = ino - it->first;
  if (index >= it->second->Entries.size()) return false;
  place.Listing = it->second;
  place.Index = static_cast<std::uint32_t>(index);
  return true;
}

std::shared_ptr<TMountNode> TMountTree::Node(std::uint64_t ino, bool create) {
  {
    std::shared_lock lock(mapsMutex_);
    const auto it = nodes_.find(ino);
    if (it != nodes_.end()) return it->second;
  }
  if (!create) return nullptr;
  // Another thread may have added the node between the two locks; operator[] plus the null check
  // keeps a single node.
  std::unique_lock lock(mapsMutex_);
  auto& node = nodes_[ino];
  if (!node) node = std::make_shared<TMountNode>();
  return node;
}

void TMountTree::RootAttr(std::uint64_t ino, struct stat& attr) const {
  std::memset(&attr, 0, sizeof attr);
  // kOwnInoBit keeps the fixed numbers apart from NTFS record numbers used as st_ino.
  attr.st_ino = kOwnInoBit | ino;
  if (ino == kMountStorageIno) {
    attr.st_mode = S_IFREG | 0444;
    attr.st_nlink = 1;
    attr.st_size = storage_->Size;
    attr.st_blocks = static_cast<blkcnt_t>(RoundUp512(storage_->Size) / 512);
  } else {
    attr.st_mode = S_IFDIR | 0555;
    attr.st_nlink = 2;
  }
  attr.st_uid = uid_;
  attr.st_gid = gid_;
  attr.st_blksize = 65536;
  // All three times of the fixed items are the mount time.
  attr.st_atim = attr.st_mtim = attr.st_ctim = ToTimespec(mountTime_);
}

void TMountTree::EntryAttr(const TFileEntry& entry, std::uint64_t ino, struct stat& attr) const {
  std::memset(&attr, 0, sizeof attr);
  // NTFS record numbers name files for good (hard links share one), so the
  // system sees a junction's listing as the folder it shows and a walk
  // through the mount can tell it was there before. Other readers' ids are
  // not unique (a FAT file's first cluster).
  attr.st_ino = stableIds_ && entry.ObjectId > 0 ? static_cast<ino_t>(entry.ObjectId) : kOwnInoBit | ino;
  // Hidden, system and the reader's own marks are removed before the directory and link tests.
  const std::uint32_t attributes = entry.Attributes & ~kHiddenBits;
  const bool directory = (attributes & kAttrDirectory) != 0;
  // An entry marked as both directory and link is shown as a directory.
  const bool link = !directory && (attributes & kAttrSymlink) != 0;
  FileSystem* owner = ReaderOf(entry);
  std::string target;
  // A link whose target cannot be read gets size 0.
  if (link && owner != nullptr && !owner->ReadLinkTarget(entry, target)) target.clear();
  attr.st_mode = directory ? (S_IFDIR | 0555) : link ? (S_IFLNK | 0777) : (S_IFREG | 0444);
  TSpecialInfo special;
  if (!directory && !link && (attributes & kAttrSpecial) != 0 && owner != nullptr && owner->ReadSpecialInfo(entry, special)) {
    switch (special.Kind) {
      case TSpecialKind::Fifo: attr.st_mode = S_IFIFO | 0444; break;
      case TSpecialKind::CharDevice: attr.st_mode = S_IFCHR | 0444; break;
      case TSpecialKind::BlockDevice: attr.st_mode = S_IFBLK | 0444; break;
      case TSpecialKind::Socket: attr.st_mode = S_IFSOCK | 0444; break;
      case TSpecialKind::Unknown: break;
    }
    // st_rdev is set even for the Unknown kind, which keeps the regular-file mode.
    attr.st_rdev = makedev(special.Major, special.Minor);
  }
  attr.st_nlink = directory ? 2 : 1;
  attr.st_uid = uid_;
  attr.st_gid = gid_;
  const std::int64_t size = directory ? 0 : std::max<std::int64_t>(0, entry.Size);
  attr.st_size = link ? static_cast<off_t>(target.size()) : size;
  // A negative Allocated means unknown, so the size rounded to 512 is used. Example: size 1000
  // gives 1024, which is 2 blocks.
  const std::int64_t allocated = entry.Allocated >= 0 ? entry.Allocated : RoundUp512(size);
  attr.st_blocks = static_cast<blkcnt_t>((std::max<std::int64_t>(0, allocated) + 511) / 512);
  attr.st_blksize = 65536;
  attr.st_atim = ToTimespec(ValidTime(entry.LastAccessTime));
  attr.st_mtim = ToTimespec(ValidTime(entry.LastWriteTime));
  // The change time shows the write time.
  attr.st_ctim = attr.st_mtim;
}

std::shared_ptr<TMountListing> TMountTree::MakeListing(TFolderListing&& folder, bool root) {
  auto listing = std::make_shared<TMountListing>();
  // Entries keep every item, hidden or not, so an inode minus Base is always an index into them.
  // ByName's views point into these names, and Entries is not resized afterwards.
  listing->Entries = std::move(folder.Entries);
  const std::size_t count = listing->Entries.size();
  listing->Shown.assign(count, false);
  listing->Lookups.assign(count, 0);
  listing->ByName.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    TFileEntry& e = listing->Entries[i];
    if (e.Storage == nullptr) e.Storage = storage_;
    if (e.Fs == nullptr) e.Fs = reader_;
    if (!ValidName(e.Name)) continue;
    // A damaged folder may hold one name twice: the first one is shown.
    if (!listing->ByName.emplace(std::string_view(e.Name), static_cast<std::uint32_t>(i)).second) continue;
    // Devices, FIFOs and sockets of an unknown kind cannot be shown as one.
    if ((e.Attributes & kAttrSpecial) != 0 && !e.IsDirectory() && (e.Attributes & kAttrSymlink) == 0) {
      TSpecialInfo special;
      FileSystem* owner = ReaderOf(e);
      if (owner == nullptr || !owner->ReadSpecialInfo(e, special) || special.Kind == TSpecialKind::Unknown) continue;
    }
    // The salvage readers' "Recovered files" folder of the root is reached
    // by its name, not listed; anywhere else the name is an ordinary one.
    if (root && e.Name == kRecoveredFiles) continue;
    listing->Shown[i] = true;
  }
  // The block is numbered under mapsMutex_. A listing with no entries still takes one number, so
  // every block's Base differs.
  std::unique_lock lock(mapsMutex_);
  listing->Base = nextIno_;
  nextIno_ += std::max<std::size_t>(count, 1);
  blocks_.emplace(listing->Base, listing);
  return listing;
}

int TMountTree::Listing(std::uint64_t ino, const TFileEntry* entry, std::shared_ptr<TMountListing>& out) {
  const std::shared_ptr<TMountNode> node = Node(ino, true);
  // The node's mutex is held while listing, so concurrent opens of one folder list it once. The
  // result stays on the node until Forget drops it.
  std::lock_guard lock(node->Mutex);
  if (!node->Listing) {
    TFileEntry folder;
    if (entry != nullptr) {
      folder = *entry;
    } else {
      // A null entry means the reader's root, which has no folder entry of its own.
      if (reader_ == nullptr) return ENOENT;
      folder = reader_->RootEntry();
      folder.Storage = storage_;
      folder.Fs = reader_;
    }
    FileSystem* reader = ReaderOf(folder);
    if (reader == nullptr) return EIO;
    TFolderListing listed = reader->ListFolder(folder);
    // A listing cut short would pass for the whole folder, an unreadable
    // one for an empty folder.
    if (listed.Truncated) {
      LogText("Mount: too many entries in folder " + folder.Name);
      return EIO;
    }
    if (!listed.Readable) return EIO;
    // Root listings hide the salvage folder's name.
    node->Listing = MakeListing(std::move(listed), entry == nullptr);
  }
  out = node->Listing;
  return 0;
}

int TMountTree::OpenFolder(std::uint64_t ino, std::shared_ptr<TMountListing>& listing) {
  listing.reset();
  // The root has no listing: success with a null listing.
  if (ino == kMountRootIno) return 0;
  if (ino == kMountFileSystemIno) return Listing(ino, nullptr, listing);
  // The remaining fixed numbers are not folders.
  if (ino < 16) return ENOTDIR;
  TPlace place;
  if (!Resolve(ino, place)) return ENOENT;
  const TFileEntry& entry = place.Listing->Entries[place.Index];
  if (!entry.IsDirectory()) return ENOTDIR;
  return Listing(ino, &entry, listing);
}

int TMountTree::Lookup(std::uint64_t parent, std::string_view name, std::uint64_t& ino, struct stat& attr) {
  if (parent == kMountRootIno) {
    if (name == kStorageName) ino = kMountStorageIno;
    else if (name == kFileSystemName && reader_ != nullptr) ino = kMountFileSystemIno;
    else return ENOENT;
    RootAttr(ino, attr);
    return 0;
  }
  // Longer names fail before any folder is listed.
  if (name.size() > kMaxPathLength) return ENAMETOOLONG;
  std::shared_ptr<TMountListing> listing;
  if (const int error = OpenFolder(parent, listing); error != 0) return error;
  if (!listing) return ENOENT;
  // The kernel looks names up as readdir showed them: the exact shown name
  // is found at once, another spelling by the reader's own rule.
  std::size_t index = std::string::npos;
  if (const auto exact = listing->ByName.find(name); exact != listing->ByName.end()) {
    index = exact->second;
  } else if (FileSystem* reader = reader_; reader != nullptr) {
    // A spelling other than the shown one is left to the reader's FindInListing, whose index is
    // still checked below.
    index = reader->FindInListing(listing->Entries, name);
  }
  if (index == std::string::npos || index >= listing->Entries.size()) return ENOENT;
  ino = listing->Base + index;
  {
    // Each successful lookup adds one reference that the kernel later returns through Forget; Live
    // sums them over the listing.
    std::lock_guard lock(listing->Mutex);
    ++listing->Lookups[index];
    ++listing->Live;
  }
  EntryAttr(listing->Entries[index], ino, attr);
  return 0;
}

// For inodes handed to the kernel outside Lookup. Each ino must belong to this listing, because
// ino - Base indexes Lookups directly.
void TMountTree::CountLookups(TMountListing& listing, const std::vector<std::uint64_t>& inos) {
  if (inos.empty()) return;
  std::lock_guard lock(listing.Mutex);
  for (const std::uint64_t ino : inos) {
    ++listing.Lookups[ino - listing.Base];
    ++listing.Live;
  }
}

void TMountTree::Forget(std::uint64_t ino, std::uint64_t count) {
  if (ino < 16) return;
  TPlace place;
  if (!Resolve(ino, place)) return;
  TMountListing& listing = *place.Listing;
  std::shared_ptr<TMountListing> childListing;
  bool listingGone = false;
  {
    std::lock_guard lock(listing.Mutex);
    std::uint32_t& lookups = listing.Lookups[place.Index];
    // The count is clipped to the lookups held, so neither counter can wrap.
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, lookups));
    lookups -= n;
    listing.Live -= n;
    if (lookups == 0) {
      // The kernel holds the inode no more: its state goes.
      std::shared_ptr<TMountNode> node;
      {
        // Locks nest as listing, then mapsMutex_, then node; a new path taking them in another
        // order could deadlock.
        std::unique_lock maps(mapsMutex_);
        const auto it = nodes_.find(ino);
        if (it != nodes_.end()) {
          node = std::move(it->second);
          nodes_.erase(it);
        }
      }
      if (node) {
        std::lock_guard nodeLock(node->Mutex);
        childListing = std::move(node->Listing);
      }
    }
    // A detached listing with no live lookups loses its block, and its inodes stop resolving.
    listingGone = listing.Detached && listing.Live == 0;
  }
  if (listingGone) {
    std::unique_lock maps(mapsMutex_);
    blocks_.erase(listing.Base);
  }
  // Example: folder ino 200 whose listing has Base 300, with 301 looked up once. Forget(200) marks
  // that listing detached and keeps it, since Live is 1. A later Forget(301, 1) brings Live to 0
  // and erases block 300 at the step above.
  if (childListing) {
    bool gone = false;
    {
      std::lock_guard lock(childListing->Mutex);
      childListing->Detached = true;
      gone = childListing->Live == 0;
    }
    if (gone) {
      std::unique_lock maps(mapsMutex_);
      blocks_.erase(childListing->Base);
    }
  }
}

int TMountTree::GetAttr(std::uint64_t ino, struct stat& attr) {
  // FileSystem answers only while the storage has a reader.
  if (ino == kMountRootIno || ino == kMountStorageIno || (ino == kMountFileSystemIno && reader_ != nullptr)) {
    RootAttr(ino, attr);
    return 0;
  }
  TPlace place;
  if (!Resolve(ino, place)) return ENOENT;
  EntryAttr(place.Listing->Entries[place.Index], ino, attr);
  return 0;
}

bool TMountTree::FolderItem(std::uint64_t folder, const TMountListing* listing, std::uint64_t offset,
                            TFolderItem& item) {
  item = TFolderItem{};
  // Offsets 0 and 1 are "." and ".."; entries start at offset 2, so offset 5 is index 3.
  if (offset < 2) {
    item.Name = offset == 0 ? "." : "..";
    item.Attr.st_mode = S_IFDIR;
    item.Attr.st_ino = kOwnInoBit | folder;
    return true;
  }
  const std::uint64_t index = offset - 2;
  // A null listing is the root: index 0 is Storage, and index 1 is FileSystem when there is a
  // reader.
  if (listing == nullptr) {
    // The root's fixed items.
    if (index == 0) item.Ino = kMountStorageIno;
    else if (index == 1 && reader_ != nullptr) item.Ino = kMountFileSystemIno;
    else return false;
    item.Name = item.Ino == kMountStorageIno ? kStorageName : kFileSystemName;
    RootAttr(item.Ino, item.Attr);
    return true;
  }
  if (index >= listing->Entries.size()) return false;
  // Items readdir does not show keep their place with an empty name.
  if (!listing->Shown[index]) return true;
  const TFileEntry& entry = listing->Entries[index];
  item.Name = entry.Name;
  item.Ino = listing->Base + index;
  EntryAttr(entry, item.Ino, item.Attr);
  return true;
}

int TMountTree::Open(std::uint64_t ino, std::unique_ptr<TMountOpenFile>& file) {
  const TFileEntry* entry = nullptr;
  TPlace place;
  if (ino != kMountStorageIno) {
    // The other fixed numbers are folders.
    if (ino < 16) return EISDIR;
    if (!Resolve(ino, place)) return ENOENT;
    entry = &place.Listing->Entries[place.Index];
    if (entry->IsDirectory()) return EISDIR;
  }
  std::shared_ptr<TMountNode> node = Node(ino, true);
  std::lock_guard lock(node->Mutex);
  // One reader and one host map per node are shared by every open of the inode; Opens counts them.
  if (!node->Reader) {
    if (entry == nullptr) {
      node->Reader = std::make_unique<TStorageFile>(storage_);
    } else {
      FileSystem* reader = ReaderOf(*entry);
      node->Reader = reader != nullptr ? reader->OpenFile(*entry) : nullptr;
      // A file with content that the reader cannot open would read as
      // empty: the open fails instead, so no copy passes it off as the file.
      if (!node->Reader) {
        // Only a file with no content can fall back to an empty reader.
        if (entry->Size > 0) return EIO;
        node->Reader = std::make_unique<TEmptyFile>();
      }
    }
    if (hostMaps_) {
      FileSystem* reader = entry != nullptr ? ReaderOf(*entry) : nullptr;
      TStorage* volume = entry != nullptr ? (reader != nullptr ? reader->Storage() : nullptr) : storage_;
      const std::int64_t size = node->Reader->Size();
      TFileExtents extents;
      // The storage file is one data extent covering the whole storage at its own offsets.
      if (entry == nullptr)
        extents.push_back(TFileExtent{0, size, TExtentKind::Data, 0, size});
      else
        extents = node->Reader->Extents();
      // Build returns nullptr when no byte lies in a host file, so Host may stay null.
      if (volume != nullptr && size > 0) node->Host = THostMap::Build(extents, *volume, size);
    }
  }
  ++node->Opens;
  file = std::make_unique<TMountOpenFile>();
  file->Reader = node->Reader.get();
  file->Host = node->Host.get();
  file->Node = std::move(node);
  return 0;
}

void TMountTree::Release(std::unique_ptr<TMountOpenFile> file) {
  if (!file || !file->Node) return;
  std::lock_guard lock(file->Node->Mutex);
  // The last close drops the reader and the host map, while the node stays until Forget. The Opens
  // > 0 test keeps a surplus release from wrapping the count.
  if (file->Node->Opens > 0 && --file->Node->Opens == 0) {
    file->Node->Host.reset();
    file->Node->Reader.reset();
  }
}

int TMountTree::Seek(TMountOpenFile& file, std::int64_t offset, bool hole, std::int64_t& result) {
  if (!file.Node || file.Reader == nullptr) return EBADF;
  if (offset < 0) return ENXIO;
  const std::int64_t size = file.Reader->Size();
  if (offset >= size) return ENXIO;
  TMountNode& node = *file.Node;
  std::lock_guard lock(node.Mutex);
  // Built once per node. Data extents that touch or overlap are merged, which assumes they come in
  // offset order. Example: data [0,4096), hole [4096,8192), data [8192,12288) give ranges [0,4096)
  // and [8192,12288).
  if (!node.DataMapped) {
    for (const TFileExtent& extent : file.Reader->Extents()) {
      if (extent.Kind == TExtentKind::Hole || extent.Kind == TExtentKind::Zeros || extent.Length <= 0) continue;
      auto& ranges = node.DataRanges;
      if (!ranges.empty() && ranges.back().second >= extent.Offset)
        ranges.back().second = std::max(ranges.back().second, extent.Offset + extent.Length);
      else
        ranges.emplace_back(extent.Offset, extent.Offset + extent.Length);
    }
    node.DataMapped = true;
  }
  const auto& ranges = node.DataRanges;
  // The first range that ends past the offset.
  const auto it = std::upper_bound(ranges.begin(), ranges.end(), offset,
                                   [](std::int64_t at, const std::pair<std::int64_t, std::int64_t>& r) { return at < r.second; });
  if (hole) {
    // With those ranges and size 12288: a hole at 1000 gives 4096, a hole at 5000 gives 5000, and
    // a hole inside the last range gives the file size.
    result = it != ranges.end() && it->first <= offset ? std::min(it->second, size) : offset;
    return 0;
  }
  if (it == ranges.end() || it->first >= size) return ENXIO;
  // Data at 5000 gives 8192; an offset past the last range gets ENXIO above.
  result = std::max(it->first, offset);
  return 0;
}

int TMountTree::ReadLink(std::uint64_t ino, std::string& target) {
  TPlace place;
  // Fixed numbers get EINVAL; an unresolved inode gets ENOENT.
  if (ino < 16 || !Resolve(ino, place)) return ino < 16 ? EINVAL : ENOENT;
  const TFileEntry& entry = place.Listing->Entries[place.Index];
  if ((entry.Attributes & kAttrSymlink) == 0 || entry.IsDirectory()) return EINVAL;
  // The text the volume stores: never resolved here, whatever it names.
  FileSystem* reader = ReaderOf(entry);
  // An empty target counts as a read failure.
  if (reader == nullptr || !reader->ReadLinkTarget(entry, target) || target.empty()) return EIO;
  return 0;
}

void TMountTree::VolumeSize(std::uint64_t& blockSize, std::uint64_t& blocks, std::uint64_t& available) const {
  blockSize = static_cast<std::uint64_t>(std::max<std::int32_t>(storage_->SectorSize, 1));
  available = static_cast<std::uint64_t>(std::max<std::int64_t>(storage_->SectorCount, 0));
  // Example: 1000 sectors give 2000 blocks with 1000 available. The doubling saturates at
  // UINT64_MAX.
  blocks = available > UINT64_MAX / 2 ? UINT64_MAX : 2 * available;
}

std::string TMountTree::Label() const { return "Tarnwick_" + storage_->GetName(true); }

std::size_t TMountTree::NodeCount() const {
  std::shared_lock lock(mapsMutex_);
  return nodes_.size();
}

std::size_t TMountTree::ListingCount() const {
  std::shared_lock lock(mapsMutex_);
  return blocks_.size();
}

}  // namespace vandrel
