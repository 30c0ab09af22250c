// md 0.90 RAID 10 in its near, far and offset layouts. No tool here writes
// such members without the md driver, so they are made by hand: a 0.90
// superblock with md's checksum at the end of each member image, and every
// copy of every array sector placed where md's documented layouts put it,
// each sector naming its own array position. mdadm --examine checks the
// superblocks, the placement below is computed apart from the program's.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "common/func.h"
#include "common/log.h"
#include "devices/device_manager.h"
#include "volumes/raid/raid_manager.h"
#include "support/fixtures.h"
#include "md090_builder.h"

namespace vandrel {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kMemberSectors = 2048;  // 1 MiB
constexpr std::int64_t kChunk = 64;            // sectors (32 KiB)
// The 0.90 superblock's 64 KiB: the last 64 KiB-aligned 64 KiB.
constexpr std::int64_t kSuperblockSector = test::Md090SuperblockSector(kMemberSectors);
constexpr std::int64_t kDeviceChunks = kSuperblockSector / kChunk;

struct Case {
  std::uint32_t layout;
  int disks;
  const char* mdadmLayout;  // as mdadm --examine prints it
};

int Near(const Case& c) { return static_cast<int>(c.layout & 0xFF); }
int Far(const Case& c) { return static_cast<int>((c.layout >> 8) & 0xFF); }
bool Offset(const Case& c) { return (c.layout & 0x10000) != 0; }

std::int64_t ArrayChunks(const Case& c) { return kDeviceChunks / Far(c) * c.disks / Near(c); }

struct Place {
  int member;
  std::int64_t row;  // chunk row on the member
};

// The copies of array chunk `chunk` as md(4) lays them out: near copies on
// neighbouring members, running on into the next row; far copies in the
// following parts of every member, each moved `near` members on; offset
// copies in the rows right below, moved on the same way.
std::vector<Place> Copies(const Case& c, std::int64_t chunk) {
  std::vector<Place> places;
  const std::int64_t firstSlot = chunk * Near(c);
  const std::int64_t part = kDeviceChunks / Far(c);
  for (int j = 0; j < Near(c); ++j) {
    const std::int64_t slot = firstSlot + j;
    const int member = static_cast<int>(slot % c.disks);
    const std::int64_t row = Offset(c) ? (firstSlot / c.disks) * Far(c) + (slot / c.disks - firstSlot / c.disks)
                                       : slot / c.disks;
    for (int f = 0; f < Far(c); ++f)
      places.push_back({(member + f * Near(c)) % c.disks, Offset(c) ? row + f : row + f * part});
  }
  return places;
}

// The member images of `c`, written to files; their paths by role.
std::vector<std::string> MakeMembers(const Case& c) {
  std::vector<std::vector<std::uint8_t>> images(static_cast<std::size_t>(c.disks),
                                                std::vector<std::uint8_t>(kMemberSectors * 512));
  for (std::int64_t chunk = 0; chunk < ArrayChunks(c); ++chunk)
    for (const Place& place : Copies(c, chunk))
      for (std::int64_t s = 0; s < kChunk; ++s) {
        EXPECT_LT((place.row + 1) * kChunk, kSuperblockSector + 1) << "chunk " << chunk;
        test::PatternSector("r10", chunk * kChunk + s, images[static_cast<std::size_t>(place.member)].data() +
                                              (place.row * kChunk + s) * 512);
      }
  std::vector<std::string> paths;
  const fs::path dir = fs::path(VANDREL_FIXTURE_CACHE) / Sprintf("md090-raid10-%x-%d", c.layout, c.disks);
  fs::create_directories(dir);
  for (int role = 0; role < c.disks; ++role) {
    test::WriteMd090Superblock(images[static_cast<std::size_t>(role)],
                               {10, c.layout, static_cast<std::uint32_t>(kChunk * 512), static_cast<std::uint32_t>(kSuperblockSector / 2), c.disks},
                               role);
    const fs::path path = dir / ("m" + std::to_string(role) + ".img");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(images[static_cast<std::size_t>(role)].data()),
               static_cast<std::streamsize>(images[static_cast<std::size_t>(role)].size()));
    paths.push_back(path.string());
  }
  return paths;
}

// Whether every chunk keeps a copy on a member that is not missing.
bool Survives(const Case& c, const std::set<int>& missing) {
  for (std::int64_t chunk = 0; chunk < c.disks * 2 && chunk < ArrayChunks(c); ++chunk) {
    bool kept = false;
    for (const Place& place : Copies(c, chunk)) kept = kept || missing.count(place.member) == 0;
    if (!kept) return false;
  }
  return true;
}

std::string FirstWord(const std::string& text) { return text.substr(0, text.find(' ')); }

const Case kCases[] = {
    {0x201, 4, "far=2"},      {0x201, 3, "far=2"},    {0x301, 4, "far=3"},
    {0x10201, 4, "offset=2"}, {0x10201, 3, "offset=2"}, {0x202, 4, "near=2, far=2"},
    {0x103, 4, "near=3"},     {0x102, 3, "near=2"},
};

class Md090Raid10 : public ::testing::TestWithParam<Case> {};

TEST_P(Md090Raid10, AssemblesAsMdPlacesTheCopiesWithEveryMemberSetMissing) {
  const Case c = GetParam();
  ScopedLogSink quiet([](const std::string&, int) {});
  const std::vector<std::string> paths = MakeMembers(c);
  const std::int64_t sectors = ArrayChunks(c) * kChunk;
  std::vector<std::set<int>> variants{{}};
  for (int a = 0; a < c.disks; ++a) {
    variants.push_back({a});
    for (int b = a + 1; b < c.disks; ++b) variants.push_back({a, b});
  }
  for (const std::set<int>& missing : variants) {
    std::string label = "missing:";
    for (int m : missing) label += " " + std::to_string(m);
    SCOPED_TRACE(label);
    TDeviceManager manager(DeviceManagerOptions{false});
    TRaidDevice* array = test::AssembleArray(manager, paths, missing);
    ASSERT_NE(array, nullptr);
    const TRaidInfo& info = array->Information();
    EXPECT_EQ(info.Refusal, "");
    EXPECT_EQ(array->SectorCount, sectors);
    const bool survives = Survives(c, missing);
    EXPECT_EQ(array->RaidState, missing.empty() ? rsOk : survives ? rsRecoverable : rsBroken);
    if (!survives) continue;
    ASSERT_TRUE(array->Open(true, false, false));
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(sectors) * 512);
    ASSERT_TRUE(array->ReadSectors(buffer.data(), static_cast<std::int32_t>(sectors), 0));
    std::uint8_t expected[512];
    for (std::int64_t n = 0; n < sectors; ++n) {
      test::PatternSector("r10", n, expected);
      ASSERT_EQ(std::memcmp(buffer.data() + n * 512, expected, 512), 0)
          << "sector " << n << ": " << std::string(reinterpret_cast<const char*>(buffer.data() + n * 512), 20);
    }
    array->Close(false);
  }
}

// Our reading of each member's superblock is mdadm's.
TEST_P(Md090Raid10, SuperblocksReadAsMdadmExaminesThem) {
  VANDREL_REQUIRE(test::HaveTool("mdadm"), "mdadm missing");
  const Case c = GetParam();
  ScopedLogSink quiet([](const std::string&, int) {});
  const std::vector<std::string> paths = MakeMembers(c);
  TDeviceManager manager(DeviceManagerOptions{false});
  TRaidDevice* array = test::AssembleArray(manager, paths);
  ASSERT_NE(array, nullptr);
  const TRaidInfo& info = array->Information();
  for (int role = 0; role < c.disks; ++role) {
    SCOPED_TRACE(role);
    const std::map<std::string, std::string> mdadm = test::MdadmExamine(paths[static_cast<std::size_t>(role)]);
    ASSERT_FALSE(mdadm.empty());
    EXPECT_EQ(mdadm.at("Version"), "0.90.00");
    EXPECT_EQ(mdadm.at("Raid Level"), "raid10");
    EXPECT_EQ(mdadm.at("Layout"), c.mdadmLayout);
    EXPECT_TRUE(mdadm.at("Checksum").ends_with(" - correct")) << mdadm.at("Checksum");
    EXPECT_EQ(mdadm.at("Raid Devices"), std::to_string(info.DiskCount));
    EXPECT_EQ(mdadm.at("Chunk Size"), std::to_string(info.StripeSize / 2) + "K");
    // KiB, then a size in MiB that mdadm leaves out for small arrays.
    EXPECT_EQ(FirstWord(mdadm.at("Used Dev Size")), std::to_string(info.Members[0].Size / 2));
    EXPECT_EQ(FirstWord(mdadm.at("Array Size")), std::to_string(array->SectorCount / 2));
    // The member in this role's slot is this image.
    EXPECT_EQ(mdadm.at("this RaidDevice"), std::to_string(role));
    EXPECT_EQ(TDeviceManager::HoldingDevice(info.Members[static_cast<std::size_t>(role)].Disk)->Path,
              paths[static_cast<std::size_t>(role)]);
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, Md090Raid10, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& param) {
                           return Sprintf("layout_%x_over_%d", param.param.layout, param.param.disks);
                         });

}  // namespace
}  // namespace vandrel
