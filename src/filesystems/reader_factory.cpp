// Which reader class serves a volume: one place for the choice.
#include "common/log.h"
#include "filesystems/exfat/exfat.h"
#include "filesystems/ext/ext2.h"
#include "filesystems/fat/fat.h"
#include "filesystems/ntfs/salvage.h"
#include "common/error_codes.h"
#include "filesystems/file_system.h"

namespace vandrel {
namespace {

// One value per reader constructor, plus kNone when no reader fits.
enum class ReaderClass { kNone, kFat, kExFat, kNtfsReader, kNtfsSalvager, kExt2Reader, kExt2Salvage };

ReaderClass ClassFor(TReaderChoice choice, TFileSystemKind kind) {
  const bool fat = IsFat(kind);
  const bool ext = kind == TFileSystemKind::kExt;
  // exFAT has one reader: it recovers deleted files itself.
  const bool exfat = kind == TFileSystemKind::kExFat;
  // An explicit choice names its reader whatever the volume's kind; only the two by-kind choices
  // look at the kind.
  switch (choice) {
    case TReaderChoice::kFat: return ReaderClass::kFat;
    case TReaderChoice::kNtfsReader: return ReaderClass::kNtfsReader;
    case TReaderChoice::kNtfsSalvager: return ReaderClass::kNtfsSalvager;
    case TReaderChoice::kExt2Reader: return ReaderClass::kExt2Reader;
    case TReaderChoice::kExt2Salvage: return ReaderClass::kExt2Salvage;
    // Volumes of other kinds are tried as NTFS.
    case TReaderChoice::kByKind:
      return fat ? ReaderClass::kFat : exfat ? ReaderClass::kExFat : ext ? ReaderClass::kExt2Reader : ReaderClass::kNtfsReader;
    case TReaderChoice::kSalvageByKind:
      // As kByKind, but ext and the remaining kinds get their salvaging readers.
      return fat ? ReaderClass::kFat : exfat ? ReaderClass::kExFat : ext ? ReaderClass::kExt2Salvage : ReaderClass::kNtfsSalvager;
  }
  // Reached only for a choice value outside the listed cases: FAT and exFAT keep their readers, an
  // NTFS kind gets the salvager, and anything else gets none.
  return fat ? ReaderClass::kFat
             : exfat ? ReaderClass::kExFat
             : kind == TFileSystemKind::kNtfs ? ReaderClass::kNtfsSalvager
             : ext ? ReaderClass::kExt2Salvage : ReaderClass::kNone;
}

std::unique_ptr<FileSystem> Construct(ReaderClass readerClass, TStorage& volume) {
  // Each reader joins here as it is built.
  switch (readerClass) {
    case ReaderClass::kFat: return std::make_unique<TFAT>(&volume);
    case ReaderClass::kExFat: return std::make_unique<TExFat>(&volume);
    case ReaderClass::kNtfsReader: return std::make_unique<TNTFS_Reader>(&volume);
    case ReaderClass::kNtfsSalvager: return std::make_unique<TNTFS_Salvager>(&volume);
    case ReaderClass::kExt2Reader: return std::make_unique<TExt2_Reader>(&volume);
    case ReaderClass::kExt2Salvage: return std::make_unique<TExt2_Salvage>(&volume);
    case ReaderClass::kNone: break;
  }
  // kNone builds nothing.
  return nullptr;
}

}  // namespace

std::unique_ptr<FileSystem> MakeReader(TStorage& volume, TReaderChoice choice) {
  auto reader = Construct(ClassFor(choice, PartitionTypeKind(volume.FsType)), volume);
  // A missing reader is logged as unsupported and the null pointer is still returned, so callers
  // must check it.
  if (!reader) LogEvent(kSenderIo, kErrNotSupported, 0, "", 1);
  return reader;
}

}  // namespace vandrel
