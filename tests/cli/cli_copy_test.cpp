// What `cp` leaves behind and what it writes: special files are left out
// with a line each, NTFS named streams are copied beside their file, a
// `--report` lists every file, and what the volume does not hold (sparse
// runs, a size beyond the file's map) takes no room in the copy.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "common/endian.h"
#include "support/cli_run.h"
#include "support/fixtures.h"
#include "support/ntfs3g_mount.h"

namespace vandrel {
namespace {

namespace fs = std::filesystem;
using test::ShellQuote;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The report's lines by volume path.
std::map<std::string, nlohmann::json> ReportLines(const fs::path& report) {
  std::map<std::string, nlohmann::json> lines;
  std::istringstream in(ReadText(report));
  for (std::string line; std::getline(in, line);) {
    const auto j = nlohmann::json::parse(line);
    lines[j.at("path").get<std::string>()] = j;
  }
  return lines;
}

// Bytes a file, or the files under a folder, take on disk.
std::uint64_t Allocated(const fs::path& path) {
  const auto one = [](const fs::path& file) {
    struct stat st {};
    return ::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_blocks) * 512 : 0;
  };
  if (!fs::is_directory(path)) return one(path);
  std::uint64_t bytes = 0;
  for (const auto& item : fs::recursive_directory_iterator(path)) bytes += one(item.path());
  return bytes;
}

class CopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vandrel-copy-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "out");
  }
  void TearDown() override { fs::remove_all(dir_); }
  // vandrel-cli on `image`, no file it writes larger than `limit` bytes.
  test::CliRun Run(const std::string& image, const std::string& arguments, std::uint64_t limit = std::uint64_t{1} << 30) {
    return test::RunCli("--images-only --image " + ShellQuote(image) + " " + arguments, dir_ / "stderr", 300, limit);
  }
  fs::path dir_;
};

TEST_F(CopyTest, SpecialFilesAreLeftOutWithALineEach) {
  VANDREL_FIXTURE(image, "ext4_links");
  const fs::path report = dir_ / "report.jsonl";
  const test::CliRun copy = Run(image, "cp -r --report " + ShellQuote(report.string()) + " 0 / " + ShellQuote((dir_ / "out").string()));
  EXPECT_TRUE(copy.ok) << copy.err;
  const std::map<std::string, std::string> skipped = {
      {"/fifo", "a FIFO"}, {"/chr", "a character device"}, {"/blk", "a block device"}, {"/sock", "a socket"}};
  const auto lines = ReportLines(report);
  for (const auto& [path, kind] : skipped) {
    EXPECT_NE(copy.err.find("vandrel-cli: " + path + ": " + kind + ", not copied\n"), std::string::npos) << copy.err;
    ASSERT_EQ(lines.count(path), 1u) << path;
    EXPECT_EQ(lines.at(path)["result"], "skipped");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "out" / "root" / path.substr(1)))) << path;
  }
  ASSERT_EQ(lines.count("/dir/file.txt"), 1u);
  EXPECT_EQ(lines.at("/dir/file.txt")["result"], "copied");
  EXPECT_EQ(lines.at("/dir/file.txt")["size"], 7);
  EXPECT_EQ(lines.at("/dir/rel")["result"], "copied");
}

TEST_F(CopyTest, NamedStreamsLandBesideTheirFile) {
  VANDREL_REQUIRE(test::IsRoot() && test::HaveTool("ntfs-3g"), "ntfs-3g mounts need root");
  VANDREL_FIXTURE(image, "ntfs_filled_4k");
  const fs::path report = dir_ / "report.jsonl";
  const test::CliRun one = Run(image, "cp --report " + ShellQuote(report.string()) + " 0 /streams.txt " + ShellQuote((dir_ / "out").string()));
  EXPECT_TRUE(one.ok) << one.err;
  fs::create_directories(dir_ / "tree");
  const test::CliRun many = Run(image, "cp 0 /manystreams.txt " + ShellQuote((dir_ / "tree").string()));
  EXPECT_TRUE(many.ok) << many.err;
  test::Ntfs3gMount reference(image);
  ASSERT_TRUE(reference.Mounted());
  const fs::path ntfs3g = reference.Dir();
  for (const char* stream : {"alt", "big"}) {
    const std::string name = std::string("streams.txt:") + stream;
    EXPECT_EQ(ReadText(dir_ / "out" / name), ReadText(ntfs3g / name)) << name;
  }
  EXPECT_EQ(ReadText(dir_ / "out" / "streams.txt:alt"), "hidden stream data\n");
  int streams = 0;
  for (const auto& item : fs::directory_iterator(dir_ / "tree")) {
    const std::string name = item.path().filename().string();
    if (name.rfind("manystreams.txt:", 0) != 0) continue;
    ++streams;
    EXPECT_EQ(ReadText(item.path()), ReadText(ntfs3g / name)) << name;
  }
  EXPECT_EQ(streams, 60);
  const auto lines = ReportLines(report);
  ASSERT_EQ(lines.count("/streams.txt:big"), 1u);
  EXPECT_EQ(lines.at("/streams.txt:big")["result"], "copied");
  EXPECT_EQ(lines.at("/streams.txt:big")["size"], 100000);
}

// Sizes far past what the files' chains hold, and a sparse NTFS file: the
// copy keeps every size and position, its missing bytes as holes, under a
// file size limit that stops any runaway.
TEST_F(CopyTest, WhatTheVolumeDoesNotHoldTakesNoRoom) {
  VANDREL_FIXTURE(fixture, "fat16_claims");
  std::vector<std::uint8_t> image = test::ReadFileBytes(fixture);
  const std::span<const std::uint8_t> boot(image.data(), 512);
  const std::size_t sector = Le16(boot, 11);
  const std::size_t root = sector * (Le16(boot, 14) + std::size_t{Le8(boot, 16)} * Le16(boot, 22));
  constexpr std::uint32_t kClaim = 2u << 20;
  int patched = 0;
  for (std::size_t at = root; at + 32 <= root + 32 * std::size_t{Le16(boot, 17)}; at += 32) {
    if (std::string(image.begin() + static_cast<std::ptrdiff_t>(at), image.begin() + static_cast<std::ptrdiff_t>(at) + 5) != "CLAIM" || (image[at + 11] & 0x08) != 0) continue;
    for (int i = 0; i < 4; ++i) image[at + 28 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(kClaim >> (8 * i));
    ++patched;
  }
  ASSERT_EQ(patched, 40);
  const fs::path imagePath = dir_ / "claims.img";
  std::ofstream(imagePath, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));

  const fs::path report = dir_ / "report.jsonl";
  const test::CliRun copy = Run(imagePath.string(), "cp -r --report " + ShellQuote(report.string()) + " 0 / " + ShellQuote((dir_ / "out").string()),
                                kClaim + (1 << 20));
  EXPECT_FALSE(copy.ok);
  const auto lines = ReportLines(report);
  int damaged = 0;
  for (const auto& [path, line] : lines) {
    SCOPED_TRACE(path);
    ASSERT_EQ(line["result"], "damaged") << line.dump();
    EXPECT_NE(copy.err.find(path.substr(1) + ": damaged ("), std::string::npos) << copy.err;
    // The chain's one cluster was read, the rest is listed as not read.
    ASSERT_TRUE(line.contains("unread")) << line.dump();
    const auto& unread = line["unread"];
    ASSERT_EQ(unread.size(), 1u);
    EXPECT_EQ(unread[0]["offset"].get<std::uint64_t>() + unread[0]["length"].get<std::uint64_t>(), line["size"].get<std::uint64_t>());
    const fs::path copied = dir_ / "out" / "root" / path.substr(1);
    EXPECT_EQ(ReadText(copied).substr(0, 9), "claim " + path.substr(6, 2) + "\n");
    ++damaged;
  }
  EXPECT_EQ(damaged, 40);
  // 40 files that claim 2 MiB each take about a block each.
  EXPECT_LT(Allocated(dir_ / "out"), std::uint64_t{4} << 20);

  VANDREL_FIXTURE(ntfs, "ntfs_filled_4k");
  const test::CliRun sparse = Run(ntfs, "cp 0 /sparse.bin " + ShellQuote((dir_ / "sparse.bin").string()), 21 << 20);
  EXPECT_TRUE(sparse.ok) << sparse.err;
  EXPECT_EQ(fs::file_size(dir_ / "sparse.bin"), 20u << 20);
  EXPECT_LT(Allocated(dir_ / "sparse.bin"), std::uint64_t{1} << 20);
}

// A disk cut short in the middle of a file: the report names the volume
// sectors of every range not read, and they are the sectors The Sleuth Kit
// lists for the file from the cut on.
TEST_F(CopyTest, ReportNamesTheSectorsNotRead) {
  for (const char* tool : {"sfdisk", "mkfs.fat", "mcopy", "istat", "ifind"})
    VANDREL_REQUIRE(test::HaveTool(tool), std::string(tool) + " is needed");
  const fs::path disk = dir_ / "disk.img";
  const fs::path data = dir_ / "big.bin";
  std::string out;
  {
    std::vector<char> bytes(200000);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) % 251 + 1);
    std::ofstream(data, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  const std::string d = ShellQuote(disk.string());
  ASSERT_TRUE(test::RunCommand("truncate -s 16M " + d + " && printf 'label: dos\\nstart=2048, size=30000, type=6\\n' | sfdisk --quiet " + d +
                                   " && mkfs.fat -F 16 -s 4 -n SECT -i 5ec70125 --offset 2048 " + d + " 15000 && MTOOLS_SKIP_CHECK=1 mcopy -i " + d +
                                   "@@1048576 " + ShellQuote(data.string()) + " ::/BIG.BIN 2>&1",
                               out))
      << out;
  // The file's sectors, counted from the volume's start.
  ASSERT_TRUE(test::RunCommand("istat -o 2048 " + d + " $(ifind -o 2048 -n BIG.BIN " + d + ") | sed -n '/^Sectors:/,$p' | tail -n +2", out)) << out;
  std::vector<std::int64_t> sectors;
  std::istringstream words(out);
  for (std::int64_t sector = 0; words >> sector;)
    if (sector != 0) sectors.push_back(sector);
  ASSERT_EQ(sectors.size(), 391u);
  // Cut the disk where the file's 201st sector begins (a cluster's first).
  const std::int64_t cut = sectors[200];
  fs::resize_file(disk, static_cast<std::uintmax_t>(2048 + cut) * 512);

  const fs::path report = dir_ / "report.jsonl";
  const test::CliRun copy = Run(disk.string(), "cp --report " + ShellQuote(report.string()) + " 0:0 /BIG.BIN " + ShellQuote((dir_ / "out" / "BIG.BIN").string()));
  EXPECT_FALSE(copy.ok);
  const auto lines = ReportLines(report);
  ASSERT_EQ(lines.count("/BIG.BIN"), 1u);
  const auto& line = lines.at("/BIG.BIN");
  EXPECT_EQ(line["result"], "damaged");
  EXPECT_EQ(line["sector_size"], 512);
  std::vector<std::int64_t> named;
  std::uint64_t unread = 0;
  for (const auto& range : line["unread"]) {
    unread += range["length"].get<std::uint64_t>();
    for (const auto& run : range["sectors"])
      for (std::int64_t k = 0; k < run["count"].get<std::int64_t>(); ++k) named.push_back(run["first"].get<std::int64_t>() + k);
  }
  EXPECT_EQ(named, std::vector<std::int64_t>(sectors.begin() + 200, sectors.end()));
  EXPECT_EQ(unread, 200000u - 200 * 512);
  // What the disk still holds is copied.
  EXPECT_EQ(ReadText(dir_ / "out" / "BIG.BIN").substr(0, 200 * 512), ReadText(data).substr(0, 200 * 512));
}

// An Ext file whose size debugfs set to 3 GiB past its one block: the
// rest is a hole, copied as one without reading or writing it, under a
// file size limit just above the size.
TEST_F(CopyTest, AHugeHoleIsNeitherReadNorWritten) {
  VANDREL_REQUIRE(test::HaveTool("debugfs"), "debugfs is needed");
  VANDREL_FIXTURE(fixture, "ext4_sparse");
  const fs::path image = dir_ / "sparse.img";
  fs::copy_file(fixture, image);
  std::string out;
  ASSERT_TRUE(test::RunCommand("debugfs -w -R 'sif /tail_hole size 3221225472' " + ShellQuote(image.string()) + " 2>&1", out)) << out;
  const std::uint64_t size = std::uint64_t{3} << 30;
  const test::CliRun copy = Run(image.string(), "cp 0 /tail_hole " + ShellQuote((dir_ / "out").string()), size + (1 << 20));
  EXPECT_TRUE(copy.ok) << copy.err;
  EXPECT_EQ(fs::file_size(dir_ / "out" / "tail_hole"), size);
  EXPECT_LT(Allocated(dir_ / "out" / "tail_hole"), std::uint64_t{1} << 20);
  const test::CliRun head = Run(fixture, "cat 0 /tail_hole");
  std::string first(4096, '\0');
  std::ifstream(dir_ / "out" / "tail_hole", std::ios::binary).read(first.data(), 4096);
  EXPECT_EQ(first, head.out.substr(0, 4096));
}

}  // namespace
}  // namespace vandrel
