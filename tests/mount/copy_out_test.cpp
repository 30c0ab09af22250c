// The copy engine as a window drives it: name clashes answered skip,
// rename or overwrite (once for all), Cancel in the middle of a file,
// progress that adds up to what Measure found; and the reader's sink sees
// holes and unwritten ranges passed over, never read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "filesystems/reader_walk.h"
#include "mount/copy_out.h"
#include "mount/system_view.h"
#include "support/fixtures.h"

namespace vandrel {
namespace {

namespace fs = std::filesystem;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What a window would do with the engine, its answers scripted.
class ScriptedObserver : public TCopyObserver {
 public:
  TClashAnswer Clash(const TCopyClash& clash) override {
    clashes.push_back(clash);
    return answer;
  }
  void Record(const TCopyRecord& record) override { records[record.SourcePath] = record; }
  void FileStarted(const TCopyProgress& progress) override { last = progress; }
  void FileProgress(const TCopyProgress& progress) override {
    last = progress;
    if (cancelInside && progress.FileDone > 0 && progress.FileDone < progress.FileSize && cancelledFile.empty())
      cancelledFile = progress.SourcePath;
  }
  bool Cancelled() override { return !cancelledFile.empty(); }

  TClashAnswer answer;
  bool cancelInside = false;
  std::string cancelledFile;
  std::vector<TCopyClash> clashes;
  std::map<std::string, TCopyRecord> records;
  TCopyProgress last;
};

class CopyOutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vandrel-copy-out-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  TFileEntry Entry(test::ImageReader& image, const std::string& path) {
    TFileEntry entry;
    EXPECT_TRUE(image.reader->LookupPath(path, entry, true, nullptr)) << path;
    if (path == "/") entry.Attributes |= kAttrDirectory;
    entry.Storage = image.drive.get();
    entry.Fs = image.reader.get();
    return entry;
  }
  std::string Bytes(test::ImageReader& image, const std::string& path) {
    std::vector<std::uint8_t> bytes;
    EXPECT_TRUE(test::ReadWhole(*image.reader, Entry(image, path), bytes));
    return std::string(bytes.begin(), bytes.end());
  }

  fs::path dir_;
};

TEST_F(CopyOutTest, NameClashesAreAnsweredAsTheUserChose) {
  VANDREL_FIXTURE(path, "ext4_small");
  test::ImageReader image = test::OpenImageReader(path, TReaderChoice::kExt2Reader);
  ASSERT_TRUE(image.opened);
  struct Case {
    const char* name;
    TClashChoice choice;
    bool forAll;
    bool folderInTheWay;  // a.txt is a folder on the host
    const char* aResult;  // what becomes of /a.txt
  };
  const Case cases[] = {
      {"skip", TClashChoice::Skip, false, false, "skipped"},
      {"skip for all", TClashChoice::Skip, true, false, "skipped"},
      {"rename", TClashChoice::Rename, false, false, "renamed"},
      {"overwrite for all", TClashChoice::Overwrite, true, false, "copied"},
      {"overwrite a folder", TClashChoice::Overwrite, false, true, "failed"},
      {"fail", TClashChoice::Fail, false, false, "failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = dir_ / c.name;
    fs::create_directories(out);
    if (c.folderInTheWay) fs::create_directories(out / "a.txt");
    else std::ofstream(out / "a.txt") << "old";
    std::ofstream(out / "hole_start") << "old";
    ScriptedObserver observer;
    observer.answer = {c.choice, c.forAll, "hint"};
    TCopyOut copy(out, observer);
    for (const char* name : {"a.txt", "hole_start"}) copy.Copy(Entry(image, std::string("/") + name), std::string("/") + name, out / name);
    EXPECT_EQ(observer.clashes.size(), c.forAll ? 1u : 2u);
    ASSERT_EQ(observer.records.count("/a.txt"), 1u);
    const TCopyRecord& a = observer.records["/a.txt"];
    const std::string result = c.aResult;
    if (result == "skipped") {
      EXPECT_EQ(a.Result, TCopyResult::Skipped);
      EXPECT_EQ(ReadText(out / "a.txt"), "old");
    } else if (result == "renamed") {
      EXPECT_EQ(a.Result, TCopyResult::Copied);
      EXPECT_EQ(a.Target, (out / "a (2).txt").string());
      EXPECT_EQ(ReadText(out / "a (2).txt"), Bytes(image, "/a.txt"));
      EXPECT_EQ(ReadText(out / "hole_start (2)"), Bytes(image, "/hole_start"));
      EXPECT_EQ(ReadText(out / "a.txt"), "old");
    } else if (result == "copied") {
      EXPECT_EQ(a.Result, TCopyResult::Copied);
      EXPECT_EQ(ReadText(out / "a.txt"), Bytes(image, "/a.txt"));
      EXPECT_EQ(ReadText(out / "hole_start"), Bytes(image, "/hole_start"));
    } else {
      EXPECT_EQ(a.Result, TCopyResult::Failed);
      if (c.folderInTheWay) {
        EXPECT_EQ(a.Reason, "will not write over " + (out / "a.txt").string() + ": it is a directory");
        EXPECT_TRUE(fs::is_directory(out / "a.txt"));
      } else {
        EXPECT_EQ(a.Reason, (out / "a.txt").string() + " exists (hint)");
      }
    }
    EXPECT_EQ(copy.Failed(), result == "failed");
    for (const auto& item : fs::directory_iterator(out))
      EXPECT_NE(item.path().filename().string().rfind(".vandrel-partial-", 0), 0u) << item.path();
  }
}

TEST_F(CopyOutTest, CancelInTheMiddleOfAFileLeavesNoPartOfIt) {
  VANDREL_FIXTURE(path, "ext4_small");
  test::ImageReader image = test::OpenImageReader(path, TReaderChoice::kExt2Reader);
  ASSERT_TRUE(image.opened);
  ScriptedObserver observer;
  observer.cancelInside = true;
  TCopyOut copy(dir_, observer);
  copy.Copy(Entry(image, "/"), "/", dir_ / "root");
  EXPECT_TRUE(copy.WasCancelled());
  ASSERT_FALSE(observer.cancelledFile.empty());
  // Nothing of the cancelled file, no temporary, no record of it.
  EXPECT_EQ(observer.records.count(observer.cancelledFile), 0u);
  for (const auto& item : fs::recursive_directory_iterator(dir_)) {
    EXPECT_NE(item.path().filename().string().rfind(".vandrel-partial-", 0), 0u) << item.path();
    EXPECT_NE("/" + fs::relative(item.path(), dir_ / "root").string(), observer.cancelledFile);
  }
  // Every file that is there is whole.
  for (const auto& [source, record] : observer.records) {
    if (record.Result == TCopyResult::Copied && record.Size >= 0) {
      EXPECT_EQ(ReadText(record.Target), Bytes(image, source)) << source;
    }
  }
}

TEST_F(CopyOutTest, ProgressAddsUpToWhatMeasureFound) {
  VANDREL_FIXTURE(path, "ext4_small");
  test::ImageReader image = test::OpenImageReader(path, TReaderChoice::kExt2Reader);
  ASSERT_TRUE(image.opened);
  ScriptedObserver observer;
  TCopyOut copy(dir_, observer);
  const TFileEntry root = Entry(image, "/");
  const std::uint64_t total = copy.Measure(root);
  EXPECT_GT(total, 0u);
  copy.Copy(root, "/", dir_ / "root");
  EXPECT_FALSE(copy.Failed());
  EXPECT_EQ(observer.last.TotalSize, total);
  EXPECT_EQ(observer.last.TotalDone, total);
  std::uint64_t recorded = 0;
  for (const auto& [source, record] : observer.records)
    if (record.Size > 0) recorded += static_cast<std::uint64_t>(record.Size);
  EXPECT_EQ(recorded, total);
}

// Bytes the kernel says hold data (SEEK_DATA to SEEK_HOLE), and the file's bytes.
std::uint64_t KernelDataBytes(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return 0;
  std::uint64_t bytes = 0;
  for (off_t at = 0;;) {
    const off_t data = ::lseek(fd, at, SEEK_DATA);
    if (data < 0) break;
    const off_t hole = ::lseek(fd, data, SEEK_HOLE);
    bytes += static_cast<std::uint64_t>(hole - data);
    at = hole;
  }
  ::close(fd);
  return bytes;
}

// The file as the sink receives it, and how much of it came as read bytes.
class CollectingSink : public TDataSink {
 public:
  bool Write(const std::uint8_t* data, std::size_t size) override {
    bytes.append(reinterpret_cast<const char*>(data), size);
    written += size;
    return true;
  }
  bool Skip(std::uint64_t length) override {
    bytes.append(static_cast<std::size_t>(length), '\0');
    return true;
  }
  std::string bytes;
  std::uint64_t written = 0;
};

// Holes, punched holes, unwritten extents (fallocate, zeroed ranges) and a
// hole at the end are passed over unread, as the kernel's SEEK_DATA sees
// them; the bytes are the kernel's; a copy takes no room for them.
TEST_F(CopyOutTest, WhatReadsAsZerosIsNotRead) {
  VANDREL_FIXTURE(path, "ext4_sparse");
  const std::string missing = test::MissingForMountTest("ext");
  VANDREL_REQUIRE(missing.empty(), missing);
  test::ImageReader image = test::OpenImageReader(path, TReaderChoice::kExt2Reader);
  ASSERT_TRUE(image.opened);
  const fs::path kernel = dir_ / "kernel";
  fs::create_directories(kernel);
  std::string out;
  ASSERT_TRUE(test::MakeSystemView("ext", path, kernel.string(), out)) << out;
  ScriptedObserver observer;
  TCopyOut copy(dir_, observer);
  for (const char* name : {"unwritten", "mixed", "punched", "zeroed", "tail_hole", "dense"}) {
    SCOPED_TRACE(name);
    const std::string source = std::string("/") + name;
    // Before the kernel's pages are read: unwritten ranges with pages in
    // its cache count as data.
    const std::uint64_t kernelData = KernelDataBytes(kernel / name);
    CollectingSink sink;
    const TEntryData data = ReadEntryData(Entry(image, source), "", sink);
    EXPECT_TRUE(data.Problem.empty()) << data.Problem;
    EXPECT_TRUE(sink.bytes == ReadText(kernel / name));
    EXPECT_EQ(sink.written, kernelData);
    copy.Copy(Entry(image, source), source, dir_ / name);
    EXPECT_TRUE(ReadText(dir_ / name) == sink.bytes);
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / name).c_str(), &st), 0);
    EXPECT_LE(static_cast<std::uint64_t>(st.st_blocks) * 512, sink.written + 8192);
  }
  test::ReleaseSystemView("ext", kernel.string());
  EXPECT_FALSE(copy.Failed());
}

// NTFS's sparse runs and the clusters ntfsfallocate gave a file past its
// initialized size are not read either; the bytes are ntfs-3g's.
TEST_F(CopyOutTest, WhatNtfsDoesNotHoldIsNotRead) {
  VANDREL_FIXTURE(path, "ntfs_sparse");
  const std::string missing = test::MissingForMountTest("ntfs");
  VANDREL_REQUIRE(missing.empty(), missing);
  test::ImageReader image = test::OpenImageReader(path, TReaderChoice::kNtfsReader);
  ASSERT_TRUE(image.opened);
  const fs::path ntfs3g = dir_ / "ntfs-3g";
  fs::create_directories(ntfs3g);
  std::string out;
  ASSERT_TRUE(test::MakeSystemView("ntfs", path, ntfs3g.string(), out)) << out;
  // Stored: 5000 bytes across at most two 4 KiB clusters; 4096 bytes.
  for (const auto& [name, stored] : {std::pair{"sparse", 8192u}, std::pair{"preallocated", 4096u}}) {
    SCOPED_TRACE(name);
    CollectingSink sink;
    const TEntryData data = ReadEntryData(Entry(image, std::string("/") + name), "", sink);
    EXPECT_TRUE(data.Problem.empty()) << data.Problem;
    EXPECT_TRUE(sink.bytes == ReadText(ntfs3g / name));
    EXPECT_LE(sink.written, stored);
  }
  test::ReleaseSystemView("ntfs", ntfs3g.string());
}

}  // namespace
}  // namespace vandrel
