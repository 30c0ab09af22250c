/*
 * Checks that LDM dynamic-disk volumes are found and read back correctly. Generated images are
 * compared with a JSON manifest, using per-sector self-labels and SHA-256 digests. Windows 2003
 * images are compared with ldmtool views and with ntfs-3g's tools, including a RAID-5 set with one
 * disk missing. Hand-built databases placed in memory disks exercise GPT lookup and damaged
 * headers. LdmVolumes and VolumeNamed find volumes on the device manager's LDM slot; DumpVolume
 * writes one to a scratch file, which Sha256 and MisplacedSectors then inspect; OneVolumeDatabase
 * builds the minimal database that the last two tests place at a chosen sector.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "common/func.h"
#include "common/log.h"
#include "devices/device_manager.h"
#include "filesystems/file_system.h"
#include "volumes/ldm/ldm_builder.h"
#include "volumes/ldm/ldmtool_view.h"
#include "volumes/ldm/ldm_manager.h"
#include "storage/hard_drive.h"
#include "support/fixtures.h"
#include "support/image_devices.h"
#include "support/memory_disk.h"

namespace vandrel {
namespace {

namespace fs = std::filesystem;

// A missing LDM manager gives an empty list. Devices that are not TRaidVolume are dropped by the
// dynamic_cast, so the count compared with a manifest counts RAID volumes only.
std::vector<TRaidVolume*> LdmVolumes(TDeviceManager& devices) {
  std::vector<TRaidVolume*> volumes;
  TBusManager* ldm = devices.Manager(kSlotLdm);
  for (std::int32_t i = 0; ldm != nullptr && i < ldm->DeviceCount(); ++i)
    if (auto* volume = dynamic_cast<TRaidVolume*>(ldm->GetDevice(i))) volumes.push_back(volume);
  return volumes;
}

// Returns the first volume whose Information().Name equals `name`, or nullptr. The tests pass the
// manifest's or ldmtool's hint here, while SCOPED_TRACE shows the volume's name.
TRaidVolume* VolumeNamed(TDeviceManager& devices, const std::string& name) {
  for (TRaidVolume* volume : LdmVolumes(devices))
    if (volume->Information().Name == name) return volume;
  return nullptr;
}

// Reads the whole volume into `path`; false on the first failed read.
bool DumpVolume(TStorage& volume, const std::string& path) {
  if (!volume.Open(true, false, false)) return false;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // If Open fails, no file is created. Reads take 256 sectors of 512 bytes (128 KiB) per call, and
  // the last chunk is cut to what remains: 1000 sectors give chunks at 0, 256, 512 and 768, the
  // last of 232 sectors.
  std::vector<std::uint8_t> buffer(256 * 512);
  bool ok = true;
  for (std::int64_t sector = 0; ok && sector < volume.SectorCount; sector += 256) {
    const auto count = static_cast<std::int32_t>(std::min<std::int64_t>(256, volume.SectorCount - sector));
    ok = volume.ReadSectors(buffer.data(), count, sector);
    out.write(reinterpret_cast<const char*>(buffer.data()), count * 512);
  }
  // Runs after a failed read too, so the volume is closed on both paths.
  volume.Close(false);
  return ok;
}

std::string Sha256(const std::string& path) {
  std::string output;
  if (!test::RunCommand("sha256sum '" + path + "'", output)) return {};
  // sha256sum prints the 64 hex digits of the digest before the path, so the first 64 characters
  // are the digest. A failed command yields an empty string instead.
  return output.substr(0, 64);
}

// Sectors whose self-description does not name their own place.
std::int64_t MisplacedSectors(const std::string& path, const std::string& name) {
  const auto bytes = test::ReadFileBytes(path);
  std::int64_t bad = 0;
  // Sector s must begin with "VOLUME <name> LBA <s>\n", e.g. "VOLUME Volume2 LBA 7\n" for sector 7
  // of Volume2. A dump shifted by one sector fails every sector after the shift, and a trailing
  // partial sector is checked as well.
  for (std::size_t s = 0; s * 512 < bytes.size(); ++s) {
    const std::string expected = "VOLUME " + name + " LBA " + std::to_string(s) + "\n";
    if (!BytesEqual(ByteSpan(bytes).subspan(s * 512), 0, expected)) ++bad;
  }
  return bad;
}

std::string ScratchPath(const std::string& name) {
  // Dumps go under the fixture cache, which is kept between runs; DumpVolume truncates, so an
  // earlier run's file is overwritten.
  const fs::path dir = fs::path(VANDREL_FIXTURE_CACHE) / "ldm-scratch";
  fs::create_directories(dir);
  return (dir / name).string();
}

nlohmann::json GeneratedManifest() {
  // nlohmann::json::parse throws on a missing or malformed manifest, so the test ends with an
  // exception rather than a failed assertion.
  std::ifstream in(std::string(VANDREL_SHARED_FIXTURES) + "/ldm/generated-mbr.manifest.json");
  return nlohmann::json::parse(in);
}

// Every volume of the generated group, read through the layouts, is the
// volume the manifest describes, sector for sector; with one disk missing
// the RAID-5 volume still reads and the volumes without any disk are
// metadata.
TEST(LdmManager, GeneratedGroupReadsBack) {
  ScopedLogSink quiet([](const std::string&, int) {});
  std::string why;
  const std::string dir = test::SharedFixtureDir("ldm/generated-mbr.tar.xz", why);
  VANDREL_REQUIRE(!dir.empty(), why);
  VANDREL_REQUIRE(test::HaveTool("sha256sum"), "sha256sum is missing");
  const nlohmann::json manifest = GeneratedManifest();
  struct Case {
    std::vector<std::string> images;
    std::vector<std::string> readable;  // volumes that must read back whole
    std::vector<std::string> metadata;  // volumes none of whose disks is there
  };
  // Three cases. With all three disks, every volume reads. Without disk 2, Volume2 and Volume3
  // leave the readable set but are not metadata. With disk 1 alone, Volume3 has none of its disks
  // and is metadata, while Volume2 and Volume4 are neither readable nor metadata.
  const Case cases[] = {
      {{"ldm-mbr-disk1.img", "ldm-mbr-disk2.img", "ldm-mbr-disk3.img"},
       {"Volume1", "Volume2", "Volume3", "Volume4", "Volume5"},
       {}},
      {{"ldm-mbr-disk3.img", "ldm-mbr-disk1.img"}, {"Volume1", "Volume4", "Volume5"}, {}},
      {{"ldm-mbr-disk1.img"}, {"Volume1", "Volume5"}, {"Volume3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.images.size());
    auto devices = test::OpenImageFiles(dir, c.images);
    // Every volume in the manifest is listed, whichever disks are present.
    ASSERT_EQ(LdmVolumes(*devices).size(), manifest.at("volumes").size());
    for (const auto& expected : manifest.at("volumes")) {
      const std::string name = expected.at("name");
      SCOPED_TRACE(name);
      TRaidVolume* volume = VolumeNamed(*devices, expected.at("hint"));
      ASSERT_NE(volume, nullptr);
      EXPECT_EQ(volume->SectorCount, expected.at("size_sectors").get<std::int64_t>());
      EXPECT_EQ(volume->StorageSource, ssLdm);
      // Metadata must agree on the volume and on its partition 0.
      const bool metadata = std::find(c.metadata.begin(), c.metadata.end(), name) != c.metadata.end();
      EXPECT_EQ(volume->Metadata, metadata);
      ASSERT_NE(volume->GetPartition(0), nullptr);
      EXPECT_EQ(volume->GetPartition(0)->Metadata, metadata);
      // Volumes outside the readable set get only the size, source and metadata checks; they are
      // not dumped.
      if (std::find(c.readable.begin(), c.readable.end(), name) == c.readable.end()) continue;
      const std::string path = ScratchPath(name + ".img");
      ASSERT_TRUE(DumpVolume(*volume, path));
      EXPECT_EQ(MisplacedSectors(path, name), 0);
      EXPECT_EQ(Sha256(path), expected.at("sha256_of_volume").get<std::string>());
    }
  }
}

// The Windows volumes: listed with ldmtool's type, size and members, the
// ones without any disk as metadata, and each readable one holds the NTFS
// file system that ntfs-3g's tools can list (its size and member order are
// then right to the last sector).
TEST(LdmManager, Windows2003Volumes) {
  ScopedLogSink quiet([](const std::string&, int) {});
  std::string why;
  const std::string dir = test::SharedFixtureDir("ldm/windows-2003r2.tar.xz", why);
  VANDREL_REQUIRE(!dir.empty(), why);
  VANDREL_REQUIRE(test::HaveTool("ntfsinfo"), "ntfs-3g's ntfsinfo is missing");
  // Each set has its own ldmtool view, which gives the images to open and the volumes, partitions
  // and disks, with each disk's presence.
  for (const char* set : {"simple", "spanned", "striped", "mirrored", "raid5"}) {
    SCOPED_TRACE(set);
    const test::LdmtoolView view = test::LoadLdmtoolView(std::string(VANDREL_SHARED_FIXTURES) +
                                                         "/ldm/windows-2003r2-" + set + ".ldmtool.json");
    auto devices = test::OpenImageFiles(dir, view.images);
    ASSERT_EQ(LdmVolumes(*devices).size(), view.volumes.size());
    for (const auto& expected : view.volumes) {
      SCOPED_TRACE(expected.name);
      TRaidVolume* volume = VolumeNamed(*devices, expected.hint);
      ASSERT_NE(volume, nullptr);
      const TRaidInfo& info = volume->Information();
      EXPECT_EQ(info.Type, test::LdmtoolType(expected.type));
      EXPECT_EQ(volume->SectorCount, expected.size);
      ASSERT_EQ(info.Members.size(), expected.partitions.size());
      // all and any are taken over the disks behind the volume's partitions. Metadata is expected
      // exactly when no member disk is present, and the dump runs only when every member disk is.
      bool all = true;
      bool any = false;
      for (const auto& partitionName : expected.partitions) {
        const auto& disk = view.disks.at(view.partitions.at(partitionName).disk);
        all = all && disk.present;
        any = any || disk.present;
      }
      EXPECT_EQ(volume->Metadata, !any);
      // Every member there (RAID-5: all but one) makes the volume readable.
      if (!all) continue;
      const std::string path = ScratchPath(std::string(set) + "-" + expected.name + ".img");
      ASSERT_TRUE(DumpVolume(*volume, path));
      std::string output;
      EXPECT_TRUE(test::RunCommand("ntfsinfo -m '" + path + "' 2>&1", output)) << output;
      // This line in ntfsinfo's output shows that the tool read the dump as NTFS, which needs the
      // volume's size and member order to be right.
      EXPECT_NE(output.find("Volume Size in Clusters"), std::string::npos) << output;
      // Our own reader on the volume reads the file ntfs-3g reads; it stays
      // open while the device manager goes away with the disks under it.
      std::string theirs;
      ASSERT_TRUE(test::RunCommand("ntfscat '" + path + "' test.txt", theirs));
      ASSERT_TRUE(devices->CreateReader(volume, false, TReaderChoice::kByKind));
      ASSERT_NE(volume->Reader, nullptr);
      TFileEntry entry;
      ASSERT_TRUE(volume->Reader->LookupPath("/test.txt", entry, true, nullptr));
      std::unique_ptr<FileReader> file = volume->Reader->OpenFile(entry);
      ASSERT_NE(file, nullptr);
      // One ReadAt of at most 64 bytes is made, and the string is cut to the bytes returned. The
      // match with ntfscat's output therefore needs test.txt to fit in 64 bytes.
      std::string ours(64, '\0');
      const TReadResult got = file->ReadAt(0, std::span(reinterpret_cast<std::uint8_t*>(ours.data()), ours.size()));
      ours.resize(static_cast<std::size_t>(got.Bytes));
      file.reset();
      EXPECT_EQ(ours, theirs);
    }
  }
}

// Windows' RAID-5 volume with any one of its three disks missing reads the
// same bytes as with all three.
TEST(LdmManager, Windows2003Raid5WithOneDiskMissing) {
  ScopedLogSink quiet([](const std::string&, int) {});
  std::string why;
  const std::string dir = test::SharedFixtureDir("ldm/windows-2003r2.tar.xz", why);
  VANDREL_REQUIRE(!dir.empty(), why);
  VANDREL_REQUIRE(test::HaveTool("sha256sum"), "sha256sum is missing");
  const std::vector<std::string> images = {"ldm-2003r2-raid5-1.img", "ldm-2003r2-raid5-2.img", "ldm-2003r2-raid5-3.img"};
  std::string whole;
  {
    auto devices = test::OpenImageFiles(dir, images);
    TRaidVolume* volume = VolumeNamed(*devices, "I:");
    ASSERT_NE(volume, nullptr);
    ASSERT_TRUE(DumpVolume(*volume, ScratchPath("raid5-whole.img")));
    whole = Sha256(ScratchPath("raid5-whole.img"));
  }
  // Drops each disk in turn: the set without disk 1, then without 2, then without 3. Each pass
  // must be rsRecoverable and give the same digest as the whole set.
  for (std::size_t missing = 0; missing < images.size(); ++missing) {
    SCOPED_TRACE(images[missing]);
    std::vector<std::string> present = images;
    present.erase(present.begin() + static_cast<std::ptrdiff_t>(missing));
    auto devices = test::OpenImageFiles(dir, present);
    TRaidVolume* volume = VolumeNamed(*devices, "I:");
    ASSERT_NE(volume, nullptr);
    EXPECT_FALSE(volume->Metadata);
    EXPECT_EQ(volume->RaidState, rsRecoverable);
    ASSERT_TRUE(DumpVolume(*volume, ScratchPath("raid5-degraded.img")));
    EXPECT_EQ(Sha256(ScratchPath("raid5-degraded.img")), whole);
  }
}

// A database with one spanned volume "K:" of one partition (100 sectors
// from sector 10 of the data area) on disk "disk-a".
test::LdmArea OneVolumeDatabase(std::uint64_t dataStart, std::uint64_t configStart) {
  // The data area starts at dataStart and the configuration area at configStart. The partition
  // record's start of 10 puts the member's base at dataStart + 10.
  test::LdmArea area;
  area.PrivHead("disk-a", "Group", dataStart, configStart);
  area.Toc();
  area.Vmdb(100);
  // Records are linked by id: volume 1, component 2, partition 3, disk 4. The partition record
  // carries 2 and 4, the ids of the component and the disk, and the disk record names "disk-a" as
  // PrivHead does. Only the first slot of each VblkSlots result is used.
  area.Slot(test::VblkSlots(1, 1, kVblkVolume, 0x02, test::VolumeFields(1, "Volume1", 1, 100, "K:"))[0]);
  area.Slot(test::VblkSlots(2, 2, kVblkComponent, 0,
                            test::ComponentFields(2, "Volume1-01", kLdmComponentSpanned, 1, 1, 0, 0))[0]);
  area.Slot(test::VblkSlots(3, 3, kVblkPartition, 0, test::PartitionFields(3, "Disk1-01", 10, 0, 100, 2, 4, 0))[0]);
  area.Slot(test::VblkSlots(4, 4, kVblkDisk, 0, test::DiskFields(4, "Disk1", "disk-a"))[0]);
  return area;
}

// A GPT disk keeps its database in the LDM metadata partition, which need
// not be the first partition.
TEST(LdmManager, GptDiskSearchedPartitionByPartition) {
  ScopedLogSink quiet([](const std::string&, int) {});
  VANDREL_REQUIRE(test::HaveTool("sgdisk"), "sgdisk is missing");
  const std::string path = ScratchPath("gpt-ldm.img");
  std::string output;
  // Partition 1 is basic data (0700), 2 is LDM metadata (4201) at sector 4096, and 3 is LDM data
  // (4200) at 6144. The manager must look past the first partition to find the database.
  ASSERT_TRUE(test::RunCommand("rm -f '" + path + "' && truncate -s 8M '" + path + "' && sgdisk -n1:2048:+1M -t1:0700 " +
                                   "-n2:4096:+1M -t2:4201 -n3:6144:+1M -t3:4200 '" + path + "' 2>&1",
                               output))
      << output;
  std::vector<std::uint8_t> bytes = test::ReadFileBytes(path);
  const test::LdmArea area = OneVolumeDatabase(6144, 4096);
  // The database is written at byte 4096*512, the start of the metadata partition, over the image
  // that sgdisk already partitioned.
  std::copy(area.bytes.begin(), area.bytes.end(), bytes.begin() + 4096 * 512);
  test::MemoryDisk disk(bytes, 512, true);
  ASSERT_GE(disk.Partitions.size(), 3u);
  TLdmManager manager(nullptr, nullptr);
  EXPECT_TRUE(manager.DetectLdm(&disk));
  ASSERT_EQ(manager.LdmCandidates().size(), 1u);
  const TRaidInfo& info = manager.LdmCandidates()[0];
  EXPECT_EQ(info.Name, "K:");
  // A spanned component of a single partition is reported as Simple, and the vendor is the group
  // name followed by " (Dynamic Disk)".
  EXPECT_EQ(info.Type, TRaidType::Simple);
  EXPECT_EQ(info.Vendor, "Group (Dynamic Disk)");
  ASSERT_EQ(info.Members.size(), 1u);
  EXPECT_EQ(info.Members[0].Disk, &disk);
  // 6144 + 10 = 6154: the data partition's start plus the partition record's offset.
  EXPECT_EQ(MemberBase(info.Members[0]), 6144 + 10);
}

// Damaged databases on an MBR-style disk: the log names what is wrong and
// no volume comes out of it.
TEST(LdmManager, DamagedDatabaseLogsAndYieldsNothing) {
  struct Case {
    const char* what;
    std::function<void(test::LdmArea&)> damage;
    const char* line;
  };
  // Each case breaks one step on the way to the VBLKs. The header's configuration start becomes 9
  // while the area sits at 2048; the first byte of the area's second sector is zeroed; or the TOC
  // or VMDB points out of the buffer or at bytes without the magic.
  const Case cases[] = {
      {"configuration outside", [](test::LdmArea& a) { a.PrivHead("disk-a", "Group", 63, 9); },
       "uLdmManager.Detect: TocBlock не попадает в буфер, Storage: Memory disk"},
      {"no TOCBLOCK", [](test::LdmArea& a) { a.bytes[512] = 0; }, "uLdmManager.Detect: TocBlock<>MAGIC, Storage: Memory disk"},
      {"VMDB outside", [](test::LdmArea& a) { a.Toc(1, 4096); },
       "uLdmManager.Detect: VMDB не попадает в буфер, Storage: Memory disk"},
      {"no VMDB", [](test::LdmArea& a) { a.Toc(1, 3); }, "uLdmManager.Detect: VMDB<>MAGIC, Storage: Memory disk"},
      {"VBLKs outside", [](test::LdmArea& a) { a.Vmdb(100, 0x7FFFFFFF); },
       "uLdmManager.Detect: начало VBLK не попадает в буфер, Storage: Memory disk"},
  };
  for (const Case& c : cases) {
    test::LdmArea area = OneVolumeDatabase(63, 2048);
    c.damage(area);
    // 2048 zero sectors come first, so the area starts at sector 2048, the configStart that
    // OneVolumeDatabase was given.
    std::vector<std::uint8_t> bytes(2048 * 512);
    bytes.insert(bytes.end(), area.bytes.begin(), area.bytes.end());
    test::MemoryDisk disk(bytes);
    std::vector<std::string> lines;
    // The sink lives for one iteration, so each case must log exactly its own line and nothing
    // else.
    ScopedLogSink sink([&](const std::string& line, int) { lines.push_back(line); });
    TLdmManager manager(nullptr, nullptr);
    EXPECT_FALSE(manager.DetectLdm(&disk)) << c.what;
    EXPECT_TRUE(manager.LdmCandidates().empty()) << c.what;
    EXPECT_EQ(lines, std::vector<std::string>{c.line}) << c.what;
    // Detection must leave the disk's open count at zero, whether or not it opens the disk.
    EXPECT_EQ(disk.openCount, 0) << c.what;
  }
  // The intact database, for contrast.
  test::LdmArea area = OneVolumeDatabase(63, 2048);
  std::vector<std::uint8_t> bytes(2048 * 512);
  bytes.insert(bytes.end(), area.bytes.begin(), area.bytes.end());
  test::MemoryDisk disk(bytes);
  TLdmManager manager(nullptr, nullptr);
  EXPECT_TRUE(manager.DetectLdm(&disk));
  ASSERT_EQ(manager.LdmCandidates().size(), 1u);
  // 63 + 10 = 73: the data-area start plus the partition's offset.
  EXPECT_EQ(MemberBase(manager.LdmCandidates()[0].Members[0]), 63 + 10);
}

}  // namespace
}  // namespace vandrel
