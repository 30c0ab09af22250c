/*
 * Holds the parts shared by every file system reader. These cover time conversion, path handling,
 * a lookup that goes through FindChild over ListFolder's FindFirst and FindNext walk, and default
 * answers for optional features. Probing runs every recogniser over the first sector and over 4096
 * bytes from byte 1024. Those bytes are read at most once, and only when a recogniser asks.
 */
#include "filesystems/file_system.h"

#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "common/log.h"
#include "platform/locale.h"
#include "filesystems/dir_list_ex.h"
#include "filesystems/fat/boot_sector.h"
#include "filesystems/fat/fat_table.h"
#include "filesystems/folder_listing.h"

namespace vandrel {

std::int64_t FileTimeToUnix(std::uint64_t fileTime) {
  // FILETIME counts 100 ns ticks. Removing the epoch constant and dividing by 10^7 gives seconds,
  // truncated toward zero.
  return (static_cast<std::int64_t>(fileTime) - static_cast<std::int64_t>(kFileTimeUnixEpoch)) / 10000000;
}

std::uint64_t UnixToFileTime(std::int64_t seconds, std::uint32_t nanoseconds) {
  // Nanoseconds become whole 100 ns ticks, so 1 s and 250 ns give 10000002 ticks past the epoch
  // constant.
  return static_cast<std::uint64_t>(seconds * 10000000 + static_cast<std::int64_t>(kFileTimeUnixEpoch)) +
         nanoseconds / 100;
}

FileSystem::FileSystem(TStorage* storage) : storage_(storage) {
  if (storage_ != nullptr) {
    // The sector size is taken once, and null storage keeps the default.
    sectorSize_ = storage_->SectorSize;
  }
}

FileSystem::~FileSystem() {
  if (storage_ != nullptr) storage_->Close(false);
}

bool FileSystem::SetProgressCallback(ProgressCallback callback) {
  progress_ = std::move(callback);
  return true;
}

int FileSystem::ReportProgress(int percent, const std::string& text) const {
  // With no callback, the result is 1.
  return progress_ ? progress_(percent, text) : 1;
}

// Empty and "." components are dropped and ".." is kept as a name. The result always starts with
// one delimiter and joins names with single ones, so an empty path becomes the delimiter alone.
std::string NormalizePath(const std::string& path) {
  std::string out(1, kPathDelimiter);
  std::size_t begin = 0;
  // With <= the text after the last delimiter is processed too, because begin passes the size only
  // after it.
  while (begin <= path.size()) {
    std::size_t end = path.find(kPathDelimiter, begin);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(begin, end - begin);
    if (!part.empty() && part != ".") {
      if (out.size() > 1) out.push_back(kPathDelimiter);
      out += part;
    }
    begin = end + 1;
  }
  return out;
}

std::string JoinPath(const std::string& directory, const std::string& name) {
  // An empty or root directory yields one leading delimiter, not two.
  if (directory.empty() || directory == std::string(1, kPathDelimiter)) return std::string(1, kPathDelimiter) + name;
  return directory + kPathDelimiter + name;
}

bool SplitPath(std::string_view path, std::vector<std::string_view>& components, bool& absolute) {
  components.clear();
  absolute = false;
  // An overlong path fails with no components.
  if (path.size() > kMaxPathLength) return false;
  if (path.size() == 1 && path[0] == kPathDelimiter) {
    absolute = true;
    return true;
  }
  if (!path.empty() && path.back() == kPathDelimiter) path.remove_suffix(1);
  if (path.empty() || path[0] != kPathDelimiter) {
    // A relative path is one name in the starting directory.
    if (!path.empty()) components.push_back(path);
    return true;
  }
  absolute = true;
  path.remove_prefix(1);
  while (true) {
    const auto cut = path.find(kPathDelimiter);
    // At the last component, cut is npos and substr takes the rest.
    components.push_back(path.substr(0, cut));
    if (cut == std::string_view::npos) break;
    path.remove_prefix(cut + 1);
  }
  return true;
}

bool FileSystem::LookupPath(std::string_view path, TFileEntry& out, bool includeFiles, const TFileEntry* base) {
  std::vector<std::string_view> components;
  bool absolute = false;
  if (!SplitPath(path, components, absolute)) return false;
  // Missing Storage and Fs are filled in so that the entries FindChild receives carry this volume.
  TFileEntry current = base != nullptr ? *base : rootEntry_;
  if (current.Storage == nullptr) current.Storage = storage_;
  if (current.Fs == nullptr) current.Fs = this;
  for (std::string_view name : components) {
    TFileEntry next;
    // includeFiles applies to every component, so with it false each step must be a folder.
    if (!FindChild(current, name, includeFiles, next)) return false;
    current = std::move(next);
  }
  out = std::move(current);
  return true;
}

const char* DamageText(TDamage damage) {
  switch (damage) {
    // Values not listed fall back to the text "damaged".
    case TDamage::None: return "";
    case TDamage::SizeBeyondMap: return "size beyond map";
    case TDamage::RunOutsideVolume: return "run outside volume";
    case TDamage::TornRecord: return "torn record";
    case TDamage::ExtentLoop: return "extent loop";
    case TDamage::FolderUnreadable: return "folder unreadable";
    case TDamage::Unreadable: return "unreadable";
    case TDamage::PastBytesInUse: return "past bytes in use";
    case TDamage::AttributeOrder: return "attributes out of order";
    case TDamage::RunlistShort: return "runlist shorter than attribute";
    case TDamage::RunlistLong: return "runlist longer than attribute";
    case TDamage::ExtentHeaderDamaged: return "extent header damaged";
    case TDamage::ExtentTreeTooDeep: return "extent tree too deep";
    case TDamage::CompressionUnitUnsupported: return "compression unit unsupported";
    case TDamage::CompressedDataDamaged: return "compressed data damaged";
    case TDamage::DirectoryLoop: return "directory loop";
    case TDamage::PointsToRoot: return "points to the root";
  }
  return "damaged";
}

TDamage FileSystem::FindDamage(const TFileEntry& directory, FsHandle handle) {
  // By default only the root reports damage, and only when it yielded no handle; the root is
  // matched by ObjectId and Name.
  const bool root = directory.ObjectId == rootEntry_.ObjectId && directory.Name == rootEntry_.Name;
  return handle == kNoHandle && root ? TDamage::FolderUnreadable : TDamage::None;
}

TFolderListing FileSystem::ListFolder(const TFileEntry& directory) {
  TFolderListing listing;
  try {
    TFileEntry entry;
    const FsHandle handle = FindFirst(directory, entry);
    if (handle != kNoHandle) {
      for (bool more = true; more; more = FindNext(handle, entry)) {
        if ((entry.Attributes & kAttrParentLink) == 0) {
          // The cap is checked before adding, so a listing holds at most kMaxFolderEntries
          // entries.
          if (listing.Entries.size() == kMaxFolderEntries) {
            listing.Truncated = true;
            break;
          }
          if (entry.Storage == nullptr) entry.Storage = storage_;
          if (entry.Fs == nullptr) entry.Fs = this;
          listing.Entries.push_back(std::move(entry));
        }
        // The entry is cleared so that fields FindNext leaves unset do not keep the previous
        // entry's values.
        entry.Clear();
      }
    }
    // Readers answer "no entries" for an empty folder too: only the reader
    // tells whether the folder's own data failed.
    listing.Damage = FindDamage(directory, handle);
    // A deleted folder whose blocks were given to others is expected.
    if ((directory.Attributes & kAttrDeleted) != 0) listing.Damage = TDamage::None;
    if (handle != kNoHandle) FindClose(handle);
    // A damaged folder that still gave entries stays readable.
    if (listing.Damage != TDamage::None && listing.Entries.empty()) listing.Readable = false;
  } catch (...) {
    // Entries gathered before the exception are kept and still pass through PresentNames.
    listing.Readable = false;
    listing.Damage = TDamage::FolderUnreadable;
  }
  PresentNames(listing.Entries);
  return listing;
}

bool FileSystem::NamesMatch(std::string_view stored, std::string_view typed) { return EqualNoCase(stored, typed); }

bool FileSystem::FindChild(const TFileEntry& directory, std::string_view name, bool includeFiles, TFileEntry& out) {
  TFolderListing listing = ListFolder(directory);
  // An exact name wins; next comes a case-insensitive match on the long name, then on the short
  // name.
  const std::size_t at = FindInListing(listing.Entries, name);
  // The entry the name stands for decides, whatever its kind.
  if (at == std::string::npos || !(includeFiles || listing.Entries[at].IsDirectory())) return false;
  out = std::move(listing.Entries[at]);
  return true;
}

std::size_t FileSystem::FindInListing(const std::vector<TFileEntry>& entries, std::string_view name) {
  auto it = std::find_if(entries.begin(), entries.end(), [&](const TFileEntry& e) { return e.Name == name; });
  if (it == entries.end())
    it = std::find_if(entries.begin(), entries.end(), [&](const TFileEntry& e) {
      return NamesMatch(e.Name, name) || (!e.ShortName.empty() && NamesMatch(e.ShortName, name));
    });
  return it == entries.end() ? std::string::npos : static_cast<std::size_t>(it - entries.begin());
}

std::unique_ptr<FileReader> FileSystem::OpenStream(const TFileEntry&, const TStreamId&) { return nullptr; }
std::int32_t FileSystem::GetBlockSize() { return static_cast<std::int32_t>(clusterSize_); }
bool FileSystem::ListStreams(const TFileEntry&, TDirListEx&) { return false; }
bool FileSystem::HasStreams() { return false; }
bool FileSystem::GetFreeSpace(std::int64_t& bytes) {
  bytes = 0;
  return false;
}
void FileSystem::SaveFreeSpace(const std::string&) {}
std::int32_t FileSystem::GetTag(const TFileEntry&) { return 0; }

bool FileSystem::ReadLinkTarget(const TFileEntry& entry, std::string& target) {
  target.clear();
  // Linux volumes keep the target as the link's data.
  if ((entry.Attributes & kAttrSymlink) == 0 || entry.Size <= 0 || entry.Size > kMaxLinkTarget) return false;
  const std::unique_ptr<FileReader> file = OpenFile(entry);
  if (!file) return false;
  target.resize(static_cast<std::size_t>(entry.Size));
  const TReadResult got = ReadFully(*file, 0, reinterpret_cast<std::uint8_t*>(target.data()), target.size());
  // A failed or short read leaves no target, so false is returned.
  if (!got.Ok() || got.Bytes != static_cast<std::int64_t>(target.size())) target.clear();
  // A NUL would cut the text wherever it is used.
  if (target.find('\0') != std::string::npos) target.clear();
  return !target.empty();
}

bool FileSystem::ReadSpecialInfo(const TFileEntry&, TSpecialInfo& info) {
  info = TSpecialInfo{};
  return false;
}
void FileSystem::SetTag(const TFileEntry&, std::int32_t) {}
std::int32_t FileSystem::ListEncryptedFiles(std::vector<TFsTreeNode*>&) { return 0; }
bool FileSystem::EntryFromNode(TFsTreeNode*, TFileEntry& out) {
  out.Clear();
  return false;
}
std::int32_t FileSystem::GetScanCount() { return 0; }

// ------------------------------------------------------------------ probe

namespace {

// What the recognisers look at: the first sector, and the 4096 bytes from
// byte 1024 on (Ext superblock, HFS+ volume header), read once when asked.
class TProbeSectors {
 public:
  // readExtra is held by reference, so the function passed in must outlive this object;
  // ProbeBootSectorBytes keeps it for the call.
  TProbeSectors(std::span<const std::uint8_t> first, const std::function<bool(std::vector<std::uint8_t>&)>& readExtra)
      : first_(first), readExtra_(readExtra) {}

  std::span<const std::uint8_t> First() const { return first_; }
  // Empty when there is nothing to read or the read failed.
  std::span<const std::uint8_t> Extra() {
    // The read happens at most once; later calls get the cached bytes, or the empty result of a
    // failure.
    if (!extraTried_) {
      extraTried_ = true;
      if (!readExtra_ || !readExtra_(extra_)) extra_.clear();
    }
    return extra_;
  }

 private:
  std::span<const std::uint8_t> first_;
  const std::function<bool(std::vector<std::uint8_t>&)>& readExtra_;
  std::vector<std::uint8_t> extra_;
  bool extraTried_ = false;
};

TFileSystemKind RecogniseNtfs(TProbeSectors& s) {
  // The OEM name field starts at byte 3.
  return BytesEqual(s.First(), 3, "NTFS    ") ? TFileSystemKind::kNtfs : TFileSystemKind::kNone;
}

TFileSystemKind RecogniseExFat(TProbeSectors& s) {
  return BytesEqual(s.First(), 3, "EXFAT   ") ? TFileSystemKind::kExFat : TFileSystemKind::kNone;
}

// Loose on purpose: a damaged FAT boot sector still counts, its width
// taken from whatever cluster count its fields give.
TFileSystemKind RecogniseFat(TProbeSectors& probe) {
  const std::span<const std::uint8_t> s = probe.First();
  // NTFS and exFAT sectors would also parse as a FAT BPB, so they are excluded first.
  if (RecogniseNtfs(probe) != TFileSystemKind::kNone || RecogniseExFat(probe) != TFileSystemKind::kNone)
    return TFileSystemKind::kNone;
  const TFatBpb bpb = ParseFatBpb(s);
  const std::int64_t bytesPerSector = bpb.BytesPerSector;
  const std::int64_t sectorsPerCluster = bpb.SectorsPerCluster;
  if ((bytesPerSector != 512 && bytesPerSector != 1024 && bytesPerSector != 2048) || sectorsPerCluster == 0)
    return TFileSystemKind::kNone;
  // Each root entry takes 32 bytes, rounded up to sectors: 512 entries with 512-byte sectors take
  // 32 sectors.
  const std::int64_t rootSectors = (std::int64_t{bpb.RootEntries} * 32 + bytesPerSector - 1) / bytesPerSector;
  const std::int64_t total = bpb.TotalSectors;
  // A damaged boot sector can give a negative count, which counts as FAT12 unless the FAT32 size
  // fields say otherwise.
  const std::int64_t clusters =
      (total - rootSectors - std::int64_t{bpb.FatCount} * bpb.SectorsPerFat - std::int64_t{bpb.ReservedSectors}) /
      sectorsPerCluster;
  return FatWidthOf(bpb, clusters);
}

TFileSystemKind RecogniseExt(TProbeSectors& s) {
  const std::span<const std::uint8_t> extra = s.Extra();
  // This is the Ext superblock magic 0xEF53, stored little-endian at offset 56.
  if (Le8(extra, 56) != 0x53 || Le8(extra, 57) != 0xEF) return TFileSystemKind::kNone;
  return TFileSystemKind::kExt;
}

TFileSystemKind RecogniseHfs(TProbeSectors& s) {
  const std::span<const std::uint8_t> extra = s.Extra();
  // Only where no Ext superblock claims the same bytes.
  if (Le8(extra, 56) == 0x53 && Le8(extra, 57) == 0xEF) return TFileSystemKind::kNone;
  // The check is for the two-byte signature at the start of the volume header.
  const bool header = BytesEqual(extra, 0, "H+") || BytesEqual(extra, 0, "HX") || BytesEqual(extra, 0, "BD");
  return header ? TFileSystemKind::kHfs : TFileSystemKind::kNone;
}

// Every recogniser is asked; the first in this order wins, and a volume
// two of them claim is reported.
constexpr TFileSystemKind (*kRecognisers[])(TProbeSectors&) = {RecogniseNtfs, RecogniseExFat, RecogniseFat, RecogniseExt,
                                                                RecogniseHfs};

}  // namespace

TFileSystemKind ProbeBootSectorBytes(std::span<const std::uint8_t> sector0,
                                     const std::function<bool(std::vector<std::uint8_t>&)>& readExtra) {
  TProbeSectors sectors(sector0, readExtra);
  TFileSystemKind found = TFileSystemKind::kNone;
  // Every recogniser runs even after a match, so a conflict can be logged; the extra bytes are
  // still read only once.
  for (const auto recognise : kRecognisers) {
    const TFileSystemKind kind = recognise(sectors);
    if (kind == TFileSystemKind::kNone) continue;
    if (found == TFileSystemKind::kNone)
      found = kind;
    else
      LogText("The volume carries the marks of two file systems (" + std::string(FileSystemKindName(found)) + " and " +
              std::string(FileSystemKindName(kind)) + "); it is read as " + std::string(FileSystemKindName(found)) + ".");
  }
  return found;
}

TFileSystemKind ProbeFileSystem(TStorage& volume) {
  // Without a sector size or sectors, nothing can be read.
  if (volume.SectorSize <= 0 || volume.SectorCount <= 0) return TFileSystemKind::kNone;
  std::vector<std::uint8_t> sector(static_cast<std::size_t>(volume.SectorSize));
  if (!volume.ReadSectors(sector.data(), 1, 0)) return TFileSystemKind::kNone;
  std::function<bool(std::vector<std::uint8_t>&)> readExtra = [&volume](std::vector<std::uint8_t>& extra) {
    // 4096 bytes from byte 1024 on, whatever the sector size.
    const std::int64_t firstSector = 1024 / volume.SectorSize;
    // One spare sector of room keeps 4096 bytes after the in-sector skip is erased.
    extra.assign(4096 + static_cast<std::size_t>(volume.SectorSize), 0);
    const auto sectors = static_cast<std::int32_t>((4096 + volume.SectorSize - 1) / volume.SectorSize);
    const std::int64_t available = std::max<std::int64_t>(0, volume.SectorCount - firstSector);
    // Near the end of a small volume fewer sectors are read, and the rest stays zero.
    const auto count = static_cast<std::int32_t>(std::min<std::int64_t>(sectors, available));
    if (count <= 0 || !volume.ReadSectors(extra.data(), count, firstSector)) return false;
    const std::size_t skip = static_cast<std::size_t>(1024 % volume.SectorSize);
    extra.erase(extra.begin(), extra.begin() + static_cast<std::ptrdiff_t>(skip));
    extra.resize(4096);
    return true;
  };
  return ProbeBootSectorBytes(sector, readExtra);
}

}  // namespace vandrel
