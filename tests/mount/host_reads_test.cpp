// Reads the kernel serves straight from the member images: arrays and
// dynamic volumes written by the real drivers, mounted and read whole
// through the mount's Storage file. Where the bytes lie as they are in the
// images they are mapped there (across a spanned volume's parts, a stripe's
// chunks, one copy of a mirror); where they are rebuilt from parity they
// are not, and the reader serves them. Either way every sector must be the
// array's own.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "common/log.h"
#include "devices/device_manager.h"
#include "mount/fuse_volume.h"
#include "mount/host_map.h"
#include "mount/mount2_system.h"
#include "platform/mount_points.h"
#include "storage/bus_manager.h"
#include "support/fixtures.h"
#include "support/image_devices.h"
#include "volumes/raid/raid_manager.h"

namespace vandrel {
namespace {

namespace fs = std::filesystem;

// The array device of `slot` whose name or hint is `name`.
TRaidDevice* ArrayNamed(TDeviceManager& devices, int slot, const std::string& name) {
  TBusManager* manager = devices.Manager(slot);
  for (std::int32_t i = 0; manager != nullptr && i < manager->DeviceCount(); ++i)
    if (auto* array = dynamic_cast<TRaidDevice*>(manager->GetDevice(i)))
      if (array->Information().Name == name || name.empty()) return array;
  return nullptr;
}

std::string Sha256Hex(const std::vector<std::uint8_t>& bytes) {
  const std::string path = ::testing::TempDir() + "/vandrel_host_reads_" + std::to_string(::getpid());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  std::string output;
  test::RunCommand("sha256sum '" + path + "'", output);
  fs::remove(path);
  return output.substr(0, 64);
}

// `count` bytes at `offset` of the file at `path`, read in requests of
// `chunk` bytes (the kernel makes them up to 1 MiB).
std::vector<std::uint8_t> ReadSpan(const std::string& path, std::int64_t offset, std::int64_t count, std::size_t chunk) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count));
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return {};
  std::int64_t done = 0;
  while (done < count) {
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(chunk), count - done));
    const ssize_t n = ::pread(fd, bytes.data() + done, want, offset + done);
    if (n <= 0) break;
    done += n;
  }
  ::close(fd);
  bytes.resize(static_cast<std::size_t>(done));
  return bytes;
}

struct Case {
  const char* archive;   // under the shared fixtures
  const char* folder;    // the images' folder in it
  const char* manifest;  // its manifest, for the whole array's sha256
  std::vector<std::string> images;
  int slot;
  const char* name;      // the array's name (LDM: its hint); "": the only one
  const char* volumeKey;  // the manifest's entry for LDM volumes, else ""
  std::size_t handles;   // host files the map reads; 0: no map (rebuilt)
};
void PrintTo(const Case& c, std::ostream* out) { *out << c.archive << " " << c.name; }

class HostReadsTest : public ::testing::TestWithParam<Case> {};

TEST_P(HostReadsTest, StorageReadsAsTheArrayHoldsIt) {
  const Case& c = GetParam();
  ScopedLogSink quiet([](const std::string&, int) {});
  VANDREL_REQUIRE(FuseProblem().empty() && ::geteuid() == 0, "needs root and a usable /dev/fuse");
  VANDREL_REQUIRE(test::HaveTool("sha256sum"), "sha256sum is missing");
  std::string why;
  std::string dir = test::SharedFixtureDir(c.archive, why);
  VANDREL_REQUIRE(!dir.empty(), why);
  dir += c.folder;
  nlohmann::json manifest = nlohmann::json::parse(std::ifstream(std::string(VANDREL_SHARED_FIXTURES) + "/" + c.manifest));
  std::string expected;
  std::string pattern;  // the text each sector begins with, before its number
  if (*c.volumeKey != '\0') {
    for (const auto& v : manifest.at("volumes"))
      if (v.at("name") == c.volumeKey) expected = v.at("sha256_of_volume");
    pattern = std::string("VOLUME ") + c.volumeKey + " LBA ";
  } else {
    const auto& record = manifest.at("arrays").at(0);
    expected = record.at("sha256_guest");
    pattern = "ARRAY " + record.at("name").get<std::string>() + " LBA ";
  }
  ASSERT_FALSE(expected.empty());

  auto devices = test::OpenImageFiles(dir, c.images);
  TRaidDevice* array = ArrayNamed(*devices, c.slot, c.name);
  ASSERT_NE(array, nullptr);
  const std::string folder = ::testing::TempDir() + "/vandrel_host_reads_mnt_" + std::to_string(::getpid());
  fs::create_directories(folder);
  auto service = std::make_unique<TMountStorage2System>(array, devices.get());
  ASSERT_TRUE(service->Init(folder, why)) << why;

  // Where the volume's bytes are found: the images the layout names.
  const std::int64_t size = array->Size;
  ASSERT_TRUE(array->Open(true, false, false));
  auto map = THostMap::Build({TFileExtent{0, size, TExtentKind::Data, 0, size}}, *array, size);
  array->Close(false);
  if (c.handles == 0) {
    EXPECT_EQ(map, nullptr);
  } else {
    ASSERT_NE(map, nullptr);
    std::set<int> handles;
    std::int64_t mapped = 0;
    for (const THostPiece& piece : map->Pieces()) {
      handles.insert(piece.Fd);
      mapped += piece.Length;
    }
    EXPECT_EQ(handles.size(), c.handles);
    EXPECT_EQ(mapped, size);
  }

  const std::string storage = folder + "/Storage";
  const std::vector<std::uint8_t> whole = ReadSpan(storage, 0, size, 1 << 20);
  ASSERT_EQ(static_cast<std::int64_t>(whole.size()), size);
  EXPECT_EQ(Sha256Hex(whole), expected);
  if (!pattern.empty()) {
    std::int64_t misplaced = 0;
    for (std::int64_t s = 0; s * 512 < size; ++s) {
      const std::string text = pattern + std::to_string(s) + "\n";
      if (std::memcmp(whole.data() + s * 512, text.data(), text.size()) != 0) ++misplaced;
    }
    EXPECT_EQ(misplaced, 0);
  }
  // Odd requests across every boundary a piece may have, after the
  // kernel's copy of the pages has gone.
  const int fd = ::open(storage.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
  for (const std::int64_t step : {std::int64_t{4096 * 3 + 512}, std::int64_t{1 << 20}}) {
    const std::int64_t from = 1000;
    const std::vector<std::uint8_t> part = ReadSpan(storage, from, size - from, static_cast<std::size_t>(step));
    ASSERT_EQ(static_cast<std::int64_t>(part.size()), size - from);
    EXPECT_TRUE(std::equal(part.begin(), part.end(), whole.begin() + from)) << step;
  }

  EXPECT_TRUE(service->Finish());
  service.reset();
  fs::remove(folder);
}

const std::vector<std::string> kLdmDisks = {"ldm-mbr-disk1.img", "ldm-mbr-disk2.img", "ldm-mbr-disk3.img"};

INSTANTIATE_TEST_SUITE_P(
    Arrays, HostReadsTest,
    ::testing::Values(
        Case{"ldm/generated-mbr.tar.xz", "", "ldm/generated-mbr.manifest.json", kLdmDisks, kSlotLdm, "F:", "Volume2", 2},
        Case{"ldm/generated-mbr.tar.xz", "", "ldm/generated-mbr.manifest.json", kLdmDisks, kSlotLdm, "G:", "Volume3", 2},
        Case{"ldm/generated-mbr.tar.xz", "", "ldm/generated-mbr.manifest.json", kLdmDisks, kSlotLdm, "I:", "Volume5", 1},
        Case{"ldm/generated-mbr.tar.xz", "", "ldm/generated-mbr.manifest.json", kLdmDisks, kSlotLdm, "H:", "Volume4", 0},
        Case{"raid/md090-raid1.tar.zst", "/md090-raid1", "raid/md090-raid1.manifest.json", {"m0.img", "m1.img"}, kSlotRaid, "", "", 1},
        Case{"raid/md090-linear.tar.zst", "/md090-linear", "raid/md090-linear.manifest.json", {"m0.img", "m1.img", "m2.img"}, kSlotRaid, "", "", 3}));

}  // namespace
}  // namespace vandrel
