// A folder entry that cannot be what it claims (an ext entry naming one of
// its ancestors or the root, a FAT folder entry without a first cluster)
// is reported by `ls` and through the mount, never shown as an empty
// folder: the listing fails with the reason and exit 1, the rest of the
// volume still lists.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "common/log.h"
#include "mount/system_view.h"
#include "support/cli_run.h"
#include "support/fixtures.h"

namespace vandrel {
namespace {

namespace fs = std::filesystem;
using test::CliRun;
using test::ShellQuote;

// The one place of `pattern` in `bytes` (npos when none or several).
std::size_t OnlyPlace(const std::vector<std::uint8_t>& bytes, const std::vector<std::uint8_t>& pattern) {
  const auto hit = std::search(bytes.begin(), bytes.end(), pattern.begin(), pattern.end());
  if (hit == bytes.end() || std::search(hit + 1, bytes.end(), pattern.begin(), pattern.end()) != bytes.end())
    return std::string::npos;
  return static_cast<std::size_t>(hit - bytes.begin());
}

std::vector<std::uint8_t> Le32Bytes(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

// Inode number of `path` as the kernel's debugfs tells it.
std::uint32_t ExtInode(const std::string& image, const std::string& path) {
  std::string out;
  EXPECT_TRUE(test::RunCommand("debugfs -R " + ShellQuote("stat " + path) + " " + ShellQuote(image) + " 2>/dev/null", out));
  const auto at = out.find("Inode: ");
  return at == std::string::npos ? 0 : static_cast<std::uint32_t>(std::stoul(out.substr(at + 7)));
}

// Makes an ext folder record of `name` (a folder in the folder whose
// records hold it) name inode `target` instead.
bool RepointExtEntry(std::vector<std::uint8_t>& bytes, std::uint32_t inode, const std::string& name, std::uint32_t target) {
  // inode, record length (any), name length, type 2 (folder), name.
  for (std::size_t at = 0; at + 8 + name.size() <= bytes.size(); at += 4) {
    if (!std::equal(name.begin(), name.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at + 8))) continue;
    const std::vector<std::uint8_t> want = Le32Bytes(inode);
    if (!std::equal(want.begin(), want.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at))) continue;
    if (bytes[at + 6] != name.size() || bytes[at + 7] != 2) continue;
    const std::vector<std::uint8_t> now = Le32Bytes(target);
    std::copy(now.begin(), now.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    return true;
  }
  return false;
}

struct LoopCase {
  const char* what;
  const char* fixture;
  std::function<bool(const std::string& image, std::vector<std::uint8_t>&)> patch;
  const char* folder;  // the folder that cannot be listed
  const char* why;
};

class CliFolderLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vandrel-loop-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(CliFolderLoop, FolderThatCannotBeWhatItClaimsIsReported) {
  VANDREL_REQUIRE(test::HaveTool("debugfs"), "debugfs (e2fsprogs) is not installed");
  const LoopCase cases[] = {
      {"ext entry naming an ancestor", "ext2_full",
       [](const std::string& image, std::vector<std::uint8_t>& b) {
         return RepointExtEntry(b, ExtInode(image, "/d1/d2/d3"), "d3", ExtInode(image, "/d1"));
       },
       "/d1/d2/d3", "directory loop"},
      {"ext entry naming the root", "ext2_full",
       [](const std::string& image, std::vector<std::uint8_t>& b) {
         return RepointExtEntry(b, ExtInode(image, "/d1/d2/d3"), "d3", 2);
       },
       "/d1/d2/d3", "points to the root"},
      {"FAT folder entry with start cluster 0", "fat16_full",
       [](const std::string&, std::vector<std::uint8_t>& b) {
         // The short entry of /d1/d2: "D2", padded, a folder.
         std::vector<std::uint8_t> entry = {'D', '2', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', 0x10};
         const std::size_t at = OnlyPlace(b, entry);
         if (at == std::string::npos) return false;
         b[at + 20] = b[at + 21] = b[at + 26] = b[at + 27] = 0;
         return true;
       },
       "/d1/d2", "points to the root"},
  };
  ScopedLogSink quiet{[](const std::string&, int) {}};
  for (const LoopCase& c : cases) {
    SCOPED_TRACE(c.what);
    VANDREL_FIXTURE(image, c.fixture);
    std::vector<std::uint8_t> bytes = test::ReadFileBytes(image);
    ASSERT_TRUE(c.patch(image, bytes));
    const fs::path damaged = dir_ / "damaged.img";
    std::ofstream(damaged, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    const std::string volume = "--images-only --image " + ShellQuote(damaged.string());

    const CliRun ls = test::RunCli(volume + " ls 0 " + ShellQuote(c.folder), dir_ / "err", 30);
    EXPECT_FALSE(ls.ok);
    EXPECT_NE(ls.err.find(c.why), std::string::npos) << ls.err;
    EXPECT_TRUE(ls.out.empty()) << ls.out;
    const CliRun all = test::RunCli(volume + " ls -R 0 /", dir_ / "err", 60);
    EXPECT_FALSE(all.ok);
    EXPECT_NE(all.out.find("/many/"), std::string::npos);
    EXPECT_NE(all.err.find(c.why), std::string::npos) << all.err;

    if (!test::MissingForMountTest("ext").empty()) continue;
    const fs::path mnt = dir_ / "mnt";
    fs::create_directories(mnt);
    std::string listed, err;
    EXPECT_FALSE(test::RunInCliMount(damaged.string(), mnt.string(), "timeout 20 ls \"$VOLUME\"" + ShellQuote(c.folder), listed, err));
    EXPECT_NE(err.find("Input/output error"), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace vandrel
