// vandrel-cli over one disk in every container format, each made from the
// raw original by the format's own converter: `list`, `ls -R`, every
// file's bytes and the raw `cat` match those of the raw original; a
// container missing its parent says which; damage fails reads, never
// hands out other bytes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include "support/cli_run.h"
#include "support/fixtures.h"

namespace vandrel {
namespace {

namespace fs = std::filesystem;

struct ContainerCase {
  const char* file;  // in the fixture folder
  const char* kind;  // as `list` names it
  const char* raw;   // the raw original it was converted from
  // Compare the whole disk's raw bytes; the 2 GiB split disk compares its
  // volumes (the rest is holes) to keep the test quick.
  bool wholeDisk;
};

// gtest calls this to print a parameter in failure messages, so a failing case is shown by its
// file name instead of a byte dump of the struct.
void PrintTo(const ContainerCase& c, std::ostream* os) { *os << c.file; }

// Every container is checked against the raw image it came from. The zeroed QCOW2 case checks
// against its own zeroed original, and the split VMDK checks against its padded original. The
// overlay case needs its parent image beside it, which is why MissingParentIsNamed copies it alone
// to get the error.
const ContainerCase kCases[] = {
    {"split.E01", "E01 image", "disk.img", true},
    {"stream.E01", "E01 image", "disk.img", true},
    {"dynamic.vhd", "VHD image", "disk.img", true},
    {"fixed.vhd", "VHD image", "disk.img", true},
    {"disk.vhdx", "VHDX image", "disk.img", true},
    {"sparse.vmdk", "VMDK image", "disk.img", true},
    {"stream.vmdk", "VMDK image", "disk.img", true},
    {"plain.qcow2", "QCOW2 image", "disk.img", true},
    {"compressed.qcow2", "QCOW2 image", "disk.img", true},
    {"overlay.qcow2", "QCOW2 image", "disk.img", true},
    {"zeroed.qcow2", "QCOW2 image", "zeroed.img", true},
    {"split/split.vmdk", "VMDK image", "split/padded.img", false},
};

// A temporary folder per test, named by case and process id. It is emptied when built so that
// leftovers from an earlier run with the same id cannot mix into the comparison, and removed again
// when the object is destroyed.
class Scratch {
 public:
  explicit Scratch(const std::string& name)
      : path_(fs::temp_directory_path() / ("vandrel-containers-" + name + "-" + std::to_string(::getpid()))) {
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~Scratch() {
    // The error_code overload is used so that a failed removal is ignored rather than throwing
    // from a destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

std::string Sha256(const std::string& command) {
  std::string out;
  test::RunCommand(command + " | sha256sum", out);
  // sha256sum prints the 64 hex digits first and then the input's name ("-"), so the first 64
  // characters are the digest alone.
  return out.substr(0, 64);
}

// Every file under `root` by its relative path, with its bytes.
std::map<std::string, std::vector<std::uint8_t>> Tree(const fs::path& root) {
  // Keys are paths relative to `root`, so two copies made under different folders compare equal
  // path by path with the map's ==.
  std::map<std::string, std::vector<std::uint8_t>> files;
  for (const auto& item : fs::recursive_directory_iterator(root))
    if (item.is_regular_file()) files[fs::relative(item.path(), root).string()] = test::ReadFileBytes(item.path().string());
  return files;
}

class CliContainers : public testing::TestWithParam<ContainerCase> {
 protected:
  void SetUp() override {
    // The container tests need both external converters, and then the fixture folder; `why`
    // carries the reason the folder was not found.
    VANDREL_REQUIRE(test::HaveTool("ewfacquire") && test::HaveTool("qemu-img"), "ewf-tools or qemu-utils missing");
    std::string why;
    folder_ = test::FixtureFolder("image_containers", why);
    VANDREL_REQUIRE(!folder_.empty(), why);
  }
  // The option prefix ends in a space so that a subcommand can be appended directly.
  std::string Image(const std::string& name) const { return "--images-only --image " + test::ShellQuote(folder_ + "/" + name) + " "; }
  std::string folder_;
};

TEST_P(CliContainers, ReadsAsItsRawOriginal) {
  const ContainerCase& c = GetParam();
  // Only the file name is used, so "split/split.vmdk" gets a scratch folder named after
  // "split.vmdk".
  Scratch scratch(fs::path(c.file).filename().string());
  const fs::path errors = scratch.Path() / "stderr";
  const std::string image = Image(c.file);
  const std::string raw = Image(c.raw);

  const test::CliRun rawList = test::RunCli(raw + "--json list", errors);
  const test::CliRun list = test::RunCli(image + "--json list", errors);
  ASSERT_TRUE(list.ok) << list.err;
  auto rawRows = nlohmann::json::parse(rawList.out);
  auto rows = nlohmann::json::parse(list.out);
  // The listing must hold the disk row and two volume rows, 0:0 and 0:1, which the loop below
  // reads.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["type_name"], c.kind);
  // The disk row names the file; all else is the disk's.
  for (auto* row : {&rawRows[0], &rows[0]})
    for (const char* key : {"name", "path", "product", "type_name"}) row->erase(key);
  EXPECT_EQ(rows, rawRows);

  for (const char* volume : {"0:0", "0:1"}) {
    SCOPED_TRACE(volume);
    const test::CliRun ls = test::RunCli(image + "--json ls -R " + volume + " /", errors);
    ASSERT_TRUE(ls.ok) << ls.err;
    EXPECT_EQ(ls.out, test::RunCli(raw + "--json ls -R " + volume + " /", errors).out);
    // volume[2] is the volume digit, so "0:1" copies into "c1" from the container and into "r1"
    // from the raw original.
    const fs::path mine = scratch.Path() / (std::string("c") + volume[2]);
    const fs::path theirs = scratch.Path() / (std::string("r") + volume[2]);
    ASSERT_TRUE(test::RunCli(image + "cp -r " + volume + " / " + mine.string(), errors).ok);
    ASSERT_TRUE(test::RunCli(raw + "cp -r " + volume + " / " + theirs.string(), errors).ok);
    const auto files = Tree(mine);
    // The lower bound keeps two empty copies from passing the equality check.
    EXPECT_GE(files.size(), 15u);
    EXPECT_TRUE(files == Tree(theirs));
    // The split disk is mostly holes, so only each volume's raw bytes are hashed. Whole disks are
    // instead hashed once below against the raw file itself, read with the system cat.
    if (!c.wholeDisk) {
      EXPECT_EQ(Sha256(std::string(VANDREL_CLI_PATH) + " " + image + "cat " + volume),
                Sha256(std::string(VANDREL_CLI_PATH) + " " + raw + "cat " + volume));
    }
  }
  if (c.wholeDisk) {
    EXPECT_EQ(Sha256(std::string(VANDREL_CLI_PATH) + " " + image + "cat 0"),
              Sha256("cat " + test::ShellQuote(folder_ + "/" + c.raw)));
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, CliContainers, testing::ValuesIn(kCases), [](const auto& param) {
  std::string name = param.param.file;
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
});

// Damaged copies of the converted images, made in a scratch folder.
class CliContainerDamage : public CliContainers {
 protected:
  // Copies the named files of the fixture folder into the scratch folder.
  void CopyIn(const Scratch& scratch, std::initializer_list<std::string> names) const {
    // copy_file fails on an existing target; the scratch folder was emptied when built, so each
    // name is copied once.
    for (const std::string& name : names) fs::copy_file(folder_ + "/" + name, scratch.Path() / name);
  }
  // Runs `cat 0` on the image (with --verbose) into out.raw, under a file
  // size limit; its exit and log.
  test::CliRun CatDisk(const Scratch& scratch, const std::string& file) const {
    const fs::path out = scratch.Path() / "out.raw";
    test::CliRun run;
    // The shell's ulimit -f caps the size of out.raw, so a run that writes without end stops
    // instead of filling the disk. Stdout goes to out.raw and stderr to the log, so the captured
    // output carries neither.
    run.ok = test::RunCommand("ulimit -f 65536; " + std::string(VANDREL_CLI_PATH) + " --verbose --images-only --image " +
                                  test::ShellQuote((scratch.Path() / file).string()) + " cat 0 >" +
                                  test::ShellQuote(out.string()) + " 2>" + test::ShellQuote((scratch.Path() / "log").string()),
                              run.out);
    // The error text is reloaded from the log file that stderr was redirected into.
    run.err.clear();
    std::ifstream in(scratch.Path() / "log");
    run.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return run;
  }
  struct Comparison {
    std::size_t zeroed = 0;  // sectors that differ and were written as zeros
    std::size_t wrong = 0;   // sectors that differ and hold other bytes
    std::size_t firstZeroed = SIZE_MAX;
  };
  Comparison CompareWithRaw(const Scratch& scratch) const {
    const auto got = test::ReadFileBytes((scratch.Path() / "out.raw").string());
    const auto want = test::ReadFileBytes(folder_ + "/disk.img");
    Comparison result;
    EXPECT_EQ(got.size(), want.size());
    const std::vector<std::uint8_t> zeros(512, 0);
    // Sectors of 512 bytes are compared up to the shorter file, so a trailing partial sector is
    // never counted. A sector that matches counts nowhere, an all-zero mismatch counts as zeroed,
    // and any other mismatch counts as wrong.
    for (std::size_t at = 0; at + 512 <= std::min(got.size(), want.size()); at += 512) {
      if (std::equal(got.begin() + at, got.begin() + at + 512, want.begin() + at)) continue;
      if (std::equal(got.begin() + at, got.begin() + at + 512, zeros.begin())) {
        result.firstZeroed = std::min(result.firstZeroed, at / 512);
        ++result.zeroed;
      } else {
        ++result.wrong;
      }
    }
    return result;
  }
};

// Four bytes at offset 500000 of the second segment are overwritten. Exactly one run of 64 sectors
// (32 KiB) must come out as zeros, with the log naming the range firstZeroed to firstZeroed + 63;
// no sector may hold other bytes.
TEST_F(CliContainerDamage, ChecksumErrorFailsItsChunkOnly) {
  Scratch scratch("crc");
  CopyIn(scratch, {"split.E01", "split.E02", "split.E03", "split.E04", "split.E05", "split.E06", "split.E07"});
  {
    // Opening with in|out and no trunc rewrites just those four bytes in place.
    std::fstream segment(scratch.Path() / "split.E02", std::ios::in | std::ios::out | std::ios::binary);
    segment.seekp(500000);
    segment.write("\xff\xff\xff\xff", 4);
  }
  const test::CliRun cat = CatDisk(scratch, "split.E01");
  EXPECT_FALSE(cat.ok);
  EXPECT_NE(cat.err.find("64 unreadable sector(s)"), std::string::npos) << cat.err;
  const Comparison c = CompareWithRaw(scratch);
  EXPECT_EQ(c.wrong, 0u);
  EXPECT_EQ(c.zeroed, 64u);
  EXPECT_NE(cat.err.find("sectors " + std::to_string(c.firstZeroed) + "-" + std::to_string(c.firstZeroed + 63) +
                         " unreadable: checksum error"),
            std::string::npos)
      << cat.err;
  // verify finds the damage too.
  const test::CliRun verify = test::RunCli("verify " + test::ShellQuote((scratch.Path() / "split.E01").string()),
                                           scratch.Path() / "stderr");
  EXPECT_FALSE(verify.ok);
  EXPECT_NE(verify.out.find("verification FAILED"), std::string::npos) << verify.out;
}

TEST_F(CliContainerDamage, TruncatedSegmentFailsWhatItLost) {
  Scratch scratch("truncated");
  CopyIn(scratch, {"split.E01", "split.E02", "split.E03", "split.E04", "split.E05", "split.E06", "split.E07"});
  // Cutting the third segment to 500000 bytes loses the end of its data. Whatever it held must
  // read as zeros, never as other bytes.
  fs::resize_file(scratch.Path() / "split.E03", 500000);
  const test::CliRun cat = CatDisk(scratch, "split.E01");
  EXPECT_FALSE(cat.ok);
  EXPECT_NE(cat.err.find("unreadable sector(s) written as zeros"), std::string::npos) << cat.err;
  EXPECT_NE(cat.err.find("E01 image: sectors "), std::string::npos) << cat.err;
  const Comparison c = CompareWithRaw(scratch);
  EXPECT_EQ(c.wrong, 0u);
  EXPECT_GT(c.zeroed, 0u);
  // The two segments before the cut still read.
  EXPECT_GT(c.firstZeroed, 4096u);
}

TEST_F(CliContainerDamage, DamagedQcowTableFailsItsClusters) {
  Scratch scratch("qcow");
  CopyIn(scratch, {"plain.qcow2"});
  const fs::path image = scratch.Path() / "plain.qcow2";
  auto bytes = test::ReadFileBytes(image.string());
  auto be64 = [&bytes](std::size_t at) {
    std::uint64_t v = 0;
    // QCOW2 header fields and table entries are big-endian, so bytes are shifted in from the most
    // significant end.
    for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | bytes.at(at + i);
    return v;
  };
  // The header's L1 table offset, its first entry's L2 table; clusters
  // 20 to 29 (64 KiB each) pointed far past the end of the file.
  const std::uint64_t l2 = be64(static_cast<std::size_t>(be64(40))) & 0x00fffffffffffe00ULL;
  ASSERT_GT(l2, 0u);
  for (std::size_t cluster = 20; cluster < 30; ++cluster)
    for (std::size_t i = 0; i < 8; ++i) bytes.at(l2 + cluster * 8 + i) = i == 2 ? 0x7f : 0;
  {
    std::ofstream out(image, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  const test::CliRun cat = CatDisk(scratch, "plain.qcow2");
  EXPECT_FALSE(cat.ok);
  EXPECT_NE(cat.err.find("QCOW2 image: sectors "), std::string::npos) << cat.err;
  const Comparison c = CompareWithRaw(scratch);
  EXPECT_EQ(c.wrong, 0u);
  EXPECT_GT(c.zeroed, 0u);
  // Ten clusters of 64 KiB are 10 × 128 = 1280 sectors, at most all zeroed. Cluster 20 starts at
  // sector 20 × 128 = 2560, so nothing before it may fail.
  EXPECT_LE(c.zeroed, 10u * 128u);
  EXPECT_GE(c.firstZeroed, 20u * 128u);
}

TEST_F(CliContainerDamage, MissingParentIsNamed) {
  Scratch scratch("orphan");
  CopyIn(scratch, {"overlay.qcow2"});
  const test::CliRun list = test::RunCli("--images-only --image " + test::ShellQuote((scratch.Path() / "overlay.qcow2").string()) + " list",
                                         scratch.Path() / "stderr");
  EXPECT_FALSE(list.ok);
  EXPECT_NE(list.err.find("parent image base.qcow2 not found beside it"), std::string::npos) << list.err;
}

TEST_F(CliContainers, InfoAndVerifyOfAnE01) {
  Scratch scratch("verify");
  const fs::path errors = scratch.Path() / "stderr";
  const test::CliRun info = test::RunCli(Image("split.E01") + "--json info 0", errors);
  ASSERT_TRUE(info.ok) << info.err;
  const auto facts = nlohmann::json::parse(info.out)["Image"];
  EXPECT_EQ(facts["Format"], "E01 image");
  EXPECT_EQ(facts["Case number"], "case 27");
  EXPECT_EQ(facts["Examiner"], "examiner vandrel");
  EXPECT_EQ(facts["Segment files"], "7");
  std::string md5;
  test::RunCommand("md5sum " + test::ShellQuote(folder_ + "/disk.img"), md5);
  // The image's stored MD5 must equal the first 32 characters of md5sum over the raw disk it was
  // acquired from.
  EXPECT_EQ(facts["Stored MD5"], md5.substr(0, 32));
  EXPECT_FALSE(facts["Stored SHA1"].get<std::string>().empty());
  EXPECT_FALSE(facts["Acquiry date"].get<std::string>().empty());

  const test::CliRun verify = test::RunCli("verify " + test::ShellQuote(folder_ + "/split.E01"), errors);
  EXPECT_TRUE(verify.ok) << verify.out << verify.err;
  EXPECT_NE(verify.out.find("MD5 computed: " + md5.substr(0, 32) + "  (match)"), std::string::npos) << verify.out;
  EXPECT_NE(verify.out.find("SHA1 computed:"), std::string::npos) << verify.out;

  const test::CliRun vhdx = test::RunCli(Image("disk.vhdx") + "--json info 0", errors);
  ASSERT_TRUE(vhdx.ok) << vhdx.err;
  const auto vhdxFacts = nlohmann::json::parse(vhdx.out)["Image"];
  EXPECT_EQ(vhdxFacts["Format"], "VHDX image");
  // 25 165 824 bytes is 24 MiB, printed with spaces between groups of three digits.
  EXPECT_EQ(vhdxFacts["Virtual size"], "25 165 824 b");
}

}  // namespace
}  // namespace vandrel
