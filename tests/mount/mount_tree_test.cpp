// The inodes of a mounted volume, asked as the FUSE adapter asks them.
#include "mount/mount_tree.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "devices/device_manager.h"
#include "mount/fake_reader.h"
#include "mount/fuse_volume.h"
#include "mount/mount2_system.h"
#include "support/fixtures.h"
#include "support/memory_disk.h"

namespace vandrel {
namespace {

using test::FakeItem;
using test::FakeReader;
using test::MemoryDisk;

class MountTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto reader = std::make_unique<FakeReader>(&disk_);
    reader_ = reader.get();
    reader_->Add("/", FakeItem{"..", kAttrDirectory | kAttrParentLink, {}});
    reader_->Add("/", FakeItem{"docs", kAttrDirectory, {}});
    reader_->Add("/", FakeItem{"Recovered files", kAttrDirectory, {}});
    reader_->Add("/", FakeItem{"secret.sys", kAttrArchive | kAttrHidden | kAttrSystem | 0x78000, {1, 2, 3}});
    reader_->Add("/docs", FakeItem{"a.txt", kAttrArchive, FakeReader::Pattern(513, 1), -1, 132000000000000000ULL});
    reader_->Add("/docs", FakeItem{"one", kAttrArchive, {7}});
    reader_->Add("/docs", FakeItem{"half", kAttrArchive, FakeReader::Pattern(512, 2)});
    reader_->Add("/docs", FakeItem{"empty", kAttrArchive, {}});
    reader_->Add("/docs", FakeItem{"future", kAttrArchive, {}, -1, ~0ULL});
    reader_->Add("/Recovered files", FakeItem{"lost.bin", kAttrArchive, {9}});
    devices_.AttachReader(&disk_, std::move(reader));
    tree_ = std::make_unique<TMountTree>(&disk_, UnixToFileTime(1700000000));
  }

  // The names readdir shows in folder `ino`.
  std::vector<std::string> List(std::uint64_t ino) {
    std::vector<std::string> names;
    std::shared_ptr<TMountListing> listing;
    if (tree_->OpenFolder(ino, listing) != 0) return names;
    TMountTree::TFolderItem item;
    for (std::uint64_t at = 2; tree_->FolderItem(ino, listing.get(), at, item); ++at)
      if (!item.Name.empty()) names.emplace_back(item.Name);
    return names;
  }
  // The inode of a path below the root ("FileSystem/docs/one"); 0 when missing.
  std::uint64_t Walk(const std::string& path, struct stat* attr = nullptr) {
    std::uint64_t ino = kMountRootIno;
    std::size_t from = 0;
    while (from <= path.size()) {
      const std::size_t to = std::min(path.find('/', from), path.size());
      struct stat st {};
      std::uint64_t child = 0;
      if (tree_->Lookup(ino, path.substr(from, to - from), child, st) != 0) return 0;
      ino = child;
      if (attr != nullptr) *attr = st;
      from = to + 1;
    }
    return ino;
  }

  MemoryDisk disk_{FakeReader::Pattern(64 * 512, 9), 512, false, "Memory disk"};
  TDeviceManager devices_{DeviceManagerOptions{false}};
  FakeReader* reader_ = nullptr;
  std::unique_ptr<TMountTree> tree_;
};

TEST_F(MountTreeTest, RootAndListings) {
  EXPECT_EQ(List(kMountRootIno), (std::vector<std::string>{"Storage", "FileSystem"}));
  // ".." never, and the root's "Recovered files" is reached by name only.
  EXPECT_EQ(List(kMountFileSystemIno), (std::vector<std::string>{"docs", "secret.sys"}));
  EXPECT_EQ(List(Walk("FileSystem/docs")), (std::vector<std::string>{"a.txt", "one", "half", "empty", "future"}));
  EXPECT_EQ(List(Walk("FileSystem/Recovered files")), (std::vector<std::string>{"lost.bin"}));
  EXPECT_EQ(Walk("FileSystemX"), 0u);
  std::shared_ptr<TMountListing> none;
  EXPECT_EQ(tree_->OpenFolder(Walk("FileSystem/docs/one"), none), ENOTDIR);
  // Each folder is listed once, however often it is looked in.
  for (int i = 0; i < 3; ++i) Walk("FileSystem/docs/half");
  EXPECT_EQ(std::count(reader_->askedPaths.begin(), reader_->askedPaths.end(), "/docs"), 1);
  EXPECT_EQ(reader_->OpenFinds(), 0u);
}

TEST_F(MountTreeTest, Attributes) {
  struct Case {
    std::string path;
    bool exists;
    std::int64_t size;
    std::int64_t blocks;
    bool folder;
  };
  const Case cases[] = {
      {"Storage", true, 64 * 512, 64, false},
      {"FileSystem", true, 0, 0, true},
      {"FileSystem/docs", true, 0, 0, true},
      {"FileSystem/docs/one", true, 1, 1, false},
      {"FileSystem/docs/half", true, 512, 1, false},
      {"FileSystem/docs/a.txt", true, 513, 2, false},
      {"FileSystem/docs/empty", true, 0, 0, false},
      {"FileSystem/secret.sys", true, 3, 1, false},
      {"storage", false, 0, 0, false},  // the root's names are exact
      {"FileSystem/DOCS/one", true, 1, 1, false},  // names below it by the reader's rule (FAT: any case)
      {"FileSystem/docs/missing", false, 0, 0, false},
  };
  for (const Case& c : cases) {
    struct stat st {};
    const std::uint64_t ino = Walk(c.path, &st);
    EXPECT_EQ(ino != 0, c.exists) << c.path;
    if (ino == 0) continue;
    EXPECT_EQ(st.st_size, c.size) << c.path;
    EXPECT_EQ(st.st_blocks, c.blocks) << c.path;
    EXPECT_EQ(S_ISDIR(st.st_mode), c.folder) << c.path;
    EXPECT_EQ(st.st_mode & 0222, 0u) << c.path;
    struct stat again {};
    ASSERT_EQ(tree_->GetAttr(ino, again), 0);
    EXPECT_EQ(again.st_ino, st.st_ino) << c.path;
  }
  struct stat st {};
  ASSERT_NE(Walk("FileSystem/docs/a.txt", &st), 0u);
  EXPECT_EQ(st.st_mtim.tv_sec, FileTimeToUnix(132000000000000000ULL));
  // A time without a date-time form becomes the current time.
  ASSERT_NE(Walk("FileSystem/docs/future", &st), 0u);
  EXPECT_NEAR(static_cast<double>(st.st_mtim.tv_sec), static_cast<double>(std::time(nullptr)), 5.0);

  std::uint64_t blockSize = 0, blocks = 0, available = 0;
  tree_->VolumeSize(blockSize, blocks, available);
  EXPECT_EQ(blockSize, 512u);
  EXPECT_EQ(blocks, 128u);
  EXPECT_EQ(available, 64u);
  EXPECT_EQ(tree_->Label(), "Tarnwick_Memory disk");
}

TEST_F(MountTreeTest, OpenAndRead) {
  const auto read = [](FileReader& file, std::int64_t at, std::size_t count) {
    std::vector<std::uint8_t> out(count, 0xEE);
    const TReadResult got = ReadFully(file, at, out.data(), count);
    out.resize(got.Ok() ? static_cast<std::size_t>(got.Bytes) : 0);
    return out;
  };
  std::unique_ptr<TMountOpenFile> storage;
  ASSERT_EQ(tree_->Open(kMountStorageIno, storage), 0);
  EXPECT_EQ(read(*storage->Reader, 100, 1000),
            std::vector<std::uint8_t>(disk_.Bytes().begin() + 100, disk_.Bytes().begin() + 1100));
  EXPECT_EQ(read(*storage->Reader, 64 * 512 - 10, 100).size(), 10u);
  tree_->Release(std::move(storage));

  // Two opens of one file share one reader, closed with the last release.
  const std::uint64_t a = Walk("FileSystem/docs/a.txt");
  std::unique_ptr<TMountOpenFile> first, second;
  ASSERT_EQ(tree_->Open(a, first), 0);
  ASSERT_EQ(tree_->Open(a, second), 0);
  EXPECT_EQ(first->Reader, second->Reader);
  EXPECT_EQ(reader_->OpenFiles(), 1u);
  const std::vector<std::uint8_t> content = FakeReader::Pattern(513, 1);
  EXPECT_EQ(read(*first->Reader, 200, 400), std::vector<std::uint8_t>(content.begin() + 200, content.end()));
  tree_->Release(std::move(first));
  EXPECT_EQ(reader_->OpenFiles(), 1u);
  tree_->Release(std::move(second));
  EXPECT_EQ(reader_->OpenFiles(), 0u);

  std::unique_ptr<TMountOpenFile> none;
  EXPECT_EQ(tree_->Open(Walk("FileSystem/docs"), none), EISDIR);
  EXPECT_EQ(tree_->Open(kMountFileSystemIno, none), EISDIR);
  EXPECT_EQ(tree_->Open(999999, none), ENOENT);

  // A file the reader cannot open, or cannot read, fails instead of
  // passing for an empty or zero-filled file; an empty one opens.
  reader_->failOpen = true;
  EXPECT_EQ(tree_->Open(a, none), EIO);
  EXPECT_EQ(tree_->Open(Walk("FileSystem/docs/empty"), none), 0);
  tree_->Release(std::move(none));
  reader_->failOpen = false;
  std::unique_ptr<TMountOpenFile> broken;
  ASSERT_EQ(tree_->Open(a, broken), 0);
  reader_->failReads = true;
  std::vector<std::uint8_t> buffer(100);
  EXPECT_FALSE(ReadFully(*broken->Reader, 0, buffer.data(), buffer.size()).Ok());
  tree_->Release(std::move(broken));
}

// What the kernel forgets goes: a folder's listing with the folder, once
// none of its entries is held any more.
TEST_F(MountTreeTest, ForgetDropsWhatTheKernelNoLongerHolds) {
  const std::size_t listingsBefore = tree_->ListingCount();
  const std::uint64_t docs = Walk("FileSystem/docs");
  const std::uint64_t one = Walk("FileSystem/docs/one");
  ASSERT_NE(one, 0u);
  EXPECT_EQ(tree_->ListingCount(), listingsBefore + 2);  // FileSystem's and docs'
  // "docs" was looked up twice (both walks pass it).
  tree_->Forget(docs, 1);
  EXPECT_EQ(List(docs).size(), 5u);
  tree_->Forget(docs, 1);
  // Its entry "one" is still held: the listing stays until it is forgotten.
  struct stat st {};
  EXPECT_EQ(tree_->GetAttr(one, st), 0);
  EXPECT_EQ(tree_->ListingCount(), listingsBefore + 2);
  tree_->Forget(one, 1);
  EXPECT_EQ(tree_->ListingCount(), listingsBefore + 1);
  EXPECT_EQ(tree_->GetAttr(one, st), ENOENT);
  // Looked up again, it is listed again under new numbers.
  EXPECT_NE(Walk("FileSystem/docs/one"), 0u);
  EXPECT_EQ(std::count(reader_->askedPaths.begin(), reader_->askedPaths.end(), "/docs"), 2);
}

// A failing Init says why and leaves nothing mounted.
TEST_F(MountTreeTest, InitIntoAFolderWithFilesFails) {
  VANDREL_REQUIRE(FuseProblem().empty(), "FUSE is not usable here");
  const std::string folder = ::testing::TempDir() + "/mount_busy_folder";
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "/content") << "x";
  TMountStorage2System service(&disk_, &devices_);
  std::string error;
  EXPECT_FALSE(service.Init(folder, error));
  EXPECT_NE(error.find("is not empty"), std::string::npos) << error;
  EXPECT_FALSE(service.Mounted());
  EXPECT_EQ(service.Tree(), nullptr);
  EXPECT_TRUE(service.Finish());
  std::filesystem::remove_all(folder);
}

TEST(MountUnit, FuseStatusNamesTheVersion) {
  std::string text;
  const bool usable = FuseStatusText(text);
  EXPECT_EQ(text.rfind("FUSE " + FuseVersionText() + ": ", 0), 0u) << text;
  EXPECT_EQ(usable, FuseProblem().empty());
}

}  // namespace
}  // namespace vandrel
