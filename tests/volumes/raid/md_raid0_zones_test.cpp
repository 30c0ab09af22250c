// md RAID 0 over members of unequal size, in 0.90 and 1.2 metadata: past
// the smallest member the stripe goes on over the members with room left,
// zone after zone. The members are made here (0.90 by hand, 1.2 from the
// reference linear set's members with the level changed), each array
// sector placed by dealing chunks round by round, apart from the program's
// own zone arithmetic, and read back sector by sector.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "common/endian.h"
#include "common/func.h"
#include "common/log.h"
#include "devices/device_manager.h"
#include "volumes/raid/md_superblock.h"
#include "volumes/raid/raid_manager.h"
#include "support/fixtures.h"
#include "md090_builder.h"

namespace vandrel {
namespace {

namespace fs = std::filesystem;

struct Member {
  std::vector<std::uint8_t> bytes;
  std::int64_t dataOffset = 0;  // sectors
  std::int64_t dataSectors = 0;
};

// (member, chunk on the member) of every array chunk, dealt round by round
// over the members that still have room. md's original layout starts the
// round of array chunk g at the (g mod count)th of them, the alternate one
// at the first.
std::vector<std::pair<int, std::int64_t>> Deal(const std::vector<std::int64_t>& chunksPerMember, bool original) {
  std::vector<std::pair<int, std::int64_t>> placed;
  std::vector<std::int64_t> filled(chunksPerMember.size(), 0);
  for (;;) {
    std::vector<int> room;
    for (std::size_t i = 0; i < filled.size(); ++i)
      if (filled[i] < chunksPerMember[i]) room.push_back(static_cast<int>(i));
    if (room.empty()) return placed;
    const auto count = static_cast<std::int64_t>(room.size());
    const std::int64_t first = original ? static_cast<std::int64_t>(placed.size()) % count : 0;
    for (std::int64_t j = 0; j < count; ++j) {
      const int m = room[static_cast<std::size_t>((first + j) % count)];
      placed.emplace_back(m, filled[static_cast<std::size_t>(m)]++);
    }
  }
}

// Fills the members' data areas with the array's self-describing sectors;
// the array's size in sectors.
std::int64_t Place(std::vector<Member>& members, std::int64_t chunk, bool original, const std::string& name) {
  std::vector<std::int64_t> chunks;
  for (const Member& m : members) chunks.push_back(m.dataSectors / chunk);
  const auto placed = Deal(chunks, original);
  for (std::size_t g = 0; g < placed.size(); ++g) {
    Member& m = members[static_cast<std::size_t>(placed[g].first)];
    for (std::int64_t s = 0; s < chunk; ++s)
      test::PatternSector(name, static_cast<std::int64_t>(g) * chunk + s,
                          m.bytes.data() + (m.dataOffset + placed[g].second * chunk + s) * 512);
  }
  return static_cast<std::int64_t>(placed.size()) * chunk;
}

// 0.90 members of `mib` halves of a MiB each.
std::vector<Member> Md090Members(const std::vector<int>& halfMib, std::uint32_t layout, std::int64_t chunk) {
  std::vector<Member> members;
  for (std::size_t role = 0; role < halfMib.size(); ++role) {
    Member m;
    m.bytes.assign(static_cast<std::size_t>(halfMib[role]) * 512 * 1024, 0);
    m.dataSectors = test::Md090SuperblockSector(static_cast<std::int64_t>(m.bytes.size() / 512));
    test::WriteMd090Superblock(m.bytes, {0, layout, static_cast<std::uint32_t>(chunk * 512), 0,
                                         static_cast<std::int32_t>(halfMib.size()), 0x0a0b0c0d + layout},
                               static_cast<std::int32_t>(role));
    members.push_back(std::move(m));
  }
  return members;
}

// The reference linear set's 1.2 members (7, 15 and 11 MiB of data) turned
// into a raid0 of chunk `chunk` and raid0 layout `layout`.
std::vector<Member> Md12Members(std::uint32_t layout, std::int64_t chunk, std::string& why) {
  const std::string folder = test::SharedFixtureDir("linux/md12-linear.tar.zst", why);
  if (folder.empty()) return {};
  std::vector<Member> members;
  for (const char* image : {"m0.img", "m1.img", "m2.img"}) {
    Member m;
    m.bytes = test::ReadFileBytes(folder + "/md12-linear/" + image);
    const std::size_t sb = 4096;
    const auto put = [&](std::size_t at, std::uint32_t v) {
      for (int b = 0; b < 4; ++b) m.bytes[sb + at + static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(v >> (8 * b));
    };
    put(72, 0);       // level
    put(76, layout);  // layout
    put(88, static_cast<std::uint32_t>(chunk));
    put(216, Md1Checksum(std::span<const std::uint8_t>(m.bytes).subspan(sb, kMd1SuperblockBytes), Le32(m.bytes, sb + 220)));
    m.dataOffset = static_cast<std::int64_t>(Le64(m.bytes, sb + 128));
    m.dataSectors = static_cast<std::int64_t>(Le64(m.bytes, sb + 136));
    members.push_back(std::move(m));
  }
  return members;
}

struct Case {
  const char* label;
  const char* metadata;  // "0.90" or "1.2"
  std::uint32_t layout;  // md's raid0 layout word
  std::int64_t chunk;    // sectors
  const char* refusal;   // "" when the array reads
};

// 0.90: data areas of 1920, 2944 and 3968 sectors. With 128-sector chunks
// the second zone starts at chunk 45, where the two layouts part; with 64
// at chunk 90, where they agree. 1.2: 7, 15 and 11 chunks of 1 MiB.
const Case kCases[] = {
    {"md090_alternate", "0.90", 2, 128, ""},
    {"md090_original", "0.90", 1, 128, ""},
    {"md090_no_layout_where_they_part", "0.90", 0, 128,
     "raid0 layout 0 names neither the original nor the alternate placement of its zones"},
    {"md090_no_layout_where_they_agree", "0.90", 0, 64, ""},
    {"md12_alternate", "1.2", 2, 2048, ""},
    {"md12_original", "1.2", 1, 2048, ""},
};

class MdRaid0Zones : public ::testing::TestWithParam<Case> {};

TEST_P(MdRaid0Zones, EveryMemberStripesAllItHolds) {
  const Case c = GetParam();
  std::string why;
  std::vector<Member> members = std::string(c.metadata) == "0.90" ? Md090Members({2, 3, 4}, c.layout, c.chunk)
                                                                   : Md12Members(c.layout, c.chunk, why);
  VANDREL_REQUIRE(!members.empty(), why);
  const std::int64_t sectors = Place(members, c.chunk, c.layout == 1, c.label);
  const fs::path dir = fs::path(VANDREL_FIXTURE_CACHE) / (std::string("md-raid0-zones-") + c.label);
  fs::create_directories(dir);
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < members.size(); ++i) {
    paths.push_back((dir / ("m" + std::to_string(i) + ".img")).string());
    std::ofstream(paths.back(), std::ios::binary)
        .write(reinterpret_cast<const char*>(members[i].bytes.data()), static_cast<std::streamsize>(members[i].bytes.size()));
  }
  ScopedLogSink quiet([](const std::string&, int) {});
  for (int missing = -1; missing < static_cast<int>(paths.size()); ++missing) {
    SCOPED_TRACE(missing);
    TDeviceManager manager(DeviceManagerOptions{false});
    TRaidDevice* array = test::AssembleArray(manager, paths, {missing});
    ASSERT_NE(array, nullptr);
    if (missing >= 0) {
      // Every zone stripes over the first member: nothing is whole without it.
      EXPECT_EQ(array->RaidState, rsBroken);
      continue;
    }
    EXPECT_EQ(array->Information().Refusal, c.refusal);
    if (*c.refusal != 0) {
      EXPECT_EQ(array->RaidState, rsBroken);
      EXPECT_FALSE(array->Open(true, false, false));
      continue;
    }
    EXPECT_EQ(array->RaidState, rsOk);
    ASSERT_EQ(array->SectorCount, sectors);
    ASSERT_TRUE(array->Open(true, false, false));
    // Reads of odd lengths cross chunk and zone boundaries.
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(sectors) * 512);
    for (std::int64_t at = 0; at < sectors;) {
      const auto count = static_cast<std::int32_t>(std::min<std::int64_t>(sectors - at, 1000));
      ASSERT_TRUE(array->ReadSectors(buffer.data() + at * 512, count, at)) << at;
      at += count;
    }
    std::uint8_t expected[512];
    for (std::int64_t n = 0; n < sectors; ++n) {
      test::PatternSector(c.label, n, expected);
      ASSERT_EQ(std::memcmp(buffer.data() + n * 512, expected, 512), 0)
          << "sector " << n << ": " << std::string(reinterpret_cast<const char*>(buffer.data() + n * 512), 24);
    }
    // Past the end nothing is handed out.
    EXPECT_FALSE(array->ReadSectors(buffer.data(), 1, sectors));
    array->Close(false);
  }
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Sets, MdRaid0Zones, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.label); });

}  // namespace
}  // namespace vandrel
