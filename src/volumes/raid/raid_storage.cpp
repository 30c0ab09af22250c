/*
 * Turns a TRaidInfo into a readable layout. CreateRaidStorage checks the type, any refusal and the
 * member count, picks a TAbstractRaid subclass, runs its Create to normalize the record and work
 * out its geometry, then runs LimitToMembers to drop unusable members and shrink the size to the
 * layout's Capacity. Reads go through ReadInChunks, which cuts a request at stripe boundaries, and
 * each piece is mapped to member sectors and fetched by ReadMember. ReadMember fails unreadable
 * sectors, so mirrors turn to another copy and parity layouts rebuild the data. RAID 0+1 and 1+0
 * are built as layouts of layouts, kept in Nested, with member Disk pointers aimed at them.
 * ComputeRaidState classifies an array's health from the same record.
 */
#include "volumes/raid/raid_storage.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

#include "common/func.h"
#include "common/log.h"

namespace vandrel {

namespace {

// Stands for an unknown or overflowing position. It also serves as the ceiling in every overflow
// check below.
constexpr std::int64_t kNoPosition = std::numeric_limits<std::int64_t>::max();
// Parity rebuild reads every other member of a row; more members than this
// are refused rather than read with an oversized source table.
constexpr std::int32_t kMaxXorMembers = 17;
// Upper bound on DiskCount for any layout.
constexpr std::int32_t kMaxMembers = 64;

struct TypeNames {
  const char* longName;
  const char* shortName;
};

// Row i names the type whose value, with the top bit masked off, is i, so rows must stay in the
// TRaidType order.
constexpr TypeNames kTypeNames[] = {
    {"Unknown (Use all)", ""},
    {"Simple", "Simple"},
    {"JBod (Span)", "Span"},
    {"Raid 0 (Stripe)", "Stripe"},
    {"Raid 1 (Mirror)", "Mirror"},
    {"Raid 1E", "Raid 1E"},
    {"Raid 4", "Raid4"},
    {"Raid 5", "Raid5"},
    {"Raid 6", "Raid6"},
    {"Raid 0+1 (Stripe Mirroring)", "Raid 0+1"},
    {"Raid 1+0", "Raid 1+0"},
};

// XORs `count` bytes into `into`: whole 64-bit words first (sector sizes
// are multiples of 8), then any rest.
void XorInto(std::uint8_t* into, const std::uint8_t* bytes, std::size_t count) {
  // memcpy avoids unaligned word access. For example, 20 bytes go as two 8-byte words, then 4
  // single bytes.
  std::size_t b = 0;
  for (; b + 8 <= count; b += 8) {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::memcpy(&x, into + b, 8);
    std::memcpy(&y, bytes + b, 8);
    x ^= y;
    std::memcpy(into + b, &x, 8);
  }
  for (; b < count; ++b) into[b] ^= bytes[b];
}

}  // namespace

std::string RaidTypeName(TRaidType type, bool longForm) {
  // The top bit is ignored here, although CreateRaidStorage refuses types that carry it. Values
  // past the table give an empty name.
  const std::uint8_t low = static_cast<std::uint8_t>(type) & 0x7F;
  if (low >= std::size(kTypeNames)) return {};
  return longForm ? kTypeNames[low].longName : kTypeNames[low].shortName;
}

std::string RaidStateName(std::uint8_t state) {
  switch (state) {
    case rsBroken: return "Broken";
    case rsRecoverable: return "Recoverable";
    case rsOk: return "Ok";
    default: return {};
  }
}

std::int32_t PresentMemberCount(const TRaidInfo& info) {
  std::int32_t present = 0;
  for (const TRaidMember& member : info.Members)
    if (member.Disk != nullptr) ++present;
  return present;
}

std::int64_t MemberBase(const TRaidMember& member) {
  // Negative parts or a sum past kNoPosition give kNoPosition, which ReadMember and
  // MemberHostRange treat as unreadable.
  if (member.Offset < 0 || member.Start < 0 || member.Offset > kNoPosition - member.Start) return kNoPosition;
  return member.Offset + member.Start;
}

std::optional<TMdRaid10Geometry> MdRaid10GeometryOf(const TRaidInfo& info) {
  std::int64_t used = 0;
  // The largest member size is taken as the space each member gives the md RAID 10 geometry.
  for (const TRaidMember& member : info.Members) used = std::max(used, member.Size);
  return MdRaid10Geometry(info.FamilyLayout, info.DiskCount, info.StripeSize, used);
}

std::uint8_t ComputeRaidState(const TRaidInfo& info) {
  const auto n = static_cast<std::int32_t>(info.Members.size());
  // True for an index whose member has no storage.
  const auto absent = [&info](std::int32_t i) { return info.Members[static_cast<std::size_t>(i)].Disk == nullptr; };
  // Metadata that names no layout we can read leaves nothing readable.
  if (!info.Refusal.empty() || info.Type == TRaidType::Unknown) return rsBroken;
  if (info.Type == TRaidType::Raid10 && info.Layout == TRaidLayout::MdRaid10) {
    const auto geometry = MdRaid10GeometryOf(info);
    // Every chunk must keep at least one copy on a present member, and the member count must equal
    // DiskCount.
    if (!geometry || n != info.DiskCount ||
        !geometry->EveryChunkHasACopy([&](std::int32_t i) { return i >= 0 && i < n && !absent(i); }))
      return rsBroken;
    return PresentMemberCount(info) == n ? rsOk : rsRecoverable;
  }
  if (info.Type == TRaidType::Raid1E) {
    for (std::int32_t i = 0; i < n; ++i)
      if (absent(i) && absent((i + 1) % n)) return rsBroken;
    return PresentMemberCount(info) == n ? rsOk : rsRecoverable;
  }
  // RAID 1+0 survives as long as every mirror pair keeps one copy.
  if (info.Type == TRaidType::Raid10) {
    std::uint8_t state = rsOk;
    // Pairs are (0,1), (2,3) and so on. With 4 members, losing 0 and 2 is recoverable, while
    // losing 0 and 1 is broken. An odd last member is not checked.
    for (std::int32_t i = 0; i + 1 < n; i += 2) {
      if (absent(i) && absent(i + 1)) return rsBroken;
      if (absent(i) || absent(i + 1)) state = rsRecoverable;
    }
    return state;
  }
  if (info.Type == TRaidType::Raid01) {
    const std::int32_t h = n / 2;
    std::uint8_t state = rsOk;
    for (std::int32_t i = 0; i < h; ++i) {
      // TRaidFamily::Intel pairs neighbours (2i, 2i+1); other families pair across halves (i,
      // h+i). With 4 non-Intel members, the pairs are (0,2) and (1,3).
      const std::int32_t a = info.Base == TRaidFamily::Intel ? 2 * i : i;
      const std::int32_t b = info.Base == TRaidFamily::Intel ? 2 * i + 1 : h + i;
      if (absent(a) && absent(b)) return rsBroken;
      if (absent(a) || absent(b)) state = rsRecoverable;
    }
    return state;
  }
  const std::int32_t missing = n - PresentMemberCount(info);
  // An array with no members is never Ok.
  if (missing == 0 && n > 0) return rsOk;
  // Parity rebuilds one missing member of RAID 4 as well as of RAID 5.
  const TRaidType type = info.Type;
  if (missing == 1 && (type == TRaidType::Mirror || type == TRaidType::Raid4 || type == TRaidType::Raid5))
    return rsRecoverable;
  // Two parities let RAID 6 rebuild up to two missing members.
  if (missing <= 2 && type == TRaidType::Raid6) return rsRecoverable;
  // Every copy of a mirror holds all of it.
  if (type == TRaidType::Mirror && missing < n) return rsRecoverable;
  return rsBroken;
}

// ----------------------------------------------------------- TAbstractRaid

TAbstractRaid::~TAbstractRaid() {
  // Nested layouts go after every reference to them is dropped.
  for (TRaidMember& member : Info.Members) member.Disk = nullptr;
  // Nested layouts are destroyed here, after the member pointers into them have been cleared.
  Nested.clear();
}

bool TAbstractRaid::Create(const TRaidInfo& info) {
  LogText("Create Raid params:");
  LogText(Sprintf("Name: %s, Type: %s, Base: %d, DiskCount: %d, SizeInSector: %lld, SectorSize: %d, StripeSize: %d",
                  info.Name.c_str(), RaidTypeName(info.Type, false).c_str(), static_cast<int>(info.Base),
                  info.DiskCount, static_cast<long long>(info.SizeInSector), info.SectorSize, info.StripeSize));
  for (const TRaidMember& member : info.Members)
    LogText(Sprintf(" Disk: $%llx, Start: %lld, Size: %lld",
                    static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(member.Disk)),
                    static_cast<long long>(member.Start), static_cast<long long>(member.Size)));
  // From here on the layout works on its own copy of the record, which later steps may rewrite.
  Info = info;
  if (Info.DiskCount < 0) Info.DiskCount = 0;
  // Members beyond DiskCount are dropped, and a shorter list is padded with default members.
  Info.Members.resize(static_cast<std::size_t>(Info.DiskCount));
  if (Info.SectorSize == 0) Info.SectorSize = 512;
  const auto type = static_cast<std::uint8_t>(Info.Type) & 0x7F;
  // Stripe, and every type from Raid1E through Raid10 in enum order, are striped and keep a zero
  // StripeSize; their Capacity and ReadInChunks then give 0 or fail. Other types get 128.
  const bool striped = type == static_cast<std::uint8_t>(TRaidType::Stripe) ||
                       (type >= static_cast<std::uint8_t>(TRaidType::Raid1E) &&
                        type <= static_cast<std::uint8_t>(TRaidType::Raid10));
  if (Info.StripeSize == 0 && !striped) Info.StripeSize = 128;
  // Any negative geometry refuses the layout.
  if (Info.SectorSize < 0 || Info.SizeInSector < 0 || Info.StripeSize < 0) return false;
  SectorSize = Info.SectorSize;
  // Copies of RAID 1E sit up to twice as far in as their logical sector;
  // a size beyond any real disk keeps that arithmetic inside 64 bits.
  SectorCount = std::min(Info.SizeInSector, kNoPosition / 4);
  // Size is 0 when the byte count would overflow.
  Size = SectorCount > kNoPosition / SectorSize ? 0 : SectorCount * SectorSize;
  return true;
}

void TAbstractRaid::LimitToMembers() {
  // perMember becomes the least room any usable member has past its base.
  std::int64_t perMember = kNoPosition;
  for (std::size_t i = 0; i < Info.Members.size(); ++i) {
    TRaidMember& member = Info.Members[i];
    if (member.Disk == nullptr) continue;
    const std::int64_t base = MemberBase(member);
    // A member with another sector size, or whose base lies at or past its end, is dropped for the
    // life of this layout.
    if (member.Disk->SectorSize != SectorSize || base >= member.Disk->SectorCount) {
      LogText(Sprintf("Raid %s: member %d does not hold the array's data (start %lld, %lld sectors), left out",
                      Info.Name.c_str(), static_cast<int>(i), static_cast<long long>(base),
                      static_cast<long long>(member.Disk->SectorCount)));
      member.Disk = nullptr;
      continue;
    }
    perMember = std::min(perMember, member.Disk->SectorCount - base);
  }
  // With no usable member, the claimed size stands.
  if (perMember == kNoPosition) return;
  // Capacity answers the array sectors that perMember allows, or a negative value when no bound
  // can be given. The size only ever shrinks. For example, a stripe of 3 members with 128-sector
  // chunks and 1000 sectors of room gives 7 rows, so 7·3·128 = 2688 sectors.
  const std::int64_t capacity = Capacity(perMember);
  if (capacity >= 0 && SectorCount > capacity) {
    LogText(Sprintf("Raid %s: %lld sectors claimed, the members hold %lld", Info.Name.c_str(),
                    static_cast<long long>(SectorCount), static_cast<long long>(capacity)));
    SectorCount = capacity;
    Size = SectorCount * SectorSize;
  }
}

bool TAbstractRaid::Open(bool read, bool write, bool exclusive) {
  try {
    // Members that fail to open are left out of OpenedMembers; the layout opens when at least one
    // member does.
    for (TRaidMember& member : Info.Members)
      if (member.Disk != nullptr && member.Disk->Open(read, write, exclusive)) OpenedMembers.push_back(member.Disk);
  } catch (...) {
    return false;
  }
  return !OpenedMembers.empty();
}

void TAbstractRaid::Close(bool releaseReader) {
  TStorage::Close(releaseReader);
  std::vector<TStorage*> opened;
  // The list is taken before closing, so a repeated Close, or one cut short by an exception,
  // closes nothing twice.
  opened.swap(OpenedMembers);
  try {
    // A member that has gone away since is no longer ours to close.
    for (TStorage* disk : opened)
      for (const TRaidMember& member : Info.Members)
        if (member.Disk == disk) {
          disk->Close(releaseReader);
          break;
        }
  } catch (...) {
  }
}

bool TAbstractRaid::UnmountStorage(TStorage* storage) {
  if (storage == nullptr) return false;
  if (storage == this) {
    LogText("raid_storage.TAbstractRaid.UnmountStorage: Storage=Self");
    return false;
  }
  for (TRaidMember& member : Info.Members)
    if (member.Disk == storage) member.Disk = nullptr;
  // Nested layouts drop the storage too, so a disk inside a half or a pair is released as well.
  for (auto& nested : Nested) nested->UnmountStorage(storage);
  return true;
}

bool TAbstractRaid::ReadMember(std::int32_t index, std::uint8_t* buffer, std::int32_t count, std::int64_t sector) {
  if (index < 0 || static_cast<std::size_t>(index) >= Info.Members.size()) return false;
  TRaidMember& member = Info.Members[static_cast<std::size_t>(index)];
  if (member.Disk == nullptr) return false;
  const std::int64_t base = MemberBase(member);
  // `sector` is relative to the member's base. An unknown base, or a sum past kNoPosition, fails.
  if (sector < 0 || base == kNoPosition || sector > kNoPosition - base) return false;
  try {
    // A sector the member cannot read must fail here, to be rebuilt from
    // the other members or taken from another copy, never read as zeros.
    return member.Disk->ReadSectors(buffer, count, sector + base, TReadPolicy::Fail);
  } catch (...) {
    return false;
  }
}

THostRange TAbstractRaid::MemberHostRange(std::int32_t index, std::int64_t offset, std::int64_t length) {
  if (index < 0 || static_cast<std::size_t>(index) >= Info.Members.size() || SectorSize <= 0) return {};
  const TRaidMember& member = Info.Members[static_cast<std::size_t>(index)];
  // Member and array must share a sector size; the offset is in bytes, relative to the member's
  // base.
  if (member.Disk == nullptr || member.Disk->SectorSize != SectorSize) return {};
  const std::int64_t base = MemberBase(member);
  // Guards base·SectorSize + offset against overflow.
  if (base < 0 || base == kNoPosition || base > (kNoPosition - offset) / SectorSize) return {};
  return member.Disk->HostRange(base * SectorSize + offset, length);
}

bool TAbstractRaid::ReadInChunks(
    std::uint8_t* buffer, std::int32_t count, std::int64_t sector,
    const std::function<bool(std::uint8_t*, std::int32_t, std::int64_t, std::int64_t)>& piece) {
  // Uses the array's own stripe size and needs at least one disk.
  return Info.DiskCount > 0 && ReadInChunks(buffer, count, sector, Info.StripeSize, piece);
}

bool TAbstractRaid::ReadInChunks(
    std::uint8_t* buffer, std::int32_t count, std::int64_t sector, std::int64_t stripe,
    const std::function<bool(std::uint8_t*, std::int32_t, std::int64_t, std::int64_t)>& piece) {
  const std::int64_t s = stripe;
  // Splits [sector, sector+count) at multiples of `stripe`. The piece gets its output, length k,
  // chunk index position/s and offset within the chunk. For example, with stripe 128, sector 120
  // and count 20, the calls are (k 8, chunk 0, offset 120), then (k 12, chunk 1, offset 0).
  if (s <= 0 || sector < 0) return false;
  std::int64_t position = sector;
  std::int64_t remaining = count;
  std::uint8_t* out = buffer;
  while (remaining > 0) {
    const std::int64_t o = position % s;
    const auto k = static_cast<std::int32_t>(std::min(remaining, s - o));
    // Each piece is zeroed before it is handed on, and the first failing piece fails the whole
    // read.
    std::memset(out, 0, Bytes(k));
    if (!piece(out, k, position / s, o)) return false;
    position += k;
    remaining -= k;
    out += Bytes(k);
  }
  return true;
}

namespace {

// The parity placement of a RAID 4 or 5: the metadata's, else the family's
// usual one (DDF and Intel rotate parity left-asymmetric, md's default and
// the others left-symmetric; RAID 4 keeps parity on the last member).
TRaidLayout ParityPlacement(const TRaidInfo& info) {
  // RAID 4 takes ParityFirst only when the metadata names it; every other layout value means
  // ParityLast.
  if (info.Type == TRaidType::Raid4)
    return info.Layout == TRaidLayout::ParityFirst ? TRaidLayout::ParityFirst : TRaidLayout::ParityLast;
  switch (info.Layout) {
    case TRaidLayout::LeftAsymmetric:
    case TRaidLayout::RightAsymmetric:
    case TRaidLayout::LeftSymmetric:
    case TRaidLayout::RightSymmetric:
      return info.Layout;
    default:
      break;
  }
  return info.Base == TRaidFamily::Ddf || info.Base == TRaidFamily::Intel ? TRaidLayout::LeftAsymmetric
                                                                          : TRaidLayout::LeftSymmetric;
}

}  // namespace

std::unique_ptr<TAbstractRaid> CreateRaidStorage(const TRaidInfo& info) {
  // Arrays without disks or without a name give no layout.
  if (info.DiskCount <= 0 || info.Name.empty()) return nullptr;
  const auto code = static_cast<std::uint8_t>(info.Type);
  const auto unknown = [&info, code] {
    LogText(Sprintf("AbstractRaid: Unknown Raid Type=%d Base=%d DiskCount=%d", code & 0x7F, static_cast<int>(info.Base),
                    info.DiskCount));
    return nullptr;
  };
  const TRaidType type = info.Type;
  // A set top bit, Unknown, or a value past Raid10 is refused as an unknown type.
  if ((code & 0x80) != 0 || type == TRaidType::Unknown || code > static_cast<std::uint8_t>(TRaidType::Raid10))
    return unknown();
  if (!info.Refusal.empty()) {
    LogText(Sprintf("Raid %s is not read: %s", info.Name.c_str(), info.Refusal.c_str()));
    return nullptr;
  }
  const bool parity = type == TRaidType::Raid4 || type == TRaidType::Raid5 || type == TRaidType::Raid6;
  // Parity layouts are held to kMaxXorMembers because rebuilding reads every other member of a
  // row.
  if (info.DiskCount > kMaxMembers || (parity && info.DiskCount > kMaxXorMembers)) {
    LogText(Sprintf("AbstractRaid: too many members: Type=%d DiskCount=%d", code, info.DiskCount));
    return nullptr;
  }
  std::unique_ptr<TAbstractRaid> layout;
  switch (type) {
    case TRaidType::Simple: layout = std::make_unique<TRaidStorage_Simple>(); break;
    case TRaidType::Span: layout = std::make_unique<TRaidStorage_Span>(); break;
    case TRaidType::Stripe: layout = std::make_unique<TRaidStorage_Stripe>(); break;
    case TRaidType::Mirror: layout = std::make_unique<TRaidStorage_Mirror>(); break;
    case TRaidType::Raid1E:
      if (info.Layout == TRaidLayout::Interleaved)
        layout = std::make_unique<TRaidStorage_Raid1E>();
      else
        layout = std::make_unique<TRaidStorage_Raid1E_Restart>();
      break;
    case TRaidType::Raid4:
    case TRaidType::Raid5: layout = std::make_unique<TRaidStorage_RaidXor_4_5>(ParityPlacement(info)); break;
    case TRaidType::Raid01: layout = std::make_unique<TRaidStorage_Raid01>(); break;
    case TRaidType::Raid6:
      // A RAID 6 layout is accepted only if its placement maps row 0 for this member count.
      if (!MapRaid6Row(info.Layout, info.DiskCount, 0)) return unknown();
      layout = std::make_unique<TRaidStorage_Raid6>(info.Layout);
      break;
    case TRaidType::Raid10:
      if (info.Layout == TRaidLayout::MdRaid10)
        layout = std::make_unique<TRaidStorage_MdRaid10>();
      else
        layout = std::make_unique<TRaidStorage_Raid10>();
      break;
    default: return unknown();
  }
  // LimitToMembers runs after Create, so each layout's own Capacity bounds the claimed size.
  if (!layout->Create(info)) return nullptr;
  layout->LimitToMembers();
  return layout;
}

// ------------------------------------------------------------ Simple, Span

bool TRaidStorage_Simple::Read(std::uint8_t* buffer, std::int32_t count, std::int64_t sector) {
  // The whole buffer is zeroed, then member 0 is read at the same sectors.
  std::memset(buffer, 0, Bytes(count));
  return ReadMember(0, buffer, count, sector);
}

THostRange TRaidStorage_Simple::HostRange(std::int64_t offset, std::int64_t length) {
  const std::int64_t inside = ArrayBytesWithin(offset, length);
  return inside == 0 ? THostRange{} : MemberHostRange(0, offset, inside);
}

bool TRaidStorage_Span::Create(const TRaidInfo& info) {
  if (!TAbstractRaid::Create(info)) return false;
  // When every VolumeStart is zero, the starts are laid end to end. For example, sizes 100, 200
  // and 50 give starts 0, 100 and 300.
  const bool allZero = std::all_of(Info.Members.begin(), Info.Members.end(),
                                   [](const TRaidMember& m) { return m.VolumeStart == 0; });
  if (allZero) {
    std::int64_t next = 0;
    for (TRaidMember& member : Info.Members) {
      member.VolumeStart = next;
      // A member of unknown size hides where the following ones begin.
      if (member.Size <= 0 || next == kNoPosition || member.Size > kNoPosition - next)
        next = kNoPosition;
      else
        next += member.Size;
    }
  }
  // A member cannot contribute more than it holds.
  for (TRaidMember& member : Info.Members) {
    // A member whose base lies past its end holds 0 sectors, and its Size drops to that.
    if (member.Disk == nullptr) continue;
    const std::int64_t base = MemberBase(member);
    const std::int64_t holds = base >= member.Disk->SectorCount ? 0 : member.Disk->SectorCount - base;
    if (member.Size > holds) {
      LogText(Sprintf("Raid %s: span member of %lld sectors holds only %lld", Info.Name.c_str(),
                      static_cast<long long>(member.Size), static_cast<long long>(holds)));
      member.Size = holds;
    }
  }
  return true;
}

bool TRaidStorage_Span::Read(std::uint8_t* buffer, std::int32_t count, std::int64_t sector) {
  // Walks the members in index order while the position moves forward, so this works when starts
  // rise with the index. For example, with the starts above, sector 90 count 20 reads 10 sectors
  // from member 0 at 90, then 10 from member 1 at 0.
  std::int64_t position = sector;
  std::int64_t remaining = count;
  std::uint8_t* out = buffer;
  std::memset(buffer, 0, Bytes(count));
  for (std::size_t i = 0; i < Info.Members.size() && remaining > 0; ++i) {
    const TRaidMember& member = Info.Members[i];
    const std::int64_t v = member.VolumeStart;
    const std::int64_t z = member.Size;
    if (v == kNoPosition || z <= 0 || position < v || position - v >= z) continue;
    // A missing member inside the range fails the read.
    if (member.Disk == nullptr) return false;
    const std::int64_t k = std::min(remaining, v + z - position);
    if (!ReadMember(static_cast<std::int32_t>(i), out, static_cast<std::int32_t>(k), position - v)) {
      LogText(Sprintf("SPAN: not Read i=%lld count=%lld, disk=%d", static_cast<long long>(position),
                      static_cast<long long>(remaining), static_cast<int>(i)));
      return false;
    }
    position += k;
    remaining -= k;
    out += Bytes(k);
  }
  // A range reaching past the last member's end leaves sectors unread and fails.
  return remaining == 0;
}

THostRange TRaidStorage_Span::HostRange(std::int64_t offset, std::int64_t length) {
  const std::int64_t inside = ArrayBytesWithin(offset, length);
  if (inside == 0) return {};
  const std::int64_t sector = offset / SectorSize;
  for (std::size_t i = 0; i < Info.Members.size(); ++i) {
    const TRaidMember& member = Info.Members[i];
    const std::int64_t v = member.VolumeStart;
    const std::int64_t z = member.Size;
    if (v == kNoPosition || z <= 0 || sector < v || sector - v >= z) continue;
    // One member at a time: the next read asks for the next member's part.
    const std::int64_t into = offset - v * SectorSize;
    return MemberHostRange(static_cast<std::int32_t>(i), into, std::min(inside, z * SectorSize - into));
  }
  return {};
}

// ------------------------------------------------------------------ Stripe

bool TRaidStorage_Stripe::Create(const TRaidInfo& info) {
  if (!TAbstractRaid::Create(info)) return false;
  // Zones are worked out only for md RAID 0 with every member present, because they need every
  // member's size.
  if (Info.Layout != TRaidLayout::MdRaid0 || PresentMemberCount(Info) != Info.DiskCount) return true;
  std::vector<std::int64_t> sizes;
  for (const TRaidMember& member : Info.Members) sizes.push_back(member.Size);
  std::string why;
  auto zones = MdRaid0Geometry(sizes, Info.StripeSize, Info.FamilyLayout, why);
  if (!zones) {
    LogText(Sprintf("Raid %s: %s", Info.Name.c_str(), why.c_str()));
    return false;
  }
  // One zone is the plain stripe.
  if (zones->Zones.size() > 1) Zones = std::move(zones);
  return true;
}

std::int64_t TRaidStorage_Stripe::Capacity(std::int64_t perMember) {
  const std::int64_t s = Info.StripeSize;
  // Zones reach past the smallest member: a short member fails the reads
  // past its end.
  if (Zones) return -1;
  if (s <= 0) return 0;
  const std::int64_t n = Info.DiskCount;
  const std::int64_t rows = perMember / s;
  // Rows times members times chunk size must stay within kNoPosition.
  if (n > 0 && rows > kNoPosition / n / s) return -1;
  return rows * n * s;
}

bool TRaidStorage_Stripe::Read(std::uint8_t* buffer, std::int32_t count, std::int64_t sector) {
  const std::int64_t s = Info.StripeSize;
  const std::int64_t n = Info.DiskCount;
  return ReadInChunks(buffer, count, sector, [&](std::uint8_t* out, std::int32_t k, std::int64_t c, std::int64_t o) {
    if (Zones) {
      std::int32_t member = 0;
      std::int64_t at = 0, run = 0;
      // The zone must map a run at least as long as the piece, so the piece stays on one member.
      return Zones->Map(c * s + o, member, at, run) && run >= k && ReadMember(member, out, k, at);
    }
    // With n = 3 and s = 128, chunk 7 lies on member 7 % 3 = 1, row 7 / 3 = 2, so member sector
    // 256 + o.
    const auto member = static_cast<std::int32_t>(c % n);
    // An absent member's chunks fail the read: zeros handed out as its data
    // would be wrong bytes reported as good ones (and a mirror of stripes
    // would never turn to its other half).
    return Info.Members[static_cast<std::size_t>(member)].Disk != nullptr && ReadMember(member, out, k, (c / n) * s + o);
  });
}

THostRange TRaidStorage_Stripe::HostRange(std::int64_t offset, std::int64_t length) {
  const std::int64_t inside = ArrayBytesWithin(offset, length);
  const std::int64_t s = Info.StripeSize;
  const std::int64_t n = Info.DiskCount;
  if (inside == 0 || s <= 0 || n <= 0) return {};
  // One chunk at a time: its neighbour lies on the next member.
  const std::int64_t chunkBytes = s * SectorSize;
  const std::int64_t c = offset / chunkBytes;
  const std::int64_t into = offset % chunkBytes;
  if (Zones) {
    std::int32_t member = 0;
    std::int64_t at = 0, run = 0;
    if (!Zones->Map(offset / SectorSize, member, at, run)) return {};
    // `at` minus the sector's place in its chunk gives the chunk's start on the member, to which
    // the byte offset is added.
    return MemberHostRange(member, (at - (offset / SectorSize) % s) * SectorSize + into,
                           std::min(inside, chunkBytes - into));
  }
  return MemberHostRange(static_cast<std::int32_t>(c % n), (c / n) * chunkBytes + into,
                         std::min(inside, chunkBytes - into));
}

// ------------------------------------------------------------------ Mirror

THostRange TRaidStorage_Mirror::HostRange(std::int64_t offset, std::int64_t length) {
  const std::int64_t inside = ArrayBytesWithin(offset, length);
  if (inside == 0) return {};
  // The copy Read would take. Read turns to the next copy where a sector
  // fails; a spliced range could not, so a copy on a device whose sectors
  // can fail is read through Read alone.
  for (std::size_t i = 0; i < Info.Members.size(); ++i) {
    if (Info.Members[i].Disk == nullptr) continue;
    const THostRange range = MemberHostRange(static_cast<std::int32_t>(i), offset, inside);
    return range.MayFail ? THostRange{} : range;
  }
  return {};
}

bool TRaidStorage_Mirror::Read(std::uint8_t* buffer, std::int32_t count, std::int64_t sector) {
  std::memset(buffer, 0, Bytes(count));
  for (std::size_t i = 0; i < Info.Members.size(); ++i) {
    // Members are tried in index order; the first read that succeeds answers, and a failed copy's
    // bytes are overwritten by the next one.
    if (Info.Members[i].Disk == nullptr) continue;
    if (ReadMember(static_cast<std::int32_t>(i), buffer, count, sector)) return true;
  }
  return false;
}

// ---------------------------------------------------------------- RAID 1E

void TRaidStorage_Raid1E::PlaceCopies(std::int64_t chunk, std::int32_t member[2], std::int64_t row[2]) {
  // Interleaved: chunk c's two copies take slots 2c and 2c+1, filled row by row across n members.
  // With n = 3, chunk 1 takes slots 2 and 3: member 2 in row 0, then member 0 in row 1.
  const std::int64_t n = Info.DiskCount;
  for (int copy = 0; copy < 2; ++copy) {
    const std::int64_t slot = 2 * chunk + copy;
    member[copy] = static_cast<std::int32_t>(slot % n);
    row[copy] = slot / n;
  }
}

std::int64_t TRaidStorage_Raid1E::Capacity(std::int64_t perMember) {
  const std::int64_t s = Info.StripeSize;
  if (s <= 0) return 0;
  const std::int64_t rows = perMember / s;
  if (rows > kNoPosition / std::max<std::int64_t>(1, Info.DiskCount) / s) return -1;
  // Each row has n slots, two per chunk. With n = 3 and 10 rows, that is 15 chunks of s sectors;
  // an odd slot total drops its last half chunk.
  return rows * Info.DiskCount / 2 * s;
}

void TRaidStorage_Raid1E_Restart::PlaceCopies(std::int64_t chunk, std::int32_t member[2], std::int64_t row[2]) {
  const std::int64_t n = Info.DiskCount;
  // Restart: the copies sit on members c % n and the next one, in rows 2·(c / n) and the row
  // after. With n = 3, chunk 4 lies on members 1 and 2, in rows 2 and 3.
  member[0] = static_cast<std::int32_t>(chunk % n);
  member[1] = static_cast<std::int32_t>((chunk + 1) % n);
  row[0] = 2 * (chunk / n);
  row[1] = row[0] + 1;
}

std::int64_t TRaidStorage_Raid1E_Restart::Capacity(std::int64_t perMember) {
  const std::int64_t s = Info.StripeSize;
  if (s <= 0) return 0;
  // Every pair of rows holds n chunks.
  const std::int64_t pairs = perMember / s / 2;
  if (pairs > kNoPosition / std::max<std::int64_t>(1, Info.DiskCount) / s) return -1;
  return pairs * Info.DiskCount * s;
}

bool TRaidStorage_Raid1E::Read(std::uint8_t* buffer, std::int32_t count, std::int64_t sector) {
  const std::int64_t s = Info.StripeSize;
  return ReadInChunks(buffer, count, sector, [&](std::uint8_t* out, std::int32_t k, std::int64_t c, std::int64_t o) {
    std::int32_t member[2];
    std::int64_t row[2];
    PlaceCopies(c, member, row);
    // The second copy is read only when the first fails.
    return ReadMember(member[0], out, k, row[0] * s + o) || ReadMember(member[1], out, k, row[1] * s + o);
  });
}

// ------------------------------------------------------- RAID 0+1 and 1+0

bool TRaidStorage_Raid01::Create(const TRaidInfo& info) {
  if (!TAbstractRaid::Create(info)) return false;
  // The array becomes a two-member mirror whose members are two stripes, each over half the disks.
  const TRaidInfo parent = Info;
  const std::int32_t h = parent.DiskCount / 2;
  HalfStripe = parent.StripeSize;
  Info.DiskCount = 2;
  Info.Type = TRaidType::Mirror;
  Info.StripeSize = 0;
  std::unique_ptr<TAbstractRaid> halves[2];
  for (int half = 0; half < 2; ++half) {
    TRaidInfo record;
    record.Name = parent.Name;
    record.Vendor = parent.Vendor;
    record.SizeInSector = parent.SizeInSector;
    record.SectorSize = parent.SectorSize;
    record.StripeSize = parent.StripeSize;
    record.Type = TRaidType::Stripe;
    record.Base = parent.Base;
    record.DiskCount = h;
    for (std::int32_t i = 0; i < h; ++i) {
      // TRaidFamily::Intel interleaves, so half 0 takes members 0, 2, … and half 1 takes 1, 3, ….
      // Other families split in order: with 4 members, half 0 takes 0 and 1, and half 1 takes 2
      // and 3.
      const std::int32_t from = parent.Base == TRaidFamily::Intel ? 2 * i + half : half * h + i;
      TRaidMember member = parent.Members[static_cast<std::size_t>(from)];
      member.Index = static_cast<std::uint8_t>(i);
      record.Members.push_back(member);
    }
    if (h > 0) halves[half] = CreateRaidStorage(record);
  }
  Info.Members.assign(2, TRaidMember{});
  if (h > 0) {
    // Each half's first member supplies the other fields; the position fields and Disk are reset
    // just below.
    Info.Members[0] = parent.Members[0];
    Info.Members[1] = parent.Members[static_cast<std::size_t>(h)];
  }
  for (int i = 0; i < 2; ++i) {
    TRaidMember& member = Info.Members[static_cast<std::size_t>(i)];
    member.Index = static_cast<std::uint8_t>(i);
    member.Offset = 0;
    member.Start = 0;
    member.Size = parent.SizeInSector;
    member.Disk = nullptr;
  }
  // The second half is tried first.
  if (halves[0]) {
    Info.Members[1].Disk = halves[0].get();
    Nested.push_back(std::move(halves[0]));
  }
  if (halves[1]) {
    Info.Members[0].Disk = halves[1].get();
    Nested.push_back(std::move(halves[1]));
  }
  // The halves' own sector counts now bound the mirror.
  LimitToMembers();
  return true;
}

// Chunk by chunk: each chunk is taken from whichever half holds it, so two
// members missing from different halves still leave every chunk readable.
bool TRaidStorage_Raid01::Read(std::uint8_t* buffer, std::int32_t count, std::int64_t sector) {
  // Without a stripe size, the whole request goes to the mirror. Otherwise each chunk goes on its
  // own, and c·HalfStripe + o is the piece's array sector again.
  if (HalfStripe <= 0) return TRaidStorage_Mirror::Read(buffer, count, sector);
  return ReadInChunks(buffer, count, sector, HalfStripe,
                      [&](std::uint8_t* out, std::int32_t k, std::int64_t c, std::int64_t o) {
                        return TRaidStorage_Mirror::Read(out, k, c * HalfStripe + o);
                      });
}

bool TRaidStorage_Raid10::Create(const TRaidInfo& info) {
  if (!TAbstractRaid::Create(info)) return false;
  const TRaidInfo parent = Info;
  const std::int32_t h = parent.DiskCount / 2;
  // The array becomes a stripe over h mirror pairs; pair c is built from members 2c and 2c+1.
  Info.Type = TRaidType::Stripe;
  Info.DiskCount = h;
  Info.Members.assign(static_cast<std::size_t>(h), TRaidMember{});
  for (std::int32_t c = 0; c < h; ++c) {
    TRaidInfo record;
    record.Name = parent.Name;
    record.Vendor = parent.Vendor;
    record.SectorSize = parent.SectorSize;
    record.Type = TRaidType::Mirror;
    record.Base = parent.Base;
    record.DiskCount = 2;
    // Each pair holds an equal share, for example 1000 sectors over 2 pairs gives 500 each.
    record.SizeInSector = parent.SizeInSector / h;
    record.StripeSize = 0;
    for (int copy = 0; copy < 2; ++copy) {
      TRaidMember member = parent.Members[static_cast<std::size_t>(2 * c + copy)];
      member.Index = 0;
      record.Members.push_back(member);
    }
    TRaidMember& entry = Info.Members[static_cast<std::size_t>(c)];
    entry.Index = static_cast<std::uint8_t>(c);
    // The stripe member's size is taken from the pair's first copy.
    entry.Size = parent.Members[static_cast<std::size_t>(2 * c)].Size;
    // Without a present copy the pair stays absent, its chunks read as zeros.
    if (PresentMemberCount(record) == 0) continue;
    std::unique_ptr<TAbstractRaid> pair = CreateRaidStorage(record);
    if (!pair) continue;
    entry.Disk = pair.get();
    Nested.push_back(std::move(pair));
  }
  LimitToMembers();
  return true;
}

// ---------------------------------------------------------- Parity layouts

bool TRaidStorage_RaidXor_Abstract::Read(std::uint8_t* buffer, std::int32_t count, std::int64_t sector) {
  const std::int64_t s = Info.StripeSize;
  return ReadInChunks(buffer, count, sector, [&](std::uint8_t* out, std::int32_t k, std::int64_t c, std::int64_t o) {
    std::int32_t member = 0;
    std::int32_t length = 0;
    std::int64_t memberSector = 0;
    // Pieces never cross a chunk, so MapSector must map the whole piece. A member that is absent
    // or fails to read is rebuilt from the others.
    if (!MapSector(k, c * s + o, member, length, memberSector) || length != k) return false;
    const bool present = Info.Members[static_cast<std::size_t>(member)].Disk != nullptr;
    return (present && ReadMember(member, out, k, memberSector)) || Reconstruct(member, out, k, memberSector);
  });
}

bool TRaidStorage_RaidXor_4_5::Create(const TRaidInfo& info) {
  if (!TAbstractRaid::Create(info)) return false;
  LimitToMembers();
  const std::int32_t present = PresentMemberCount(Info);
  // Rebuilding needs every member but one, counted after LimitToMembers has dropped unusable ones.
  Reconstructable = present == Info.DiskCount || present == Info.DiskCount - 1;
  return true;
}

std::int64_t TRaidStorage_RaidXor_4_5::Capacity(std::int64_t perMember) {
  const std::int64_t s = Info.StripeSize;
  if (s <= 0 || Info.DiskCount < 2) return 0;
  const std::int64_t rows = perMember / s;
  if (rows > kNoPosition / Info.DiskCount / s) return -1;
  // Each row holds n-1 data chunks and one parity chunk.
  return rows * (Info.DiskCount - 1) * s;
}

bool TRaidStorage_RaidXor_4_5::MapSector(std::int32_t wanted, std::int64_t sector, std::int32_t& member,
                                         std::int32_t& count, std::int64_t& memberSector) {
  const std::int64_t s = Info.StripeSize;
  if (s <= 0 || sector < 0) return false;
  const std::int64_t o = sector % s;
  // MapParityChunk turns the array chunk index into its row and data member under this placement.
  const std::optional<TParityChunk> place = MapParityChunk(Placement, Info.DiskCount, sector / s);
  if (!place || place->DataMember < 0 || place->DataMember >= Info.DiskCount) return false;
  // Rejects rows whose member sector would overflow.
  if (place->Row > (kNoPosition - o) / s) return false;
  member = place->DataMember;
  memberSector = place->Row * s + o;
  count = static_cast<std::int32_t>(std::min<std::int64_t>(wanted, s - o));
  return true;
}

bool TRaidStorage_RaidXor_4_5::Reconstruct(std::int32_t missing, std::uint8_t* buffer, std::int32_t count,
                                           std::int64_t sector) {
  // The missing member is the XOR of every other member at the same member sector, data and parity
  // alike. With 3 members, member 1 = member 0 ^ member 2.
  if (!Reconstructable) return false;
  // Sources and Scratch are shared by every reader, so a rebuild holds the lock throughout.
  const std::lock_guard lock(ScratchLock);
  Sources.clear();
  for (std::int32_t i = 0; i < Info.DiskCount; ++i) {
    if (i == missing) continue;
    // A second absent member makes the rebuild impossible.
    if (Info.Members[static_cast<std::size_t>(i)].Disk == nullptr) return false;
    Sources.push_back({i, sector});
  }
  if (Sources.empty()) return false;
  // The first source is read straight into the buffer; the rest are XORed in through Scratch.
  if (!ReadMember(Sources[0].member, buffer, count, Sources[0].sector)) return false;
  const std::size_t bytes = Bytes(count);
  // Scratch grows to at least a full stripe, so later rebuilds reuse it.
  if (Scratch.size() < bytes) Scratch.resize(std::max(bytes, Bytes(Info.StripeSize)));
  for (std::size_t i = 1; i < Sources.size(); ++i) {
    if (!ReadMember(Sources[i].member, Scratch.data(), count, Sources[i].sector)) return false;
    XorInto(buffer, Scratch.data(), bytes);
  }
  return true;
}

// ------------------------------------------------------------------ RAID 6

namespace {

// GF(2^8) with polynomial 0x11D and generator 2: exp and log tables.
struct TGaloisTables {
  // Exp is written twice over 255 entries, so Exp[log a + log b] needs no reduction mod 255. The
  // largest index, 254 + 254 = 508, stays below 512. Log[0] is never set.
  std::uint8_t Exp[512]{};
  std::uint8_t Log[256]{};
  TGaloisTables() {
    unsigned x = 1;
    for (unsigned i = 0; i < 255; ++i) {
      Exp[i] = static_cast<std::uint8_t>(x);
      Exp[i + 255] = static_cast<std::uint8_t>(x);
      Log[x] = static_cast<std::uint8_t>(i);
      // Multiplies by 2; on overflow past 8 bits, XOR with 0x11D reduces the result.
      x <<= 1;
      if ((x & 0x100) != 0) x ^= 0x11D;
    }
  }
};

const TGaloisTables& Galois() {
  // Built once on first use; C++ makes this initialization safe for concurrent first calls.
  static const TGaloisTables tables;
  return tables;
}

// Multiplies every byte of `bytes` by g^power (power 0..254) and XORs it into `into`.
void MulXor(std::uint8_t* into, const std::uint8_t* bytes, std::size_t count, unsigned power) {
  // Zero bytes are skipped because zero has no logarithm, and its product is zero anyway.
  const TGaloisTables& gf = Galois();
  for (std::size_t i = 0; i < count; ++i)
    if (bytes[i] != 0) into[i] ^= gf.Exp[gf.Log[bytes[i]] + power];
}

}  // namespace

bool TRaidStorage_Raid6::Create(const TRaidInfo& info) {
  if (!TAbstractRaid::Create(info)) return false;
  LimitToMembers();
  // The placement must map row 0 for this member count.
  return MapRaid6Row(Placement, Info.DiskCount, 0).has_value();
}

std::int64_t TRaidStorage_Raid6::Capacity(std::int64_t perMember) {
  const std::int64_t s = Info.StripeSize;
  // Each row holds n-2 data chunks; fewer than 4 members give no capacity.
  if (s <= 0 || Info.DiskCount < 4) return 0;
  const std::int64_t rows = perMember / s;
  if (rows > kNoPosition / Info.DiskCount / s) return -1;
  return rows * (Info.DiskCount - 2) * s;
}

bool TRaidStorage_Raid6::MapSector(std::int32_t wanted, std::int64_t sector, std::int32_t& member, std::int32_t& count,
                                   std::int64_t& memberSector) {
  const std::int64_t s = Info.StripeSize;
  // dataMembers is the number of data chunks per row.
  const std::int64_t dataMembers = Info.DiskCount - 2;
  if (s <= 0 || sector < 0 || dataMembers < 2) return false;
  const std::int64_t o = sector % s;
  const std::int64_t chunk = sector / s;
  const std::optional<TRaid6Row> row = MapRaid6Row(Placement, Info.DiskCount, chunk / dataMembers);
  if (!row || chunk / dataMembers > (kNoPosition - o) / s) return false;
  // With n = 5, so 3 data chunks per row, chunk 7 lies in row 2 at data slot 1, at member sector
  // 2·s + o.
  member = row->DataMember(static_cast<std::int32_t>(chunk % dataMembers));
  if (member < 0 || member >= Info.DiskCount) return false;
  memberSector = chunk / dataMembers * s + o;
  count = static_cast<std::int32_t>(std::min<std::int64_t>(wanted, s - o));
  return true;
}

bool TRaidStorage_Raid6::Reconstruct(std::int32_t missing, std::uint8_t* buffer, std::int32_t count,
                                     std::int64_t sector) {
  // `sector` is a member sector laid out as row·s + o, so sector / s is the row.
  const std::int64_t s = Info.StripeSize;
  const std::int32_t n = Info.DiskCount;
  if (s <= 0 || n < 4 || n > kMaxXorMembers) return false;
  const std::optional<TRaid6Row> row = MapRaid6Row(Placement, n, sector / s);
  // Only a data member that has a Q slot can be rebuilt; P and Q themselves are not.
  if (!row || missing == row->P || missing == row->Q || row->QSlot(missing) < 0) return false;
  const std::size_t bytes = Bytes(count);
  const std::lock_guard lock(ScratchLock);
  // One slice of scratch per member: what it holds at this place, if it reads.
  if (Scratch.size() < bytes * static_cast<std::size_t>(n)) Scratch.resize(bytes * static_cast<std::size_t>(n));
  const auto slice = [&](std::int32_t m) { return Scratch.data() + bytes * static_cast<std::size_t>(m); };
  std::vector<std::int32_t> lost{missing};
  bool haveP = false;
  bool haveQ = false;
  for (std::int32_t m = 0; m < n; ++m) {
    if (m == missing) continue;
    // Each other member is read into its own slice. Failures of P or Q are recorded, and failing
    // data members join `lost`.
    const bool read = Info.Members[static_cast<std::size_t>(m)].Disk != nullptr && ReadMember(m, slice(m), count, sector);
    if (m == row->P) {
      haveP = read;
    } else if (m == row->Q) {
      haveQ = read;
    } else if (!read) {
      lost.push_back(m);
      // RAID 6 can rebuild at most two lost data chunks.
      if (lost.size() > 2) return false;
    }
  }
  // What P and Q leave once the readable data members are taken out.
  std::vector<std::uint8_t> pRest;
  std::vector<std::uint8_t> qRest;
  if (haveP) pRest.assign(slice(row->P), slice(row->P) + bytes);
  if (haveQ) qRest.assign(slice(row->Q), slice(row->Q) + bytes);
  for (std::int32_t m = 0; m < n; ++m) {
    if (m == row->P || m == row->Q || std::find(lost.begin(), lost.end(), m) != lost.end()) continue;
    if (haveP) XorInto(pRest.data(), slice(m), bytes);
    // Q weights each data member by g raised to its slot.
    if (haveQ) MulXor(qRest.data(), slice(m), bytes, static_cast<unsigned>(row->QSlot(m)));
  }
  const TGaloisTables& gf = Galois();
  const unsigned a = static_cast<unsigned>(row->QSlot(missing));
  // With one loss, P is preferred, since the leftover XOR is the missing data itself.
  if (lost.size() == 1) {
    if (haveP) {
      std::memcpy(buffer, pRest.data(), bytes);
      return true;
    }
    if (!haveQ) return false;
    // Q rest = g^a * D: divide by g^a.
    const unsigned inverse = (255 - a) % 255;
    std::memset(buffer, 0, bytes);
    MulXor(buffer, qRest.data(), bytes, inverse);
    return true;
  }
  // Two losses need both P and Q.
  if (!haveP || !haveQ) return false;
  // P rest = Dx ^ Dy, Q rest = g^a Dx ^ g^b Dy, so
  // Dx = (Q rest ^ g^b P rest) / (g^a ^ g^b).
  const unsigned b = static_cast<unsigned>(row->QSlot(lost[1]));
  const std::uint8_t denominator = gf.Exp[a] ^ gf.Exp[b];
  // Distinct slots give distinct powers of g, so the denominator is zero only when the two slots
  // coincide.
  if (denominator == 0) return false;
  MulXor(qRest.data(), pRest.data(), bytes, b);
  const unsigned inverse = (255 - gf.Log[denominator]) % 255;
  std::memset(buffer, 0, bytes);
  MulXor(buffer, qRest.data(), bytes, inverse);
  return true;
}

// ------------------------------------------------------------ md RAID 10

bool TRaidStorage_MdRaid10::Create(const TRaidInfo& info) {
  if (!TAbstractRaid::Create(info)) return false;
  // The geometry comes from the md layout word, DiskCount, StripeSize and the largest member size;
  // Create fails when no geometry fits.
  const auto geometry = MdRaid10GeometryOf(Info);
  if (!geometry) {
    LogText(Sprintf("Raid %s: md raid10 layout %#x over %d members is not one md writes", Info.Name.c_str(),
                    Info.FamilyLayout, Info.DiskCount));
    return false;
  }
  Geometry = *geometry;
  // The geometry's array size caps the claimed size.
  if (SectorCount > Geometry.ArraySectors) {
    SectorCount = Geometry.ArraySectors;
    Size = SectorCount * SectorSize;
  }
  LimitToMembers();
  return true;
}

bool TRaidStorage_MdRaid10::Read(std::uint8_t* buffer, std::int32_t count, std::int64_t sector) {
  const std::int64_t s = Info.StripeSize;
  return ReadInChunks(buffer, count, sector, [&](std::uint8_t* out, std::int32_t k, std::int64_t c, std::int64_t o) {
    TMdCopy copies[64];
    // The fixed list holds 64 copies; geometries with more are refused, as are chunks whose sector
    // would overflow.
    if (Geometry.CopyCount() > 64 || c > (kNoPosition - o) / s) return false;
    // Copies answers every placement of the array sector; the first copy that reads wins.
    const std::int32_t found = Geometry.Copies(c * s + o, copies);
    for (std::int32_t i = 0; i < found; ++i)
      if (ReadMember(copies[i].Member, out, k, copies[i].Sector)) return true;
    return false;
  });
}

}  // namespace vandrel
