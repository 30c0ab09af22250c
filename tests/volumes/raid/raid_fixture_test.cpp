// The reference arrays written by real RAID implementations: every set
// assembles from its member images, added as a user adds them, and reads
// back sector for sector; every survivable missing member is rebuilt.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include "common/endian.h"
#include "common/func.h"
#include "common/log.h"
#include "devices/device_manager.h"
#include "volumes/raid/raid_detect.h"
#include "volumes/raid/raid_manager.h"
#include "support/fixtures.h"
#include "support/memory_disk.h"
#include "md090_builder.h"

namespace vandrel {
namespace {

namespace fs = std::filesystem;

// One parameter per reference set: the archive's file name under the shared "raid" fixtures.
struct SetCase {
  const char* archive;
};

// Lets gtest print the archive name for a failing parameter instead of the struct's raw bytes.
void PrintTo(const SetCase& c, std::ostream* out) { *out << c.archive; }

struct Member {
  std::string image;   // path of the unpacked member image
  std::string serial;  // drive serial the manifest records ("" if none)
};

// One reference array as its manifest describes it.
struct ArraySet {
  std::string name;  // the name in every sector's text
  std::int64_t sectors = 0;
  std::vector<Member> members;
  // Each entry is a group of image file names that may be absent together while the array still
  // reads in full.
  std::vector<std::set<std::string>> survivable;  // image file names that may be missing
};

// Reads the manifest named after the archive's stem, the name up to ".tar" (for example,
// "nv-raid0.tar.xz" gives "nv-raid0"). nlohmann::json::parse throws on a missing or malformed
// manifest, which fails the test.
ArraySet LoadSet(const std::string& archive, const std::string& folder) {
  ArraySet set;
  const std::string stem = archive.substr(0, archive.find(".tar"));
  const fs::path manifestPath = fs::path(VANDREL_SHARED_FIXTURES) / "raid" / (stem + ".manifest.json");
  std::ifstream in(manifestPath);
  const nlohmann::json manifest = nlohmann::json::parse(in);
  // Manifests with an "arrays" list use only the first array. Their images sit in a folder named
  // after the stem, with optional drive serials.
  if (manifest.contains("arrays")) {
    const auto& array = manifest["arrays"][0];
    set.name = array["name"];
    set.sectors = array["size_sectors"];
    // value("serial", "") yields an empty serial when the member records none.
    for (const auto& member : manifest["members"])
      set.members.push_back({(fs::path(folder) / stem / member["image"].get<std::string>()).string(),
                             member.value("serial", "")});
    for (const auto& missing : array["redundancy"]["survivable_missing_member_sets"]) {
      std::set<std::string> names;
      for (const auto& image : missing["missing_images"]) names.insert(image.get<std::string>());
      set.survivable.push_back(names);
    }
  } else {
    // The other manifest shape has images directly in the unpacked folder and no serials.
    set.name = manifest["set"];
    set.sectors = manifest["array_size_sectors"];
    for (const auto& member : manifest["members"])
      set.members.push_back({(fs::path(folder) / member["file"].get<std::string>()).string(), ""});
    // In this shape, only raid1 sets get survivable groups, one per member, each leaving out that
    // single image. Other levels are tested with all members present only.
    if (manifest["level"] == "raid1")
      for (const auto& member : set.members) set.survivable.push_back({fs::path(member.image).filename().string()});
  }
  return set;
}

// Member images as a user names them: Intel members named after their
// disk's serial.
std::vector<std::string> UserImages(const ArraySet& set, const std::string& archive, bool bySerial) {
  std::vector<std::string> paths;
  // Links go to a per-archive folder in the fixture cache, so sets with the same serials do not
  // collide.
  const fs::path renamed = fs::path(VANDREL_FIXTURE_CACHE) / "shared" / "by-serial" / archive;
  fs::create_directories(renamed);
  for (const Member& member : set.members) {
    // Members without a serial, or every member when bySerial is false, are offered under their
    // unpacked path.
    if (!bySerial || member.serial.empty()) {
      paths.push_back(member.image);
      continue;
    }
    // The link is named <serial>.img and points at the unpacked image.
    const fs::path link = renamed / (member.serial + ".img");
    std::error_code ec;
    // Clears a link left by an earlier run, because create_symlink throws when the link already
    // exists. The error_code form ignores a missing link.
    fs::remove(link, ec);
    fs::create_symlink(member.image, link);
    paths.push_back(link.string());
  }
  return paths;
}

// Reads the whole array and checks every sector's own text; the number of
// sectors that read back wrong or failed.
std::int64_t CheckArray(TStorage& array, const std::string& name, std::int64_t sectors, std::string& first) {
  // Reads 256 sectors at a time; the last block is shorter. For 1000 sectors the blocks start at
  // 0, 256, 512 and 768, and the last one holds 232 sectors.
  constexpr std::int32_t kBlock = 256;
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(kBlock) * 512);
  std::int64_t wrong = 0;
  for (std::int64_t at = 0; at < sectors; at += kBlock) {
    const auto count = static_cast<std::int32_t>(std::min<std::int64_t>(kBlock, sectors - at));
    // A failed read counts every sector of its block as wrong.
    const bool ok = array.ReadSectors(buffer.data(), count, at);
    for (std::int32_t i = 0; i < count; ++i) {
      const std::string expected = "ARRAY " + name + " LBA " + std::to_string(at + i) + "\n";
      const char* text = reinterpret_cast<const char*>(buffer.data()) + static_cast<std::size_t>(i) * 512;
      // Only the first expected.size() bytes of a sector are compared, capped at 512, so whatever
      // follows the text line is ignored.
      if (!ok || std::string(text, std::min<std::size_t>(expected.size(), 512)) != expected) {
        // Only the first wrong sector is described, with its first 40 bytes.
        if (wrong++ == 0) first = "sector " + std::to_string(at + i) + ": " + std::string(text, 40);
      }
    }
  }
  return wrong;
}

class RaidFixture : public ::testing::TestWithParam<SetCase> {};

TEST_P(RaidFixture, AssemblesAndReadsBackWithEverySurvivableMemberMissing) {
  const std::string archive = GetParam().archive;
  std::string why;
  const std::string folder = test::SharedFixtureDir("raid/" + archive, why);
  VANDREL_REQUIRE(!folder.empty(), why);
  const ArraySet set = LoadSet(archive, folder);
  // Members with a serial are offered under <serial>.img links, the way a user would name Intel
  // members.
  const std::vector<std::string> images = UserImages(set, archive.substr(0, archive.find(".tar")), true);
  ScopedLogSink quiet([](const std::string&, int) {});

  // The first variant is the empty group, meaning all members are present. It is followed by each
  // survivable group from the manifest.
  std::vector<std::set<std::string>> variants{{}};
  variants.insert(variants.end(), set.survivable.begin(), set.survivable.end());
  for (const auto& missing : variants) {
    std::string label = "missing:";
    for (const auto& m : missing) label += " " + m;
    SCOPED_TRACE(label);
    // A new manager for each variant, so no device or array from an earlier variant remains.
    TDeviceManager manager(DeviceManagerOptions{false});
    for (std::size_t i = 0; i < images.size(); ++i) {
      // Left-out members are matched by the unpacked image's file name, the name the manifest
      // uses, not by the link name.
      if (missing.count(fs::path(set.members[i].image).filename().string()) != 0) continue;
      ASSERT_NE(manager.AddByPath(images[i]), nullptr) << images[i];
    }
    TBusManager* raid = manager.Manager(kSlotRaid);
    ASSERT_NE(raid, nullptr);
    // Refreshing the RAID slot runs detection over the added disks. Exactly one array must come
    // out.
    manager.RefreshManager(raid);
    ASSERT_EQ(raid->DeviceCount(), 1);
    auto* device = dynamic_cast<TRaidDevice*>(raid->GetDevice(0));
    ASSERT_NE(device, nullptr);
    // The state is rsOk only with every member present. Any left-out member gives rsRecoverable.
    EXPECT_EQ(device->RaidState, missing.empty() ? rsOk : rsRecoverable);
    EXPECT_EQ(device->SectorCount, set.sectors);
    ASSERT_TRUE(device->Open(true, false, false));
    std::string first;
    // Reads at most the manifest's size, so a size mismatch already reported above does not read
    // past the array.
    EXPECT_EQ(CheckArray(*device, set.name, std::min(device->SectorCount, set.sectors), first), 0) << first;
    device->Close(false);
  }
}

// Each set runs as its own test case, named by the lambda below.
INSTANTIATE_TEST_SUITE_P(
    Sets, RaidFixture,
    ::testing::Values(SetCase{"md090-linear.tar.zst"}, SetCase{"md090-raid0.tar.zst"}, SetCase{"md090-raid1.tar.zst"},
                      SetCase{"md090-raid4.tar.zst"}, SetCase{"md090-raid5-ls3.tar.zst"},
                      SetCase{"md090-raid10-n2.tar.zst"}, SetCase{"imsm-raid0.tar.zst"}, SetCase{"imsm-raid1.tar.zst"},
                      SetCase{"imsm-raid5.tar.zst"}, SetCase{"ddf-raid0.tar.zst"}, SetCase{"ddf-raid1.tar.zst"},
                      SetCase{"ddf-raid5.tar.zst"}, SetCase{"nv-jbod.tar.xz"}, SetCase{"nv-raid0.tar.xz"},
                      SetCase{"nv-raid1.tar.xz"}, SetCase{"via-raid0.tar.xz"}, SetCase{"via-raid1.tar.xz"}),
    [](const ::testing::TestParamInfo<SetCase>& param) {
      // Strips the ".tar…" suffix and turns '-' into '_', since gtest accepts only letters, digits
      // and underscores in parameter names. For example, "md090-raid5-ls3.tar.zst" gives
      // "md090_raid5_ls3".
      std::string name = param.param.archive;
      name = name.substr(0, name.find(".tar"));
      for (char& c : name)
        if (c == '-') c = '_';
      return name;
    });

}  // namespace
}  // namespace vandrel

namespace vandrel {
namespace {

// A mirror whose members carry the array's partition table at the same
// place: the members' copies of each partition are hidden, the array's
// stay; opening the array twice builds one layout.
TEST(RaidManager, HidesMemberCopiesOfTheArraysPartitions) {
  std::string why;
  const std::string folder = test::SharedFixtureDir("raid/imsm-raid1.tar.zst", why);
  VANDREL_REQUIRE(!folder.empty(), why);
  const ArraySet set = LoadSet("imsm-raid1.tar.zst", folder);
  // Clears the work folder first, because copy_file throws when the target already exists.
  const fs::path work = fs::path(VANDREL_FIXTURE_CACHE) / "raid-hiding";
  fs::remove_all(work);
  fs::create_directories(work);
  std::vector<std::string> images;
  for (const Member& member : set.members) {
    // Each copy keeps the disk's serial in its name, which the Intel test further down needs for
    // members to be placed.
    const fs::path copy = work / ("disk-" + member.serial + ".img");
    fs::copy_file(member.image, copy);
    // One Linux partition at sector 64, 1000 sectors, in sector 0 of both
    // mirror halves (the array's data starts at member sector 0).
    std::fstream io(copy, std::ios::in | std::ios::out | std::ios::binary);
    // Builds a classic MBR. The first partition entry starts at byte 446, with type at +4, start
    // LBA at +8 and count at +12, both little-endian. Here the start 64 is stored as 64,0,0,0 and
    // the count 1000 as 0xE8,0x03,0,0.
    std::uint8_t mbr[512] = {};
    mbr[446 + 4] = 0x83;
    const std::uint32_t start = 64;
    const std::uint32_t count = 1000;
    for (int b = 0; b < 4; ++b) {
      mbr[446 + 8 + b] = static_cast<std::uint8_t>(start >> (8 * b));
      mbr[446 + 12 + b] = static_cast<std::uint8_t>(count >> (8 * b));
    }
    // Without the 0x55 0xAA signature, the sector would not be read as a partition table.
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    // The stream starts at offset 0, so this overwrites sector 0 of the copy.
    io.write(reinterpret_cast<const char*>(mbr), sizeof mbr);
    images.push_back(copy.string());
  }
  std::vector<std::string> lines;
  ScopedLogSink capture([&lines](const std::string& line, int) { lines.push_back(line); });
  TDeviceManager manager(DeviceManagerOptions{false});
  for (const std::string& image : images) ASSERT_NE(manager.AddByPath(image), nullptr);
  TBusManager* raid = manager.Manager(kSlotRaid);
  manager.RefreshManager(raid);
  ASSERT_EQ(raid->DeviceCount(), 1);
  auto* array = dynamic_cast<TRaidDevice*>(raid->GetDevice(0));
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(array->GetName(false), "imsm-r1 (Mirror)");
  EXPECT_EQ(array->RaidState, rsOk);
  // The array itself is not flagged as metadata.
  EXPECT_FALSE(array->Metadata);
  bool arrayHasIt = false;
  // The array's own table must hold the partition unflagged.
  for (const auto& entry : array->Partitions) arrayHasIt |= entry.Start == 64 && entry.Count == 1000 && !entry.Metadata;
  EXPECT_TRUE(arrayHasIt);
  TBusManager* disks = manager.Manager(kSlotDisks);
  ASSERT_EQ(disks->DeviceCount(), 2);
  for (std::int32_t d = 0; d < 2; ++d) {
    auto* disk = dynamic_cast<TStorageWithPartitions*>(disks->GetDevice(d));
    ASSERT_NE(disk, nullptr);
    bool sawCopy = false;
    for (const auto& entry : disk->Partitions) {
      // Free space on a member is flagged as metadata.
      if (entry.Kind == pkUnallocated) {
        EXPECT_TRUE(entry.Metadata) << "free space of member " << d;
      }
      // The member's copy of the partition must exist but be flagged as metadata, so it is hidden.
      if (entry.Start == 64 && entry.Count == 1000) {
        sawCopy = true;
        ASSERT_NE(entry.Partition, nullptr);
        EXPECT_TRUE(entry.Partition->Metadata) << "member " << d;
      }
    }
    EXPECT_TRUE(sawCopy) << "member " << d;
  }

  ASSERT_TRUE(array->Open(true, false, false));
  TAbstractRaid* layout = array->Layout();
  ASSERT_NE(layout, nullptr);
  // A second Open reuses the first layout and logs that the storage is already open.
  ASSERT_TRUE(array->Open(true, false, false));
  EXPECT_EQ(array->Layout(), layout);
  EXPECT_EQ(lines.back(), "RaidDevice.Open: Storage already open");
  // The first Close only undoes the second Open, so the layout stays. The second Close drops it.
  array->Close(false);
  EXPECT_NE(array->Layout(), nullptr);
  array->Close(false);
  EXPECT_EQ(array->Layout(), nullptr);
  std::vector<std::uint8_t> sector(512);
  // A read after the last Close fails and logs the reason.
  EXPECT_FALSE(array->Read(sector.data(), 1, 0));
  EXPECT_EQ(lines.back(), "RaidDevice.Read: failed, volume not open");
}

// Only some members of an array are given: the array is listed with its
// damage state and reads that need the missing members fail cleanly.
TEST(RaidManager, TooFewMembersListedBrokenAndReadsFail) {
  std::string why;
  const std::string folder = test::SharedFixtureDir("raid/md090-raid5-ls3.tar.zst", why);
  VANDREL_REQUIRE(!folder.empty(), why);
  const ArraySet set = LoadSet("md090-raid5-ls3.tar.zst", folder);
  ScopedLogSink quiet([](const std::string&, int) {});
  TDeviceManager manager(DeviceManagerOptions{false});
  // Only member 0 is added.
  ASSERT_NE(manager.AddByPath(set.members[0].image), nullptr);
  TBusManager* raid = manager.Manager(kSlotRaid);
  manager.RefreshManager(raid);
  ASSERT_EQ(raid->DeviceCount(), 1);
  // The record is cast to TRaidVolume here rather than TRaidDevice.
  auto* array = dynamic_cast<TRaidVolume*>(raid->GetDevice(0));
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(array->RaidState, rsBroken);
  EXPECT_EQ(array->PartitionCount(), 1);
  ASSERT_TRUE(array->Open(true, false, false));
  std::vector<std::uint8_t> buffer(256 * 512);
  std::string first;
  // Some sectors must read back wrong or fail, since data on the absent members cannot be served.
  EXPECT_GT(CheckArray(*array, set.name, array->SectorCount, first), 0);
  EXPECT_FALSE(array->ReadSectors(buffer.data(), 256, 0));  // spans chunks of the missing members
  array->Close(false);
}

// Several threads read one array at once, healthy and with a member to
// rebuild: every sector still carries its own number.
TEST(RaidManager, ReadsOnSeveralThreadsAtOnce) {
  struct Case {
    const char* archive;
    const char* missing;  // image left out, or ""
  };
  for (const Case& c : {Case{"md090-raid5-ls3.tar.zst", "m1.img"}, Case{"md090-raid5-ls3.tar.zst", ""},
                        Case{"md090-raid10-n2.tar.zst", "m2.img"}}) {
    SCOPED_TRACE(std::string(c.archive) + " without " + c.missing);
    std::string why;
    const std::string folder = test::SharedFixtureDir(std::string("raid/") + c.archive, why);
    VANDREL_REQUIRE(!folder.empty(), why);
    const ArraySet set = LoadSet(c.archive, folder);
    ScopedLogSink quiet([](const std::string&, int) {});
    TDeviceManager manager(DeviceManagerOptions{false});
    for (const Member& member : set.members) {
      // An empty `missing` matches no file name, so every member is added.
      if (fs::path(member.image).filename() != c.missing) {
        ASSERT_NE(manager.AddByPath(member.image), nullptr);
      }
    }
    TBusManager* raid = manager.Manager(kSlotRaid);
    manager.RefreshManager(raid);
    ASSERT_EQ(raid->DeviceCount(), 1);
    TStorage* array = raid->GetDevice(0);
    ASSERT_TRUE(array->Open(true, false, false));
    // One counter shared by all four reader threads.
    std::atomic<std::int64_t> wrong{0};
    std::vector<std::thread> threads;
    // Fixed seeds give each thread the same sequence of reads on every run.
    for (unsigned seed = 1; seed <= 4; ++seed)
      threads.emplace_back([&, seed] {
        std::mt19937 random(seed);
        std::vector<std::uint8_t> buffer(300 * 512);
        for (int round = 0; round < 300; ++round) {
          // count is 1 to 300 sectors, so the 300-sector buffer always holds it.
          const auto count = static_cast<std::int32_t>(1 + random() % 300);
          // `at` is below set.sectors - count, so each read ends inside the array. For example,
          // count 300 allows starts up to set.sectors - 301.
          const std::int64_t at = static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(set.sectors - count));
          const bool ok = array->ReadSectors(buffer.data(), count, at);
          for (std::int32_t i = 0; i < count; ++i) {
            const std::string expected = "ARRAY " + set.name + " LBA " + std::to_string(at + i) + "\n";
            // A failed read counts all of its sectors as wrong.
            if (!ok || std::memcmp(buffer.data() + static_cast<std::size_t>(i) * 512, expected.data(), expected.size()) != 0)
              ++wrong;
          }
        }
      });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    array->Close(false);
  }
}

// Intel members given under names without their serials: the array is
// found but none of its members, and the log says which names would do.
TEST(RaidManager, IntelImagesWithoutTheirSerialsAreNamedInTheLog) {
  std::string why;
  const std::string folder = test::SharedFixtureDir("raid/imsm-raid0.tar.zst", why);
  VANDREL_REQUIRE(!folder.empty(), why);
  const ArraySet set = LoadSet("imsm-raid0.tar.zst", folder);
  std::vector<std::string> lines;
  ScopedLogSink capture([&lines](const std::string& line, int) { lines.push_back(line); });
  TDeviceManager manager(DeviceManagerOptions{false});
  // Members are offered under their unpacked names, not named after their serials.
  for (const Member& member : set.members) ASSERT_NE(manager.AddByPath(member.image), nullptr);
  TBusManager* raid = manager.Manager(kSlotRaid);
  manager.RefreshManager(raid);
  ASSERT_EQ(raid->DeviceCount(), 1);
  auto* array = dynamic_cast<TRaidDevice*>(raid->GetDevice(0));
  ASSERT_NE(array, nullptr);
  // Without placed members, the array is listed as metadata and rsBroken.
  EXPECT_TRUE(array->Metadata);
  EXPECT_EQ(array->RaidState, rsBroken);
  // The metadata's own order of disks, which need not be the members' order.
  const auto hint = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("Intel: image m0.img names none of the member serials (") &&
           line.ends_with("); name each image after its disk's serial");
  });
  ASSERT_NE(hint, lines.end()) << ::testing::PrintToString(lines);
  // Every member's serial must appear somewhere in that hint.
  for (const Member& member : set.members) EXPECT_NE(hint->find(member.serial), std::string::npos) << member.serial;
}

// One member of a RAID 5 written by the md driver cannot read a range of
// its sectors. Threads read the array at once, some over that range (to be
// rebuilt from parity), some elsewhere: every read hands out the array's own
// bytes, never the zeros that stand in for the unreadable sectors.
TEST(RaidMemberDamage, UnreadableRangeIsRebuiltFromParityWhileOtherThreadsRead) {
  std::string why;
  const std::string folder = test::SharedFixtureDir("raid/md090-raid5-ls3.tar.zst", why);
  VANDREL_REQUIRE(!folder.empty(), why);
  const ArraySet set = LoadSet("md090-raid5-ls3.tar.zst", folder);
  ScopedLogSink quiet([](const std::string&, int) {});
  std::vector<std::unique_ptr<test::MemoryDisk>> disks;
  TRaidInfoArray found;
  for (const Member& member : set.members) {
    // The disks are used directly, without a device manager, so this test can set the unreadable
    // range on member 1.
    disks.push_back(std::make_unique<test::MemoryDisk>(test::ReadFileBytes(member.image)));
    const std::vector<std::uint8_t>& bytes = disks.back()->Bytes();
    ASSERT_GE(bytes.size(), kRaidTailBytes);
    // Each member's tail goes through the Linux detector into one shared list, which must end as
    // one record.
    ASSERT_TRUE(detect_Linux(RaidTail(bytes).last(kRaidTailBytes), disks.back().get(), found));
  }
  ASSERT_EQ(found.size(), 1u);
  // Member sectors 1000..1299 of member 1: rows 7 to 10 of 128-sector chunks,
  // array sectors 1792..2815.
  disks[1]->unreadableFirst = 1000;
  disks[1]->unreadableCount = 300;
  auto array = CreateRaidStorage(found[0]);
  ASSERT_NE(array, nullptr);
  ASSERT_TRUE(array->Open(true, false, false));

  std::atomic<std::int64_t> wrong{0};
  std::atomic<std::int64_t> failed{0};
  std::atomic<bool> reading{true};
  std::vector<std::thread> threads;
  for (unsigned seed = 1; seed <= 4; ++seed)
    threads.emplace_back([&, seed] {
      std::mt19937 random(seed);
      std::vector<std::uint8_t> buffer(256 * 512);
      // Odd seeds (1 and 3) start reads at array sectors 1700 to 2899, which covers the rebuilt
      // range 1792 to 2815. Even seeds read anywhere in the array.
      const bool overBadRange = seed % 2 == 1;
      for (int round = 0; round < 400; ++round) {
        const auto count = static_cast<std::int32_t>(1 + random() % 256);
        const std::int64_t from = overBadRange ? 1700 : 0;
        const std::int64_t span = overBadRange ? 1200 : set.sectors - count;
        const std::int64_t at = from + static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(span));
        // A failed read is counted apart from wrong bytes. Both counts must stay zero.
        if (!array->ReadSectors(buffer.data(), count, at)) {
          ++failed;
          continue;
        }
        for (std::int32_t i = 0; i < count; ++i) {
          const std::string expected = "ARRAY " + set.name + " LBA " + std::to_string(at + i) + "\n";
          if (std::memcmp(buffer.data() + static_cast<std::size_t>(i) * 512, expected.data(), expected.size()) != 0)
            ++wrong;
        }
      }
    });
  // Meanwhile the damaged member itself is read by someone who wants zeros
  // for what cannot be read.
  threads.emplace_back([&] {
    std::vector<std::uint8_t> buffer(400 * 512);
    while (reading) {
      EXPECT_TRUE(disks[1]->ReadSectors(buffer.data(), 400, 950, TReadPolicy::SkipBadSectors));
      EXPECT_EQ(buffer[60 * 512], 0);
    }
  });
  // Joins the four array readers first and only then clears `reading`. Joining the last thread
  // before that would wait forever on its loop.
  for (std::size_t t = 0; t + 1 < threads.size(); ++t) threads[t].join();
  reading = false;
  threads.back().join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  array->Close(false);
}

}  // namespace
}  // namespace vandrel

namespace vandrel {
namespace {

// What mdadm --examine reads from each member of the md 0.90 reference sets
// is the array we assembled from them: level, member count, chunk, parity
// layout, UUID, used size and each member's slot.
TEST(Md090ReferenceSets, SuperblocksReadAsMdadmExaminesThem) {
  // Skips the test where mdadm is not installed.
  VANDREL_REQUIRE(test::HaveTool("mdadm"), "mdadm missing");
  struct Case {
    const char* archive;
    const char* level;
    const char* layout;  // "" where mdadm prints none
  };
  const Case cases[] = {{"md090-linear.tar.zst", "linear", ""},        {"md090-raid0.tar.zst", "raid0", ""},
                        {"md090-raid1.tar.zst", "raid1", ""},          {"md090-raid4.tar.zst", "raid4", ""},
                        {"md090-raid5-ls3.tar.zst", "raid5", "left-symmetric"},
                        {"md090-raid10-n2.tar.zst", "raid10", "near=2"}};
  ScopedLogSink quiet([](const std::string&, int) {});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    std::string why;
    const std::string folder = test::SharedFixtureDir(std::string("raid/") + c.archive, why);
    VANDREL_REQUIRE(!folder.empty(), why);
    const ArraySet set = LoadSet(c.archive, folder);
    std::vector<std::string> paths;
    for (const Member& member : set.members) paths.push_back(member.image);
    TDeviceManager manager(DeviceManagerOptions{false});
    TRaidDevice* array = test::AssembleArray(manager, paths);
    ASSERT_NE(array, nullptr);
    const TRaidInfo& info = array->Information();
    // Prints the array Id as four little-endian 32-bit words in hex, separated by colons, the form
    // the UUID is compared in below.
    const std::string uuid = Sprintf("%08x:%08x:%08x:%08x", Le32(info.Id, 0), Le32(info.Id, 4), Le32(info.Id, 8),
                                     Le32(info.Id, 12));
    for (const std::string& image : paths) {
      SCOPED_TRACE(image);
      const std::map<std::string, std::string> mdadm = test::MdadmExamine(image);
      ASSERT_FALSE(mdadm.empty());
      EXPECT_TRUE(mdadm.at("Version").starts_with("0.90.")) << mdadm.at("Version");
      EXPECT_EQ(mdadm.at("UUID"), uuid);
      EXPECT_EQ(mdadm.at("Raid Level"), c.level);
      EXPECT_EQ(mdadm.at("Raid Devices"), std::to_string(info.DiskCount));
      EXPECT_TRUE(mdadm.at("Checksum").ends_with(" - correct")) << mdadm.at("Checksum");
      if (*c.layout != 0) { EXPECT_EQ(mdadm.at("Layout"), c.layout); }
      // StripeSize counts 512-byte sectors, so halving it gives mdadm's KiB figure. For example,
      // 128 sectors gives "64K".
      if (mdadm.count("Chunk Size") != 0) { EXPECT_EQ(mdadm.at("Chunk Size"), std::to_string(info.StripeSize / 2) + "K"); }
      // The member placed in the slot mdadm names is this image.
      const auto slot = static_cast<std::size_t>(std::stoi(mdadm.at("this RaidDevice")));
      ASSERT_LT(slot, info.Members.size());
      EXPECT_EQ(TDeviceManager::HoldingDevice(info.Members[slot].Disk)->Path, image);
      // Only the number before the first space in "Used Dev Size" is compared, against the
      // member's size in KiB, which is Size / 2.
      if (mdadm.count("Used Dev Size") != 0) {
        EXPECT_EQ(mdadm.at("Used Dev Size").substr(0, mdadm.at("Used Dev Size").find(' ')),
                  std::to_string(info.Members[slot].Size / 2));
      }
    }
  }
}

}  // namespace
}  // namespace vandrel
