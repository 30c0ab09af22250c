#include "cli/volume_files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <vector>

#include "common/error_codes.h"
#include "common/func.h"
#include "common/text.h"
#include "mount/host_map.h"

namespace vandrel::cli {

TStorage* OpenVolume(Session& session, const Address& address) {
  TStorage* volume = ResolveFileSystemVolume(session, address);
  TDeviceManager& devices = session.Devices();
  if (!devices.CreateReader(volume, false, TReaderChoice::kByKind) || !volume->Reader)
    throw CliError(kExitFailure, address.text + ": " + ErrorText(kErrNotSupported));
  return volume;
}

std::string BeyondDiskEndText(TStorage* volume) {
  const std::int64_t existing = volume->ExistingSectorCount();
  if (existing >= volume->SectorCount) return "";
  return std::to_string(volume->SectorCount - existing) + " of its " + std::to_string(volume->SectorCount) +
         " sectors lie beyond the end of the disk";
}

TFileEntry LookupEntry(TStorage* volume, const std::string& path) {
  TFileEntry entry;
  const std::string normalized = NormalizePath(path);
  if (!volume->Reader->LookupPath(normalized, entry, true, nullptr))
    throw CliError(kExitFailure, "not found: " + normalized);
  if (normalized == std::string(1, kPathDelimiter)) entry.Attributes |= kAttrDirectory;
  entry.Storage = volume;
  entry.Fs = volume->Reader;
  return entry;
}

// The reader an entry came from: its own, else its volume's.
static FileSystem* EntryReader(const TFileEntry& entry) {
  if (entry.Fs != nullptr) return entry.Fs;
  return entry.Storage != nullptr ? entry.Storage->Reader : nullptr;
}

std::string LinkTarget(const TFileEntry& entry) {
  std::string target;
  FileSystem* reader = EntryReader(entry);
  if (reader == nullptr || !reader->ReadLinkTarget(entry, target)) target.clear();
  return target;
}

TSpecialInfo SpecialInfo(const TFileEntry& entry) {
  TSpecialInfo info;
  FileSystem* reader = EntryReader(entry);
  if (reader == nullptr || (entry.Attributes & kAttrSpecial) == 0 || !reader->ReadSpecialInfo(entry, info)) info = TSpecialInfo{};
  return info;
}

const char* SpecialKindName(TSpecialKind kind) {
  switch (kind) {
    case TSpecialKind::Fifo: return "fifo";
    case TSpecialKind::CharDevice: return "char";
    case TSpecialKind::BlockDevice: return "block";
    case TSpecialKind::Socket: return "socket";
    case TSpecialKind::Unknown: break;
  }
  return "unknown";
}

const char* EntryTypeName(const TFileEntry& entry) {
  if ((entry.Attributes & kAttrSymlink) != 0) return "symlink";
  if ((entry.Attributes & kAttrSpecial) != 0) return "other";
  if (entry.IsDirectory()) return "dir";
  return "file";
}

bool ListChildren(const TFileEntry& directory, const std::string& path, std::vector<TFileEntry>& children) {
  FileSystem* reader = directory.Fs != nullptr ? directory.Fs : directory.Storage->Reader;
  TFolderListing listing = reader->ListFolder(directory);
  children = std::move(listing.Entries);
  if (!listing.Readable) {
    std::cerr << "vandrel-cli: cannot list " << TerminalText(path);
    if (listing.Damage != TDamage::None) std::cerr << " (" << DamageText(listing.Damage) << ")";
    std::cerr << "\n";
    return false;
  }
  if (listing.Damage != TDamage::None) {
    std::cerr << "vandrel-cli: " << TerminalText(path) << ": some entries cannot be read (" << DamageText(listing.Damage)
              << ")\n";
    return false;
  }
  if (listing.Truncated) {
    std::cerr << "vandrel-cli: " << TerminalText(path) << ": more than " << kMaxFolderEntries
              << " entries, the rest left out\n";
    return false;
  }
  return true;
}

std::string TerminalText(std::string_view text) { return DisplayText(text); }

namespace {
// Recursion stops here whatever the volume claims.
constexpr std::size_t kMaxWalkDepth = 256;
// Times one directory may be entered in a walk: junctions that reach it
// from many places repeat it, damage that multiplies it is cut short.
constexpr int kMaxEntries = 16;

bool IsReparsePoint(const TFileEntry& e) { return (e.Attributes & kAttrReparsePoint) != 0; }
}  // namespace

TreeWalkGuard::TreeWalkGuard(const TFileEntry& top) { Enter(top); }

TreeWalkGuard::Verdict TreeWalkGuard::Check(const TFileEntry& directory) const {
  if (path_.size() > kMaxWalkDepth) return Verdict::Refused;
  if (directory.ObjectId == 0) return Verdict::Enter;  // no identity to compare
  const auto it = std::find_if(path_.begin(), path_.end(), [&](const Step& s) { return s.id == directory.ObjectId; });
  if (it != path_.end()) {
    const bool throughJunction = IsReparsePoint(directory) || std::any_of(it, path_.end(), [](const Step& s) { return s.junction; });
    return throughJunction ? Verdict::JunctionLoop : Verdict::Refused;
  }
  const auto count = entered_.find(directory.ObjectId);
  return count != entered_.end() && count->second >= kMaxEntries ? Verdict::Refused : Verdict::Enter;
}

void TreeWalkGuard::Enter(const TFileEntry& directory) {
  path_.push_back({directory.ObjectId, IsReparsePoint(directory)});
  if (directory.ObjectId != 0) ++entered_[directory.ObjectId];
}

void TreeWalkGuard::Leave() {
  if (!path_.empty()) path_.pop_back();
}

bool TreeWalkGuard::Report(Verdict verdict, const std::string& path) const {
  if (verdict == Verdict::JunctionLoop) {
    std::cerr << "vandrel-cli: not descending into " << TerminalText(path) << " (a junction leads back to a folder above it)\n";
    return false;
  }
  std::cerr << "vandrel-cli: not descending into " << TerminalText(path) << " (directory loop or too deep)\n";
  return true;
}

std::uint64_t CopyEntryData(TDeviceManager& /*devices*/, const TFileEntry& entry, const std::string& streamName,
                            const std::function<void(const std::uint8_t*, std::size_t)>& sink,
                            const std::function<void(std::uint64_t)>& progress, std::string* damage,
                            TByteRanges* unread, const HostTransfer& transfer) {
  // Ranges a report lists for one file, whatever the damage.
  constexpr std::size_t kMaxUnreadRanges = 1 << 16;
  FileSystem* reader = EntryReader(entry);
  if (reader == nullptr) throw CliError(kExitFailure, "cannot open: " + entry.Name);
  const std::unique_ptr<FileReader> file =
      streamName.empty() ? reader->OpenFile(entry) : reader->OpenStream(entry, TStreamId::Named(streamName));
  if (!file) throw CliError(kExitFailure, "cannot open: " + entry.Name);
  const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(file->Size(), 0));
  // Whole blocks of the reader's size, 128 KiB per call: a buffer that stays in
  // the CPU cache copies faster than a larger one.
  const std::int32_t block = std::max<std::int32_t>(reader->GetBlockSize(), 4096);
  // Files that decode in larger units (compressed ones) read a unit run
  // at a time, which their reader unpacks side by side.
  const std::int32_t chunk =
      std::max({block, (1 << 17) / block * block, std::min<std::int32_t>(file->TransferSize(), 8 << 20)});
  // An unreadable range is passed over one cluster at a time.
  const std::uint64_t granule = std::clamp<std::uint64_t>(reader->ClusterSize(), 512, static_cast<std::uint64_t>(chunk));
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(chunk));
  std::uint64_t done = 0;
  std::uint64_t unreadable = 0;
  TDamage why = streamName.empty() ? entry.Damage : TDamage::None;
  // Ranges that lie as they are in a host file go to the sink by the
  // kernel where it can take them.
  std::unique_ptr<THostMap> host;
  if (transfer && reader->Storage() != nullptr && size > 0)
    host = THostMap::Build(file->Extents(), *reader->Storage(), static_cast<std::int64_t>(size));
  while (done < size) {
    if (host) {
      const THostPiece* piece = host->PieceAt(static_cast<std::int64_t>(done));
      if (piece != nullptr && piece->Fd >= 0) {
        // Pieces of at most 16 MiB keep the progress moving.
        const std::uint64_t into = done - static_cast<std::uint64_t>(piece->FileOffset);
        const std::uint64_t want =
            std::min<std::uint64_t>(static_cast<std::uint64_t>(piece->Length) - into, std::uint64_t{16} << 20);
        const std::uint64_t moved = transfer(piece->Fd, piece->HostOffset + static_cast<std::int64_t>(into), want);
        done += moved;
        if (progress && moved > 0) progress(moved);
        if (moved == want) continue;
        // The kernel would not (or no longer): the rest is read.
        host.reset();
        continue;
      }
    }
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(chunk), size - done));
    const TReadResult got = file->ReadAt(static_cast<std::int64_t>(done), std::span(buffer.data(), want));
    std::uint64_t bytes = got.Ok() ? static_cast<std::uint64_t>(std::min<std::int64_t>(got.Bytes, static_cast<std::int64_t>(want))) : 0;
    if (bytes == 0) {
      // Zeros keep every later byte at its place; the range is counted.
      bytes = std::min(granule - done % granule, size - done);
      std::fill_n(buffer.data(), bytes, std::uint8_t{0});
      unreadable += bytes;
      if (unread != nullptr) {
        if (!unread->empty() && (unread->back().first + unread->back().second == done || unread->size() >= kMaxUnreadRanges))
          unread->back().second = done + bytes - unread->back().first;
        else
          unread->emplace_back(done, bytes);
      }
    }
    sink(buffer.data(), static_cast<std::size_t>(bytes));
    done += bytes;
    if (progress) progress(bytes);
  }
  if (why == TDamage::None) why = file->Damage();
  if (why == TDamage::None && streamName.empty() && (entry.Attributes & kAttrDamaged) != 0) why = TDamage::SizeBeyondMap;
  std::string problem;
  if (why != TDamage::None) {
    problem = std::string("damaged (") + DamageText(why) + ")";
    if (why == TDamage::SizeBeyondMap) problem += ", read as what the map covers";
  }
  if (unreadable > 0) {
    if (!problem.empty()) problem += "; ";
    problem += std::to_string(unreadable) + " unreadable byte(s) written as zeros";
  }
  if (!problem.empty()) problem = entry.Name + ": " + problem;
  if (damage != nullptr) *damage = problem;
  else if (!problem.empty()) throw CliError(kExitFailure, problem);
  return done;
}

void WriteAll(std::FILE* out, const std::uint8_t* data, std::size_t size) {
  if (size > 0 && std::fwrite(data, 1, size, out) != size)
    throw CliError(kExitFailure, std::string("write error: ") + std::strerror(errno));
}

}  // namespace vandrel::cli

namespace vandrel::cli {

std::int64_t ReadRawStorage(TStorage* storage, const std::string& name,
                            const std::function<void(const std::uint8_t*, std::size_t)>& sink, ProgressBar& bar,
                            const HostTransfer& transfer) {
  if (storage->SectorSize <= 0 || storage->SectorCount <= 0) throw CliError(kExitFailure, name + ": empty storage");
  if (!storage->Open(true, false, false)) throw CliError(kExitFailure, name + ": cannot open storage");
  const std::int32_t sectorSize = storage->SectorSize;
  const std::int32_t perRead = std::max<std::int32_t>(1, (4 << 20) / sectorSize);
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(perRead) * static_cast<std::size_t>(sectorSize));
  const std::uint64_t totalBytes = static_cast<std::uint64_t>(storage->Size);
  std::uint64_t written = 0;
  std::int64_t unreadable = 0;
  try {
    // Sectors past the disk's end do not exist: the copy stops there.
    const std::int64_t end = std::min(storage->SectorCount, storage->ExistingSectorCount());
    bool transferring = static_cast<bool>(transfer);
    for (std::int64_t sector = 0; sector < end;) {
      const auto count = static_cast<std::int32_t>(std::min<std::int64_t>(perRead, end - sector));
      if (transferring) {
        const std::uint64_t want = std::min<std::uint64_t>(static_cast<std::uint64_t>(count) * static_cast<std::uint64_t>(sectorSize),
                                                           totalBytes - std::min(totalBytes, written));
        // A device whose sectors can fail is read here, bad sectors one by one.
        const THostRange range = storage->HostRange(sector * sectorSize, static_cast<std::int64_t>(want));
        if (range.Fd >= 0 && range.Length > 0 && !range.MayFail) {
          const auto length = static_cast<std::uint64_t>(range.Length);
          const std::uint64_t moved = transfer(range.Fd, range.Offset, length);
          written += moved;
          bar.Add(moved);
          const auto size = static_cast<std::uint64_t>(sectorSize);
          if (moved == length && (length % size == 0 || written == totalBytes)) {
            sector += static_cast<std::int64_t>((length + size - 1) / size);
            continue;
          }
          // The kernel would not (or no longer): the rest is read, from the
          // sector the transfer stopped in.
          transferring = false;
          sector += static_cast<std::int64_t>(moved / size);
          if (moved % size != 0) {
            if (!storage->ReadSectors(buffer.data(), 1, sector)) ++unreadable;
            const std::uint64_t bytes = std::min(size - moved % size, totalBytes - std::min(totalBytes, written));
            sink(buffer.data() + moved % size, static_cast<std::size_t>(bytes));
            written += bytes;
            bar.Add(bytes);
            ++sector;
          }
          continue;
        }
      }
      if (!storage->ReadSectors(buffer.data(), count, sector)) {
        // Retry sector by sector so that one bad sector costs only itself.
        for (std::int32_t i = 0; i < count; ++i) {
          std::uint8_t* at = buffer.data() + static_cast<std::size_t>(i) * static_cast<std::size_t>(sectorSize);
          if (!storage->ReadSectors(at, 1, sector + i)) ++unreadable;
        }
      }
      // The last sector of an image may be partly outside the file.
      std::uint64_t bytes = static_cast<std::uint64_t>(count) * static_cast<std::uint64_t>(sectorSize);
      bytes = std::min(bytes, totalBytes - std::min(totalBytes, written));
      sink(buffer.data(), static_cast<std::size_t>(bytes));
      written += bytes;
      bar.Add(bytes);
      sector += count;
    }
  } catch (...) {
    storage->Close(false);
    throw;
  }
  storage->Close(false);
  bar.Finish();
  return unreadable;
}

}  // namespace vandrel::cli
