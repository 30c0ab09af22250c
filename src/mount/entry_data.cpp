#include "mount/entry_data.h"

#include <algorithm>
#include <memory>

#include "mount/host_map.h"

namespace vandrel {

bool TDataSink::Skip(std::uint64_t length) {
  static const std::vector<std::uint8_t> zeros(std::size_t{1} << 16);
  while (length > 0) {
    const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(length, zeros.size()));
    if (!Write(zeros.data(), piece)) return false;
    length -= piece;
  }
  return true;
}

namespace {

// Ranges a record lists for one file, whatever the damage.
constexpr std::size_t kMaxUnreadRanges = 1 << 16;

// How a stretch of the file is passed on.
enum class Pass { Read, Zeros, Damaged };

struct Stretch {
  std::uint64_t Begin = 0;
  std::uint64_t End = 0;
  Pass How = Pass::Read;
};

Pass PassFor(TExtentKind kind) {
  switch (kind) {
    case TExtentKind::Hole:
    case TExtentKind::Zeros: return Pass::Zeros;
    case TExtentKind::Damaged: return Pass::Damaged;
    case TExtentKind::Data:
    case TExtentKind::Encoded: break;
  }
  return Pass::Read;
}

// The file's map as stretches covering [0, size); whatever the map leaves
// out or puts out of order is read.
std::vector<Stretch> Stretches(const TFileExtents& extents, std::uint64_t size) {
  std::vector<Stretch> out;
  const auto add = [&out](std::uint64_t begin, std::uint64_t end, Pass how) {
    if (begin >= end) return;
    if (!out.empty() && out.back().How == how && out.back().End == begin) out.back().End = end;
    else out.push_back({begin, end, how});
  };
  std::uint64_t at = 0;
  for (const TFileExtent& extent : extents) {
    if (extent.Offset < 0 || extent.Length <= 0) continue;
    const auto begin = static_cast<std::uint64_t>(extent.Offset);
    if (begin < at) continue;
    const std::uint64_t end = std::min(size, begin + std::min(static_cast<std::uint64_t>(extent.Length), size));
    if (begin >= size) break;
    add(at, begin, Pass::Read);
    add(begin, end, PassFor(extent.Kind));
    at = end;
  }
  add(at, size, Pass::Read);
  return out;
}

void AddUnread(std::vector<TUnreadRange>& unread, std::uint64_t offset, std::uint64_t length) {
  if (!unread.empty() && (unread.back().Offset + unread.back().Length == offset || unread.size() >= kMaxUnreadRanges))
    unread.back().Length = offset + length - unread.back().Offset;
  else
    unread.push_back({offset, length, {}});
}

// The volume sectors under each unread range, from the map's Data ranges.
void NameSectors(std::vector<TUnreadRange>& unread, const TFileExtents& extents, std::int32_t sectorSize) {
  if (sectorSize <= 0) return;
  const auto sector = static_cast<std::uint64_t>(sectorSize);
  std::size_t named = 0;
  for (TUnreadRange& range : unread) {
    const std::uint64_t end = range.Offset + range.Length;
    auto it = std::upper_bound(extents.begin(), extents.end(), range.Offset,
                               [](std::uint64_t offset, const TFileExtent& e) { return offset < static_cast<std::uint64_t>(std::max<std::int64_t>(e.Offset, 0)); });
    if (it != extents.begin()) --it;
    for (; it != extents.end() && static_cast<std::uint64_t>(std::max<std::int64_t>(it->Offset, 0)) < end; ++it) {
      if (it->Kind != TExtentKind::Data || it->VolumeOffset < 0 || it->Offset < 0 || it->Length <= 0) continue;
      const auto extentBegin = static_cast<std::uint64_t>(it->Offset);
      const std::uint64_t from = std::max(range.Offset, extentBegin);
      const std::uint64_t to = std::min(end, extentBegin + static_cast<std::uint64_t>(it->Length));
      if (from >= to) continue;
      const std::uint64_t volumeFrom = static_cast<std::uint64_t>(it->VolumeOffset) + (from - extentBegin);
      const std::uint64_t volumeTo = volumeFrom + (to - from);
      const auto first = static_cast<std::int64_t>(volumeFrom / sector);
      const auto last = static_cast<std::int64_t>((volumeTo + sector - 1) / sector);
      auto& sectors = range.Sectors;
      if (!sectors.empty() && sectors.back().First + sectors.back().Count >= first && sectors.back().First <= first) {
        sectors.back().Count = std::max(sectors.back().Count, last - sectors.back().First);
      } else {
        if (named >= kMaxUnreadRanges) return;
        sectors.push_back({first, last - first});
        ++named;
      }
    }
  }
}

}  // namespace

TEntryData ReadEntryData(const TFileEntry& entry, const std::string& streamName, TDataSink& sink) {
  TEntryData result;
  FileSystem* reader = entry.Fs != nullptr ? entry.Fs : entry.Storage != nullptr ? entry.Storage->Reader : nullptr;
  if (reader == nullptr) return result;
  const std::unique_ptr<FileReader> file =
      streamName.empty() ? reader->OpenFile(entry) : reader->OpenStream(entry, TStreamId::Named(streamName));
  if (!file) return result;
  result.Opened = true;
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
  const TFileExtents extents = size > 0 ? file->Extents() : TFileExtents{};
  TStorage* volume = reader->Storage();
  result.SectorSize = volume != nullptr ? volume->SectorSize : 0;
  TDamage why = streamName.empty() ? entry.Damage : TDamage::None;
  TDamage probed = TDamage::None;
  // Ranges that lie as they are in a host file go to the sink by the
  // kernel where it can take them.
  std::unique_ptr<THostMap> host;
  if (sink.TakesHostRanges() && volume != nullptr && size > 0)
    host = THostMap::Build(extents, *volume, static_cast<std::int64_t>(size));
  std::uint64_t& done = result.Bytes;
  const auto unreadable = [&](std::uint64_t bytes) {
    result.UnreadBytes += bytes;
    AddUnread(result.Unread, done, bytes);
  };
  // After a failed read the file is read a cluster at a time until one
  // succeeds, so that good bytes beside bad ones are not lost with them.
  bool careful = false;
  for (const Stretch& stretch : Stretches(extents, size)) {
    if (result.Stopped) break;
    if (stretch.How == Pass::Damaged) {
      // One read names the damage; the map said the rest.
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(granule, stretch.End - done));
      const TReadResult probe = file->ReadAt(static_cast<std::int64_t>(done), std::span(buffer.data(), want));
      if (!probe.Ok() || probe.Bytes <= 0) {
        if (probed == TDamage::None) probed = probe.Damage;
        const std::uint64_t length = stretch.End - done;
        unreadable(length);
        if (sink.Stop() || !sink.Skip(length)) result.Stopped = true;
        done += length;
        sink.Advanced(length);
        continue;
      }
    }
    if (stretch.How == Pass::Zeros) {
      const std::uint64_t length = stretch.End - done;
      if (sink.Stop() || !sink.Skip(length)) result.Stopped = true;
      done += length;
      sink.Advanced(length);
      continue;
    }
    while (done < stretch.End) {
      if (sink.Stop()) {
        result.Stopped = true;
        break;
      }
      if (host) {
        const THostPiece* piece = host->PieceAt(static_cast<std::int64_t>(done));
        if (piece != nullptr && piece->Fd >= 0) {
          // Pieces of at most 16 MiB keep the progress moving.
          const std::uint64_t into = done - static_cast<std::uint64_t>(piece->FileOffset);
          const std::uint64_t want = std::min({static_cast<std::uint64_t>(piece->Length) - into, std::uint64_t{16} << 20,
                                               stretch.End - done});
          const std::uint64_t moved = sink.Transfer(piece->Fd, piece->HostOffset + static_cast<std::int64_t>(into), want);
          done += moved;
          if (moved > 0) sink.Advanced(moved);
          // The kernel would not (or no longer): the rest is read.
          if (moved != want) host.reset();
          continue;
        }
      }
      const std::uint64_t step = careful ? granule - done % granule : static_cast<std::uint64_t>(chunk);
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(step, stretch.End - done));
      const TReadResult got = file->ReadAt(static_cast<std::int64_t>(done), std::span(buffer.data(), want));
      std::uint64_t bytes = got.Ok() ? static_cast<std::uint64_t>(std::min<std::int64_t>(got.Bytes, static_cast<std::int64_t>(want))) : 0;
      if (bytes == 0 && !careful) {
        careful = true;
        continue;
      }
      careful = bytes == 0;
      bool ok = true;
      if (bytes == 0) {
        // Zeros keep every later byte at its place; the range is counted.
        bytes = std::min(granule - done % granule, stretch.End - done);
        unreadable(bytes);
        ok = sink.Skip(bytes);
      } else {
        ok = sink.Write(buffer.data(), static_cast<std::size_t>(bytes));
      }
      done += bytes;
      sink.Advanced(bytes);
      if (!ok) {
        result.Stopped = true;
        break;
      }
    }
  }
  if (why == TDamage::None) why = file->Damage();
  if (why == TDamage::None) why = probed;
  if (why == TDamage::None && streamName.empty() && (entry.Attributes & kAttrDamaged) != 0) why = TDamage::SizeBeyondMap;
  std::string problem;
  if (why != TDamage::None) {
    problem = std::string("damaged (") + DamageText(why) + ")";
    if (why == TDamage::SizeBeyondMap) problem += ", read as what the map covers";
  }
  if (result.UnreadBytes > 0) {
    if (!problem.empty()) problem += "; ";
    problem += std::to_string(result.UnreadBytes) + " unreadable byte(s) written as zeros";
  }
  if (!problem.empty()) result.Problem = entry.Name + ": " + problem;
  NameSectors(result.Unread, extents, result.SectorSize);
  return result;
}

}  // namespace vandrel
