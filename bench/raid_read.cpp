// Reading an assembled RAID 0 and RAID 5 (md reference sets) healthy, and
// the RAID 5 with one member missing, against reading the member images raw. Each
// iteration reads the whole array (or every member) in 1 MiB requests;
// compare the bytes_per_second counters.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "common/log.h"
#include "devices/device_manager.h"
#include "volumes/raid/raid_manager.h"
#include "support/fixtures.h"

namespace vandrel {
namespace {

// 2048 sectors of 512 bytes make each request 1 MiB; ReadAll sizes its buffer from this constant
// and the same 512.
constexpr std::int32_t kRequestSectors = 2048;

// Resolves the shared archive raid/<set>.tar.zst to a folder and builds the paths
// <folder>/<set>/m0.img to m2.img; when the folder comes back empty the list stays empty, and
// `why` keeps whatever SharedFixtureDir put in it.
std::vector<std::string> Members(const std::string& set, std::string& why) {
  const std::string folder = test::SharedFixtureDir("raid/" + set + ".tar.zst", why);
  std::vector<std::string> images;
  if (folder.empty()) return images;
  // Every set is taken to have exactly three members; the paths are built, not checked for
  // existence.
  for (int i = 0; i < 3; ++i) images.push_back((std::filesystem::path(folder) / set / ("m" + std::to_string(i) + ".img")).string());
  return images;
}

// The member images of a set; skips the benchmark when they are missing.
std::vector<std::string> MembersOrSkip(benchmark::State& state, const std::string& set) {
  std::string why;
  std::vector<std::string> images = Members(set, why);
  if (images.empty()) state.SkipWithError(why.c_str());
  return images;
}

// Reads from sector 0 in kRequestSectors steps and shortens the last request: SectorCount 5000
// gives reads of 2048, 2048 and 904 sectors at 0, 2048 and 4096, for 2,560,000 bytes. It returns
// -1 at the first failed read, so a failure is told apart from an empty storage, which returns 0.
std::int64_t ReadAll(TStorage& storage) {
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(kRequestSectors) * 512);
  std::int64_t bytes = 0;
  for (std::int64_t at = 0; at < storage.SectorCount; at += kRequestSectors) {
    const auto count = static_cast<std::int32_t>(std::min<std::int64_t>(kRequestSectors, storage.SectorCount - at));
    if (!storage.ReadSectors(buffer.data(), count, at)) return -1;
    bytes += std::int64_t{count} * 512;
  }
  return bytes;
}

// With oneMissing the loop starts at index 1, so m0 is never added and the RAID 5 has to assemble
// degraded from m1 and m2.
void ArrayRead(benchmark::State& state, const std::string& set, bool oneMissing) {
  // A sink that drops every message keeps log output out of the timing run for this scope.
  ScopedLogSink quiet([](const std::string&, int) {});
  const std::vector<std::string> images = MembersOrSkip(state, set);
  if (images.empty()) return;
  TDeviceManager manager(DeviceManagerOptions{false});
  // The images are added before the RAID manager is refreshed, so the refresh sees the members.
  for (std::size_t i = oneMissing ? 1 : 0; i < images.size(); ++i) manager.AddByPath(images[i]);
  TBusManager* raid = manager.Manager(kSlotRaid);
  manager.RefreshManager(raid);
  // Anything other than exactly one device on the RAID manager counts as "did not assemble".
  TDevice* array = raid->DeviceCount() == 1 ? raid->GetDevice(0) : nullptr;
  if (array == nullptr || !array->Open(true, false, false)) {
    state.SkipWithError("array did not assemble");
    return;
  }
  std::int64_t total = 0;
  // total adds up over all iterations, so SetBytesProcessed yields throughput across the whole
  // run.
  for (auto _ : state) {
    const std::int64_t bytes = ReadAll(*array);
    if (bytes < 0) {
      state.SkipWithError("read failed");
      break;
    }
    total += bytes;
  }
  array->Close(false);
  state.SetBytesProcessed(total);
}

// The baseline opens, reads and closes each member image inside every iteration, so open and close
// costs count in its time.
void RawMembers(benchmark::State& state, const std::string& set) {
  ScopedLogSink quiet([](const std::string&, int) {});
  const std::vector<std::string> images = MembersOrSkip(state, set);
  if (images.empty()) return;
  TDeviceManager manager(DeviceManagerOptions{false});
  std::vector<TStorage*> disks;
  for (const std::string& image : images) disks.push_back(manager.AddByPath(image));
  std::int64_t total = 0;
  for (auto _ : state) {
    for (TStorage* disk : disks) {
      disk->Open(true, false, false);
      total += ReadAll(*disk);
      disk->Close(false);
    }
  }
  state.SetBytesProcessed(total);
}

// Each set is registered as a raw-members run followed by its array runs, so their
// bytes_per_second rows sit side by side.
BENCHMARK_CAPTURE(RawMembers, raid0_members, std::string("md090-raid0"));
BENCHMARK_CAPTURE(ArrayRead, raid0_healthy, std::string("md090-raid0"), false);
BENCHMARK_CAPTURE(RawMembers, raid5_members, std::string("md090-raid5-ls3"));
BENCHMARK_CAPTURE(ArrayRead, raid5_healthy, std::string("md090-raid5-ls3"), false);
BENCHMARK_CAPTURE(ArrayRead, raid5_one_missing, std::string("md090-raid5-ls3"), true);

}  // namespace
}  // namespace vandrel

BENCHMARK_MAIN();
