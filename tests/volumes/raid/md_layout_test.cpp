// The placements md uses beyond the reference sets: every RAID 6 layout
// (rotating, "-6" and fixed) rebuilds any one or two missing members, and
// md RAID 10's near, far and offset copies never put two chunks in one place.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "common/log.h"
#include "volumes/raid/md_raid10_layout.h"
#include "volumes/raid/parity_layout.h"
#include "volumes/raid/raid_storage.h"
#include "support/memory_disk.h"

namespace vandrel {
namespace {

// GF(2^8), polynomial 0x11D, by shifting: independent of the tables the
// layouts use.
std::uint8_t GfMul(std::uint8_t a, std::uint8_t b) {
  std::uint8_t product = 0;
  while (b != 0) {
    if ((b & 1) != 0) product ^= a;
    a = static_cast<std::uint8_t>((a << 1) ^ ((a & 0x80) != 0 ? 0x1D : 0));
    b >>= 1;
  }
  return product;
}

// 2 raised to `power` by repeated doubling; GfPow2(8) is 0x1D.
std::uint8_t GfPow2(int power) {
  std::uint8_t x = 1;
  for (int i = 0; i < power; ++i) x = GfMul(x, 2);
  return x;
}

// Builds each layout's members by hand from MapRaid6Row, with P as the XOR of a row's data chunks
// and Q as the sum of 2^slot times each chunk, then reads the whole array back through the
// program's own RAID storage.
TEST(MdRaid6, EveryLayoutRebuildsAnyOneOrTwoMissingMembers) {
  constexpr std::int32_t kMembers = 5;
  constexpr std::int64_t kChunk = 2;  // sectors
  constexpr std::int64_t kRows = 12;
  const TRaidLayout layouts[] = {
      TRaidLayout::LeftAsymmetric,   TRaidLayout::RightAsymmetric,  TRaidLayout::LeftSymmetric,
      TRaidLayout::RightSymmetric,   TRaidLayout::ParityFirst,      TRaidLayout::ParityLast,
      TRaidLayout::LeftAsymmetric6,  TRaidLayout::RightAsymmetric6, TRaidLayout::LeftSymmetric6,
      TRaidLayout::RightSymmetric6,  TRaidLayout::ParityFirst6,
  };
  ScopedLogSink quiet([](const std::string&, int) {});
  const std::size_t chunkBytes = kChunk * 512;
  // 12 rows of 3 data chunks give 36 chunks, which is 72 array sectors.
  const std::int64_t dataChunks = kRows * (kMembers - 2);
  // Logical chunk c holds bytes (c * 31 + i * 7) & 0xFF.
  const auto dataByte = [](std::int64_t c, std::size_t i) { return static_cast<std::uint8_t>((c * 31 + static_cast<std::int64_t>(i) * 7) & 0xFF); };
  for (const TRaidLayout layout : layouts) {
    SCOPED_TRACE(static_cast<int>(layout));
    std::vector<std::vector<std::uint8_t>> members(kMembers, std::vector<std::uint8_t>(kRows * chunkBytes, 0));
    // Each (member, row) pair may be used only once, whether by P, by Q or by data.
    std::set<std::pair<std::int32_t, std::int64_t>> used;
    for (std::int64_t r = 0; r < kRows; ++r) {
      const auto row = MapRaid6Row(layout, kMembers, r);
      ASSERT_TRUE(row.has_value());
      ASSERT_NE(row->P, row->Q);
      EXPECT_TRUE(used.insert({row->P, r}).second);
      EXPECT_TRUE(used.insert({row->Q, r}).second);
      std::set<std::int32_t> slots;
      for (std::int32_t k = 0; k < kMembers - 2; ++k) {
        const std::int32_t m = row->DataMember(k);
        ASSERT_GE(m, 0);
        ASSERT_LT(m, kMembers);
        EXPECT_TRUE(used.insert({m, r}).second) << "row " << r << " member " << m;
        // Q slots must differ within a row, or Q could not tell two lost data chunks apart.
        const std::int32_t slot = row->QSlot(m);
        EXPECT_TRUE(slots.insert(slot).second);
        const std::int64_t c = r * (kMembers - 2) + k;
        for (std::size_t i = 0; i < chunkBytes; ++i) {
          const std::uint8_t d = dataByte(c, i);
          members[static_cast<std::size_t>(m)][r * chunkBytes + i] = d;
          members[static_cast<std::size_t>(row->P)][r * chunkBytes + i] ^= d;
          members[static_cast<std::size_t>(row->Q)][r * chunkBytes + i] ^= GfMul(GfPow2(slot), d);
        }
      }
    }
    std::vector<std::unique_ptr<test::MemoryDisk>> disks;
    for (auto& bytes : members) disks.push_back(std::make_unique<test::MemoryDisk>(bytes));
    // Healthy, every member missing alone, every pair missing.
    std::vector<std::pair<std::int32_t, std::int32_t>> missing{{-1, -1}};
    for (std::int32_t a = -1; a < kMembers; ++a)
      for (std::int32_t b = a + 1; b < kMembers; ++b) missing.emplace_back(a, b);
    for (const auto& [a, b] : missing) {
      {
        SCOPED_TRACE("missing " + std::to_string(a) + " and " + std::to_string(b));
        TRaidInfo info;
        info.Name = "r6";
        info.Type = TRaidType::Raid6;
        info.Layout = layout;
        info.DiskCount = kMembers;
        info.StripeSize = static_cast<std::int32_t>(kChunk);
        info.SectorSize = 512;
        info.SizeInSector = dataChunks * kChunk;
        for (std::int32_t m = 0; m < kMembers; ++m) {
          TRaidMember member;
          // A null disk marks the member as missing.
          member.Disk = m == a || m == b ? nullptr : disks[static_cast<std::size_t>(m)].get();
          member.Size = kRows * kChunk;
          info.Members.push_back(member);
        }
        EXPECT_EQ(ComputeRaidState(info), a < 0 && b < 0 ? rsOk : rsRecoverable);
        auto array = CreateRaidStorage(info);
        ASSERT_NE(array, nullptr);
        ASSERT_TRUE(array->Open(true, false, false));
        std::vector<std::uint8_t> buffer(static_cast<std::size_t>(info.SizeInSector) * 512);
        ASSERT_TRUE(array->ReadSectors(buffer.data(), static_cast<std::int32_t>(info.SizeInSector), 0));
        std::int64_t wrong = 0;
        for (std::size_t i = 0; i < buffer.size(); ++i)
          if (buffer[i] != dataByte(static_cast<std::int64_t>(i / chunkBytes), i % chunkBytes)) ++wrong;
        EXPECT_EQ(wrong, 0);
        array->Close(false);
      }
    }
  }
}

// Only members 0 and 1 are present, two fewer than RAID 6's five-member minimum for rebuilding;
// the array must still open, and its read must fail.
TEST(MdRaid6, ThreeMissingIsBrokenAndReadsFail) {
  std::vector<std::unique_ptr<test::MemoryDisk>> disks;
  TRaidInfo info;
  info.Name = "r6";
  info.Type = TRaidType::Raid6;
  info.Layout = TRaidLayout::LeftSymmetric;
  info.DiskCount = 5;
  info.StripeSize = 8;
  info.SectorSize = 512;
  // 3 data members × 8-sector chunks × 4 rows = 96 sectors, which fills the 32 sectors of each
  // member.
  info.SizeInSector = 3 * 8 * 4;
  for (int m = 0; m < 5; ++m) {
    disks.push_back(std::make_unique<test::MemoryDisk>(std::vector<std::uint8_t>(32 * 512, 0x5A)));
    TRaidMember member;
    member.Disk = m < 2 ? disks.back().get() : nullptr;
    member.Size = 32;
    info.Members.push_back(member);
  }
  ScopedLogSink quiet([](const std::string&, int) {});
  EXPECT_EQ(ComputeRaidState(info), rsBroken);
  auto array = CreateRaidStorage(info);
  ASSERT_NE(array, nullptr);
  ASSERT_TRUE(array->Open(true, false, false));
  std::vector<std::uint8_t> buffer(info.SizeInSector * 512);
  EXPECT_FALSE(array->ReadSectors(buffer.data(), static_cast<std::int32_t>(info.SizeInSector), 0));
  array->Close(false);
}

// Every copy of every chunk has a place of its own inside the members'
// used size, and losing any one member keeps a copy of everything.
TEST(MdRaid10, CopiesNeverShareAPlace) {
  struct Case {
    std::uint32_t layout;
    std::int32_t disks;
  };
  // Layout words as MdLayoutName reads them: 0x102 is near=2, 0x201 far=2, 0x301 far=3, 0x10201
  // offset=2 and 0x202 near=2 with far=2.
  const Case cases[] = {{0x102, 3}, {0x102, 5}, {0x201, 4}, {0x201, 3}, {0x201, 5}, {0x301, 4},
                        {0x10201, 3}, {0x10201, 4}, {0x10201, 5}, {0x202, 4}, {0x40201, 4}, {0x40201, 5}};
  constexpr std::int64_t kChunk = 8;
  // Each member holds 60 chunks of 8 sectors.
  constexpr std::int64_t kDevice = 8 * 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.layout << " over " << std::dec << c.disks);
    const auto g = MdRaid10Geometry(c.layout, c.disks, kChunk, kDevice);
    ASSERT_TRUE(g.has_value());
    EXPECT_GT(g->ArraySectors, 0);
    std::set<std::pair<std::int32_t, std::int64_t>> places;
    TMdCopy copies[64];
    // Stepping by whole chunks checks the first sector of every chunk.
    for (std::int64_t s = 0; s < g->ArraySectors; s += kChunk) {
      const std::int32_t n = g->Copies(s, copies);
      ASSERT_EQ(n, g->CopyCount());
      std::set<std::int32_t> members;
      for (std::int32_t i = 0; i < n; ++i) {
        EXPECT_TRUE(members.insert(copies[i].Member).second) << "two copies of sector " << s << " on one member";
        ASSERT_GE(copies[i].Member, 0);
        ASSERT_LT(copies[i].Member, c.disks);
        EXPECT_LE(copies[i].Sector + kChunk, kDevice);
        // `places` collects copies across all chunks, so two different chunks landing on the same
        // member sector also fail.
        EXPECT_TRUE(places.insert({copies[i].Member, copies[i].Sector}).second) << "sector " << s;
      }
    }
    // Losing any single member must still leave a copy of every chunk.
    for (std::int32_t lost = 0; lost < c.disks; ++lost)
      EXPECT_TRUE(g->EveryChunkHasACopy([lost](std::int32_t m) { return m != lost; }));
  }
  EXPECT_FALSE(MdRaid10Geometry(0x203, 4, kChunk, kDevice).has_value());  // 6 copies on 4 members
  EXPECT_FALSE(MdRaid10Geometry(0x100, 4, kChunk, kDevice).has_value());  // no near copy
  EXPECT_FALSE(MdRaid10Geometry(0x80201, 4, kChunk, kDevice).has_value());  // unknown far-set version
}

}  // namespace
}  // namespace vandrel
