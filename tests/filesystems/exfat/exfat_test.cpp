// The exFAT reader against exfat-fuse's and sleuthkit's view of images
// that mkfs.exfat made and exfat-fuse filled, and on damaged copies.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>

#include "common/endian.h"
#include "filesystems/exfat/exfat.h"
#include "filesystems/reader_walk.h"
#include "support/fixtures.h"
#include "support/memory_disk.h"

namespace vandrel::test {
namespace {

namespace fs = std::filesystem;

// The image mounted read-only through exfat-fuse on a read-only loop
// device (exfat-fuse wants a block device when run as root).
class ExfatFuseMount {
 public:
  // Each step runs only if the one before it worked: a temp folder from mkdtemp, then a read-only
  // loop device whose name is the first line losetup prints, then a read-only mount. A failed step
  // leaves the later members empty, so Mounted() is false and the destructor undoes only what was
  // done.
  explicit ExfatFuseMount(const std::string& image) {
    char pattern[] = "/tmp/vandrel-exfat-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    dir_ = pattern;
    std::string out;
    if (!RunCommand("losetup -r -f --show " + ShellQuote(image), out) || out.empty()) return;
    loop_ = out.substr(0, out.find('\n'));
    mounted_ = RunCommand("mount.exfat-fuse -o ro " + loop_ + " " + ShellQuote(dir_) + " 2>&1", out);
  }
  // Undoes the steps in reverse: unmount, detach the loop device, then remove the folder.
  ~ExfatFuseMount() {
    std::string out;
    if (mounted_) RunCommand("umount " + ShellQuote(dir_) + " 2>&1", out);
    if (!loop_.empty()) RunCommand("losetup -d " + loop_, out);
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }
  // Copying is deleted so that one mount is torn down exactly once.
  ExfatFuseMount(const ExfatFuseMount&) = delete;
  ExfatFuseMount& operator=(const ExfatFuseMount&) = delete;
  bool Mounted() const { return mounted_; }
  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_, loop_;
  bool mounted_ = false;
};

// Gives the 64 hex digits at the start of sha256sum's output, or an empty string when the command
// fails; the tests compare it before and after to show that nothing wrote to the image.
std::string Sha256(const std::string& path) {
  std::string out;
  return RunCommand("sha256sum " + ShellQuote(path), out) ? out.substr(0, 64) : std::string();
}

// The image read by the exFAT reader itself, whatever a probe would say.
ImageReader OpenExFatImage(const std::string& path) {
  // Builds TExFat directly on the drive without probing; when the device is invalid or does not
  // open, the result has no reader and opened stays false.
  ImageReader opened;
  opened.drive = std::make_unique<THardDrive>(nullptr, path, 0, 0, 0, kAddressByPath);
  if (!opened.drive->ValidDevice || !opened.drive->Open(true, false, false)) return opened;
  opened.reader = std::make_unique<TExFat>(opened.drive.get());
  opened.opened = opened.reader->Open();
  return opened;
}

void RequireExfatTools() {
  VANDREL_REQUIRE(IsRoot(), "exfat-fuse mounts need root and loop devices");
  VANDREL_REQUIRE(HaveTool("mkfs.exfat") && HaveTool("mount.exfat-fuse") && HaveTool("fsck.exfat"),
                  "exfatprogs and exfat-fuse are needed");
  VANDREL_REQUIRE(HaveTool("fls") && HaveTool("icat"), "sleuthkit is needed");
}

// ------------------------------------------------------------ format

TEST(ExFatFormat, Timestamps) {
  // 2023-11-14 22:13:21 local: date 0x576E, time 0xB1AA (2 s units: 20 s).
  const std::uint32_t stamp = (0x576Eu << 16) | 0xB1AAu;
  // Each case's expected time is base plus a whole-second shift from the 10 ms field or the UTC
  // offset, plus hundredNs. For example, 157 × 10 ms = 1.57 s gives one extra second and 0.57 s =
  // 5,700,000 units of 100 ns. The offset byte uses bit 7 as its valid flag and the low seven bits
  // as a signed count of 15-minute steps: 22 × 900 s = 5:30, which is subtracted, and 108 reads as
  // −20, which adds 20 × 900 s.
  const std::int64_t base = 1700000000;  // 2023-11-14 22:13:20 UTC
  struct Case {
    std::uint8_t tenMs, offset;
    std::int64_t unixSeconds;
    std::uint32_t hundredNs;
  };
  const Case cases[] = {
      {0, 0x00, base, 0},                      // no valid offset: taken as UTC
      {100, 0x80, base + 1, 0},                 // the odd second lives in the 10 ms field
      {157, 0x80, base + 1, 5700000},           // 1.57 s
      {0, 0x80 | 22, base - 22 * 900, 0},       // UTC+5:30
      {0, 0x80 | (128 - 20), base + 20 * 900, 0},  // UTC-5:00
  };
  for (const Case& c : cases) {
    const std::uint64_t t = ExFatTimeToFileTime(stamp, c.tenMs, c.offset);
    EXPECT_EQ(t, UnixToFileTime(c.unixSeconds) + c.hundredNs) << int(c.tenMs) << " " << int(c.offset);
  }
  EXPECT_EQ(ExFatTimeToFileTime(stamp, 200, 0), 0u);       // 10 ms field beyond 1.99 s
  // The shift binds before &, so the mask clears bits 16–20, the day field of the date half.
  EXPECT_EQ(ExFatTimeToFileTime(stamp & ~0x1Fu << 16, 0, 0), 0u);  // day 0
}

// ------------------------------------------------------------- images

class ExFatImage : public ::testing::TestWithParam<const char*> {};

// The image must pass fsck first. The reader opens it without the backup boot region, and its tree
// is then compared with the exfat-fuse mount, with fls and with icat, followed by case folding,
// time offsets, chains and sector lists. At the end the image's hash must be unchanged.
TEST_P(ExFatImage, MatchesExfatFuseAndSleuthkit) {
  RequireExfatTools();
  VANDREL_FIXTURE(image, GetParam());
  std::string fsck;
  ASSERT_TRUE(RunCommand("fsck.exfat -n " + ShellQuote(image) + " 2>&1", fsck)) << fsck;
  const std::string sha = Sha256(image);
  {
    ImageReader opened = OpenExFatImage(image);
    ASSERT_TRUE(opened.opened);
    auto& exfat = dynamic_cast<TExFat&>(*opened.reader);
    EXPECT_FALSE(exfat.UsedBackupBoot());
    // substr(6) drops the "exfat_" prefix: "exfat_32k" → "32k"; the label takes that without its
    // last character plus "K", so "EXFAT 32K".
    const std::string cluster = std::string(GetParam()).substr(6);  // "4k", "32k", "128k"
    EXPECT_EQ(exfat.Label(), "EXFAT " + std::string(cluster.begin(), cluster.end() - 1) + "K");
    const TreeListing tree = ListTree(exfat);

    // Names, sizes, times and bytes as exfat-fuse shows them.
    ExfatFuseMount mount(image);
    ASSERT_TRUE(mount.Mounted());
    std::set<std::string> theirs;
    int files = 0;
    // Every path under the mount is recorded, with a trailing slash for folders, even when our
    // tree lacks it, so the later set comparison catches missing or extra names; only files we
    // also list are compared field by field.
    for (const auto& item : fs::recursive_directory_iterator(mount.Dir())) {
      const std::string path = "/" + fs::relative(item.path(), mount.Dir()).string();
      theirs.insert(path + (item.is_directory() ? "/" : ""));
      const auto ours = tree.live.find(path);
      if (ours == tree.live.end() || item.is_directory()) continue;
      struct stat st {};
      ASSERT_EQ(::stat(item.path().c_str(), &st), 0);
      EXPECT_EQ(ours->second.Size, st.st_size) << path;
      // Times are compared at whole seconds through FileTimeToUnix, as stat reports them.
      EXPECT_EQ(FileTimeToUnix(ours->second.LastWriteTime), st.st_mtime) << path;
      EXPECT_EQ(FileTimeToUnix(ours->second.LastAccessTime), st.st_atime) << path;
      std::vector<std::uint8_t> bytes;
      EXPECT_TRUE(ReadWhole(exfat, ours->second, bytes)) << path;
      EXPECT_TRUE(bytes == ReadFileBytes(item.path().string())) << path;
      EXPECT_EQ(ours->second.Attributes & kAttrDamaged, 0u) << path;
      ++files;
    }
    std::set<std::string> ours;
    for (const auto& [path, entry] : tree.live) ours.insert(path + (entry.IsDirectory() ? "/" : ""));
    EXPECT_EQ(ours, theirs);
    // Over a thousand matched files guards against a comparison that passes because almost nothing
    // was walked.
    EXPECT_GT(files, 1000);

    // The same paths in sleuthkit's listing.
    std::set<std::string> sleuth;
    // The fls options ask for a recursive listing of undeleted entries with full paths. Only
    // regular-file and folder lines are kept, and paths starting with "$" and the volume label
    // entry are skipped, because those entries are not in our live tree.
    for (const std::string& line : CommandLines("fls -r -p -u " + ShellQuote(image))) {
      const auto tab = line.find('\t');
      if (tab == std::string::npos || !(line.starts_with("r/r") || line.starts_with("d/d"))) continue;
      const std::string path = "/" + line.substr(tab + 1);
      if (path.starts_with("/$") || line.find("(Volume Label Entry)") != std::string::npos) continue;
      sleuth.insert(path + (line.starts_with("d/d") ? "/" : ""));
    }
    EXPECT_EQ(ours, sleuth);

    // The deleted file, whole, as icat recovers it.
    int deleted = 0;
    // In the deleted listing, the text between "* " and the next ':' is the inode address handed
    // to icat; exactly one deleted file is expected both in fls's listing and in our tree.
    for (const std::string& line : CommandLines("fls -r -p -d " + ShellQuote(image))) {
      const auto star = line.find("* ");
      const auto tab = line.find('\t');
      if (star == std::string::npos || tab == std::string::npos || !line.starts_with("r/r")) continue;
      const std::string inode = line.substr(star + 2, line.find(':', star) - star - 2);
      const std::string path = "/" + line.substr(tab + 1);
      const auto found = tree.deleted.find(path);
      ASSERT_NE(found, tree.deleted.end()) << path;
      std::vector<std::uint8_t> bytes;
      EXPECT_TRUE(ReadWhole(exfat, found->second, bytes)) << path;
      std::string recovered;
      ASSERT_TRUE(RunCommand("icat " + ShellQuote(image) + " " + inode, recovered));
      EXPECT_EQ(std::string(bytes.begin(), bytes.end()), recovered) << path;
      ++deleted;
    }
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(tree.deleted.size(), 1u);

    // Case folds through the up-case table, beyond ASCII too.
    TFileEntry found;
    // Matching ignores case through the volume's up-case table, so accented capitals match their
    // small forms, but the truncated name on the last lookup fails: whole names must match.
    ASSERT_TRUE(exfat.LookupPath("/README.txt", found, true, nullptr));
    EXPECT_EQ(found.Name, "Readme.txt");
    EXPECT_EQ(found.Size, 120);
    ASSERT_TRUE(exfat.LookupPath("/äöü GRÖßE.TXT", found, true, nullptr));
    EXPECT_EQ(found.Name, "ÄÖÜ Größe.txt");
    EXPECT_EQ(found.Size, 350);
    EXPECT_FALSE(exfat.LookupPath("/Readme.tx", found, true, nullptr));

    // The fill ran in UTC+5:30; the offset field brings the times back to UTC.
    EXPECT_EQ(FileTimeToUnix(tree.live.at("/a.txt").LastWriteTime), 1700000001 + 7777);
    EXPECT_EQ(FileTimeToUnix(tree.live.at("/a.txt").LastAccessTime), 1700000001 + 7777 + 2);  // 2 s steps: no 10 ms field

    // Interleaved appends leave chains; a file written at once has NoFatChain.
    TExFatStream stream;
    ASSERT_TRUE(exfat.StreamOf(tree.live.at("/frag/one.bin"), stream));
    EXPECT_FALSE(stream.NoFatChain);
    EXPECT_GT(exfat.MapStream(stream).Runs.size(), 10u);
    ASSERT_TRUE(exfat.StreamOf(tree.live.at("/sizes/contiguous.bin"), stream));
    EXPECT_TRUE(stream.NoFatChain);
    EXPECT_EQ(exfat.MapStream(stream).Runs.size(), 1u);

    // The sector list covers the file's clusters.
    const std::string sectors = exfat.GetSectorList(tree.live.at("/sizes/one cluster.bin"));
    EXPECT_EQ(static_cast<std::uint32_t>(std::count(sectors.begin(), sectors.end(), ',')),
              exfat.ClusterSize() / 512);
  }
  // The reader and the mount go out of scope before this, so the hash is taken after both have
  // closed.
  EXPECT_EQ(Sha256(image), sha);
}

// The fixture name becomes the test's name.
INSTANTIATE_TEST_SUITE_P(ExFat, ExFatImage, ::testing::Values("exfat_4k", "exfat_32k", "exfat_128k"),
                         [](const auto& testInfo) { return std::string(testInfo.param); });

// Compares a folder of ten thousand entries by name set with exfat-fuse, reads one long-named
// entry whole, and checks the size of a file past 4 GiB and its bytes at chosen offsets.
TEST(ExFatHuge, TenThousandEntriesAndAFileBeyondFourGiB) {
  RequireExfatTools();
  VANDREL_FIXTURE(image, "exfat_huge");
  const std::string sha = Sha256(image);
  {
    ImageReader opened = OpenExFatImage(image);
    ASSERT_TRUE(opened.opened);
    FileSystem& exfat = *opened.reader;
    ExfatFuseMount mount(image);
    ASSERT_TRUE(mount.Mounted());

    TFileEntry folder;
    ASSERT_TRUE(exfat.LookupPath("/ten thousand", folder, false, nullptr));
    const TFolderListing listing = exfat.ListFolder(folder);
    EXPECT_TRUE(listing.Readable);
    EXPECT_EQ(listing.Damage, TDamage::None);
    std::set<std::string> ours, theirs;
    for (const TFileEntry& e : listing.Entries) ours.insert(e.Name);
    for (const auto& item : fs::directory_iterator(mount.Dir() + "/ten thousand"))
      theirs.insert(item.path().filename().string());
    EXPECT_EQ(theirs.size(), 10000u);
    EXPECT_EQ(ours, theirs);
    TFileEntry one;
    ASSERT_TRUE(exfat.LookupPath("/ten thousand/entry 09500 with a name long enough for three entries.dat", one, true,
                                 nullptr));
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(ReadWhole(exfat, one, bytes));
    EXPECT_TRUE(bytes == ReadFileBytes(mount.Dir() + "/ten thousand/" + one.Name));

    // The big file: its size, and its bytes where they are not zeros and
    // across the 4 GiB boundary, as exfat-fuse reads them.
    TFileEntry big;
    ASSERT_TRUE(exfat.LookupPath("/big.bin", big, true, nullptr));
    // 4 GiB plus 123457 bytes: this size does not fit in 32 bits.
    const std::int64_t size = (std::int64_t{4} << 30) + 123457;
    EXPECT_EQ(big.Size, size);
    FILE* theirFile = std::fopen((mount.Dir() + "/big.bin").c_str(), "rb");
    ASSERT_NE(theirFile, nullptr);
    const std::unique_ptr<FileReader> file = exfat.OpenFile(big);
    ASSERT_NE(file, nullptr);
    const std::int64_t chunk = 1 << 20;
    // The offsets are the start, 2 MiB, 1 GiB, the last MiB below 4 GiB, exactly 4 GiB, and 1000
    // bytes before the end. At the last one both sides read a short 1000 bytes, and the counts
    // must agree.
    for (const std::int64_t at : {std::int64_t{0}, std::int64_t{2} << 20, std::int64_t{1} << 30,
                                  (std::int64_t{4} << 30) - chunk, std::int64_t{4} << 30, size - 1000}) {
      std::vector<std::uint8_t> mine(static_cast<std::size_t>(chunk)), theirs2(static_cast<std::size_t>(chunk));
      const TReadResult read = file->ReadAt(at, mine);
      ASSERT_TRUE(read.Ok()) << at;
      const std::int64_t got = read.Bytes;
      ASSERT_EQ(::fseeko(theirFile, at, SEEK_SET), 0);
      const std::size_t want = std::fread(theirs2.data(), 1, theirs2.size(), theirFile);
      ASSERT_EQ(static_cast<std::size_t>(got), want) << at;
      EXPECT_TRUE(std::equal(mine.begin(), mine.begin() + got, theirs2.begin())) << at;
    }
    std::fclose(theirFile);
  }
  EXPECT_EQ(Sha256(image), sha);
}

// ------------------------------------------------------------- damage

struct Damaged {
  // The reader is declared after the disk, so it is destroyed first and never outlives the disk it
  // reads.
  std::unique_ptr<MemoryDisk> disk;
  std::unique_ptr<TExFat> exfat;
  bool opened = false;
};

// The bytes are moved into a memory disk, the reader is built on it, and Open's result is
// recorded; the struct keeps the disk alive for as long as the reader.
Damaged OpenBytes(std::vector<std::uint8_t> bytes) {
  Damaged d;
  d.disk = std::make_unique<MemoryDisk>(std::move(bytes));
  d.disk->Open(true, false, false);
  d.exfat = std::make_unique<TExFat>(d.disk.get());
  d.opened = d.exfat->Open();
  return d;
}

// One file of a damaged volume, looked up along its path alone.
TFileEntry Find(Damaged& d, const std::string& path) {
  // EXPECT rather than ASSERT: a failed lookup still returns the empty entry and the caller's
  // checks run on.
  TFileEntry found;
  EXPECT_TRUE(d.exfat->LookupPath(path, found, true, nullptr)) << path;
  return found;
}

class ExFatDamage : public ::testing::Test {
 protected:
  // A clean copy of exfat_4k is opened once to record its tree, the byte offsets of the cluster
  // heap and FAT (sector offsets × 512) and the cluster size. Each test then changes bytes_ and
  // reopens the result.
  void SetUp() override {
    RequireExfatTools();
    std::string why;
    image_ = FixtureImage("exfat_4k", why);
    VANDREL_REQUIRE(!image_.empty(), why);
    bytes_ = ReadFileBytes(image_);
    Damaged clean = OpenBytes(bytes_);
    ASSERT_TRUE(clean.opened);
    tree_ = ListTree(*clean.exfat);
    heap_ = clean.exfat->Boot().ClusterHeapOffset * 512ull;
    fat_ = clean.exfat->Boot().FatOffset * 512ull;
    cluster_ = clean.exfat->ClusterSize();
  }
  // The entry set of a listed file: its file entry's bytes in the image.
  std::uint8_t* Entry(const std::string& path, int index = 0) {
    // ObjectId serves as the byte offset of the file's entry set in the image; each entry is 32
    // bytes, so index 0 is the file entry and 1 the stream entry that follows.
    return bytes_.data() + tree_.live.at(path).ObjectId + index * 32;
  }
  void SetFat(std::uint32_t cluster, std::uint32_t value) {
    // Writes a 4-byte little-endian FAT entry at fat_ + cluster × 4; for example, 0x7FFFFFFF lands
    // as FF FF FF 7F.
    for (int i = 0; i < 4; ++i) bytes_[fat_ + cluster * 4 + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  std::string image_;
  std::vector<std::uint8_t> bytes_;
  TreeListing tree_;
  std::uint64_t heap_ = 0, fat_ = 0, cluster_ = 0;
};

// Sector 3 lies in the main boot region's extended boot sectors, and sector 15 is the same spot in
// the backup region 12 sectors later; once both fail their checksums, Open fails.
TEST_F(ExFatDamage, DamagedMainBootRegionFallsBackToTheBackup) {
  // One byte of an extended boot sector: only the checksum notices.
  bytes_[512 * 3 + 100] ^= 0x5A;
  Damaged d = OpenBytes(bytes_);
  ASSERT_TRUE(d.opened);
  EXPECT_TRUE(d.exfat->UsedBackupBoot());
  EXPECT_EQ(ListTree(*d.exfat).live.size(), tree_.live.size());
  // Both regions gone: nothing to open.
  bytes_[512 * 15 + 100] ^= 0x5A;
  EXPECT_FALSE(OpenBytes(bytes_).opened);
}

// A flipped timestamp bit only breaks the set checksum: the file is still found, flagged as
// damaged with TornRecord, and its 5000 bytes still read in full.
TEST_F(ExFatDamage, SetChecksumFailureIsListedAsDamage) {
  Entry("/a.txt", 0)[8] ^= 1;  // a timestamp bit
  Damaged d = OpenBytes(bytes_);
  const TFileEntry a = Find(d, "/a.txt");
  EXPECT_NE(a.Attributes & kAttrDamaged, 0u);
  EXPECT_EQ(a.Damage, TDamage::TornRecord);
  std::vector<std::uint8_t> bytes;
  EXPECT_TRUE(ReadWhole(*d.exfat, a, bytes));
  EXPECT_EQ(bytes.size(), 5000u);
}

// Each case breaks a.txt's entry set once, through its secondary count, its name length or its
// stream entry type, and restores bytes_ afterwards. Only a.txt may drop out of the tree, every
// other path stays, and the root listing reports FolderUnreadable.
TEST_F(ExFatDamage, BrokenCountsAndLengthsLoseOnlyTheirSet) {
  struct Case {
    const char* what;
    int entry, offset;
    std::uint8_t value;
  };
  const Case cases[] = {
      {"secondary count 1", 0, 1, 1},
      {"secondary count beyond the folder", 0, 1, 0xFF},
      {"name length 0", 1, 3, 0},
      {"name length beyond its name entries", 1, 3, 200},
      {"stream type lost", 1, 0, 0x40},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> saved = bytes_;
    Entry("/a.txt", c.entry)[c.offset] = c.value;
    Damaged d = OpenBytes(bytes_);
    const TreeListing tree = ListTree(*d.exfat);
    EXPECT_EQ(tree.live.count("/a.txt"), 0u) << c.what;
    EXPECT_EQ(tree.live.size(), tree_.live.size() - 1) << c.what;
    TFileEntry root = d.exfat->RootEntry();
    EXPECT_EQ(d.exfat->ListFolder(root).Damage, TDamage::FolderUnreadable) << c.what;
    bytes_ = std::move(saved);
  }
}

TEST_F(ExFatDamage, ChainsThatLoopOrEndEarlyAreNamedAndReadAsFarAsTheyGo) {
  TExFatStream stream;
  {
    Damaged clean = OpenBytes(bytes_);
    ASSERT_TRUE(clean.exfat->StreamOf(Find(clean, "/frag/one.bin"), stream));
  }
  // The chain's third cluster leads back to its first.
  std::uint32_t second = 0, third = 0;
  // Two FAT lookups follow the chain from its first cluster to its third. Each case then rewrites
  // the third's entry: pointing back to the first gives a loop, the end mark gives a chain shorter
  // than the size, and 0x7FFFFFFF points outside the volume.
  second = Le32(bytes_, fat_ + stream.FirstCluster * 4);
  third = Le32(bytes_, fat_ + second * 4);
  struct Case {
    std::uint32_t value;
    TDamage damage;
  };
  for (const Case c : {Case{stream.FirstCluster, TDamage::ExtentLoop}, Case{0xFFFFFFFF, TDamage::SizeBeyondMap},
                       Case{0x7FFFFFFF, TDamage::RunOutsideVolume}}) {
    std::vector<std::uint8_t> saved = bytes_;
    SetFat(third, c.value);
    Damaged d = OpenBytes(bytes_);
    const TFileEntry one = Find(d, "/frag/one.bin");
    EXPECT_EQ(one.Damage, c.damage);
    // What the map covers comes out, then the read fails: never zeros.
    std::vector<std::uint8_t> bytes;
    EXPECT_FALSE(ReadWhole(*d.exfat, one, bytes));
    // Three clusters come out before the read fails. The first 4096 bytes must equal the first
    // cluster in the image, which sits at heap + (cluster − 2) × cluster size because cluster
    // numbers start at 2.
    EXPECT_EQ(bytes.size(), 3 * cluster_);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 4096, saved.begin() + heap_ + (stream.FirstCluster - 2) * cluster_));
    bytes_ = std::move(saved);
  }
}

TEST_F(ExFatDamage, BytesPastValidDataLengthReadAsZeros) {
  std::vector<std::uint8_t> clean;
  {
    Damaged c = OpenBytes(bytes_);
    ASSERT_TRUE(ReadWhole(*c.exfat, Find(c, "/a.txt"), clean));
  }
  // Valid data length 1000 of a.txt's 5000 bytes.
  std::uint8_t* stream = Entry("/a.txt", 1);
  // Bytes 8–15 of the stream entry hold the valid data length, little-endian.
  for (int i = 0; i < 8; ++i) stream[8 + i] = static_cast<std::uint8_t>(std::uint64_t{1000} >> (8 * i));
  // Keep the set whole: recompute its checksum.
  std::uint8_t* set = Entry("/a.txt", 0);
  // The checksum covers 32 × (1 + secondary count) bytes of the set and is stored in bytes 2–3 of
  // the file entry; without it the change would be read as a torn record.
  const std::uint16_t sum = ExFatSetChecksum(ByteSpan(set, std::size_t{32} * (1 + set[1])), false);
  set[2] = static_cast<std::uint8_t>(sum);
  set[3] = static_cast<std::uint8_t>(sum >> 8);
  Damaged d = OpenBytes(bytes_);
  const TFileEntry a = Find(d, "/a.txt");
  EXPECT_EQ(a.Attributes & kAttrDamaged, 0u);
  std::vector<std::uint8_t> bytes;
  ASSERT_TRUE(ReadWhole(*d.exfat, a, bytes, 777));
  ASSERT_EQ(bytes.size(), 5000u);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 1000, clean.begin()));
  EXPECT_TRUE(std::all_of(bytes.begin() + 1000, bytes.end(), [](std::uint8_t b) { return b == 0; }));
}

// Walks from a.txt's set in 32-byte steps to the first slot whose type byte is 0 and writes a
// one-entry GUID set there with its own checksum. The expected text shows the first three GUID
// fields byte-reversed, and the unchanged tree size shows that the entry is not listed as a file.
TEST_F(ExFatDamage, VolumeGuidEntryIsShown) {
  // A GUID entry in the root's first free slot (mkfs.exfat writes none).
  std::uint8_t* slot = Entry("/a.txt", 0);
  while (slot[0] != 0) slot += 32;  // past the last set
  std::uint8_t guid[32] = {0xA0, 0, 0, 0, 0, 0, 0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                           0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  const std::uint16_t sum = ExFatSetChecksum(ByteSpan(guid, 32), false);
  guid[2] = static_cast<std::uint8_t>(sum);
  guid[3] = static_cast<std::uint8_t>(sum >> 8);
  std::memcpy(slot, guid, 32);
  Damaged d = OpenBytes(bytes_);
  ASSERT_TRUE(d.opened);
  EXPECT_EQ(d.exfat->Guid(), "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(ListTree(*d.exfat).live.size(), tree_.live.size());
}

}  // namespace
}  // namespace vandrel::test
