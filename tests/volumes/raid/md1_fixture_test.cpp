// The md 1.x reference sets written by the Linux md driver and mdadm:
// every set assembles from its member images, healthy and with every
// survivable set of members missing, and reads back byte for byte; with
// too many missing it is "Broken" and its reads fail. Every member's
// superblock reads as mdadm --examine shows it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "common/endian.h"
#include "common/func.h"
#include "common/log.h"
#include "devices/device_manager.h"
#include "volumes/raid/md_superblock.h"
#include "volumes/raid/raid_detect.h"
#include "volumes/raid/raid_detect_linux.h"
#include "volumes/raid/raid_manager.h"
#include "support/cli_run.h"
#include "support/fixtures.h"
#include "support/memory_disk.h"

namespace vandrel {
namespace {

namespace fs = std::filesystem;

// One reference set as its manifest describes it: `sha256` is the hash of the whole array's bytes,
// `sectors` its size and `level` md's level string, which decides which fatal member sets the
// Broken test builds.
struct MdSet {
  std::string stem;
  std::string name;  // the name in every sector's text
  std::string sha256;
  std::int64_t sectors = 0;
  std::string level;
  std::vector<std::string> images;  // in slot order
  // Each entry is a set of member file names, as FileName gives them, that may all be missing at
  // once with the array still whole; Assemble matches `missing` against these bare names, not
  // against full paths.
  std::vector<std::set<std::string>> survivable;
};

// Unpacks the shared archive for `stem` and reads only the first array of its manifest, with
// images taken in the manifest's member order; when the archive is not available `why` holds the
// reason and the returned set has no images, which every caller turns into a skip through
// VANDREL_REQUIRE.
MdSet LoadMdSet(const std::string& stem, std::string& why) {
  MdSet set;
  const std::string folder = test::SharedFixtureDir("linux/" + stem + ".tar.zst", why);
  // Leaving `images` empty is the only failure signal callers check.
  if (folder.empty()) return set;
  std::ifstream in(fs::path(VANDREL_SHARED_FIXTURES) / "linux" / (stem + ".manifest.json"));
  const nlohmann::json manifest = nlohmann::json::parse(in);
  const auto& array = manifest["arrays"][0];
  set.stem = stem;
  set.name = array["name"];
  set.sha256 = array["sha256_guest"];
  set.sectors = array["size_sectors"];
  set.level = array["level"];
  for (const auto& member : array["members"])
    set.images.push_back((fs::path(folder) / stem / member["image"].get<std::string>()).string());
  for (const auto& missing : array["redundancy"]["survivable_missing_member_sets"]) {
    std::set<std::string> names;
    for (const auto& image : missing["missing_images"]) names.insert(image.get<std::string>());
    set.survivable.push_back(names);
  }
  return set;
}

// "/x/md12-linear/m0.img" becomes "m0.img", the form the manifest's missing lists and the
// hard-coded fatal sets use.
std::string FileName(const std::string& path) { return fs::path(path).filename().string(); }

// Array sector `n` as the reference sets fill it: its text, then bytes
// (n*7+i) & 0xFF, then n as a 64-bit number.
void PatternSector(const std::string& name, std::int64_t n, std::uint8_t* out) {
  const std::string text = "ARRAY " + name + " LBA " + std::to_string(n) + "\n";
  std::memcpy(out, text.data(), text.size());
  for (std::size_t i = text.size(); i < 504; ++i) out[i] = static_cast<std::uint8_t>((n * 7 + static_cast<std::int64_t>(i)) & 0xFF);
  for (int b = 0; b < 8; ++b) out[504 + b] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(n) >> (8 * b));
}

// Sectors that failed to read or differ from the pattern.
std::int64_t WrongSectors(TStorage& array, const MdSet& set, std::string& first) {
  constexpr std::int32_t kBlock = 512;
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(kBlock) * 512);
  std::uint8_t expected[512];
  std::int64_t wrong = 0;
  // The last block is shorter: 1300 sectors read as 512, 512 and 276.
  for (std::int64_t at = 0; at < set.sectors; at += kBlock) {
    const auto count = static_cast<std::int32_t>(std::min<std::int64_t>(kBlock, set.sectors - at));
    const bool ok = array.ReadSectors(buffer.data(), count, at);
    for (std::int32_t i = 0; i < count; ++i) {
      PatternSector(set.name, at + i, expected);
      if (!ok || std::memcmp(buffer.data() + static_cast<std::size_t>(i) * 512, expected, 512) != 0)
        if (wrong++ == 0)
          first = "sector " + std::to_string(at + i) + (ok ? ": " + std::string(reinterpret_cast<const char*>(
                                                                                 buffer.data() + i * 512), 30)
                                                          : std::string(" unread"));
    }
  }
  return wrong;
}

// `array` points into the manager's raid bus, so it is valid only while `manager` lives; it stays
// null unless assembly produced exactly one raid device.
struct Assembled {
  std::unique_ptr<TDeviceManager> manager;
  TRaidDevice* array = nullptr;
};

// Adds every image whose file name is not in `missing`, then refreshes the raid slot so the added
// members are grouped into arrays.
Assembled Assemble(const MdSet& set, const std::set<std::string>& missing) {
  Assembled a;
  a.manager = std::make_unique<TDeviceManager>(DeviceManagerOptions{false});
  for (const std::string& image : set.images)
    if (missing.count(FileName(image)) == 0) a.manager->AddByPath(image);
  TBusManager* raid = a.manager->Manager(kSlotRaid);
  a.manager->RefreshManager(raid);
  // A result of zero or several raid devices leaves `array` null, and the tests' ASSERT_NE then
  // fails that variant.
  if (raid->DeviceCount() == 1) a.array = dynamic_cast<TRaidDevice*>(raid->GetDevice(0));
  return a;
}

// Each stem names both a fixture archive and a manifest under the shared "linux" folder.
const char* const kSets[] = {"md12-raid5-ls4", "md12-raid6-4", "md12-raid10-f2", "md10-raid1", "md12-linear"};

class MdReferenceSet : public ::testing::TestWithParam<const char*> {};

// The first variant is the empty set, the healthy array, followed by every survivable set from the
// manifest; each one is assembled afresh from its own device manager.
TEST_P(MdReferenceSet, ReadsBackHealthyAndWithEverySurvivableSetMissing) {
  std::string why;
  const MdSet set = LoadMdSet(GetParam(), why);
  VANDREL_REQUIRE(!set.images.empty(), why);
  // The sink's function does nothing, so log output raised while assembling and reading is
  // dropped.
  ScopedLogSink quiet([](const std::string&, int) {});
  std::vector<std::set<std::string>> variants{{}};
  variants.insert(variants.end(), set.survivable.begin(), set.survivable.end());
  for (const auto& missing : variants) {
    std::string label = "missing:";
    for (const auto& m : missing) label += " " + m;
    SCOPED_TRACE(label);
    Assembled a = Assemble(set, missing);
    ASSERT_NE(a.array, nullptr);
    EXPECT_EQ(a.array->GetName(true), "(none):0");
    // Any missing member must leave the array Recoverable, never Ok or Broken.
    EXPECT_EQ(a.array->RaidState, missing.empty() ? rsOk : rsRecoverable);
    EXPECT_EQ(a.array->SectorCount, set.sectors);
    ASSERT_TRUE(a.array->Open(true, false, false));
    std::string first;
    EXPECT_EQ(WrongSectors(*a.array, set, first), 0) << first;
    // Closed before `a` goes out of scope and its manager is destroyed at the end of the
    // iteration.
    a.array->Close(false);
  }
}

// One member more than the array can lose: "Broken", and reads fail rather
// than hand out anything.
TEST_P(MdReferenceSet, TooManyMissingIsBrokenAndReadsFail) {
  std::string why;
  const MdSet set = LoadMdSet(GetParam(), why);
  VANDREL_REQUIRE(!set.images.empty(), why);
  ScopedLogSink quiet([](const std::string&, int) {});
  std::vector<std::set<std::string>> fatal;
  const auto n = set.images.size();
  // The first loop puts each member alone into its own set; the second replaces each set with all
  // the other members, so each fatal set leaves exactly one member present.
  if (set.level == "raid6") {
    for (std::size_t keep = 0; keep < n; ++keep) fatal.push_back({FileName(set.images[keep])});
    // Three of four missing: only one left.
    for (auto& s : fatal) {
      std::set<std::string> others;
      for (const auto& image : set.images)
        if (s.count(FileName(image)) == 0) others.insert(FileName(image));
      s = others;
    }
  } else if (set.level == "raid10") {
    // Every neighbouring pair in slot order, wrapping from m3 to m0; the names assume the set has
    // four members called m0 to m3.
    fatal = {{"m0.img", "m1.img"}, {"m1.img", "m2.img"}, {"m2.img", "m3.img"}, {"m3.img", "m0.img"}};
  } else if (set.level == "raid5") {
    // Two members out of four are more than single parity can rebuild.
    fatal = {{"m0.img", "m1.img"}, {"m2.img", "m3.img"}};
  } else if (set.level == "raid1") {
    GTEST_SKIP() << "one mirror half alone holds everything";
  } else {
    // Any other level, here the linear set: each member missing alone.
    for (const auto& image : set.images) fatal.push_back({FileName(image)});
  }
  for (const auto& missing : fatal) {
    std::string label = "missing:";
    for (const auto& m : missing) label += " " + m;
    SCOPED_TRACE(label);
    Assembled a = Assemble(set, missing);
    ASSERT_NE(a.array, nullptr);
    EXPECT_EQ(a.array->RaidState, rsBroken);
    // A broken array may refuse to open, and that is accepted; only when it opens are its reads
    // checked.
    if (!a.array->Open(true, false, false)) continue;
    std::string first;
    std::vector<std::uint8_t> buffer(512 * 512);
    // Some reads fail; none hands out bytes that are not the array's.
    std::int64_t failed = 0;
    std::uint8_t expected[512];
    for (std::int64_t at = 0; at < set.sectors; at += 512) {
      const auto count = static_cast<std::int32_t>(std::min<std::int64_t>(512, set.sectors - at));
      // A failed read is counted once per 512-sector block; a read that succeeds must match the
      // pattern in every sector.
      if (!a.array->ReadSectors(buffer.data(), count, at)) {
        ++failed;
        continue;
      }
      for (std::int32_t i = 0; i < count; ++i) {
        PatternSector(set.name, at + i, expected);
        ASSERT_EQ(std::memcmp(buffer.data() + static_cast<std::size_t>(i) * 512, expected, 512), 0)
            << "sector " << at + i;
      }
    }
    // At least one block must fail, so a broken array cannot pass by serving everything.
    EXPECT_GT(failed, 0);
    a.array->Close(false);
  }
}

// mdadm --examine's "Key : value" lines.
std::map<std::string, std::string> Examine(const std::string& image) {
  std::string out;
  std::map<std::string, std::string> fields;
  // Examining reads the image file only; no config is read and no array started.
  if (!test::RunCommand("mdadm --examine --config=/dev/null " + test::ShellQuote(image) + " 2>&1", out)) return fields;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    const auto colon = line.find(" : ");
    if (colon == std::string::npos) continue;
    const auto begin = line.find_first_not_of(' ');
    fields[line.substr(begin, colon - begin)] = line.substr(colon + 3);
  }
  return fields;
}

// Levels 5 and 6 map layouts 0 to 3 to mdadm's parity names. For level 10 the low byte is the near
// count and the next byte the far count, shown as "offset" when bit 0x10000 is set, each printed
// only when over 1: 0x102 gives "near=2", 0x10201 gives "offset=2" and 0x202 gives "near=2,
// far=2". Any other case yields an empty string.
std::string MdLayoutName(const TMdSuperblock1& s) {
  static const char* const kParity[] = {"left-asymmetric", "right-asymmetric", "left-symmetric", "right-symmetric"};
  if ((s.Level == 5 || s.Level == 6) && s.Layout < 4) return kParity[s.Layout];
  if (s.Level == 10) {
    std::string text;
    if ((s.Layout & 0xFF) > 1) text += "near=" + std::to_string(s.Layout & 0xFF);
    if (((s.Layout >> 8) & 0xFF) > 1)
      text += std::string(text.empty() ? "" : ", ") + ((s.Layout & 0x10000) != 0 ? "offset=" : "far=") +
              std::to_string((s.Layout >> 8) & 0xFF);
    return text;
  }
  return {};
}

// Each member's superblock is located from the image's first kMd1HeadBytes and last
// kRaidTailBytes, with the whole image also given as a disk, and each field is compared with
// mdadm's text for that member.
TEST_P(MdReferenceSet, EveryMembersSuperblockReadsAsMdadmExaminesIt) {
  std::string why;
  const MdSet set = LoadMdSet(GetParam(), why);
  VANDREL_REQUIRE(!set.images.empty(), why);
  VANDREL_REQUIRE(test::HaveTool("mdadm"), "mdadm missing");
  for (const std::string& image : set.images) {
    SCOPED_TRACE(image);
    const std::map<std::string, std::string> mdadm = Examine(image);
    ASSERT_FALSE(mdadm.empty());
    test::MemoryDisk disk(test::ReadFileBytes(image));
    const std::vector<std::uint8_t>& bytes = disk.Bytes();
    const auto head = std::span<const std::uint8_t>(bytes).first(kMd1HeadBytes);
    const auto tail = std::span<const std::uint8_t>(bytes).last(kRaidTailBytes);
    const auto found = FindMd1Superblock(head, tail, &disk);
    ASSERT_TRUE(found.has_value());
    const TMdSuperblock1& s = *found;
    // 2048 becomes "2048 sectors", the form mdadm prints.
    const auto sectors = [](std::uint64_t n) { return std::to_string(n) + " sectors"; };
    EXPECT_EQ(mdadm.at("Version"), Md1VersionName(s.Minor));
    EXPECT_EQ(mdadm.at("Feature Map"), Sprintf("0x%x", s.FeatureMap));
    EXPECT_EQ(mdadm.at("Array UUID"), MdUuidText(s.SetUuid));
    EXPECT_EQ(mdadm.at("Device UUID"), MdUuidText(s.DeviceUuid));
    // Compared as a prefix, so mdadm's line may carry more text after the set's name.
    EXPECT_TRUE(mdadm.at("Name").starts_with(s.SetName)) << mdadm.at("Name");
    EXPECT_EQ(mdadm.at("Raid Level"), MdLevelName(s.Level));
    EXPECT_EQ(mdadm.at("Raid Devices"), std::to_string(s.RaidDisks));
    EXPECT_TRUE(mdadm.at("Avail Dev Size").starts_with(sectors(s.DataSize))) << mdadm.at("Avail Dev Size");
    EXPECT_EQ(mdadm.at("Super Offset"), sectors(s.SuperOffset));
    // These fields are compared only when mdadm printed them for this member.
    if (mdadm.count("Data Offset") != 0) { EXPECT_EQ(mdadm.at("Data Offset"), sectors(s.DataOffset)); }
    EXPECT_EQ(mdadm.at("Events"), std::to_string(s.Events));
    // Lower-case hex with no "0x", followed by " - correct".
    EXPECT_EQ(mdadm.at("Checksum"), Sprintf("%x - correct", s.Checksum));
    EXPECT_EQ(mdadm.at("Device Role"), "Active device " + std::to_string(s.Role()));
    // The chunk size is held in sectors: 1024 sectors give "512K".
    if (mdadm.count("Chunk Size") != 0) { EXPECT_EQ(mdadm.at("Chunk Size"), std::to_string(s.ChunkSize / 2) + "K"); }
    if (mdadm.count("Layout") != 0) { EXPECT_EQ(mdadm.at("Layout"), MdLayoutName(s)); }
    if (mdadm.count("Used Dev Size") != 0) { EXPECT_TRUE(mdadm.at("Used Dev Size").starts_with(sectors(s.Size))); }
    if (mdadm.count("Bad Block Log") != 0) {
      EXPECT_EQ(mdadm.at("Bad Block Log"), std::to_string(s.BadBlockLogSize * 64) + " entries available at offset " +
                                               std::to_string(s.BadBlockLogOffset) + " sectors");
    }
  }
}

// gtest parameter names allow only letters, digits and underscores, so "md12-raid5-ls4" becomes
// "md12_raid5_ls4".
INSTANTIATE_TEST_SUITE_P(Sets, MdReferenceSet, ::testing::ValuesIn(kSets),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                           std::string name = param.param;
                           for (char& c : name)
                             if (c == '-') c = '_';
                           return name;
                         });

// The program as a user runs it: the member images given with --image, the
// raw array written by `cat` hashes as the kernel's did, healthy and with a
// member missing; `info` names each member's role, offset, state and events.
TEST(MdCli, CatOfEveryReferenceSetHashesAsTheKernelsArray) {
  VANDREL_REQUIRE(test::HaveTool("sha256sum"), "sha256sum missing");
  // The standard error of every run goes to this one file.
  const fs::path errors = fs::path(VANDREL_FIXTURE_CACHE) / "md-cli.err";
  for (const char* stem : kSets) {
    SCOPED_TRACE(stem);
    std::string why;
    const MdSet set = LoadMdSet(stem, why);
    VANDREL_REQUIRE(!set.images.empty(), why);
    // The second pass leaves out slot 1's image, and runs only when the manifest lists any
    // survivable set.
    for (std::size_t leaveOut = 0; leaveOut <= (set.survivable.empty() ? 0 : 1); ++leaveOut) {
      std::string arguments = "--images-only";
      std::size_t given = 0;
      for (std::size_t i = 0; i < set.images.size(); ++i) {
        if (leaveOut == 1 && i == 1) continue;
        arguments += " --image " + test::ShellQuote(set.images[i]);
        ++given;
      }
      // The array follows its members in the list.
      const std::string address = std::to_string(given);
      const test::CliRun cat = test::RunCli(arguments + " cat " + address + " | sha256sum", errors);
      ASSERT_TRUE(cat.ok) << cat.err;
      // The first 64 characters of sha256sum's output are the hex digest.
      EXPECT_EQ(cat.out.substr(0, 64), set.sha256) << "without member 1: " << leaveOut << cat.err;
    }
  }
  std::string why;
  const MdSet set = LoadMdSet("md12-raid5-ls4", why);
  // Kept for the `info` run at the end: JSON output, with every member except slot 2.
  std::string arguments = "--images-only --json";
  for (std::size_t i = 0; i < set.images.size(); ++i)
    if (i != 2) arguments += " --image " + test::ShellQuote(set.images[i]);
  // A member whose chunk size is no power of two: listed with the reason, Broken.
  const fs::path refused = fs::path(VANDREL_FIXTURE_CACHE) / "md-chunk-96.img";
  {
    // md 1.2 places the superblock 4 KiB into the member. The chunk size field at byte 88 is set
    // to 96, then the checksum at byte 216 is recomputed from the superblock and the value at byte
    // 220, so the altered superblock still checks and only the chunk size is wrong.
    std::vector<std::uint8_t> bytes = test::ReadFileBytes(set.images[0]);
    const std::size_t sb = 4096;
    for (int b = 0; b < 4; ++b) bytes[sb + 88 + static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(96 >> (8 * b));
    const std::uint32_t sum = Md1Checksum(std::span<const std::uint8_t>(bytes).subspan(sb, kMd1SuperblockBytes),
                                          Le32(bytes, sb + 220));
    for (int b = 0; b < 4; ++b) bytes[sb + 216 + static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(sum >> (8 * b));
    std::ofstream(refused, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
  }
  // Listing only the altered image: entry 0 is the image and entry 1 the array assembled from it.
  const test::CliRun list =
      test::RunCli("--images-only --json --image " + test::ShellQuote(refused.string()) + " list", errors);
  ASSERT_TRUE(list.ok) << list.err;
  const auto listed = nlohmann::json::parse(list.out);
  ASSERT_GE(listed.size(), 2u);
  EXPECT_EQ(listed[1]["raid_state_name"], "Broken");
  EXPECT_EQ(listed[1]["raid_refusal"], "chunk size of 96 sectors is not a power of two");
  const test::CliRun cat = test::RunCli("--images-only --image " + test::ShellQuote(refused.string()) + " cat 1", errors);
  EXPECT_FALSE(cat.ok);

  // Slots 0, 1 and 3 were given, so the array is entry 3.
  const test::CliRun info = test::RunCli(arguments + " info 3", errors);
  ASSERT_TRUE(info.ok) << info.err;
  const auto j = nlohmann::json::parse(info.out);
  ASSERT_TRUE(j.contains("Raid")) << info.out;
  EXPECT_EQ(j["Raid"]["Status"], "Recoverable");
  EXPECT_EQ(j["Raid"]["Metadata"], "md 1.2");
  const auto& rows = j["Raid"]["rows"];
  // One row per role, with the missing slot 2 still listed.
  ASSERT_EQ(rows.size(), 4u);
  for (std::size_t r = 0; r < 4; ++r) {
    SCOPED_TRACE(r);
    EXPECT_EQ(rows[r]["Role"], std::to_string(r));
    EXPECT_EQ(rows[r]["State"], r == 2 ? "missing" : "active");
    if (r != 2) {
      // Every present member is expected to have its data start at sector 2048 and 37 events.
      EXPECT_EQ(rows[r]["Start Sector"], GroupDigits(2048));
      EXPECT_EQ(rows[r]["Events"], "37");
    }
  }
}

}  // namespace
}  // namespace vandrel
