/*
 * Reads an NTFS volume through its storage and serves the program's file-system calls. Open
 * locates the MFT runlist from the boot sector, one of its backups or a direct search, and fixes
 * boot_, clusterSize_, clusterCount_, mftRuns_ and mftDataSize_; every other method reads these,
 * so Open must run first. Records flow from ReadMftRecord into LoadRecord's stream table,
 * CollectAttribute merges an attribute's extents from base and extension records into one
 * description, and MakeFile wraps that in a handle whose reads go through ReadFileData and
 * ReadRuns. Path lookups and find handles walk the cached listings from ListDirectory, whose
 * entries RefreshFromRecord corrects from each file's own record.
 */
#include "filesystems/ntfs/ntfs.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>

#include "common/error_codes.h"
#include "common/log.h"
#include "common/text.h"
#include "platform/locale.h"
#include "filesystems/block_file_stream_storage.h"
#include "filesystems/dir_list_ex.h"
#include "filesystems/ntfs/attribute_list.h"
#include "filesystems/ntfs/lznt1.h"
#include "filesystems/ntfs/reparse.h"
#include "filesystems/volume_read.h"

namespace vandrel {
namespace {

// Extension records one attribute may gather.
constexpr std::size_t kMaxExtensionRecords = 4096;
// "Data is encrypted".
constexpr int kErrDataEncrypted = 8;

// kNtfsAnyStream matches every name; otherwise the names must be equal, exactly or by EqualNoCase,
// so attribute names are matched without regard to case.
bool NameMatches(std::string_view have, std::string_view want) {
  return want == kNtfsAnyStream || have == want || EqualNoCase(have, want);
}

}  // namespace

// ------------------------------------------------------------ small types

std::int32_t TNtfs_File_Streams::IndexOf(std::uint32_t type) const {
  // A linear scan that answers the position of the first entry of this type, or -1 when none has
  // it.
  for (std::size_t i = 0; i < Entries.size(); ++i)
    if (Entries[i].Type == type) return static_cast<std::int32_t>(i);
  return -1;
}

// ------------------------------------------------------------ the volume

TNTFS::TNTFS(TStorage* storage, bool listingMode) : FileSystem(storage), listingMode_(listingMode) {
  // The root directory is MFT record 5.
  rootEntry_.ObjectId = kNtfsRootRecord;
  // The root is its own parent, so a walk up ParentId ends at record 5.
  rootEntry_.ParentId = kNtfsRootRecord;
  rootEntry_.Attributes = kAttrDirectory;
  rootEntry_.Name = "/";
  rootEntry_.Storage = storage;
  rootEntry_.Fs = this;
}

TNTFS::~TNTFS() = default;

// With no storage or a negative offset the output is zero-filled and the read fails; otherwise the
// volume read follows the lenient rule of ReadVolumeBytes.
bool TNTFS::ReadVolume(std::int64_t offset, void* out, std::size_t length) {
  if (storage_ == nullptr || offset < 0) {
    std::memset(out, 0, length);
    return false;
  }
  return ReadVolumeBytes(*storage_, static_cast<std::uint64_t>(offset), static_cast<std::uint8_t*>(out), length,
                         TVolumeReadRule::Lenient);
}

// Maps a byte range of an attribute onto the volume one run at a time. Example with 4096-byte
// clusters: offset 10000 is VCN 2; a run at VCN 0, length 4, LCN 100 ends at byte 16384, so at
// most 6384 bytes are read from volume byte 100*4096+10000. Gaps without a run and runs marked
// kLcnOutside come back as zeros and make the result false; other negative LCNs are holes, which
// are zeros and still count as success.
bool TNTFS::ReadRuns(const std::vector<TRunNode>& runs, std::int64_t offset, std::uint8_t* out, std::size_t length) {
  const std::int64_t cs = clusterSize_;
  if (cs <= 0 || offset < 0) {
    std::memset(out, 0, length);
    return false;
  }
  bool ok = true;
  while (length > 0) {
    const std::int64_t vcn = offset / cs;
    const TRunNode* run = FindRun(runs, vcn);
    std::size_t n = length;
    if (run == nullptr) {
      // No run maps this range (a missing extent): zeros up to the next run.
      const std::int64_t next = NextRunStart(runs, vcn);
      // With no later run the zeros cover the rest of the request; otherwise they stop where the
      // next run begins.
      if (next >= 0) n = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n), next * cs - offset));
      std::memset(out, 0, n);
      ok = false;
    } else {
      const std::int64_t runEnd = (run->Vcn + run->Length) * cs;
      n = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n), runEnd - offset));
      if (run->Lcn >= 0) {
        if (!ReadVolume(run->Lcn * cs + (offset - run->Vcn * cs), out, n)) ok = false;
      } else {
        std::memset(out, 0, n);
        if (run->Lcn == kLcnOutside) ok = false;
      }
    }
    out += n;
    offset += static_cast<std::int64_t>(n);
    length -= n;
  }
  return ok;
}

// A resident value is copied up to `cap` and always succeeds. A non-resident one reads
// min(EffectiveSize, cap) bytes through ReadRuns and then zeros everything from InitializedSize
// on, since clusters past it hold stale bytes. A size of zero succeeds with an empty result; a
// negative size fails.
bool TNTFS::ReadAttributeValue(const TNtfsAttrDesc& desc, std::vector<std::uint8_t>& out, std::size_t cap) {
  if (desc.Resident) {
    out.assign(desc.Value.begin(), desc.Value.begin() + static_cast<std::ptrdiff_t>(std::min(cap, desc.Value.size())));
    return true;
  }
  const std::int64_t size = EffectiveSize(desc, clusterSize_);
  if (size <= 0) {
    out.clear();
    return size == 0;
  }
  out.assign(static_cast<std::size_t>(std::min<std::int64_t>(size, static_cast<std::int64_t>(cap))), 0);
  const bool ok = ReadRuns(desc.Runs, 0, out.data(), out.size());
  const std::int64_t init = desc.InitializedSize;
  if (init >= 0 && init < static_cast<std::int64_t>(out.size()))
    std::fill(out.begin() + init, out.end(), std::uint8_t{0});
  return ok;
}

std::int64_t TNTFS::MftRecordCount() const {
  // Zero while the record size is unknown, which keeps the division defined.
  return boot_.RecordSize == 0 ? 0 : mftDataSize_ / boot_.RecordSize;
}

std::int64_t TNTFS::RecordOffset(std::int64_t number) const {
  // The bound on `number` keeps number * RecordSize inside int64 for record sizes up to 65536
  // bytes. Example: 1024-byte records and 4096-byte clusters put record 10 at byte 10240, VCN 2; a
  // run with VCN 0 and LCN L gives L*4096 + 10240. Unmapped or sparse positions give -1.
  if (number < 0 || clusterSize_ == 0 || number > INT64_MAX / 65536) return -1;
  const std::int64_t offset = number * boot_.RecordSize;
  const TRunNode* run = FindRun(mftRuns_, offset / clusterSize_);
  if (run == nullptr || run->Lcn < 0) return -1;
  return run->Lcn * clusterSize_ + offset - run->Vcn * clusterSize_;
}

bool TNTFS::ReadMftRecord(std::int64_t number, std::vector<std::uint8_t>& record, bool* torn) {
  const std::int64_t size = boot_.RecordSize;
  if (torn != nullptr) *torn = false;
  // The buffer always has the record's size, zero-filled, even when the read then fails.
  record.assign(static_cast<std::size_t>(size), 0);
  // The upper bound keeps (number + 1) * size from overflowing in the next checks.
  if (number < 0 || mftRuns_.empty() || number > (INT64_MAX / size) - 1) return false;
  const std::int64_t offset = number * size;
  if (mftDataSize_ > 0 && offset + size > mftDataSize_) return false;
  if (FindRun(mftRuns_, offset / clusterSize_) == nullptr) {
    LogText("Can'find record " + std::to_string(number));
    return false;
  }
  const bool ok = ReadRuns(mftRuns_, offset, record.data(), record.size());
  // The fixup is applied even after a failed read, but only a successful read can mark the record
  // torn.
  FinishRecord(number, record, ok, torn);
  return ok;
}

void TNTFS::FinishRecord(std::int64_t number, std::vector<std::uint8_t>& record, bool read, bool* torn) {
  // A torn record is still parsed (its names list the file); its callers
  // decide what of it they trust.
  if (!ApplyFixup(record) && read) {
    // A failed fixup is logged, and the record is left in the buffer for the caller to parse.
    LogEvent(kSenderNtfs, kErrFixup, 0, "record " + std::to_string(number) + " is torn", 3);
    if (torn != nullptr) *torn = true;
  }
}

void TNTFS::ReadRecordsAhead(std::vector<std::int64_t> numbers, TMftBatch& batch) {
  // The batch's memory is used again batch after batch.
  batch.Numbers.clear();
  batch.Bytes.clear();
  const std::int64_t size = boot_.RecordSize;
  if (size <= 0 || mftRuns_.empty()) return;
  // Sorting and removing duplicates leaves batch.Numbers ascending, which the binary search in
  // RefreshFromRecord needs; a record's bytes sit at its position in Numbers times the record
  // size.
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  // The same limits as ReadMftRecord: negative numbers, overflowing products and records past the
  // MFT's data size are dropped.
  std::erase_if(numbers, [&](std::int64_t n) {
    return n < 0 || n > INT64_MAX / size - 1 || (mftDataSize_ > 0 && (n + 1) * size > mftDataSize_);
  });
  batch.Numbers.reserve(numbers.size());
  batch.Bytes.reserve(numbers.size() * static_cast<std::size_t>(size));
  // Records at most kGap apart are one read of at most kRun records; a run
  // that fails leaves its records to be read one by one.
  constexpr std::int64_t kGap = 16;
  constexpr std::int64_t kRun = 1024;
  std::vector<std::uint8_t> run;
  for (std::size_t first = 0; first < numbers.size();) {
    std::size_t last = first;
    // Example with kGap 16: records 100, 110 and 130 give one read of records 100 to 110 (eleven
    // records) and a separate read of 130. A group never spans 1024 records or more.
    while (last + 1 < numbers.size() && numbers[last + 1] - numbers[last] <= kGap &&
           numbers[last + 1] - numbers[first] < kRun)
      ++last;
    const std::int64_t from = numbers[first];
    run.assign(static_cast<std::size_t>((numbers[last] - from + 1) * size), 0);
    // A failed group adds nothing, so its records are absent from the batch and RefreshFromRecord
    // reads them one by one; no fixup is applied here.
    if (ReadRuns(mftRuns_, from * size, run.data(), run.size())) {
      for (std::size_t i = first; i <= last; ++i) {
        batch.Numbers.push_back(numbers[i]);
        const auto at = run.begin() + (numbers[i] - from) * size;
        batch.Bytes.insert(batch.Bytes.end(), at, at + size);
      }
    }
    first = last + 1;
  }
}

bool TNTFS::LoadRecord(std::int64_t number, TNtfs_File_Streams& s) {
  // Resetting first means a failed load leaves s.Torn and s.Info as set so far, which callers
  // still consult.
  s = {};
  s.Number = number;
  if (!ReadMftRecord(number, s.Record, &s.Torn)) return false;
  if (!ParseRecordAttributes(s.Record, s.Info, s.Headers)) {
    char line[128];
    std::snprintf(line, sizeof line, "Parsing MFT Record. FileRecord.Magic_number<>FILE_REC_TYPE. Inode: %lld",
                  static_cast<long long>(number));
    LogText(line);
    return false;
  }
  for (std::size_t i = 0; i < s.Headers.size(); ++i) {
    const TNtfsAttrHeader& h = s.Headers[i];
    // One entry per header of the record itself: name, type, id, flags, owning record, not from a
    // list, resident flag, start VCN and its index in s.Headers.
    s.Entries.push_back({h.Name, h.Type, h.Id, h.Flags, number, false, !h.NonResident, h.StartVcn,
                         static_cast<std::int32_t>(i)});
  }
  for (const TNtfsAttrHeader& h : s.Headers) {
    // Only the first attribute-list attribute is read; the loop ends after it.
    if (h.Type != kNtfsAttrAttributeList) continue;
    TNtfsAttrDesc listDesc;
    DescFromHeader(s.Record, h, number, clusterCount_, listDesc);
    std::vector<std::uint8_t> list;
    ReadAttributeValue(listDesc, list, kMaxListBytes);
    std::vector<TNtfsListEntry> entries;
    ParseAttributeList(list, entries);
    for (const TNtfsListEntry& e : entries) {
      if (static_cast<std::int64_t>(e.Record) == number) continue;  // already there
      // Entries from the list carry the record that holds them and no header index, so
      // CollectAttribute reads that record to find the header.
      s.Entries.push_back({e.Name, e.Type, e.Id, 0, static_cast<std::int64_t>(e.Record), true, false, e.StartVcn, -1});
    }
    break;
  }
  // A record that parses but yields no entries counts as not loaded.
  return !s.Entries.empty();
}

// Gathers every extent of one attribute. Own-record entries use their stored header; listed ones
// read each extension record once, and an extension counts only when it reads without tearing,
// parses and names this record as its base. A resident extent is answered as it is. Otherwise
// extents are ordered by first VCN, sizes come from the VCN-0 extent, and runs are joined.
// Complete and ExtentFailed tell whether any extent could not be found; false means none was.
bool TNTFS::CollectAttribute(const TNtfs_File_Streams& s, std::uint32_t type, std::string_view name, TNtfsAttrDesc& out) {
  out = {};
  struct Extension {
    std::vector<std::uint8_t> record;
    TNtfsRecordInfo info;
    std::vector<TNtfsAttrHeader> headers;
    bool ok = false;
  };
  std::map<std::int64_t, Extension> extensions;
  std::vector<TNtfsAttrDesc> extents;
  bool anyFailed = false;
  for (const TNtfs_File_Stream& e : s.Entries) {
    if (e.Type != type || !NameMatches(e.Name, name)) continue;
    TNtfsAttrDesc d;
    if (!e.FromList) {
      DescFromHeader(s.Record, s.Headers[static_cast<std::size_t>(e.HeaderIndex)], s.Number, clusterCount_, d);
      extents.push_back(std::move(d));
      continue;
    }
    auto it = extensions.find(e.MftNumber);
    if (it == extensions.end()) {
      // Past kMaxExtensionRecords distinct records, further listed extents are counted as failed
      // instead of read.
      if (extensions.size() >= kMaxExtensionRecords) {
        anyFailed = true;
        continue;
      }
      Extension x;
      // An extension record must name this record as its base; anything
      // else is a damaged list pointing at an unrelated record. A torn one
      // cannot be trusted.
      bool torn = false;
      x.ok = ReadMftRecord(e.MftNumber, x.record, &torn) && !torn && ParseRecordAttributes(x.record, x.info, x.headers) &&
             static_cast<std::int64_t>(x.info.BaseRecord) == s.Number;
      it = extensions.emplace(e.MftNumber, std::move(x)).first;
    }
    const Extension& x = it->second;
    const TNtfsAttrHeader* found = nullptr;
    if (x.ok) {
      for (const TNtfsAttrHeader& h : x.headers)
        if (h.Type == e.Type && h.Id == e.AttrId) {
          found = &h;
          break;
        }
      if (found == nullptr)
        for (const TNtfsAttrHeader& h : x.headers)
          if (h.Type == e.Type && h.Name == e.Name && h.StartVcn == e.StartVcn) {
            found = &h;
            break;
          }
    }
    if (found == nullptr) {
      anyFailed = true;
      LogText("Attr_Reset_One fail for attr: " + std::to_string(type) + " file at record: " + std::to_string(s.Number));
      continue;
    }
    DescFromHeader(x.record, *found, e.MftNumber, clusterCount_, d);
    // An extent without damage of its own takes the damage found while walking its extension
    // record.
    if (d.Damage == TDamage::None) d.Damage = x.info.Damage;
    extents.push_back(std::move(d));
  }
  // Set before the empty check, so a false answer still tells the caller that extents were lost.
  out.ExtentFailed = anyFailed;
  if (extents.empty()) return false;
  for (TNtfsAttrDesc& d : extents)
    if (d.Resident) {
      out = std::move(d);
      out.Complete = !anyFailed;
      out.ExtentFailed = anyFailed;
      return true;
    }
  // Extents in VCN order; the one that starts at VCN 0 carries the sizes.
  std::stable_sort(extents.begin(), extents.end(), [](const TNtfsAttrDesc& a, const TNtfsAttrDesc& b) {
    // Extents without runs sort last, and the stable sort keeps equal starts in gathering order.
    const std::int64_t va = a.Runs.empty() ? INT64_MAX : a.Runs.front().Vcn;
    const std::int64_t vb = b.Runs.empty() ? INT64_MAX : b.Runs.front().Vcn;
    return va < vb;
  });
  // When no extent starts at VCN 0, the sizes come from the first extent after sorting.
  const TNtfsAttrDesc* sizes = &extents.front();
  for (const TNtfsAttrDesc& d : extents)
    if (!d.Runs.empty() && d.Runs.front().Vcn == 0) {
      sizes = &d;
      break;
    }
  out.Type = sizes->Type;
  out.Flags = sizes->Flags;
  out.CompressionUnit = sizes->CompressionUnit;
  out.RecordNumber = sizes->RecordNumber;
  out.AllocatedSize = sizes->AllocatedSize;
  out.DataSize = sizes->DataSize;
  out.InitializedSize = sizes->InitializedSize;
  std::int64_t end = 0;
  for (const TNtfsAttrDesc& d : extents)
    for (const TRunNode& r : d.Runs) {
      // A run starting before the end of those already taken is dropped whole, not trimmed.
      // Example: runs cover VCN 0 to 99; a later run starting at VCN 50 is skipped even if it
      // reaches past 99.
      if (r.Vcn < end) continue;  // overlapping extents: the first one wins
      out.Runs.push_back(r);
      end = r.Vcn + r.Length;
    }
  for (const TNtfsAttrDesc& d : extents)
    if (out.Damage == TDamage::None) out.Damage = d.Damage;
  out.Complete = !anyFailed;
  return true;
}

// Tries the boot sector at byte 0, then backup copies at 512, 1024, 2048 and 4096 bytes before the
// end, then a direct search for the MFT, stopping once any MFT runlist is built. Returns whatever
// Usable reports.
bool TNTFS::Open() {
  LogText("Build MFT");
  LogText("Loading Boot sector");
  if (storage_ == nullptr) return false;
  std::vector<std::uint8_t> sector(512);
  const bool read = ReadVolume(0, sector.data(), sector.size());
  // Until a boot sector says otherwise: 8 sectors a cluster.
  boot_.BytesPerSector = storage_->SectorSize > 0 ? static_cast<std::uint32_t>(storage_->SectorSize) : 512;
  SetClusterSize(8 * boot_.BytesPerSector);

  std::vector<TRunNode> primary, mirror;
  std::int64_t primarySize = 0, mirrorSize = 0;
  auto totalOf = [](const std::vector<TRunNode>& runs) {
    std::int64_t total = 0;
    for (const TRunNode& r : runs) total += r.Length;
    return total;
  };
  // Answers false only when the NTFS signature is missing; a boot sector that parses with errors
  // is still adopted. LCNs of 2^40 or more are not followed.
  auto useBoot = [&](ByteSpan bytes) {
    TNtfsBoot boot;
    if (!BytesEqual(bytes, 3, "NTFS    ")) return false;
    if (!ParseNtfsBoot(bytes, boot)) LogText("Errors in boot record");
    boot_ = boot;
    SetClusterSize(boot_.ClusterSize);
    const std::int64_t limit = std::int64_t{1} << 40;
    if (boot_.MftLcn >= 0 && boot_.MftLcn < limit)
      BuildMft(boot_.MftLcn * boot_.ClusterSize, primary, primarySize);
    if (boot_.MirrLcn >= 0 && boot_.MirrLcn < limit)
      BuildMft(boot_.MirrLcn * boot_.ClusterSize, mirror, mirrorSize);
    return true;
  };
  if (read) useBoot(sector);
  if (primary.empty() && mirror.empty()) {
    LogText("Loading backup Boot sector");
    // The backup sits in the volume's last sector, whatever its size.
    const std::int64_t size = storage_->SectorCount * storage_->SectorSize;
    for (std::int64_t back : {512, 1024, 2048, 4096}) {
      // A volume too small to hold a sector at this distance from its end ends the search.
      if (size < back + 512) break;
      if (!ReadVolume(size - back, sector.data(), sector.size())) continue;
      if (useBoot(sector) && (!primary.empty() || !mirror.empty())) break;
    }
  }
  if (primary.empty() && mirror.empty()) {
    std::int64_t mftOffset = -1, mirrorOffset = -1;
    if (FindMftDirect(mftOffset, mirrorOffset) && mftOffset >= 0) BuildMft(mftOffset, primary, primarySize);
  }
  // The mirror is taken only when its runs cover strictly more clusters; on a tie the primary
  // wins.
  if (totalOf(mirror) > totalOf(primary)) {
    mftRuns_ = std::move(mirror);
    mftDataSize_ = mirrorSize;
  } else {
    mftRuns_ = std::move(primary);
    mftDataSize_ = primarySize;
  }
  if (mftRuns_.empty()) LogEvent(kSenderNtfs, kErrMftDamaged, 0, "", 3);
  return Usable();
}

// Needs storage_ set and a nonzero cluster size. Example: 2,000,000 total sectors of 512 bytes
// with 4096-byte clusters give 250,000 clusters. A total-sector count that is zero or 2^48 or more
// is ignored in favour of the storage's size.
void TNTFS::SetClusterSize(std::uint32_t clusterSize) {
  boot_.ClusterSize = clusterSize;
  clusterSize_ = clusterSize;
  const std::int64_t volumeBytes = storage_->Size > 0 ? storage_->Size : storage_->SectorCount * storage_->SectorSize;
  if (boot_.TotalSectors > 0 && boot_.TotalSectors < (std::int64_t{1} << 48))
    clusterCount_ = boot_.TotalSectors * boot_.BytesPerSector / clusterSize;
  else
    clusterCount_ = volumeBytes / clusterSize;
}

void TNTFS::Prepare() {
  LogText("Try to load Bitmap");
  // Only the bitmap is loaded here; the progress calls then report completion.
  LoadBitmap();
  LogText("Succes load Bitmap");
  LogText("Begin scan MFT");
  ReportProgress(100, "Done ...");
  ReportProgress(-1, "");
  LogText("End scan MFT");
}

const std::vector<std::uint16_t>& TNTFS::UpCaseTable() {
  // Runs once per volume; concurrent callers wait for the first to finish. Any failure leaves
  // upCase_ empty, which NamesMatch treats as no table.
  std::call_once(upCaseOnce_, [this] {
    constexpr std::int64_t kUpCaseRecord = 10;
    constexpr std::int64_t kUpCaseBytes = 0x10000 * 2;
    TFileEntry entry;
    entry.ObjectId = kUpCaseRecord;
    entry.Name = "$UpCase";
    const std::unique_ptr<FileReader> file = OpenFile(entry);
    if (!file) return;
    std::vector<std::uint8_t> bytes(kUpCaseBytes);
    std::int64_t done = 0;
    // Only a $UpCase of exactly 65536 UTF-16 units is used.
    if (file->Size() == kUpCaseBytes) {
      const TReadResult got = ReadFully(*file, 0, bytes.data(), bytes.size());
      if (got.Ok()) done = got.Bytes;
    }
    if (done != kUpCaseBytes) {
      LogText("NTFS: $UpCase cannot be read; names compare by simple case folding");
      return;
    }
    std::vector<std::uint16_t> table(0x10000);
    for (std::size_t i = 0; i < table.size(); ++i) table[i] = Le16(bytes, 2 * i);
    upCase_ = std::move(table);
  });
  return upCase_;
}

bool TNTFS::NamesMatch(std::string_view stored, std::string_view typed) {
  const std::vector<std::uint16_t>& upCase = UpCaseTable();
  // Without a table the base class comparison decides.
  if (upCase.empty()) return FileSystem::NamesMatch(stored, typed);
  const std::u16string a = Utf8ToUtf16(stored);
  const std::u16string b = Utf8ToUtf16(typed);
  // Each UTF-16 unit is below 0x10000, so indexing the 65536-entry table stays in range; equal
  // lengths are required first.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char16_t x, char16_t y) { return upCase[x] == upCase[y]; });
}

// ------------------------------------------------------------ file data

std::unique_ptr<TNtfsFile> TNTFS::MakeFile(TNtfsAttrDesc desc, std::int64_t mftNumber, bool raw) {
  auto h = std::make_unique<TNtfsFileHandle>();
  // The handle's size is the effective size; a raw, non-resident $DATA stream is rounded up to
  // whole sectors.
  h->Size = EffectiveSize(desc, clusterSize_);
  if (raw && !desc.Resident && desc.Type == kNtfsAttrData) h->Size = RawStreamSize(h->Size);
  h->MftNumber = mftNumber;
  h->Damage = DescDamage(desc, clusterSize_);
  // Encrypted data opened without the raw flag is logged but still opened on its stored bytes.
  if ((desc.Flags & kNtfsFlagEncrypted) != 0 && !raw) LogEvent(kSenderNtfs, kErrDataEncrypted, 0, "", 1);
  h->Desc = std::move(desc);
  return std::make_unique<TNtfsFile>(*this, std::move(h));
}

std::int64_t TNTFS::RawStreamSize(std::int64_t size) const {
  const std::int64_t s = storage_ != nullptr && storage_->SectorSize > 0 ? storage_->SectorSize : 512;
  // Example: 1000 bytes with 512-byte sectors gives 1024. Sizes of zero or less give 0, and sizes
  // too close to INT64_MAX to round are answered unchanged.
  if (size <= 0 || size > INT64_MAX - s) return std::max<std::int64_t>(size, 0);
  return (size + s - 1) / s * s;
}

std::unique_ptr<FileReader> TNTFS::OpenFile(const TFileEntry& entry) {
  // A default-constructed stream id; OpenStream turns type 0 into the unnamed $DATA stream when no
  // index is given.
  return OpenStream(entry, TStreamId{});
}

// A stream is chosen by its position in LoadRecord's table when AttributeIndex is set, otherwise
// by type and name. Exceptions are logged and give no reader.
std::unique_ptr<FileReader> TNTFS::OpenStream(const TFileEntry& entry, const TStreamId& stream) {
  std::uint32_t type = stream.AttributeType;
  const int index = stream.AttributeIndex;
  const std::string_view name = stream.Name;
  try {
    // A type of 0, or one that is negative as a signed value, means $DATA.
    if (index < 0 && (type == 0 || static_cast<std::int32_t>(type) < 0)) type = kNtfsAttrData;
    // Object id 0 with no name stands for the root directory.
    const std::int64_t record = entry.ObjectId == 0 && entry.Name.empty() ? kNtfsRootRecord : entry.ObjectId;
    const bool raw = (entry.Attributes & kAttrOpenRaw) != 0;
    if (index < 0 && type == kNtfsAttrData && name.empty() && (entry.Attributes & kAttrEncrypted) != 0 && !raw) {
      // Without the key the contents are served as the raw export; a file
      // without $EFS metadata falls through to its bytes as they are.
      if (auto efs = OpenEncryptedRaw(entry)) {
        auto h = std::make_unique<TNtfsFileHandle>();
        h->MftNumber = record;
        h->Size = efs->GetSize();
        h->Efs = std::move(efs);
        return std::make_unique<TNtfsFile>(*this, std::move(h));
      }
    }
    TNtfs_File_Streams s;
    const bool loaded = LoadRecord(record, s);
    // A record that fails to load but reported damage goes on, so the caller gets an unreadable
    // stream with a reason instead of nothing.
    if (!loaded && s.Info.Damage == TDamage::None) return nullptr;
    // A stream whose record cannot be trusted: every byte of the size the
    // folder's index gives fails to read, and the file says why.
    const auto unreadable = [&](TDamage why) {
      const std::int64_t volumeBytes = clusterCount_ * clusterSize_;
      const std::int64_t size = std::clamp<std::int64_t>(entry.Size, 0, volumeBytes);
      TNtfsAttrDesc lost;
      lost.Type = type;
      lost.DataSize = lost.InitializedSize = lost.AllocatedSize = size;
      // One run outside the volume covering every cluster makes each read fail. Example: an index
      // size of 5000 with 4096-byte clusters gives a two-cluster run.
      if (size > 0) lost.Runs.push_back(TRunNode{0, (size + clusterSize_ - 1) / clusterSize_, kLcnOutside});
      auto file = MakeFile(std::move(lost), record, false);
      // The reason given overrides whatever damage MakeFile derived from the description.
      file->state_->Damage = why;
      return file;
    };
    // None of a torn record's runs are trusted.
    if (s.Torn) return unreadable(TDamage::TornRecord);
    TNtfsAttrDesc d;
    if (index >= 0) {
      // An index past the stream table gives no reader.
      if (static_cast<std::size_t>(index) >= s.Entries.size()) return nullptr;
      const TNtfs_File_Stream& e = s.Entries[static_cast<std::size_t>(index)];
      if (!CollectAttribute(s, e.Type, e.Name, d)) return nullptr;
    } else if (!CollectAttribute(s, type, name, d)) {
      // The stream may be among the attributes a damaged walk left out.
      if (s.Info.Damage != TDamage::None) return unreadable(s.Info.Damage);
      return nullptr;
    }
    // Record-level damage is attached only when the attribute carries none of its own.
    if (d.Damage == TDamage::None) d.Damage = s.Info.Damage;
    return MakeFile(std::move(d), record, raw);
  } catch (const std::exception& e) {
    LogText(std::string("ResetFileADS ") + e.what());
    return nullptr;
  }
}

TReadResult TNtfsFile::ReadAt(std::int64_t offset, std::span<std::uint8_t> buffer) {
  return fs_.ReadFileData(*state_, offset, buffer);
}

TFileExtents TNtfsFile::Extents() { return fs_.FileExtents(*state_); }

// Example: 4096-byte clusters and compression unit 4 give 65536, doubled three times to 524288.
// The shift is capped at 8, and with no cluster size 65536 is used.
std::int32_t TNtfsFile::TransferSize() const {
  const std::int64_t cs = fs_.ClusterSize();
  if (cs == 0) return 65536;
  std::int64_t size = cs << std::min<int>(state_->Desc.CompressionUnit, 8);
  while (size < 524288) size *= 2;
  return static_cast<std::int32_t>(size);
}

TReadResult TNTFS::ReadFileData(TNtfsFileHandle& h, std::int64_t position, std::span<std::uint8_t> buffer) {
  // An empty buffer or an unopened volume reads nothing.
  if (buffer.empty() || clusterSize_ == 0) return TReadResult::Done(0);
  if (h.Efs) {
    bool failed = false;
    // EFS-backed handles bypass the size, runs and compression checks below.
    const std::int64_t got = h.Efs->ReadAt(position, buffer.data(), static_cast<std::int64_t>(buffer.size()), &failed);
    // The export hands out zeros where its parts failed: those are no data.
    return failed ? TReadResult::Damaged(TDamage::Unreadable) : TReadResult::Done(got);
  }
  // Reads starting before 0 or at or past the size return zero bytes, not an error.
  if (position < 0 || position >= h.Size) return TReadResult::Done(0);
  std::uint8_t* out = buffer.data();
  // The length is clipped to the bytes left before the handle's size.
  auto n = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(buffer.size()), h.Size - position));
  const TNtfsAttrDesc& d = h.Desc;
  if (d.Resident) {
    std::memcpy(out, d.Value.data() + position, n);
    return TReadResult::Done(static_cast<std::int64_t>(n));
  }
  const bool compressed = (d.Flags & kNtfsFlagCompressed) != 0;
  // Stored bytes in a unit LZNT1 is never used with are neither the data
  // nor anything it could be decoded from.
  if (compressed && !CompressionUnitSupported(d.CompressionUnit, clusterSize_)) {
    LogEvent(kSenderNtfs, kErrRead, 0,
             "record " + std::to_string(h.MftNumber) + ": compression unit " + std::to_string(d.CompressionUnit) +
                 " with " + std::to_string(clusterSize_) + "-byte clusters unsupported",
             3);
    return TReadResult::Damaged(TDamage::CompressionUnitUnsupported);
  }
  auto readPiece = [&](std::int64_t at, std::uint8_t* to, std::size_t length) {
    // Compressed data is decoded per unit by ReadCompressed; all else maps straight through the
    // runs.
    return compressed ? ReadCompressed(h, at, to, length) : ReadRuns(d.Runs, at, to, length);
  };
  // Past the initialized size the clusters hold stale bytes: zeros. A raw
  // file's bytes past the data size are the sector's own.
  const std::int64_t init = d.InitializedSize >= 0 && d.InitializedSize < d.DataSize ? d.InitializedSize : INT64_MAX;
  // A failure only matters when it starts before the initialized size; bytes past it are zeroed
  // below regardless of what the read found.
  if (!readPiece(position, out, n) && position < init) {
    // Unreadable clusters (runs outside the volume, missing runs, failed
    // sectors) are not data: the answer is the bytes before the first of
    // them, or the damage when it is at the position itself.
    const std::int64_t cs = clusterSize_;
    std::size_t good = 0;
    while (good < n) {
      const std::int64_t at = position + static_cast<std::int64_t>(good);
      if (at >= init) {
        good = n;
        break;
      }
      // Each retry stops at the next cluster boundary. Example: with 4096-byte clusters, a retry
      // at byte 5000 covers at most 3192 bytes.
      const std::size_t piece = std::min<std::size_t>(n - good, static_cast<std::size_t>(cs - at % cs));
      if (!readPiece(at, out + good, piece)) break;
      good += piece;
    }
    // A failure on the very first cluster turns into damage; a later one shortens the answer to
    // the good bytes before it.
    if (good == 0) {
      LogEvent(kSenderNtfs, kErrRead, 0,
               "record " + std::to_string(h.MftNumber) + ": data at byte " + std::to_string(position) +
                   " cannot be read",
               3);
      const TRunNode* run = FindRun(d.Runs, position / cs);
      TDamage why = h.Damage;
      // The handle's own damage wins; else a run outside the volume or a plain unreadable area.
      if (why == TDamage::None) why = run != nullptr && run->Lcn == kLcnOutside ? TDamage::RunOutsideVolume : TDamage::Unreadable;
      return TReadResult::Damaged(why);
    }
    n = good;
  }
  // Example: initialized size 6000, a read of 4096 bytes at 4096 zeros the buffer from byte 1904
  // to its end.
  if (position + static_cast<std::int64_t>(n) > init) {
    const std::int64_t from = std::max(position, init);
    std::memset(out + (from - position), 0, static_cast<std::size_t>(position + static_cast<std::int64_t>(n) - from));
  }
  return TReadResult::Done(static_cast<std::int64_t>(n));
}

// Splits the file's bytes into kinds: EFS, resident and empty data is one Encoded extent;
// unsupported compression is all Damaged; other data follows the runs as data, zeros, holes or
// damage; compressed data is judged unit by unit.
TFileExtents TNTFS::FileExtents(const TNtfsFileHandle& h) const {
  TFileExtents extents;
  const TNtfsAttrDesc& d = h.Desc;
  const std::int64_t size = h.Size;
  const std::int64_t cs = clusterSize_;
  if (h.Efs || d.Resident || cs <= 0 || size <= 0) {
    AddExtent(extents, TFileExtent{0, std::max<std::int64_t>(size, 0), TExtentKind::Encoded, -1, 0});
    return extents;
  }
  const std::int64_t init =
      d.InitializedSize >= 0 && d.InitializedSize < d.DataSize ? std::min(d.InitializedSize, size) : size;
  const bool compressed = (d.Flags & kNtfsFlagCompressed) != 0;
  // Reads of such a unit fail (see ReadFileData): its stored bytes are no data.
  if (compressed && !CompressionUnitSupported(d.CompressionUnit, clusterSize_)) {
    AddExtent(extents, TFileExtent{0, size, TExtentKind::Damaged, -1, 0});
    return extents;
  }
  // One piece of the file's bytes [from, to) mapped by `run` (nullptr: no run).
  const auto addMapped = [&](std::int64_t from, std::int64_t to, const TRunNode* run) {
    // Unmapped ranges and runs outside the volume are Damaged; other negative LCNs are holes.
    if (run == nullptr || run->Lcn == kLcnOutside) {
      AddExtent(extents, TFileExtent{from, to - from, TExtentKind::Damaged, -1, 0});
    } else if (run->Lcn < 0) {
      AddExtent(extents, TFileExtent{from, to - from, TExtentKind::Hole, -1, 0});
    } else {
      const std::int64_t volume = run->Lcn * cs + (from - run->Vcn * cs);
      // Past the initialized size the clusters are allocated but read as zeros.
      const std::int64_t dataEnd = std::clamp(init, from, to);
      AddExtent(extents, TFileExtent{from, dataEnd - from, TExtentKind::Data, volume, dataEnd - from});
      AddExtent(extents, TFileExtent{dataEnd, to - dataEnd, TExtentKind::Zeros, -1, to - dataEnd});
    }
  };
  // The runs of the clusters [firstVcn, endVcn) over file bytes up to `limit`.
  const auto mapRange = [&](std::int64_t firstVcn, std::int64_t endVcn) {
    std::int64_t vcn = firstVcn;
    // The walk stops at the file's size even when runs map clusters beyond it.
    while (vcn < endVcn && vcn * cs < size) {
      const TRunNode* run = FindRun(d.Runs, vcn);
      std::int64_t next = endVcn;
      if (run != nullptr) {
        next = std::min(endVcn, run->Vcn + run->Length);
      } else {
        const std::int64_t start = NextRunStart(d.Runs, vcn);
        if (start >= 0) next = std::min(endVcn, start);
      }
      addMapped(vcn * cs, std::min(next * cs, size), run);
      vcn = next;
    }
  };
  if (!compressed) {
    mapRange(0, (size + cs - 1) / cs);
    return extents;
  }
  const std::int64_t unitClusters = std::int64_t{1} << d.CompressionUnit;
  // Example: unit field 4 gives 16 clusters; with 4096-byte clusters a unit is 65536 bytes, so a
  // 100000-byte file has 2 units.
  const std::int64_t units = (size + unitClusters * cs - 1) / (unitClusters * cs);
  for (std::int64_t unit = 0; unit < units; ++unit) {
    const std::int64_t first = unit * unitClusters;
    std::int64_t allocated = 0;
    bool outside = false;
    // Counts the clusters of this unit that have volume locations, skipping gaps between runs, and
    // notes any run outside the volume.
    for (std::int64_t vcn = first; vcn < first + unitClusters;) {
      const TRunNode* run = FindRun(d.Runs, vcn);
      if (run == nullptr) {
        const std::int64_t next = NextRunStart(d.Runs, vcn);
        vcn = next < 0 ? first + unitClusters : std::min(next, first + unitClusters);
        continue;
      }
      const std::int64_t count = std::min(run->Vcn + run->Length, first + unitClusters) - vcn;
      if (run->Lcn >= 0) allocated += count;
      if (run->Lcn == kLcnOutside) outside = true;
      vcn += count;
    }
    const std::int64_t from = first * cs;
    const std::int64_t to = std::min((first + unitClusters) * cs, size);
    if (outside) {
      AddExtent(extents, TFileExtent{from, to - from, TExtentKind::Damaged, -1, 0});
    } else if (allocated == unitClusters) {
      mapRange(first, first + unitClusters);  // a unit stored uncompressed
    } else if (allocated == 0) {
      AddExtent(extents, TFileExtent{from, to - from, TExtentKind::Hole, -1, 0});
    } else {
      AddExtent(extents, TFileExtent{from, to - from, TExtentKind::Encoded, -1, allocated * cs});
    }
  }
  return extents;
}

// One item per stream-table entry, with $DATA and logged-utility entries of the same type and name
// listed once, since their extents appear as several entries. ParentId carries the attribute type
// and ObjectId the file's record. Mark is 0 for named $DATA streams, logged-utility and
// reparse-point attributes and 1 for every other entry. Any exception makes the answer false.
bool TNTFS::ListStreams(const TFileEntry& entry, TDirListEx& list) {
  list.Clear();
  try {
    TNtfs_File_Streams s;
    if (!LoadRecord(entry.ObjectId, s)) return false;
    std::vector<std::pair<std::uint32_t, std::string>> seen;
    for (std::size_t i = 0; i < s.Entries.size(); ++i) {
      const TNtfs_File_Stream& e = s.Entries[i];
      const bool stream = e.Type == kNtfsAttrData || e.Type == kNtfsAttrLoggedUtility;
      if (stream) {
        const std::pair<std::uint32_t, std::string> key{e.Type, e.Name};
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
        seen.push_back(key);
      }
      TNtfsAttrDesc d;
      TFileEntry item;
      item.Name = e.Name;
      item.ParentId = e.Type;
      item.ObjectId = entry.ObjectId;
      item.Attributes = e.Flags;
      item.Mark = (e.Type == kNtfsAttrData ? e.Name.empty() : e.Type != kNtfsAttrLoggedUtility && e.Type != kNtfsAttrReparsePoint) ? 1 : 0;
      if (CollectAttribute(s, e.Type, stream ? std::string_view(e.Name) : std::string_view(e.Name), d))
        item.Size = EffectiveSize(d, clusterSize_);
      item.Fs = this;
      item.Storage = storage_;
      list.Add(item);
    }
    // True only when at least one entry was listed.
    return list.Count() > 0;
  } catch (...) {
    return false;
  }
}

// The sector of the first run with a volume location; 0 when nothing can be found.
std::int64_t TNTFS::GetDataStartSector(const TFileEntry& entry) {
  if (storage_ == nullptr || storage_->SectorSize <= 0) return 0;
  TNtfs_File_Streams s;
  TNtfsAttrDesc d;
  if (!LoadRecord(entry.ObjectId, s) || !CollectAttribute(s, kNtfsAttrData, "", d)) return 0;
  for (const TRunNode& r : d.Runs)
    if (r.Lcn >= 0) return r.Lcn * clusterSize_ / storage_->SectorSize;
  // Resident data: the sector of its record.
  const std::int64_t offset = entry.ObjectId * boot_.RecordSize;
  const TRunNode* run = FindRun(mftRuns_, offset / clusterSize_);
  if (run == nullptr || run->Lcn < 0) return 0;
  return (run->Lcn * clusterSize_ + offset - run->Vcn * clusterSize_) / storage_->SectorSize;
}

// A comma-separated list of every sector of every allocated run, each followed by a comma, capped
// at 2^20 sectors; holes are left out and resident data gives its record's sector.
std::string TNTFS::GetSectorList(const TFileEntry& entry) {
  if (storage_ == nullptr || storage_->SectorSize <= 0) return {};
  TNtfs_File_Streams s;
  TNtfsAttrDesc d;
  if (!LoadRecord(entry.ObjectId, s) || !CollectAttribute(s, kNtfsAttrData, "", d)) return {};
  if (d.Resident) return std::to_string(GetDataStartSector(entry));
  std::string text;
  constexpr std::int64_t kMaxListed = 1 << 20;
  std::int64_t listed = 0;
  // Example: 4096-byte clusters on 512-byte sectors give 8 sectors per cluster.
  const std::int64_t perCluster = clusterSize_ / storage_->SectorSize;
  for (const TRunNode& r : d.Runs) {
    if (r.Lcn < 0) continue;
    const std::int64_t first = r.Lcn * perCluster;
    for (std::int64_t k = 0; k < r.Length * perCluster && listed < kMaxListed; ++k, ++listed)
      text += std::to_string(first + k) + ",";
  }
  return text;
}

// ------------------------------------------------------------ directories

namespace {

// The bytes a non-resident stream's clusters take (holes and compressed
// space none), at most the volume's; -1 for a resident one, whose bytes
// live in its record.
std::int64_t AllocatedBytes(const TNtfsAttrDesc& d, std::int64_t clusterSize, std::int64_t clusterCount) {
  // The clusters are capped at the volume's cluster count. Example: runs of 5 and 3 allocated
  // clusters at 4096 bytes give 32768 bytes; a hole adds nothing.
  if (d.Resident) return -1;
  std::int64_t clusters = 0;
  for (const TRunNode& r : d.Runs)
    if (r.Lcn >= 0 && r.Length > 0) clusters += std::min(r.Length, clusterCount - clusters);
  return clusters * clusterSize;
}

}  // namespace

// Answers true only when the unnamed $DATA stream is sparse or compressed, which lets its size
// exceed the volume. A record missing from the batch is read on its own.
bool TNTFS::RefreshFromRecord(TFileEntry& f, const TMftBatch* batch) {
  // The index holds a copy of size and times that writers update lazily
  // (one hard link's entry, a file still open); the record has the truth,
  // and the size must be the one a read of the file delivers.
  std::vector<std::uint8_t> record;
  TNtfsRecordInfo info;
  std::vector<TNtfsAttrHeader> headers;
  bool torn = false;
  bool read = false;
  // The binary search relies on batch.Numbers being sorted, as ReadRecordsAhead leaves it.
  const auto at = batch != nullptr ? std::lower_bound(batch->Numbers.begin(), batch->Numbers.end(), f.ObjectId)
                                   : std::vector<std::int64_t>::const_iterator{};
  if (batch != nullptr && at != batch->Numbers.end() && *at == f.ObjectId) {
    const auto size = static_cast<std::size_t>(boot_.RecordSize);
    const auto from = batch->Bytes.begin() + (at - batch->Numbers.begin()) * static_cast<std::ptrdiff_t>(size);
    record.assign(from, from + static_cast<std::ptrdiff_t>(size));
    // Batched bytes carry no fixup yet, so it is applied here as for a single read.
    FinishRecord(f.ObjectId, record, true, &torn);
    read = true;
  } else {
    read = ReadMftRecord(f.ObjectId, record, &torn);
  }
  if (!read || !ParseRecordAttributes(record, info, headers)) return false;
  // An unused record or an extension record describes no file of this entry.
  if (!info.InUse || info.BaseRecord != 0) return false;  // a stale entry: keep what the index says
  if (torn) {
    // Its sizes and runs cannot be trusted: the index's copy stands.
    f.MarkDamaged(TDamage::TornRecord);
    return false;
  }
  bool hasList = false;
  bool sized = false;
  std::uint16_t dataFlags = 0;
  for (const TNtfsAttrHeader& h : headers) {
    // Times come from a resident standard-information value long enough to hold the file
    // attributes; only the encrypted bit is taken from those attributes.
    if (h.Type == kNtfsAttrStandardInfo && !h.NonResident && h.ValueLength >= kNtfsStdInfoFileAttributes) {
      const ByteSpan v = ByteSpan(record).subspan(h.ValueOffset, h.ValueLength);
      f.CreationTime = Le64(v, kNtfsStdInfoCreationTime);
      f.LastWriteTime = Le64(v, kNtfsStdInfoWriteTime);
      f.LastAccessTime = Le64(v, kNtfsStdInfoAccessTime);
      f.Attributes |= Le32(v, kNtfsStdInfoFileAttributes) & kAttrEncrypted;
    } else if (h.Type == kNtfsAttrAttributeList) {
      hasList = true;
    } else if (h.Type == kNtfsAttrData && h.Name.empty() && !sized && (!h.NonResident || h.StartVcn == 0)) {
      TNtfsAttrDesc d;
      DescFromHeader(record, h, f.ObjectId, clusterCount_, d);
      f.Size = EffectiveSize(d, clusterSize_);
      f.Allocated = AllocatedBytes(d, clusterSize_, clusterCount_);
      if (const TDamage damage = DescDamage(d, clusterSize_); damage != TDamage::None) f.MarkDamaged(damage);
      dataFlags = d.Flags;
      sized = true;
    }
  }
  if (hasList) {
    // Extents elsewhere: the size needs every one of them.
    TNtfs_File_Streams s;
    TNtfsAttrDesc d;
    // The merged attribute replaces the one-record figures, and the damage from them is cleared
    // before the merged description marks its own.
    if (LoadRecord(f.ObjectId, s) && CollectAttribute(s, kNtfsAttrData, "", d)) {
      f.Size = EffectiveSize(d, clusterSize_);
      f.Allocated = AllocatedBytes(d, clusterSize_, clusterCount_);
      f.Attributes &= ~kAttrDamaged;
      f.Damage = TDamage::None;
      if (const TDamage damage = DescDamage(d, clusterSize_); damage != TDamage::None) f.MarkDamaged(damage);
      dataFlags = d.Flags;
    }
  }
  // Attributes the walk left out (past the bytes in use, out of order).
  if (info.Damage != TDamage::None) f.MarkDamaged(info.Damage);
  // Encrypted files take the size of their raw export when it is known, and have no allocation
  // figure.
  if ((f.Attributes & kAttrEncrypted) != 0) {
    const std::int64_t exported = EncryptedRawSize(f);
    if (exported >= 0) f.Size = exported;
    f.Allocated = -1;
  }
  return (dataFlags & (kNtfsFlagSparse | kNtfsFlagCompressed)) != 0;
}

std::int64_t TNTFS::ResolvePath(std::string_view path, TFileEntry& out) {
  int hops = kMaxLinkHops;
  // Each call starts with a fresh budget of kMaxLinkHops for following junctions.
  return ResolvePath(path, out, hops);
}

// Walks the components from the root through cached listings, matching names by EqualNoCase;
// junctions are followed and share `hops`. Answers the record of the last component, the root's
// for a path with no components, or -1 with `out` cleared when a step or the split fails.
std::int64_t TNTFS::ResolvePath(std::string_view path, TFileEntry& out, int& hops) {
  out = rootEntry_;
  std::vector<std::string_view> components;
  bool absolute = false;
  bool found = SplitPath(path, components, absolute);
  std::int64_t record = kNtfsRootRecord;
  for (std::size_t i = 0; found && i < components.size(); ++i) {
    const auto list = ListDirectory(record);
    found = false;
    for (const TFileEntry& e : *list)
      if (EqualNoCase(e.Name, components[i])) {
        out = e;
        record = MayBeJunction(e) ? FollowLink(e, hops) : e.ObjectId;
        found = true;
        break;
      }
  }
  if (!found) {
    out.Clear();
    LogEvent(kSenderNtfs, kErrNtfsNotFound, 0, path, 3);
    return -1;
  }
  return record;
}

void TNTFS::HandOut(TFileEntry& entry) {
  entry.Fs = this;
  entry.Storage = storage_;
}

// The first entry is handed out at once, so the handle starts at index 1. Holding the shared list
// keeps it alive even if the directory cache is cleared meanwhile. An empty or absent list gives
// kNoHandle.
FsHandle TNTFS::MakeFindHandle(std::shared_ptr<const std::vector<TFileEntry>> list, TFileEntry& out) {
  out.Clear();
  if (!list || list->empty()) return kNoHandle;
  out = list->front();
  HandOut(out);
  auto h = std::make_unique<TNtfsFindHandle>();
  h->List = std::move(list);
  h->Next = 1;
  return finds_.Add(std::move(h));
}

FsHandle TNTFS::FindFirstByPath(std::string_view directoryPath, TFileEntry& out) {
  TFileEntry directory;
  const std::int64_t record = ResolvePath(directoryPath, directory);
  if (record < 0) {
    out.Clear();
    return kNoHandle;
  }
  // Listing the resolved record, so a junction at the end of the path lists its target.
  return MakeFindHandle(ListDirectory(record), out);
}

FsHandle TNTFS::FindFirst(const TFileEntry& directory, TFileEntry& out) {
  // Object id 0 stands for the root, record 5.
  const std::int64_t record = directory.ObjectId == 0 ? kNtfsRootRecord : directory.ObjectId;
  if (MayBeJunction(directory)) {
    // The target's listing; the junction's own one when the target is
    // missing or empty.
    int hops = kMaxLinkHops;
    const std::int64_t target = FollowLink(directory, hops);
    // A target equal to the junction itself is not listed as a target.
    if (target != directory.ObjectId) {
      const FsHandle handle = MakeFindHandle(ListDirectory(target), out);
      if (handle != kNoHandle) return handle;
    }
  }
  return MakeFindHandle(ListDirectory(record), out);
}

bool TNTFS::FindNext(FsHandle handle, TFileEntry& out) {
  if (handle == kNoHandle) return false;
  TNtfsFindHandle* h = finds_.Get(handle);
  // An unknown handle or an exhausted list ends the enumeration.
  if (h == nullptr || h->Next >= h->List->size()) return false;
  out = (*h->List)[h->Next++];
  HandOut(out);
  return true;
}

void TNTFS::FindClose(FsHandle handle) {
  // Removing the handle drops its reference to the listing.
  if (handle != kNoHandle) finds_.Remove(handle);
}


}  // namespace vandrel
