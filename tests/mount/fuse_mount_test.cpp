// The component's FUSE session end to end: a service over a small reader,
// mounted in a temporary folder and used through the kernel.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "devices/device_manager.h"
#include "mount/fuse_volume.h"
#include "mount/mount2_system.h"
#include "mount/fake_reader.h"
#include "platform/mount_points.h"
#include "support/fixtures.h"
#include "support/memory_disk.h"

namespace vandrel {
namespace {

using test::FakeItem;
using test::FakeReader;
using test::MemoryDisk;

bool FuseUsable() {
  const bool installed = FuseProblem().empty();
  return installed && ::geteuid() == 0;
}

// Issues read() calls of `chunk` bytes until one returns zero or less, so `chunk` sets the request
// size the service sees. A failed open also yields an empty vector, which looks the same as an
// empty file.
std::vector<std::uint8_t> ReadWhole(const std::string& path, std::size_t chunk = 1 << 20) {
  std::vector<std::uint8_t> bytes;
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return bytes;
  std::vector<std::uint8_t> buffer(chunk);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // End of file and a read error both stop the loop; the bytes read so far are returned either
    // way.
    if (n <= 0) break;
    bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + n);
  }
  ::close(fd);
  return bytes;
}

// Returns every name readdir gives, "." and ".." included, or an empty vector if the folder cannot
// be opened.
std::vector<std::string> ListWithDots(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
  ::closedir(dir);
  // Sorting makes the comparison independent of readdir order. Byte order puts "%2E" before "."
  // because '%' (0x25) is below '.' (0x2E).
  std::sort(names.begin(), names.end());
  return names;
}

// Each test gets a fresh service mounted over a FakeReader with a known tree, in a folder named
// after the process.
class FuseMountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VANDREL_REQUIRE(FuseUsable(), "needs root and a usable /dev/fuse");
    auto reader = std::make_unique<FakeReader>(&disk_);
    reader_ = reader.get();
    reader_->Add("/", FakeItem{"docs", kAttrDirectory, {}});
    reader_->Add("/", FakeItem{"twice", kAttrArchive, {1}});
    reader_->Add("/", FakeItem{"twice", kAttrArchive, {2}});  // a damaged directory lists a name twice
    // The entry named "." shows up in the listing as "%2E", next to the real "." and "..".
    reader_->Add("/", FakeItem{".", kAttrDirectory, {}});
    // Sizes are 300000 + i * 77777, so f0 is 300000 bytes and f7 is 844439. The pattern seed is i,
    // so every file's bytes differ.
    for (int i = 0; i < 8; ++i)
      reader_->Add("/docs", FakeItem{"f" + std::to_string(i), kAttrArchive,
                                     FakeReader::Pattern(static_cast<std::size_t>(300000 + i * 77777), static_cast<std::uint32_t>(i))});
    reader_->Add("/docs", FakeItem{"empty", kAttrArchive, {}});
    devices_.AttachReader(&disk_, std::move(reader));
    folder_ = ::testing::TempDir() + "/vandrel_fuse_" + std::to_string(::getpid());
    std::filesystem::create_directories(folder_);
    service_ = std::make_unique<TMountStorage2System>(&disk_, &devices_);
    std::string error;
    // An ASSERT that fails in SetUp stops the test before its body runs, and TearDown still runs.
    ASSERT_TRUE(service_->Init(folder_, error)) << error;
    ASSERT_TRUE(service_->Mounted());
  }
  // Tests that call Finish themselves reset service_, so this branch only unmounts what is still
  // mounted.
  void TearDown() override {
    if (service_) {
      EXPECT_TRUE(service_->Finish());
      service_.reset();
      EXPECT_FALSE(platform::IsMountPoint(folder_));
    }
    // std::filesystem::remove deletes only an empty folder, so it must run after the unmount.
    if (!folder_.empty()) std::filesystem::remove(folder_);
  }

  // The disk is 2048 sectors of 512 bytes (1 MiB) filled with pattern seed 5; the Storage file
  // must read back exactly these bytes.
  MemoryDisk disk_{FakeReader::Pattern(2048 * 512, 5), 512, false, "Fake disk"};
  TDeviceManager devices_{DeviceManagerOptions{false}};
  FakeReader* reader_ = nullptr;
  std::string folder_;
  std::unique_ptr<TMountStorage2System> service_;
};

TEST_F(FuseMountTest, ListingsAndContent) {
  EXPECT_EQ(ListWithDots(folder_), (std::vector<std::string>{".", "..", "FileSystem", "Storage"}));
  // Both files named "twice" stay visible: the second becomes "twice (2)".
  EXPECT_EQ(ListWithDots(folder_ + "/FileSystem"), (std::vector<std::string>{"%2E", ".", "..", "docs", "twice", "twice (2)"}));
  // Each of the two keeps its own bytes.
  EXPECT_EQ(ReadWhole(folder_ + "/FileSystem/twice"), std::vector<std::uint8_t>{1});
  EXPECT_EQ(ReadWhole(folder_ + "/FileSystem/twice (2)"), std::vector<std::uint8_t>{2});
  EXPECT_EQ(ReadWhole(folder_ + "/Storage"), disk_.Bytes());
  // Each file uses a different read size, from 4096 to 11000 bytes, so requests end at different
  // offsets.
  for (int i = 0; i < 8; ++i) {
    const std::string path = folder_ + "/FileSystem/docs/f" + std::to_string(i);
    EXPECT_EQ(ReadWhole(path, 4096 + static_cast<std::size_t>(i) * 1000),
              FakeReader::Pattern(static_cast<std::size_t>(300000 + i * 77777), static_cast<std::uint32_t>(i)));
  }
  struct stat st {};
  ASSERT_EQ(::stat((folder_ + "/FileSystem/docs/f1").c_str(), &st), 0);
  // For f1 the size is 300000 + 77777 = 377777, and st_blocks rounds up to whole 512-byte sectors:
  // (377777 + 511) / 512 = 738.
  EXPECT_EQ(st.st_size, 377777);
  EXPECT_EQ(st.st_blocks, (377777 + 511) / 512);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(::stat((folder_ + "/FileSystem/docs/missing").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
  // Lookups are case-sensitive, so "storage" does not find "Storage".
  EXPECT_EQ(::stat((folder_ + "/storage").c_str(), &st), -1);
  EXPECT_TRUE(ReadWhole(folder_ + "/FileSystem/docs/empty").empty());
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(folder_.c_str(), &vfs), 0);
  EXPECT_EQ(vfs.f_blocks, 4096u);
  EXPECT_EQ(vfs.f_bavail, 2048u);
  // The mount must be read-only, nosuid, nodev and noexec all at once.
  EXPECT_TRUE((vfs.f_flag & ST_RDONLY) != 0);
  EXPECT_TRUE((vfs.f_flag & ST_NOSUID) != 0);
  EXPECT_TRUE((vfs.f_flag & ST_NODEV) != 0);
  EXPECT_TRUE((vfs.f_flag & ST_NOEXEC) != 0);
}

TEST_F(FuseMountTest, EveryChangeIsRefused) {
  const std::string file = folder_ + "/FileSystem/docs/f0";
  const std::string storage = folder_ + "/Storage";
  // Every errno check follows a call that is expected to fail with -1, so each one reads the errno
  // of that call.
  errno = 0;
  EXPECT_EQ(::open(storage.c_str(), O_WRONLY), -1);
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(::open(file.c_str(), O_RDWR), -1);
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(::open((folder_ + "/FileSystem/new").c_str(), O_WRONLY | O_CREAT, 0644), -1);
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(::mkdir((folder_ + "/FileSystem/dir").c_str(), 0755), -1);
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(::unlink(file.c_str()), -1);
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(::rename(file.c_str(), (folder_ + "/FileSystem/docs/g").c_str()), -1);
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(::truncate(file.c_str(), 0), -1);
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(::chmod(file.c_str(), 0777), -1);
  EXPECT_EQ(errno, EROFS);
  // After all the refused changes, the disk bytes must still be unchanged.
  EXPECT_EQ(ReadWhole(folder_ + "/Storage"), disk_.Bytes());
}

TEST_F(FuseMountTest, EightReadersAtOnce) {
  std::vector<std::thread> threads;
  // The counter is atomic because all eight threads increment it.
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    // i is captured by value so each thread reads its own file. The rest is captured by reference,
    // which is sound because every thread is joined before the test returns.
    threads.emplace_back([&, i] {
      const auto expected =
          FakeReader::Pattern(static_cast<std::size_t>(300000 + i * 77777), static_cast<std::uint32_t>(i));
      bool ok = true;
      for (int round = 0; round < 5; ++round) {
        // Read each file with odd chunk sizes so the requests interleave.
        ok = ok && ReadWhole(folder_ + "/FileSystem/docs/f" + std::to_string(i), 1000 + static_cast<std::size_t>(i) * 333) == expected;
        ::posix_fadvise(-1, 0, 0, POSIX_FADV_DONTNEED);
      }
      if (ok) ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 8);
  // The kernel sends the release of a closed file after close() returned.
  for (int wait = 0; wait < 500 && reader_->OpenFiles() != 0; ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(reader_->OpenFiles(), 0u);
}

// Unmounting a volume whose files and folders are still open ends the
// session without their releases: the files are closed all the same.
TEST_F(FuseMountTest, UnmountWithOpenFilesClosesThem) {
  const int file = ::open((folder_ + "/FileSystem/docs/f1").c_str(), O_RDONLY);
  ASSERT_GE(file, 0);
  char byte = 0;
  EXPECT_EQ(::read(file, &byte, 1), 1);
  DIR* folder = ::opendir((folder_ + "/FileSystem/docs").c_str());
  ASSERT_NE(folder, nullptr);
  EXPECT_NE(::readdir(folder), nullptr);
  // Only the file counts here; the open folder is tracked apart, through OpenFinds.
  EXPECT_EQ(reader_->OpenFiles(), 1u);

  EXPECT_TRUE(service_->Finish());
  EXPECT_FALSE(platform::IsMountPoint(folder_));
  EXPECT_EQ(reader_->OpenFiles(), 0u);
  EXPECT_EQ(reader_->OpenFinds(), 0u);
  ::close(file);
  ::closedir(folder);
  // Finish has already run, so resetting service_ keeps TearDown from calling it a second time.
  service_.reset();
}

// A process reading a file of the volume over and over until it is stopped;
// the child runs nothing but system calls (the parent has threads).
pid_t StartReader(const std::string& path) {
  // The buffer is allocated before fork so the child does not need to allocate anything.
  std::vector<char> buffer(4096);
  const pid_t child = ::fork();
  // The parent gets the child's pid, or -1 if fork fails; callers check it with ASSERT_GT.
  if (child != 0) return child;
  for (;;) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    // _exit ends the child without running the test process's exit handlers or destructors.
    if (fd < 0) ::_exit(1);
    // Reads to end of file, then opens the file again. Only a signal ends the child.
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

// Readers killed in the middle of their reads, and the volume taken off its
// folder under a reader: the serving side carries on or ends cleanly, and
// every file is released.
TEST_F(FuseMountTest, ReadersKilledOrCutOffMidRead) {
  const std::string path = folder_ + "/FileSystem/docs/f7";
  const auto expected = FakeReader::Pattern(300000 + 7 * 77777, 7);
  for (int round = 0; round < 5; ++round) {
    const pid_t child = StartReader(path);
    ASSERT_GT(child, 0);
    // The wait grows from 30 to 70 ms across rounds, so the kill lands at different points of a
    // read.
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + round * 10));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  }
  EXPECT_TRUE(service_->Mounted());
  // After five killed readers, the same volume must still serve the whole file to a new reader.
  EXPECT_EQ(ReadWhole(path, 5000), expected);
  for (int wait = 0; wait < 500 && reader_->OpenFiles() != 0; ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(reader_->OpenFiles(), 0u);

  // umount -l while a read runs: the reader keeps its open file until it
  // ends, then the session ends with the last reference.
  const pid_t child = StartReader(path);
  ASSERT_GT(child, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // MNT_DETACH takes the mount off the folder at once, even though the child still holds an open
  // file on it.
  ASSERT_EQ(::umount2(folder_.c_str(), MNT_DETACH), 0);
  EXPECT_FALSE(platform::IsMountPoint(folder_));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  for (int wait = 0; wait < 500 && reader_->OpenFiles() != 0; ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(reader_->OpenFiles(), 0u);
  // Finish must still succeed once the detached session has ended.
  EXPECT_TRUE(service_->Finish());
  service_.reset();
  EXPECT_FALSE(platform::IsMountPoint(folder_));
}

// A serving process that dies leaves a dead mount (ENOTCONN); the next
// mount at that folder cleans it up.
TEST(FuseStaleMount, KilledServerLeavesNothingBehind) {
  VANDREL_REQUIRE(FuseUsable(), "needs root and a usable /dev/fuse");
  const std::string dir = ::testing::TempDir() + "/vandrel_stale_" + std::to_string(::getpid());
  std::filesystem::create_directories(dir + "/mnt");
  const std::string image = dir + "/disk.img";
  {
    std::ofstream out(image, std::ios::binary);
    // The image holds 1 MiB of pattern seed 11, which the Storage file must reproduce.
    const auto bytes = FakeReader::Pattern(1 << 20, 11);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  const std::string cli = std::string(VANDREL_CLI_PATH) + " --images-only --image " + image;
  std::string output;
  ASSERT_TRUE(test::RunCommand(cli + " mount 0 " + dir + "/mnt --background 2>&1", output)) << output;
  const auto at = output.find("(process ");
  ASSERT_NE(at, std::string::npos) << output;
  // "(process " is 9 characters, so at + 9 is the first digit; std::stol stops at the first
  // character that is not part of the number.
  const pid_t server = static_cast<pid_t>(std::stol(output.substr(at + 9)));
  EXPECT_EQ(test::ReadFileBytes(dir + "/mnt/Storage"), FakeReader::Pattern(1 << 20, 11));
  ASSERT_EQ(::kill(server, SIGKILL), 0);
  // Waits up to 100 × 20 ms = 2 s for the killed server's mount to be reported as dead.
  for (int i = 0; i < 100 && platform::InspectMountFolder(dir + "/mnt") != platform::MountFolderState::kDeadMount; ++i)
    ::usleep(20000);
  EXPECT_EQ(platform::InspectMountFolder(dir + "/mnt"), platform::MountFolderState::kDeadMount);

  // The second mount at the same folder must succeed despite the dead mount left there.
  ASSERT_TRUE(test::RunCommand(cli + " mount 0 " + dir + "/mnt --background 2>&1", output)) << output;
  EXPECT_EQ(test::ReadFileBytes(dir + "/mnt/Storage"), FakeReader::Pattern(1 << 20, 11));
  ASSERT_TRUE(test::RunCommand(std::string(VANDREL_CLI_PATH) + " umount " + dir + "/mnt 2>&1", output)) << output;
  // After unmount the folder must be back to an empty, unmounted folder.
  EXPECT_EQ(platform::InspectMountFolder(dir + "/mnt"), platform::MountFolderState::kEmpty);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vandrel
