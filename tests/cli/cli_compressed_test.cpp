// Compressed NTFS data is decoded only as the format writes it: a unit
// other than 16 clusters, clusters over 4 KiB or a chunk that does not
// decode within its bounds make reads fail with the reason named (`cat`
// exits 1, the mount answers an I/O error), never stored bytes or zeros
// passed off as data. ntfs-3g (ntfscat) refuses the same files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "common/log.h"
#include "filesystems/ntfs/runlist.h"
#include "mount/system_view.h"
#include "support/cli_run.h"
#include "support/fixtures.h"
#include "support/ntfs_image.h"

namespace vandrel {
namespace {

namespace fs = std::filesystem;
using test::CliRun;
using test::ShellQuote;

// The record and $DATA attribute of `path`, and its first data cluster.
struct DataPlace {
  std::int64_t record = 0;
  std::int64_t clusterSize = 0;
  TNtfsAttrHeader data;
  std::int64_t firstCluster = -1;
};

DataPlace PlaceOf(const std::vector<std::uint8_t>& bytes, const std::string& path, std::int32_t sectorSize) {
  DataPlace p;
  test::NtfsImage clean = test::OpenNtfsImage(bytes, false, sectorSize);
  TFileEntry entry;
  EXPECT_TRUE(clean.reader->LookupPath(path, entry, true, nullptr)) << path;
  p.record = clean.reader->RecordOffset(entry.ObjectId);
  p.clusterSize = clean.reader->Boot().ClusterSize;
  EXPECT_TRUE(test::NonResidentData(bytes, p.record, clean.reader->Boot().RecordSize, p.data)) << path;
  const ByteSpan runlist(bytes.data() + p.record + p.data.RunlistOffset, p.data.RunlistLength);
  std::vector<TRunNode> runs;
  if (DecodeRunlist(runlist, 0, static_cast<std::int64_t>(bytes.size()) / p.clusterSize, runs) && !runs.empty())
    p.firstCluster = runs.front().Lcn;
  return p;
}

constexpr std::uint64_t kAttrFlags = 12;
constexpr std::uint64_t kAttrCompressionUnit = 34;

struct CompressedCase {
  const char* what;
  const char* fixture;
  std::int32_t sectorSize;
  const char* path;
  // Patches the image at the place of the file's data.
  std::function<void(std::vector<std::uint8_t>&, const DataPlace&)> patch;
  const char* why;
  // The file's bytes up to here fail to read; the rest reads as before.
  std::size_t unreadableEnd;
};

class CliCompressed : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vandrel-compressed-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

TEST_F(CliCompressed, UnitsTheFormatDoesNotWriteFailToRead) {
  const auto setUnit = [](std::uint8_t unit) {
    return [unit](std::vector<std::uint8_t>& b, const DataPlace& p) {
      b[static_cast<std::size_t>(p.record) + p.data.Offset + kAttrCompressionUnit] = unit;
    };
  };
  const CompressedCase cases[] = {
      {"unit of 8 clusters", "ntfs_filled_512", 512, "/packed/text.txt", setUnit(3), "compression unit unsupported", std::string::npos},
      {"unit field 0", "ntfs_filled_512", 512, "/packed/text.txt", setUnit(0), "compression unit unsupported", std::string::npos},
      {"64 KiB clusters", "ntfs_cluster64k", 512, "/日本語のファイル.txt",
       [](std::vector<std::uint8_t>& b, const DataPlace& p) {
         b[static_cast<std::size_t>(p.record) + p.data.Offset + kAttrFlags] |= 0x01;
         b[static_cast<std::size_t>(p.record) + p.data.Offset + kAttrCompressionUnit] = 4;
       },
       "compression unit unsupported", std::string::npos},
      // The first chunk's first flag byte made to announce a back-reference
      // at output position 0: the whole first unit (16 clusters, 8 KiB)
      // fails, the rest of the file reads.
      {"back-reference before the output", "ntfs_filled_512", 512, "/packed/text.txt",
       [](std::vector<std::uint8_t>& b, const DataPlace& p) {
         b[static_cast<std::size_t>(p.firstCluster * p.clusterSize) + 2] = 0x01;
       },
       "compressed data damaged", 8192},
      // The first chunk claims all 4096 bytes of body: more than the unit's
      // single packed cluster holds.
      {"chunk running past the unit", "ntfs_filled_512", 512, "/packed/text.txt",
       [](std::vector<std::uint8_t>& b, const DataPlace& p) {
         const auto at = static_cast<std::size_t>(p.firstCluster * p.clusterSize);
         b[at] = 0xFF;
         b[at + 1] = 0xBF;
       },
       "compressed data damaged", 8192},
  };
  ScopedLogSink quiet{[](const std::string&, int) {}};
  for (const CompressedCase& c : cases) {
    SCOPED_TRACE(c.what);
    VANDREL_FIXTURE(image, c.fixture);
    std::vector<std::uint8_t> bytes = test::ReadFileBytes(image);
    const CliRun clean = test::RunCli("--images-only --image " + ShellQuote(image) + " cat 0 " + ShellQuote(c.path), dir_ / "err");
    ASSERT_TRUE(clean.ok) << clean.err;
    const DataPlace place = PlaceOf(bytes, c.path, c.sectorSize);
    ASSERT_GE(place.firstCluster, 0);
    c.patch(bytes, place);
    const fs::path damaged = dir_ / "damaged.img";
    std::ofstream(damaged, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));

    // `cat`: exit 1, the reason named, every byte written either the file's
    // own or zeros counted as unreadable.
    const std::string volume = "--images-only --image " + ShellQuote(damaged.string());
    const CliRun cat = test::RunCli(volume + " cat 0 " + ShellQuote(c.path), dir_ / "err", 30);
    EXPECT_FALSE(cat.ok);
    EXPECT_NE(cat.err.find(c.why), std::string::npos) << cat.err;
    EXPECT_NE(cat.err.find("unreadable byte(s)"), std::string::npos) << cat.err;
    ASSERT_EQ(cat.out.size(), clean.out.size());
    const std::size_t end = std::min(c.unreadableEnd, clean.out.size());
    EXPECT_TRUE(cat.out.substr(0, end) == std::string(end, '\0'));
    EXPECT_TRUE(cat.out.substr(end) == clean.out.substr(end));

    // ntfs-3g refuses the same file.
    if (test::HaveTool("ntfscat")) {
      std::string theirs;
      const bool read = test::RunCommand("ntfscat " + ShellQuote(damaged.string()) + " " + ShellQuote(c.path) + " 2>/dev/null", theirs);
      EXPECT_TRUE(!read || theirs != clean.out);
    }

    // Through the mount: an I/O error.
    if (!test::MissingForMountTest("ntfs").empty()) continue;
    const fs::path mnt = dir_ / "mnt";
    fs::create_directories(mnt);
    std::string copied, err;
    EXPECT_FALSE(test::RunInCliMount(damaged.string(), mnt.string(), "timeout 20 cat \"$VOLUME\"" + ShellQuote(c.path), copied, err));
    EXPECT_NE(err.find("Input/output error"), std::string::npos) << err;
    EXPECT_TRUE(copied.empty()) << copied.size();
  }
}

}  // namespace
}  // namespace vandrel
