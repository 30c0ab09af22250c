// vandrel-cli mount of images made by the real tools, compared with what
// the system's own readers show of the same image: the kernel (ext),
// ntfs-3g (NTFS) and mtools (FAT).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

#include "mount/system_view.h"
#include "support/fixtures.h"

namespace vandrel {
namespace {

namespace fs = std::filesystem;
using test::RunCommand;

struct Case {
  const char* fixture;
  const char* kind;  // how the reference view is made
  // Deleted entries the reader lists for recovery; the reference tools
  // do not show them.
  std::vector<std::string> recovered = {};
};

// Names the case by its fixture in test output.
void PrintTo(const Case& c, std::ostream* out) { *out << c.fixture; }

std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The reference view with names as the mount shows them (sha256sum marks
// a line whose name holds a backslash with a leading one and doubles it), its
// lines sorted again.
std::string WithShownNames(const std::string& view) {
  std::vector<std::string> lines;
  std::istringstream in(view);
  for (std::string line; std::getline(in, line);) {
    const bool escaped = !line.empty() && line[0] == '\\';
    if (escaped) line.erase(0, 1);
    std::string shown;
    for (std::size_t i = 0; i < line.size(); ++i) {
      shown += line[i];
      if (escaped && line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '\\') ++i;
    }
    lines.push_back(shown);
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

// The differences as diff shows them, so a failure names the paths.
void ExpectSameView(const std::string& oursView, const std::string& referenceView, const std::string& dir) {
  const std::string ours = WithShownNames(oursView);
  const std::string reference = WithShownNames(referenceView);
  if (ours == reference) return;
  std::ofstream(dir + "/ours.txt") << ours;
  std::ofstream(dir + "/reference.txt") << reference;
  std::string diff;
  RunCommand("diff " + Quote(dir + "/reference.txt") + " " + Quote(dir + "/ours.txt") + " | head -40", diff);
  ADD_FAILURE() << "the mount's view differs from the reference:\n" << diff;
}

std::string Sha256(const std::string& path) {
  std::string out;
  RunCommand("sha256sum " + Quote(path), out);
  return out.substr(0, 64);
}
// Every file's allocated 512-byte blocks (st_blocks).
std::string Blocks(const std::string& folder, const std::vector<std::string>& leaveOut = {}) {
  std::string out;
  EXPECT_TRUE(RunCommand("cd " + Quote(folder) + " && find . -type f -printf '%b %p\\n' | LC_ALL=C sort -k2", out));
  return test::LeaveOutPaths(out, leaveOut);
}

const std::vector<std::string> kFatRecovered = {"./del/xone.txt", "./del/xeleted long name.txt"};

// The reader shows the NTFS metadata files; ntfs-3g hides them.
const std::vector<std::string> kNtfsSystemFiles = {
    "./$AttrDef", "./$BadClus", "./$Bitmap", "./$Boot", "./$Extend", "./$Extend/$ObjId", "./$Extend/$Quota",
    "./$Extend/$Reparse", "./$LogFile", "./$MFT", "./$MFTMirr", "./$Secure", "./$UpCase", "./$Volume"};

// The exFAT fill deletes a file whose clusters stay free.
const std::vector<std::string> kExFatRecovered = {"./del/deleted file.txt"};

class MountImageTest : public ::testing::TestWithParam<Case> {};

TEST_P(MountImageTest, SameViewAsTheSystemsReaders) {
  const Case& c = GetParam();
  VANDREL_FIXTURE(image, c.fixture);
  const std::string missing = test::MissingForMountTest(c.kind);
  VANDREL_REQUIRE(missing.empty(), missing);
  const std::string kind = c.kind;

  const std::string dir = ::testing::TempDir() + "/vandrel_e2e_" + std::to_string(::getpid()) + "_" + c.fixture;
  fs::remove_all(dir);
  fs::create_directories(dir + "/ours");
  fs::create_directories(dir + "/ref");
  const std::string before = Sha256(image);

  // The reference view.
  std::string out;
  ASSERT_TRUE(test::MakeSystemView(kind, image, dir + "/ref", out)) << out;
  const std::string reference = test::DescribeTree(dir + "/ref");
  // Holes take no blocks: du and cp --sparse see on our mount what they
  // see on the kernel's and ntfs-3g's.
  const bool blocksCount = kind == "ext" || kind == "ntfs" || kind == "exfat";
  const std::string referenceBlocks = blocksCount ? Blocks(dir + "/ref") : std::string();
  test::ReleaseSystemView(kind, dir + "/ref");

  ASSERT_TRUE(test::MountWithCli(image, dir + "/ours", out)) << out;
  const std::string ours = dir + "/ours";
  if (!fs::exists(ours + "/FileSystem")) {
    test::UnmountWithCli(ours, out);
    FAIL() << "no FileSystem folder";
  }
  ExpectSameView(test::DescribeTree(ours + "/FileSystem", c.recovered), reference, dir);
  EXPECT_EQ(Sha256(ours + "/Storage"), before);
  if (blocksCount) {
    EXPECT_EQ(Blocks(ours + "/FileSystem", c.recovered), referenceBlocks);
  }

  // Nothing changes the volume.
  const std::string target = ours + "/FileSystem";
  for (const std::string& command : {
           "touch " + Quote(target + "/new-file"),
           "mkdir " + Quote(target + "/new-dir"),
           "sh -c 'echo x >> " + target + "/$(ls " + Quote(target) + " | head -1)'",
           "rm -rf " + Quote(target) + "/*",
           "sh -c 'for f in " + target + "/*; do mv \"$f\" \"$f.moved\"; done'",
       }) {
    EXPECT_FALSE(RunCommand(command + " 2>/dev/null", out)) << command;
  }
  EXPECT_FALSE(RunCommand("sh -c 'echo x > " + Quote(ours + "/Storage") + "' 2>&1", out));
  EXPECT_NE(out.find("Read-only file system"), std::string::npos) << out;
  ExpectSameView(test::DescribeTree(ours + "/FileSystem", c.recovered), reference, dir);

  ASSERT_TRUE(test::UnmountWithCli(ours, out)) << out;
  EXPECT_EQ(Sha256(image), before);
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Images, MountImageTest,
                         ::testing::Values(Case{"ext4_full", "ext"}, Case{"ext3_small", "ext"},
                                           Case{"fat32_full", "fat", kFatRecovered}, Case{"fat16_full", "fat", kFatRecovered},
                                           Case{"ntfs_files", "ntfs", kNtfsSystemFiles},
                                           Case{"exfat_32k", "exfat", kExFatRecovered}),
                         [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.fixture); });

// Where a file's data lies as lseek says it: the data ranges in order, then
// SEEK_DATA and SEEK_HOLE from every 64 KiB ("x" where lseek fails).
std::string SeekMap(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return "cannot open";
  std::string out;
  for (off_t at = 0;;) {
    const off_t data = ::lseek(fd, at, SEEK_DATA);
    if (data < 0) break;
    const off_t hole = ::lseek(fd, data, SEEK_HOLE);
    out += std::to_string(data) + "-" + std::to_string(hole) + " ";
    if (hole <= data) break;
    at = hole;
  }
  out += "|";
  struct stat st {};
  ::fstat(fd, &st);
  for (off_t at = 0; at <= st.st_size; at += 65536) {
    const off_t data = ::lseek(fd, at, SEEK_DATA);
    const off_t hole = ::lseek(fd, at, SEEK_HOLE);
    out += " " + (data < 0 ? std::string("x") : std::to_string(data)) + "/" + (hole < 0 ? std::string("x") : std::to_string(hole));
  }
  ::close(fd);
  return out;
}

// Holes and unwritten extents are holes to SEEK_DATA and SEEK_HOLE through
// the mount as through the kernel's own, so cp --sparse=auto and backup
// tools pass them over: the copies take the room the kernel's copies take.
TEST(MountedVolume, SeekDataAndSeekHoleFindTheHoles) {
  VANDREL_FIXTURE(image, "ext4_sparse");
  const std::string missing = test::MissingForMountTest("ext");
  VANDREL_REQUIRE(missing.empty(), missing);
  const std::string dir = ::testing::TempDir() + "/vandrel_seek_" + std::to_string(::getpid());
  fs::remove_all(dir);
  for (const char* sub : {"/ref", "/ours", "/copy_ref", "/copy_ours"}) fs::create_directories(dir + sub);
  std::string out;
  ASSERT_TRUE(test::MakeSystemView("ext", image, dir + "/ref", out)) << out;
  ASSERT_TRUE(test::MountWithCli(image, dir + "/ours", out)) << out;
  const std::string ours = dir + "/ours/FileSystem";
  for (const char* name : {"unwritten", "mixed", "punched", "zeroed", "tail_hole", "dense"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(SeekMap(ours + "/" + name), SeekMap(dir + "/ref/" + name));
    for (const char* side : {"ref", "ours"}) {
      const std::string from = std::string(side) == "ref" ? dir + "/ref/" + name : ours + "/" + name;
      EXPECT_TRUE(RunCommand("cp --sparse=auto " + Quote(from) + " " + Quote(dir + "/copy_" + side + "/" + name), out)) << out;
    }
    EXPECT_EQ(Sha256(dir + "/copy_ours/" + name), Sha256(dir + "/ref/" + name));
  }
  EXPECT_EQ(Blocks(dir + "/copy_ours"), Blocks(dir + "/copy_ref"));
  EXPECT_TRUE(test::UnmountWithCli(dir + "/ours", out)) << out;
  test::ReleaseSystemView("ext", dir + "/ref");
  fs::remove_all(dir);
}

// A FAT file takes whole clusters, as many as its chain holds up to what
// its size needs: du through the mount says what mtools' mdu says, also
// when the size claims more than the chain holds.
TEST(MountedVolume, FatFilesTakeTheClustersOfTheirChains) {
  VANDREL_FIXTURE(fixture, "fat16_clusters");
  const std::string missing = test::MissingForMountTest("fat");
  VANDREL_REQUIRE(missing.empty(), missing);
  const std::string dir = ::testing::TempDir() + "/vandrel_clusters_" + std::to_string(::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir + "/ours");
  // MANY.BIN (13 clusters) claims 1 MiB in the copy of the image.
  std::vector<std::uint8_t> bytes = test::ReadFileBytes(fixture);
  const std::string name = "MANY    BIN";
  const auto at = std::search(bytes.begin(), bytes.end(), name.begin(), name.end());
  ASSERT_NE(at, bytes.end());
  const auto size = static_cast<std::size_t>(at - bytes.begin()) + 28;
  bytes[size] = 0;
  bytes[size + 1] = 0;
  bytes[size + 2] = 0x10;
  bytes[size + 3] = 0;
  const std::string image = dir + "/claims.img";
  std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // mdu counts clusters of 16 sectors.
  std::string reference;
  ASSERT_TRUE(RunCommand("MTOOLS_SKIP_CHECK=1 mdu -a -i " + Quote(fixture) + " ::/", reference)) << reference;
  std::istringstream lines(reference);
  std::string expected;
  std::vector<std::string> rows;
  for (std::string line; std::getline(lines, line);) {
    const auto space = line.rfind(' ');
    const std::string path = "." + line.substr(2, space - 2);
    if (path == "./sub" || path == "./") continue;
    rows.push_back(std::to_string(std::stoll(line.substr(space + 1)) * 16) + " " + path);
  }
  std::sort(rows.begin(), rows.end(), [](const std::string& a, const std::string& b) {
    return a.substr(a.find(' ')) < b.substr(b.find(' '));
  });
  for (const std::string& row : rows) expected += row + "\n";
  std::string out;
  ASSERT_TRUE(test::MountWithCli(image, dir + "/ours", out)) << out;
  EXPECT_EQ(Blocks(dir + "/ours/FileSystem"), expected);
  EXPECT_TRUE(RunCommand("stat -c %s " + Quote(dir + "/ours/FileSystem/MANY.BIN"), out));
  EXPECT_EQ(out, "1048576\n");
  EXPECT_TRUE(test::UnmountWithCli(dir + "/ours", out)) << out;
  fs::remove_all(dir);
}

// A rescued disk is evidence: nothing on it runs, and its links (an
// absolute "/etc" among them) are shown but not followed by the kernel
// unless the settings ask for it.
TEST(MountedVolume, RunsNothingAndFollowsLinksOnlyWhenAsked) {
  VANDREL_FIXTURE(image, "ext4_links");
  const std::string missing = test::MissingForMountTest("ext");
  VANDREL_REQUIRE(missing.empty(), missing);
  for (const bool follow : {false, true}) {
    SCOPED_TRACE(follow ? "follow_links=1" : "default");
    // As the kernel writes it in mountinfo.
    const std::string dir =
        fs::path(::testing::TempDir() + "/vandrel_links_" + std::to_string(::getpid())).lexically_normal().string();
    fs::remove_all(dir);
    fs::create_directories(dir + "/mnt");
    // The settings live beside the program: a copy of it carries its own.
    std::string cli = VANDREL_CLI_PATH;
    if (follow) {
      fs::create_directories(dir + "/bin");
      fs::copy_file(cli, dir + "/bin/vandrel-cli");
      std::ofstream(dir + "/bin/rvk.ini") << "[main]\nfollow_links=1\n";
      cli = dir + "/bin/vandrel-cli";
    }
    std::string out;
    ASSERT_TRUE(RunCommand(Quote(cli) + " --images-only --image " + Quote(image) + " mount 0:0 " + Quote(dir + "/mnt") +
                               " --background 2>&1",
                           out))
        << out;
    const std::string volume = dir + "/mnt/FileSystem";
    std::string options;
    RunCommand("awk '$5 == \"" + dir + "/mnt\" { print $6 }' /proc/self/mountinfo", options);
    for (const char* flag : {"ro", "nosuid", "nodev", "noexec"})
      EXPECT_NE(("," + options).find(std::string(",") + flag), std::string::npos) << flag << " in " << options;
    EXPECT_EQ(options.find("nosymfollow") != std::string::npos, !follow) << options;

    // The links read as links either way.
    EXPECT_TRUE(RunCommand("readlink " + Quote(volume + "/etc") + " " + Quote(volume + "/up"), out));
    EXPECT_EQ(out, "/etc\ndir/file.txt\n");
    // Followed only when asked: the host's /etc is a folder, the volume's
    // own file reads "inside".
    EXPECT_EQ(RunCommand("test -d " + Quote(volume + "/etc/"), out), follow);
    const bool read = RunCommand("cat " + Quote(volume + "/up") + " 2>&1", out);
    EXPECT_EQ(read, follow) << out;
    if (follow) {
      EXPECT_EQ(out, "inside\n");
    } else {
      EXPECT_NE(out.find("Too many levels of symbolic links"), std::string::npos) << out;
    }

    ASSERT_TRUE(test::UnmountWithCli(dir + "/mnt", out)) << out;
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace vandrel
