// The inodes of one mounted volume. The root holds two items:
//   Storage     the whole storage as one read-only file
//   FileSystem  the tree of the storage's reader, when it has one
// Every inode number the kernel is given stands for one entry of a folder
// listing; a folder is listed once, when it is first looked in, and kept
// while the kernel holds it (the volume is read-only: nothing goes stale).
// Per-inode state (a folder's listing, an open file's reader) lives in a
// node with its own lock; reads take no lock at all.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "filesystems/file_reader.h"
#include "filesystems/file_system.h"
#include "mount/host_map.h"

namespace vandrel {

class TStorage;

inline constexpr std::uint64_t kMountRootIno = 1;
inline constexpr std::uint64_t kMountStorageIno = 2;
inline constexpr std::uint64_t kMountFileSystemIno = 3;

// One folder's entries, numbered from Base. Entries, Shown and ByName are
// set before the listing is shared and never change after.
struct TMountListing {
  std::uint64_t Base = 0;  // inode number of Entries[0]
  std::vector<TFileEntry> Entries;
  std::vector<bool> Shown;  // listed by readdir (not hidden, not a second spelling)
  std::unordered_map<std::string_view, std::uint32_t> ByName;  // views into Entries' names

  // Guards the counts below.
  std::mutex Mutex;
  std::vector<std::uint32_t> Lookups;  // the kernel's references to each entry
  std::uint64_t Live = 0;              // their sum
  bool Detached = false;               // its folder was forgotten: gone once Live is 0
};

// State of an inode beyond its entry: made when a folder is listed or a
// file opened, dropped when the kernel forgets the inode.
struct TMountNode {
  // Guards everything below. Lock order: a listing's Mutex, then a node's
  // Mutex, then the tree's mapsMutex_; never two of one kind at once.
  std::mutex Mutex;
  std::shared_ptr<TMountListing> Listing;  // a folder's entries, read once
  std::unique_ptr<FileReader> Reader;      // a file's reader while it is open
  std::unique_ptr<THostMap> Host;          // where its bytes lie in host files, if anywhere
  // Where a file's data lies, for SEEK_DATA and SEEK_HOLE: the ranges that
  // do not read as zeros by the file's map, in order, made on first use.
  std::vector<std::pair<std::int64_t, std::int64_t>> DataRanges;
  bool DataMapped = false;
  std::uint32_t Opens = 0;
};

// An open file as the kernel holds it: the node keeps the reader alive.
struct TMountOpenFile {
  std::shared_ptr<TMountNode> Node;
  FileReader* Reader = nullptr;
  const THostMap* Host = nullptr;
};

class TMountTree {
 public:
  TMountTree(TStorage* storage, std::uint64_t mountTime);
  TMountTree(const TMountTree&) = delete;
  TMountTree& operator=(const TMountTree&) = delete;

  // Whether an opened file learns where its bytes lie in host files (for
  // reads the kernel splices); set before the tree is mounted.
  void SetHostMaps(bool enabled) { hostMaps_ = enabled; }

  // Each operation answers 0 or an errno value.
  // `name` in folder `parent`: its inode and attributes; counts one lookup.
  int Lookup(std::uint64_t parent, std::string_view name, std::uint64_t& ino, struct stat& attr);
  // The kernel drops `count` references to `ino`.
  void Forget(std::uint64_t ino, std::uint64_t count);
  int GetAttr(std::uint64_t ino, struct stat& attr);
  // The listing readdir walks (nullptr for the root, whose items are fixed).
  int OpenFolder(std::uint64_t ino, std::shared_ptr<TMountListing>& listing);
  // One readdir step: the item at `offset` (0 is "."), false past the end;
  // an item readdir does not show comes back with an empty name.
  struct TFolderItem {
    std::string_view Name;
    std::uint64_t Ino = 0;  // 0 for "." and ".."
    struct stat Attr {};
  };
  bool FolderItem(std::uint64_t folder, const TMountListing* listing, std::uint64_t offset, TFolderItem& item);
  // The kernel took the items at `inos` from a readdirplus reply.
  void CountLookups(TMountListing& listing, const std::vector<std::uint64_t>& inos);
  int Open(std::uint64_t ino, std::unique_ptr<TMountOpenFile>& file);
  void Release(std::unique_ptr<TMountOpenFile> file);
  // lseek's SEEK_DATA (`hole` false) or SEEK_HOLE from `offset`: holes and
  // ranges the map says read as zeros are holes, everything else (damaged
  // ranges too: their reads must fail, not be skipped) is data.
  int Seek(TMountOpenFile& file, std::int64_t offset, bool hole, std::int64_t& result);
  int ReadLink(std::uint64_t ino, std::string& target);
  void VolumeSize(std::uint64_t& blockSize, std::uint64_t& blocks, std::uint64_t& available) const;
  std::string Label() const;

  // Inodes the tree holds state for (listed folders, open files), and the
  // listings it keeps; for tests of forget.
  std::size_t NodeCount() const;
  std::size_t ListingCount() const;

 private:
  // Where an inode's entry is: a listing and the index in it.
  struct TPlace {
    std::shared_ptr<TMountListing> Listing;
    std::uint32_t Index = 0;
  };
  bool Resolve(std::uint64_t ino, TPlace& place) const;
  std::shared_ptr<TMountNode> Node(std::uint64_t ino, bool create);
  // The listing of folder `ino` (listed now if it has none); errno on failure.
  int Listing(std::uint64_t ino, const TFileEntry* entry, std::shared_ptr<TMountListing>& out);
  std::shared_ptr<TMountListing> MakeListing(TFolderListing&& folder, bool root);
  void DropNode(std::uint64_t ino);
  void EntryAttr(const TFileEntry& entry, std::uint64_t ino, struct stat& attr) const;
  void RootAttr(std::uint64_t ino, struct stat& attr) const;
  FileSystem* ReaderOf(const TFileEntry& entry) const;

  TStorage* storage_ = nullptr;
  FileSystem* reader_ = nullptr;
  bool stableIds_ = false;  // the reader's ids name files for good (NTFS records)
  bool hostMaps_ = true;
  std::uint64_t mountTime_ = 0;
  unsigned uid_ = 0;
  unsigned gid_ = 0;

  // Guards blocks_, nodes_ and nextIno_; taken last.
  mutable std::shared_mutex mapsMutex_;
  std::map<std::uint64_t, std::shared_ptr<TMountListing>> blocks_;  // by Base
  std::unordered_map<std::uint64_t, std::shared_ptr<TMountNode>> nodes_;
  std::uint64_t nextIno_ = 16;
};

}  // namespace vandrel
