// LVM2 volume groups written by LVM 2.03 and the device-mapper driver: every
// LV assembles from its PV images, added as a user adds them, and reads back
// as the kernel read it; a missing PV leaves the LVs on it incomplete and
// their reads failing; damaged metadata gives clean results.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "common/endian.h"
#include "common/log.h"
#include "devices/device_manager.h"
#include "storage/hard_drive.h"
#include "storage/hdd_manager.h"
#include "support/fixtures.h"
#include "support/image_devices.h"
#include "volumes/lvm/lvm_label.h"
#include "volumes/lvm/lvm_manager.h"

namespace vandrel {
namespace {

namespace fs = std::filesystem;

TRaidVolume* LvNamed(TDeviceManager& devices, const std::string& name) {
  TBusManager* lvm = devices.Manager(kSlotLvm);
  for (std::int32_t i = 0; lvm != nullptr && i < lvm->DeviceCount(); ++i)
    if (auto* volume = dynamic_cast<TRaidVolume*>(lvm->GetDevice(i)); volume && volume->Information().Name == name)
      return volume;
  return nullptr;
}

std::int32_t LvCount(TDeviceManager& devices) { return devices.Manager(kSlotLvm)->DeviceCount(); }

// Sectors that do not name their own place ("ARRAY <lv> LBA <n>"), or -1
// when a read fails.
std::int64_t MisplacedSectors(TStorage& volume, const std::string& lv) {
  if (!volume.Open(true, false, false)) return -1;
  std::vector<std::uint8_t> buffer(256 * 512);
  std::int64_t bad = 0;
  for (std::int64_t sector = 0; sector < volume.SectorCount; sector += 256) {
    const auto count = static_cast<std::int32_t>(std::min<std::int64_t>(256, volume.SectorCount - sector));
    if (!volume.ReadSectors(buffer.data(), count, sector)) {
      bad = -1;
      break;
    }
    for (std::int32_t s = 0; s < count; ++s) {
      const std::string text = "ARRAY " + lv + " LBA " + std::to_string(sector + s) + "\n";
      if (!BytesEqual(ByteSpan(buffer).subspan(static_cast<std::size_t>(s) * 512), 0, text)) ++bad;
    }
  }
  volume.Close(false);
  return bad;
}

bool ReadsAt(TStorage& volume, std::int64_t sector) {
  if (!volume.Open(true, false, false)) return false;
  std::vector<std::uint8_t> buffer(512);
  const bool ok = volume.ReadSectors(buffer.data(), 1, sector);
  volume.Close(false);
  return ok;
}

nlohmann::json Manifest(const std::string& set) {
  std::ifstream in(std::string(VANDREL_SHARED_FIXTURES) + "/linux/" + set + ".manifest.json");
  return nlohmann::json::parse(in);
}

std::string SetDir(const std::string& set, std::string& why) {
  const std::string dir = test::SharedFixtureDir("linux/" + set + ".tar.zst", why);
  return dir.empty() ? dir : dir + "/" + set;
}

// Each LV of both sets: named vg/lv, the manifest's size and kind, every
// sector where the kernel's mapping put it.
TEST(LvmManager, GroupsAssembleFromTheirPvs) {
  ScopedLogSink quiet([](const std::string&, int) {});
  for (const std::string set : {"lvm-linear", "lvm-span-striped"}) {
    SCOPED_TRACE(set);
    std::string why;
    const std::string dir = SetDir(set, why);
    VANDREL_REQUIRE(!dir.empty(), why);
    const nlohmann::json manifest = Manifest(set);
    std::vector<std::string> images;
    for (const auto& member : manifest["members"]) images.push_back(dir + "/" + member["image"].get<std::string>());
    auto devices = test::OpenImageFiles(images);
    ASSERT_EQ(LvCount(*devices), static_cast<std::int32_t>(manifest["arrays"].size()));
    for (const auto& lv : manifest["arrays"]) {
      const std::string name = lv["vg"].get<std::string>() + "/" + lv["name"].get<std::string>();
      SCOPED_TRACE(name);
      TRaidVolume* volume = LvNamed(*devices, name);
      ASSERT_NE(volume, nullptr);
      EXPECT_EQ(volume->SectorCount, lv["size_sectors"].get<std::int64_t>());
      EXPECT_EQ(volume->RaidState, rsOk);
      const bool striped = lv["level"] == "lvm striped";
      EXPECT_EQ(volume->GetName(false), name + (striped ? " (LVM striped)" : " (LVM linear)"));
      EXPECT_EQ(MisplacedSectors(*volume, lv["name"]), 0);
    }
    // The PVs are members: their disks' volumes are listed as metadata.
    THddManager* disks = devices->Disks();
    for (std::int32_t d = 0; d < disks->DeviceCount(); ++d)
      for (std::int32_t p = 0; p < disks->GetDevice(d)->PartitionCount(); ++p)
        EXPECT_TRUE(disks->GetDevice(d)->GetPartition(p)->Metadata);
  }
}

// Without its second PV the group still lists both LVs, as incomplete: the
// part of the span on the PV that is there reads, the rest fails, never
// zeros.
TEST(LvmManager, MissingPvLeavesLvsIncomplete) {
  ScopedLogSink quiet([](const std::string&, int) {});
  std::string why;
  const std::string dir = SetDir("lvm-span-striped", why);
  VANDREL_REQUIRE(!dir.empty(), why);
  auto devices = test::OpenImageFiles({dir + "/m0.img"});
  ASSERT_EQ(LvCount(*devices), 2);
  TRaidVolume* span = LvNamed(*devices, "vg1/span");
  TRaidVolume* stripe = LvNamed(*devices, "vg1/stripe");
  ASSERT_NE(span, nullptr);
  ASSERT_NE(stripe, nullptr);
  EXPECT_EQ(span->GetName(false), "vg1/span (LVM linear, incomplete)");
  EXPECT_EQ(span->SectorCount, 38912);
  EXPECT_TRUE(ReadsAt(*span, 0));
  EXPECT_TRUE(ReadsAt(*span, 24575));
  EXPECT_FALSE(ReadsAt(*span, 24576));
  EXPECT_FALSE(ReadsAt(*span, 38911));
  EXPECT_TRUE(ReadsAt(*stripe, 0));
  EXPECT_FALSE(ReadsAt(*stripe, 128));
}

// A copy of the one-PV set's image whose metadata text (or its area
// header) `edit` changes; the checksums are made right again unless
// `keepChecksums`.
std::string EditedPv(const std::string& name, const std::function<void(std::string&, std::vector<std::uint8_t>&)>& edit,
                     bool keepChecksums = false) {
  std::string why;
  const std::string dir = SetDir("lvm-linear", why);
  if (dir.empty()) return {};
  const fs::path scratch = fs::path(VANDREL_FIXTURE_CACHE) / "lvm-scratch";
  fs::create_directories(scratch);
  const std::string path = (scratch / (name + ".img")).string();
  fs::copy_file(dir + "/m0.img", path, fs::copy_options::overwrite_existing);
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  constexpr std::uint64_t kArea = 4096;
  std::vector<std::uint8_t> header(512);
  file.seekg(kArea);
  file.read(reinterpret_cast<char*>(header.data()), 512);
  const std::uint64_t textAt = Le64(header, 40);
  std::string text(Le64(header, 48), '\0');
  file.seekg(static_cast<std::streamoff>(kArea + textAt));
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  edit(text, header);
  if (!keepChecksums) {
    if (Le64(header, 48) < (1u << 20)) {
      const std::uint64_t size = text.size();
      for (int i = 0; i < 8; ++i) header[48 + i] = static_cast<std::uint8_t>(size >> (8 * i));
    }
    const std::uint32_t textCrc = LvmCrc(ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    for (int i = 0; i < 4; ++i) header[56 + i] = static_cast<std::uint8_t>(textCrc >> (8 * i));
    const std::uint32_t headerCrc = LvmCrc(ByteSpan(header).subspan(4));
    for (int i = 0; i < 4; ++i) header[i] = static_cast<std::uint8_t>(headerCrc >> (8 * i));
  }
  file.seekp(static_cast<std::streamoff>(kArea + textAt));
  file.write(text.data(), static_cast<std::streamsize>(text.size()));
  file.seekp(kArea);
  file.write(reinterpret_cast<const char*>(header.data()), 512);
  return path;
}

void Replace(std::string& text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

// Damaged metadata: no group, or the group with what can still be trusted;
// never a crash, a hang or bytes that are not the LV's.
TEST(LvmManager, DamagedMetadataGivesCleanResults) {
  ScopedLogSink quiet([](const std::string&, int) {});
  struct Case {
    const char* what;
    std::function<void(std::string&, std::vector<std::uint8_t>&)> edit;
    bool keepChecksums;
    std::int32_t lvs;
    bool lvBReads;
  };
  const Case cases[] = {
      {"unbalanced braces", [](std::string& t, auto&) { Replace(t, "logical_volumes {", "logical_volumes {{"); },
       false, 0, false},
      {"1 GiB claimed size",
       [](std::string&, std::vector<std::uint8_t>& h) {
         for (int i = 0; i < 8; ++i) h[48 + i] = static_cast<std::uint8_t>((std::uint64_t{1} << 30) >> (8 * i));
       },
       false, 0, false},
      {"text checksum wrong", [](std::string& t, auto&) { Replace(t, "seqno = 3", "seqno = 4"); }, true, 0, false},
      {"segment past its PV", [](std::string& t, auto&) { Replace(t, "pe_count = 5", "pe_count = 2"); }, false, 2,
       false},
      {"unknown PV", [](std::string& t, auto&) { Replace(t, "\"pv0\", 1", "\"pv9\", 1"); }, false, 2, false},
      {"unchanged", [](std::string&, auto&) {}, false, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = EditedPv(c.what, c.edit, c.keepChecksums);
    VANDREL_REQUIRE(!path.empty(), "lvm-linear set missing");
    auto devices = test::OpenImageFiles({path});
    ASSERT_EQ(LvCount(*devices), c.lvs);
    if (c.lvs == 0) continue;
    TRaidVolume* a = LvNamed(*devices, "vg0/lv_a");
    TRaidVolume* b = LvNamed(*devices, "vg0/lv_b");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(MisplacedSectors(*a, "lv_a"), 0);
    EXPECT_EQ(ReadsAt(*b, 0), c.lvBReads);
  }
}

// vslvminfo's view of a PV image as lines of one form ("VG name id seq
// extent-bytes", "PV name id", "LV name id", "SEG offset size stripes",
// "STRIPE pv offset"), ids without dashes.
std::vector<std::string> VslvmView(const std::string& output) {
  std::vector<std::string> lines;
  std::map<std::string, std::string> fields;
  std::string block;
  const auto number = [](const std::string& value) {
    const auto open = value.rfind('(');
    return open == std::string::npos ? value : value.substr(open + 1, value.find_first_of(" )", open) - open - 1);
  };
  const auto flush = [&] {
    if (block == "VG")
      lines.push_back("VG " + fields["Name"] + " " + LvmUuidWithoutDashes(fields["Identifier"]) + " " +
                      fields["Sequence number"] + " " + number(fields["Extent size"]));
    else if (block == "PV")
      lines.push_back("PV " + fields["Name"] + " " + LvmUuidWithoutDashes(fields["Identifier"]));
    else if (block == "LV")
      lines.push_back("LV " + fields["Name"] + " " + LvmUuidWithoutDashes(fields["Identifier"]));
    else if (block == "SEG")
      lines.push_back("SEG " + number(fields["Offset"]) + " " + number(fields["Size"]) + " " +
                      fields["Number of stripes"]);
    else if (block == "STRIPE")
      lines.push_back("STRIPE " + fields["Physical volume"] + " " + number(fields["Data area offset"]));
    fields.clear();
  };
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    const auto start = line.find_first_not_of('\t');
    if (start == std::string::npos) continue;
    line = line.substr(start);
    const auto colon = line.find(':');
    const std::string key = colon == std::string::npos ? line : line.substr(0, colon);
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    value.erase(0, value.find_first_not_of("\t "));
    std::string next;
    if (key == "Volume Group (VG)") next = "VG";
    else if (key == "Physical Volume (PV)") next = "PV";
    else if (key == "Logical Volume (LV)") next = "LV";
    else if (key == "Segment") next = "SEG";
    else if (key == "Stripe") next = "STRIPE";
    if (!next.empty()) {
      flush();
      block = next;
    } else {
      fields[key] = value;
    }
  }
  flush();
  return lines;
}

std::vector<std::string> OurView(const TLvmGroup& group) {
  const TLvmVg& vg = group.vg;
  const std::int64_t extent = vg.extentSize * 512;
  std::vector<std::string> lines{"VG " + vg.name + " " + LvmUuidWithoutDashes(vg.id) + " " +
                                 std::to_string(vg.seqno) + " " + std::to_string(extent)};
  for (const TLvmPv& pv : vg.pvs) lines.push_back("PV " + pv.name + " " + pv.uuid);
  for (const TLvmLv& lv : vg.lvs) {
    lines.push_back("LV " + lv.name + " " + LvmUuidWithoutDashes(lv.id));
    for (const TLvmSegment& segment : lv.segments) {
      lines.push_back("SEG " + std::to_string(segment.startExtent * extent) + " " +
                      std::to_string(segment.extentCount * extent) + " " + std::to_string(segment.stripeCount));
      for (const TLvmArea& area : segment.areas)
        lines.push_back("STRIPE " + area.name + " " + std::to_string(area.startExtent * extent));
    }
  }
  return lines;
}

// Our volume group and LVs are the ones vslvminfo reads from the same PV
// image. (vslvminfo 20181227 cannot read a list of several stripes, so the
// two-PV set is checked against the manifest above instead.)
TEST(LvmManager, AgreesWithVslvminfo) {
  ScopedLogSink quiet([](const std::string&, int) {});
  VANDREL_REQUIRE(test::HaveTool("vslvminfo"), "vslvminfo (libvslvm-utils) is missing");
  std::string why;
  const std::string dir = SetDir("lvm-linear", why);
  VANDREL_REQUIRE(!dir.empty(), why);
  std::string output;
  ASSERT_TRUE(test::RunCommand("vslvminfo '" + dir + "/m0.img'", output));
  auto devices = test::OpenImageFiles({dir + "/m0.img"});
  auto* lvm = dynamic_cast<TLvmManager*>(devices->Manager(kSlotLvm));
  ASSERT_NE(lvm, nullptr);
  ASSERT_EQ(lvm->Groups().size(), 1u);
  EXPECT_EQ(OurView(lvm->Groups()[0]), VslvmView(output)) << output;
}

}  // namespace
}  // namespace vandrel
