/*
 * Helpers shared by the file commands. OpenVolume attaches a reader to the addressed volume, and
 * it must run before LookupEntry, which dereferences volume->Reader. Entries returned by
 * LookupEntry carry their storage and reader, so LinkTarget and SpecialInfo find the reader again
 * through EntryReader. CopyEntryData adapts plain std::function callbacks to a TDataSink for
 * ReadEntryData. ReadRawStorage copies sectors in order, handing host-file ranges to a transfer
 * callback while it can and retrying failed bulk reads one sector at a time.
 */
#include "cli/volume_files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <vector>

#include "common/error_codes.h"
#include "common/func.h"
#include "common/text.h"
#include "mount/entry_data.h"

namespace vandrel::cli {

TStorage* OpenVolume(Session& session, const Address& address) {
  TStorage* volume = ResolveFileSystemVolume(session, address);
  TDeviceManager& devices = session.Devices();
  // If reader creation fails or leaves Reader null, the volume counts as unsupported and a
  // CliError is thrown.
  if (!devices.CreateReader(volume, false, TReaderChoice::kByKind) || !volume->Reader)
    throw CliError(kExitFailure, address.text + ": " + ErrorText(kErrNotSupported));
  return volume;
}

// Compares the sectors that exist on the disk with the volume's sector count. For example,
// SectorCount 1000 with 900 existing gives "100 of its 1000 sectors lie beyond the end of the
// disk". A volume whose disk holds it whole gives "".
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
  // The root is forced to be a directory, so callers such as RunLs walk "/" whatever LookupPath
  // filled in.
  if (normalized == std::string(1, kPathDelimiter)) entry.Attributes |= kAttrDirectory;
  // Storage and Fs are set here so that later calls on this entry can reach its reader.
  entry.Storage = volume;
  entry.Fs = volume->Reader;
  return entry;
}

// The reader an entry came from: its own, else its volume's.
static FileSystem* EntryReader(const TFileEntry& entry) {
  // The entry's own reader comes first, then its storage's reader; the result is null when neither
  // is set.
  if (entry.Fs != nullptr) return entry.Fs;
  return entry.Storage != nullptr ? entry.Storage->Reader : nullptr;
}

std::string LinkTarget(const TFileEntry& entry) {
  std::string target;
  FileSystem* reader = EntryReader(entry);
  // The target is cleared on any failure, so a partly filled string is never returned.
  if (reader == nullptr || !reader->ReadLinkTarget(entry, target)) target.clear();
  return target;
}

TSpecialInfo SpecialInfo(const TFileEntry& entry) {
  TSpecialInfo info;
  FileSystem* reader = EntryReader(entry);
  // Anything that is not flagged special, has no reader, or cannot be read is reset to a
  // default-constructed TSpecialInfo.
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
  // Values outside the listed enumerators also map to "unknown".
  return "unknown";
}

// The checks run in a fixed order, so a symlink to a directory reports "symlink" and a special
// file reports "other" before the directory test.
const char* EntryTypeName(const TFileEntry& entry) {
  if ((entry.Attributes & kAttrSymlink) != 0) return "symlink";
  if ((entry.Attributes & kAttrSpecial) != 0) return "other";
  if (entry.IsDirectory()) return "dir";
  return "file";
}

// Wraps the library ListChildren, which reports trouble through `problem`; `children` may still
// hold entries when this returns false.
bool ListChildren(const TFileEntry& directory, const std::string& path, std::vector<TFileEntry>& children) {
  std::string problem;
  vandrel::ListChildren(directory, path, children, problem);
  if (problem.empty()) return true;
  std::cerr << "vandrel-cli: " << TerminalText(problem) << "\n";
  return false;
}

std::string TerminalText(std::string_view text) { return DisplayText(text); }

// Prints the guard's skip text to stderr and returns whether that kind of skip leaves the walk
// incomplete.
bool ReportSkip(TreeWalkGuard::Verdict verdict, const std::string& path) {
  std::cerr << "vandrel-cli: " << TerminalText(TreeWalkGuard::SkipText(verdict, path)) << "\n";
  return TreeWalkGuard::LeavesIncomplete(verdict);
}

namespace {
// The caller's functions as a reader's sink.
class FunctionSink : public TDataSink {
 public:
  // Keeps references, not copies, so the adapter must not outlive the callbacks. In CopyEntryData
  // it lives in the same frame as the referenced parameters.
  FunctionSink(const std::function<void(const std::uint8_t*, std::size_t)>& sink,
               const std::function<void(std::uint64_t)>& progress, const HostTransfer& transfer)
      : sink_(sink), progress_(progress), transfer_(transfer) {}
  // Always reports success; a failing sink can stop the read only by throwing.
  bool Write(const std::uint8_t* data, std::size_t size) override {
    sink_(data, size);
    return true;
  }
  // Host ranges are offered only when a transfer callback was given.
  bool TakesHostRanges() const override { return static_cast<bool>(transfer_); }
  std::uint64_t Transfer(int fd, std::int64_t offset, std::uint64_t length) override { return transfer_(fd, offset, length); }
  // The progress callback is optional; an empty one is skipped.
  void Advanced(std::uint64_t bytes) override {
    if (progress_) progress_(bytes);
  }

 private:
  const std::function<void(const std::uint8_t*, std::size_t)>& sink_;
  const std::function<void(std::uint64_t)>& progress_;
  const HostTransfer& transfer_;
};
}  // namespace

// Throws when the entry could not be opened or when the read reported a problem; otherwise it
// returns the byte count from ReadEntryData.
std::uint64_t CopyEntryData(TDeviceManager& /*devices*/, const TFileEntry& entry, const std::string& streamName,
                            const std::function<void(const std::uint8_t*, std::size_t)>& sink,
                            const std::function<void(std::uint64_t)>& progress, const HostTransfer& transfer) {
  FunctionSink adapter(sink, progress, transfer);
  const TEntryData data = ReadEntryData(entry, streamName, adapter);
  if (!data.Opened) throw CliError(kExitFailure, "cannot open: " + entry.Name);
  if (!data.Problem.empty()) throw CliError(kExitFailure, data.Problem);
  return data.Bytes;
}

void WriteAll(std::FILE* out, const std::uint8_t* data, std::size_t size) {
  // A size of 0 skips fwrite entirely. A short write reports strerror(errno).
  if (size > 0 && std::fwrite(data, 1, size, out) != size)
    throw CliError(kExitFailure, std::string("write error: ") + std::strerror(errno));
}

}  // namespace vandrel::cli

namespace vandrel::cli {

std::int64_t ReadRawStorage(TStorage* storage, const std::string& name,
                            const std::function<void(const std::uint8_t*, std::size_t)>& sink, ProgressBar& bar,
                            const HostTransfer& transfer) {
  // Both the sector size and the sector count must be positive, because perRead divides by the
  // sector size.
  if (storage->SectorSize <= 0 || storage->SectorCount <= 0) throw CliError(kExitFailure, name + ": empty storage");
  if (!storage->Open(true, false, false)) throw CliError(kExitFailure, name + ": cannot open storage");
  const std::int32_t sectorSize = storage->SectorSize;
  // Reads about 4 MiB at a time, at least one sector. For example, 512-byte sectors give 8192
  // sectors per read, and a sector larger than 4 MiB gives 1.
  const std::int32_t perRead = std::max<std::int32_t>(1, (4 << 20) / sectorSize);
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(perRead) * static_cast<std::size_t>(sectorSize));
  // totalBytes, taken from Size, caps the output, so an image that ends partway through its last
  // sector is not padded.
  const std::uint64_t totalBytes = static_cast<std::uint64_t>(storage->Size);
  std::uint64_t written = 0;
  std::int64_t unreadable = 0;
  // On any exception the storage is closed before the exception is rethrown; bar.Finish runs only
  // on success.
  try {
    // Sectors past the disk's end do not exist: the copy stops there.
    const std::int64_t end = std::min(storage->SectorCount, storage->ExistingSectorCount());
    // The transfer path turns off for the rest of the copy after its first shortfall; from then on
    // every chunk is read and sent to the sink.
    bool transferring = static_cast<bool>(transfer);
    for (std::int64_t sector = 0; sector < end;) {
      const auto count = static_cast<std::int32_t>(std::min<std::int64_t>(perRead, end - sector));
      if (transferring) {
        // The request is capped by the bytes still owed to totalBytes.
        const std::uint64_t want = std::min<std::uint64_t>(static_cast<std::uint64_t>(count) * static_cast<std::uint64_t>(sectorSize),
                                                           totalBytes - std::min(totalBytes, written));
        // A device whose sectors can fail is read here, bad sectors one by one.
        const THostRange range = storage->HostRange(sector * sectorSize, static_cast<std::int64_t>(want));
        // The code falls back to ordinary reads when the range has no host fd, has zero length, or
        // lies on a device whose reads may fail.
        if (range.Fd >= 0 && range.Length > 0 && !range.MayFail) {
          const auto length = static_cast<std::uint64_t>(range.Length);
          const std::uint64_t moved = transfer(range.Fd, range.Offset, length);
          written += moved;
          bar.Add(moved);
          const auto size = static_cast<std::uint64_t>(sectorSize);
          // A full transfer advances by the number of sectors covered, rounded up. For example,
          // 4096 bytes of 512-byte sectors advance 8. A length that is not a whole number of
          // sectors is accepted only when it finishes totalBytes.
          if (moved == length && (length % size == 0 || written == totalBytes)) {
            sector += static_cast<std::int64_t>((length + size - 1) / size);
            continue;
          }
          // The kernel would not (or no longer): the rest is read, from the
          // sector the transfer stopped in.
          transferring = false;
          // After a short transfer, the loop moves past the whole sectors sent, then reads the
          // sector it stopped inside and sends only its remaining bytes. For example, moved 1300
          // with 512-byte sectors advances 2, reads the third sector, and sends its bytes 276 to
          // 511.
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
      // When the bulk read fails, each sector is retried alone and each failure adds one to
      // `unreadable`.
      if (!storage->ReadSectors(buffer.data(), count, sector)) {
        // Retry sector by sector so that one bad sector costs only itself.
        for (std::int32_t i = 0; i < count; ++i) {
          std::uint8_t* at = buffer.data() + static_cast<std::size_t>(i) * static_cast<std::size_t>(sectorSize);
          if (!storage->ReadSectors(at, 1, sector + i)) ++unreadable;
        }
      }
      // The last sector of an image may be partly outside the file.
      std::uint64_t bytes = static_cast<std::uint64_t>(count) * static_cast<std::uint64_t>(sectorSize);
      // The last chunk is trimmed so that exactly totalBytes reach the sink in all.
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
