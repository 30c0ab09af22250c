// `vandrel-cli list` on a partitioned image: partition rows with their
// labels, free space only with --all.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "mount/system_view.h"
#include "storage/partition_info.h"
#include "support/fixtures.h"

namespace vandrel {
namespace {

nlohmann::json ListJson(const std::string& image, bool all) {
  std::string out;
  const std::string command = std::string(VANDREL_CLI_PATH) + " --images-only --json --image '" + image + "' list" +
                              (all ? " --all" : "");
  EXPECT_TRUE(test::RunCommand(command, out)) << command;
  return nlohmann::json::parse(out);
}

TEST(CliList, PartitionRowsAndFreeSpaceWithAll) {
  VANDREL_FIXTURE(image, "mbr_extended");
  const nlohmann::json plain = ListJson(image, false);
  const nlohmann::json all = ListJson(image, true);
  auto rows = [](const nlohmann::json& list, int kind) {
    std::vector<nlohmann::json> out;
    for (const auto& row : list)
      if (row["kind"] == kind) out.push_back(row);
    return out;
  };
  ASSERT_EQ(rows(plain, pkMbr).size(), 4u);
  EXPECT_EQ(rows(plain, pkMbr)[0]["label"], "PRIMARYFAT");
  EXPECT_EQ(rows(plain, pkMbr)[0]["start"], 2048);
  EXPECT_EQ(rows(plain, pkMbr)[0]["sectors"], 20480);
  EXPECT_EQ(rows(plain, pkMbr)[0]["type_name"], "FAT 16");
  EXPECT_TRUE(rows(plain, pkUnallocated).empty());
  EXPECT_EQ(rows(all, pkUnallocated).size(), 5u);
}

// A disk cut short in its ext2 logical drive: the partition is listed as
// lying beyond the end of the disk, `ls` of it exits 1 saying so, and `cat`
// of the raw partition writes what the disk holds and stops there with an
// error instead of going on with zeros.
TEST(CliList, PartitionsBeyondTheEndOfTheDisk) {
  VANDREL_FIXTURE(image, "mbr_extended");
  const std::string cut = ::testing::TempDir() + "vandrel_cut_disk.img";
  constexpr std::int64_t kKept = 60000;  // sectors; the ext2 drive spans 47104..67583
  std::string out;
  ASSERT_TRUE(test::RunCommand("head -c " + std::to_string(kKept * 512) + " '" + image + "' > '" + cut + "'", out));
  std::string addr;
  for (const auto& row : ListJson(cut, false)) {
    if (row["kind"] != pkMbr) continue;
    const bool beyond = row["start"].get<std::int64_t>() + row["sectors"].get<std::int64_t>() > kKept;
    EXPECT_EQ(row["beyond_disk_end"], beyond) << row.dump();
    if (row["start"] == 47104) addr = row["addr"].get<std::string>();
  }
  ASSERT_FALSE(addr.empty());
  const std::string cli = std::string(VANDREL_CLI_PATH) + " --images-only --image '" + cut + "' ";
  ASSERT_TRUE(test::RunCommand(cli + "list", out));
  EXPECT_NE(out.find("beyond the end of the disk"), std::string::npos) << out;
  EXPECT_FALSE(test::RunCommand(cli + "ls " + addr + " / 2>&1", out));
  EXPECT_NE(out.find("lie beyond the end of the disk"), std::string::npos) << out;
  ASSERT_TRUE(test::RunCommand(cli + "cat " + addr + " 2>/dev/null | wc -c", out));
  EXPECT_EQ(std::stoll(out), (kKept - 47104) * 512);
  std::string status;
  test::RunCommand(cli + "cat " + addr + " >/dev/null 2>&1; echo $?", status);
  EXPECT_EQ(status, "1\n");
  // Through the mount the raw partition reads to the disk's end, then fails.
  const std::string missing = test::MissingForMountTest("ext");
  VANDREL_REQUIRE(missing.empty(), missing);
  {
    const std::string folder = ::testing::TempDir() + "vandrel_cut_mount";
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(test::RunCommand(cli + "mount " + addr + " '" + folder + "' --background 2>&1", out)) << out;
    test::RunCommand("cat '" + folder + "/Storage' 2>&1 >/dev/null; echo $?", status);
    EXPECT_NE(status.find("Input/output error"), std::string::npos) << status;
    EXPECT_NE(status, "0\n");
    const std::string kept = std::to_string((kKept - 47104) * 512);
    std::string mounted, disk;
    test::RunCommand("head -c " + kept + " '" + folder + "/Storage' | sha256sum", mounted);
    test::RunCommand("tail -c +" + std::to_string(47104 * 512 + 1) + " '" + cut + "' | head -c " + kept + " | sha256sum", disk);
    EXPECT_EQ(mounted, disk);
    EXPECT_TRUE(test::UnmountWithCli(folder, out)) << out;
    std::filesystem::remove(folder);
  }
  std::remove(cut.c_str());
}

// Long names (free space on an image deep in a folder) widen the name column
// instead of pushing the other columns out of line.
TEST(CliList, TextColumnsStayAligned) {
  VANDREL_FIXTURE(image, "mbr_extended");
  std::string out;
  ASSERT_TRUE(test::RunCommand(std::string(VANDREL_CLI_PATH) + " --images-only --image '" + image + "' list --all", out));
  std::istringstream lines(out);
  std::string header;
  ASSERT_TRUE(std::getline(lines, header));
  const std::size_t sectorsEnd = header.find("SECTORS") + 7;
  int rows = 0;
  for (std::string line; std::getline(lines, line); ++rows) {
    ASSERT_GT(line.size(), sectorsEnd) << line;
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(line[sectorsEnd - 1])) && line[sectorsEnd] == ' ') << line;
  }
  EXPECT_EQ(rows, 10);
}

// Ext volumes are named by what they are, as blkid decides it from the
// same superblock, wherever the volume sits.
TEST(CliList, ExtVolumesNamedAsBlkidNamesThem) {
  VANDREL_REQUIRE(test::HaveTool("blkid"), "blkid is needed as the reference");
  struct Case {
    const char* fixture;
    const char* expected;
  };
  const Case cases[] = {
      {"ext2_plain", "ext2"}, {"ext3_small", "ext3"}, {"ext4_small", "ext4"},
      {"ext4_nojournal", "ext4"}, {"mbr_fat_ext2", "ext2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    VANDREL_FIXTURE(image, c.fixture);
    int extRows = 0;
    for (const auto& row : ListJson(image, false)) {
      if (!row.contains("start") || row["kind"] == pkUnallocated || row["addr"].get<std::string>().find(':') == std::string::npos)
        continue;
      std::string blkid;
      const std::string command = "blkid -p -o value -s TYPE -O " + std::to_string(row["start"].get<std::int64_t>() * 512) +
                                  " '" + image + "'";
      test::RunCommand(command, blkid);
      while (!blkid.empty() && std::isspace(static_cast<unsigned char>(blkid.back()))) blkid.pop_back();
      const std::string ours = row["type_name"];
      if (blkid.rfind("ext", 0) != 0 && ours.rfind("ext", 0) != 0) continue;
      EXPECT_EQ(ours, blkid) << row["addr"];
      EXPECT_EQ(ours, c.expected) << row["addr"];
      EXPECT_EQ(row["name"].get<std::string>().find("Linux native"), std::string::npos) << row["name"];
      ++extRows;
    }
    EXPECT_EQ(extRows, 1);
  }
}

// A label is text from disk: newlines, terminal escapes, C1 controls and a
// right-to-left override in it stay inside its own row of `list` and its
// own line of `info`, shown as escapes.
TEST(CliList, DiskTextCannotForgeARow) {
  VANDREL_FIXTURE(fixture, "mbr_fat_ext2");
  std::vector<std::uint8_t> image = test::ReadFileBytes(fixture);
  // The ext2 label, 16 bytes at 120 into the superblock.
  const std::string label = "x\n0:9 \x1B[2J\xC2\x9B\xE2\x80\xAE\xFF";
  const std::size_t at = 43008 * 512 + 1024 + 120;
  ASSERT_LE(label.size(), 16u);
  ASSERT_EQ(std::string(image.begin() + static_cast<std::ptrdiff_t>(at), image.begin() + static_cast<std::ptrdiff_t>(at) + 6),
            "backup");
  std::fill_n(image.begin() + static_cast<std::ptrdiff_t>(at), 16, std::uint8_t{0});
  std::copy(label.begin(), label.end(), image.begin() + static_cast<std::ptrdiff_t>(at));
  const std::string path = ::testing::TempDir() + "forged_label.img";
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  }
  const std::string shown = "x\\x0A0:9 \\x1B[2J\\u009B\\u202E\\xFF";
  const nlohmann::json rows = ListJson(path, true);
  std::string text, info;
  ASSERT_TRUE(test::RunCommand(std::string(VANDREL_CLI_PATH) + " --images-only --image '" + path + "' list --all", text));
  ASSERT_TRUE(test::RunCommand(std::string(VANDREL_CLI_PATH) + " --images-only --image '" + path + "' info 0:1", info));
  std::remove(path.c_str());
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<std::ptrdiff_t>(rows.size()) + 1) << text;
  EXPECT_NE(text.find(shown), std::string::npos) << text;
  EXPECT_NE(info.find(shown), std::string::npos) << info;
  for (const std::string& out : {text, info}) {
    EXPECT_EQ(out.find('\x1B'), std::string::npos) << out;
    EXPECT_EQ(out.find("\xC2\x9B"), std::string::npos) << out;
    EXPECT_EQ(out.find("\xE2\x80\xAE"), std::string::npos) << out;
    EXPECT_EQ(out.find("\n0:9 "), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace vandrel
