// The Ext reader against the kernel's view (loop mount) of ext2, ext3 and
// ext4 images that mke2fs made and the kernel filled, and on damaged
// images.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <filesystem>
#include <set>

#include "common/log.h"
#include "filesystems/ext/ext2.h"
#include "filesystems/ext/extents.h"
#include "filesystems/ext/inline_data.h"
#include "filesystems/reader_walk.h"
#include "support/fixtures.h"
#include "support/memory_disk.h"

namespace vandrel::test {
namespace {

namespace fs = std::filesystem;

// A read-only loop mount of an image for the lifetime of the object.
class LoopMount {
 public:
  // mkdtemp replaces the XXXXXX in place and creates the directory. On failure dir_ stays empty
  // and mounted_ stays false, so the destructor does nothing and Mounted() reports false.
  explicit LoopMount(const std::string& image) {
    char pattern[] = "/tmp/vandrel-ext-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    dir_ = pattern;
    std::string output;
    // The image path is shell-quoted; dir_ comes from the fixed pattern above. stderr joins the
    // captured output, which is discarded, so only the command's success sets mounted_.
    mounted_ = RunCommand("mount -o ro,loop " + ShellQuote(image) + " " + dir_ + " 2>&1", output);
  }
  // Unmounts before removing the directory, because fs::remove deletes only an empty directory and
  // a mounted one still shows the image's tree.
  ~LoopMount() {
    std::string output;
    if (mounted_) RunCommand("umount " + dir_ + " 2>&1", output);
    if (!dir_.empty()) fs::remove(dir_);
  }
  // Copying is deleted so that exactly one object unmounts and removes the directory.
  LoopMount(const LoopMount&) = delete;
  LoopMount& operator=(const LoopMount&) = delete;
  bool Mounted() const { return mounted_; }
  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// kOther covers anything that is not a file, a directory or a symbolic link. Both sides of the
// comparison map to these same four kinds.
enum class Kind { kFile, kDirectory, kSymlink, kOther };

// Maps the reader's attribute bits to the kinds the mount side derives from std::filesystem. The
// symbolic-link bit is tested first, so an entry with both bits set counts as a link.
Kind KindOf(const TFileEntry& entry) {
  if ((entry.Attributes & kAttrSymlink) != 0) return Kind::kSymlink;
  if ((entry.Attributes & kAttrSpecial) != 0) return Kind::kOther;
  return entry.IsDirectory() ? Kind::kDirectory : Kind::kFile;
}

// Streams the reader's bytes of `entry` against `expected` (a file of the
// mount, or a symbolic link's target).
::testing::AssertionResult SameBytes(FileSystem& reader, const TFileEntry& entry, std::istream& expected) {
  const std::unique_ptr<FileReader> file = reader.OpenFile(entry);
  if (!file) return ::testing::AssertionFailure() << "cannot open";
  constexpr std::int32_t kChunk = 1 << 20;
  std::vector<char> ours(kChunk);
  std::vector<char> theirs(kChunk);
  std::int64_t offset = 0;
  ::testing::AssertionResult result = ::testing::AssertionSuccess();
  // Compares in 1 MiB chunks. A failed read sets n to -1, which never equals gcount, so any read
  // error fails. For a 2.5 MiB file the rounds compare 1 MiB, 1 MiB, 0.5 MiB, then 0 against 0.
  while (true) {
    const TReadResult got = ReadFully(*file, offset, reinterpret_cast<std::uint8_t*>(ours.data()), ours.size());
    const auto n = static_cast<std::int32_t>(got.Ok() ? got.Bytes : -1);
    expected.read(theirs.data(), kChunk);
    const std::streamsize m = expected.gcount();
    if (n != m || !std::equal(ours.begin(), ours.begin() + std::max(n, 0), theirs.begin())) {
      result = ::testing::AssertionFailure() << "differs in the MiB at " << offset << " (" << n << " vs " << m << ")";
      break;
    }
    // n equals m here, so reaching 0 means both sides ended in the same round.
    if (n <= 0) break;
    offset += n;
  }
  return result;
}

// For a large sparse file: the regions where the kernel has data compare
// byte for byte, a stretch of each hole reads as zeros, and the file's
// extents place holes and data where the kernel does.
::testing::AssertionResult SameDataRegions(FileSystem& reader, const TFileEntry& entry, const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return ::testing::AssertionFailure() << "cannot open on the mount";
  const std::unique_ptr<FileReader> file = reader.OpenFile(entry);
  if (!file) return ::testing::AssertionFailure() << "cannot open";
  ::testing::AssertionResult result = ::testing::AssertionSuccess();
  std::vector<char> ours(1 << 20);
  std::vector<char> theirs(1 << 20);
  // For data, m is what pread returns at the same offset. For a hole, m is the requested length
  // and the expected buffer is zero-filled, so the reader must return exactly that many zero
  // bytes.
  auto compare = [&](off_t at, std::size_t length, bool zeros) {
    const TReadResult got = ReadFully(*file, at, reinterpret_cast<std::uint8_t*>(ours.data()), length);
    const auto n = static_cast<ssize_t>(got.Ok() ? got.Bytes : -1);
    const ssize_t m = zeros ? static_cast<ssize_t>(length) : ::pread(fd, theirs.data(), length, at);
    if (zeros) std::fill(theirs.begin(), theirs.end(), 0);
    if (n != m || !std::equal(ours.begin(), ours.begin() + n, theirs.begin()))
      result = ::testing::AssertionFailure() << "differs at " << at;
  };
  // Every byte the kernel calls data lies in one of our Data extents, and
  // every hole of ours is a hole of the kernel's.
  const TFileExtents extents = file->Extents();
  // The extents must tile the file from offset 0 with no gap and end at the entry's size. covered
  // tracks where the next extent has to start.
  std::int64_t covered = 0;
  for (const TFileExtent& e : extents) {
    if (e.Offset != covered) result = ::testing::AssertionFailure() << "extents leave a gap at " << covered;
    covered = e.Offset + e.Length;
    if (e.Kind == TExtentKind::Hole) {
      // SEEK_DATA from the hole's start returns the next kernel data offset at or after it, or -1
      // past the last data. A result inside the extent means the kernel has data where the reader
      // claims a hole.
      const off_t data = ::lseek(fd, e.Offset, SEEK_DATA);
      if (data >= 0 && data < e.Offset + e.Length) result = ::testing::AssertionFailure() << "data in our hole at " << data;
    } else if (e.Kind != TExtentKind::Data) {
      result = ::testing::AssertionFailure() << "unexpected extent kind at " << e.Offset;
    }
  }
  // Checked after the loop, so an empty list (covered 0) fails for any non-empty file.
  if (covered != entry.Size) result = ::testing::AssertionFailure() << "extents end at " << covered;
  int regions = 0;
  // Each round covers one kernel data region and the start of the hole after it. The loop stops
  // when SEEK_DATA finds no more data, or at the first mismatch, since result then converts to
  // false.
  for (off_t at = ::lseek(fd, 0, SEEK_DATA); at >= 0 && at < entry.Size && result; ++regions) {
    const off_t hole = ::lseek(fd, at, SEEK_HOLE);
    // A data region longer than 1 MiB is compared piece by piece; a 2.5 MiB region gives pieces of
    // 1, 1 and 0.5 MiB.
    for (off_t piece = at; piece < hole && result; piece += static_cast<off_t>(ours.size()))
      compare(piece, static_cast<std::size_t>(std::min<off_t>(static_cast<off_t>(ours.size()), hole - piece)), false);
    // SEEK_HOLE returns the file size when data runs to the end. So only a real hole before the
    // end gets its first MiB (or less, if the file ends sooner) checked as zeros.
    if (hole < entry.Size)
      compare(hole, static_cast<std::size_t>(std::min<off_t>(static_cast<off_t>(ours.size()), entry.Size - hole)), true);
    at = ::lseek(fd, hole, SEEK_DATA);
  }
  // Fewer than two regions would mean the file has no interior hole, so hole reading would go
  // untested.
  if (regions < 2) result = ::testing::AssertionFailure() << "expected several data regions";
  ::close(fd);
  return result;
}

// Parameterized by fixture name; VANDREL_FIXTURE turns each name into an image path.
class ExtImage : public ::testing::TestWithParam<const char*> {};

TEST_P(ExtImage, MatchesKernelMount) {
  VANDREL_REQUIRE(IsRoot(), "loop mounts need root");
  VANDREL_FIXTURE(image, GetParam());
  LoopMount mount(image);
  VANDREL_REQUIRE(mount.Mounted(), "the kernel cannot mount the image");
  // The kernel's mount is the reference; the reader opens the same image file on its own.
  ImageReader opened = OpenImageReader(image, TReaderChoice::kExt2Reader);
  ASSERT_TRUE(opened.opened);
  FileSystem& reader = *opened.reader;
  const TreeListing tree = ListTree(reader);
  // Images written only by mke2fs and the kernel are expected to yield no deleted entries.
  EXPECT_TRUE(tree.deleted.empty());

  std::map<std::string, Kind> theirs;
  for (auto it = fs::recursive_directory_iterator(mount.Dir()); it != fs::recursive_directory_iterator(); ++it) {
    // symlink_status classifies a link itself rather than its target, and the recursive iterator
    // does not descend through directory links.
    const fs::file_status status = it->symlink_status();
    // Paths are rebuilt as "/relative", the same form as the reader's keys, so the two maps
    // compare entry by entry with kinds included.
    const std::string path = "/" + it->path().lexically_relative(mount.Dir()).string();
    theirs[path] = fs::is_symlink(status)     ? Kind::kSymlink
                   : fs::is_directory(status) ? Kind::kDirectory
                   : fs::is_regular_file(status) ? Kind::kFile
                                                 : Kind::kOther;
  }
  std::map<std::string, Kind> ours;
  for (const auto& [path, entry] : tree.live) ours[path] = KindOf(entry);
  EXPECT_EQ(ours, theirs);
  // The bound rules out both sides being empty or tiny; /many alone holds 3000 entries, as the
  // next test counts.
  ASSERT_GT(ours.size(), 3000u);

  for (const auto& [path, entry] : tree.live) {
    const fs::path onMount = fs::path(mount.Dir()) / path.substr(1);
    switch (KindOf(entry)) {
      case Kind::kFile: {
        EXPECT_EQ(static_cast<std::uintmax_t>(entry.Size), fs::file_size(onMount)) << path;
        // Files over 64 MiB are compared by data regions and hole starts only. This avoids
        // streaming long runs of zeros through SameBytes.
        if (entry.Size > (64 << 20)) {
          EXPECT_TRUE(SameDataRegions(reader, entry, onMount.string())) << path;
          break;
        }
        std::ifstream file(onMount, std::ios::binary);
        EXPECT_TRUE(SameBytes(reader, entry, file)) << path;
        break;
      }
      case Kind::kSymlink: {
        // The reader's content for a symbolic link is its target text, compared here against
        // read_symlink's answer.
        std::istringstream target(fs::read_symlink(onMount).string());
        EXPECT_TRUE(SameBytes(reader, entry, target)) << path;
        break;
      }
      default: break;
    }
  }
  // A hard link shares its inode, so both names carry the same ObjectId.
  EXPECT_EQ(tree.live.at("/hard_link").ObjectId, tree.live.at("/a.txt").ObjectId);

  // The salvaging variant lists the same live entries.
  ImageReader salvage = OpenImageReader(image, TReaderChoice::kExt2Salvage);
  ASSERT_TRUE(salvage.opened);
  std::set<std::string> salvaged;
  for (const auto& [path, entry] : ListTree(*salvage.reader).live) salvaged.insert(path);
  // Only inclusion is checked: the salvage listing may hold more paths than the live tree, but it
  // must hold every one of them.
  for (const auto& [path, entry] : tree.live) EXPECT_TRUE(salvaged.count(path)) << path;
}

TEST_P(ExtImage, TreeAnswersRepeatedListingsAndLookups) {
  VANDREL_FIXTURE(image, GetParam());
  ImageReader opened = OpenImageReader(image, TReaderChoice::kExt2Reader);
  ASSERT_TRUE(opened.opened);
  FileSystem& reader = *opened.reader;
  // A lookup stops a listing half way; a later full listing still holds all.
  TFileEntry entry;
  // The lookup of an entry deep inside /many runs before any listing of /many.
  ASSERT_TRUE(reader.LookupPath("/many/entry number 00010 with a name long enough to fill blocks", entry, true, nullptr));
  // Counts only the entries FindNext returns after the one FindFirstByPath fills. A path that does
  // not resolve gives kNoHandle and a count of 0.
  auto count = [&](std::string_view path) {
    TFileEntry e;
    const FsHandle h = reader.FindFirstByPath(path, e);
    int n = 0;
    while (h != kNoHandle && reader.FindNext(h, e)) ++n;
    reader.FindClose(h);
    return n;
  };
  EXPECT_EQ(count("/many"), 3000);
  EXPECT_EQ(count("/many/"), 3000);  // now from the tree
  EXPECT_EQ(count("/emptydir"), 0);
  // The deepest of eight nested directories holds one entry beyond the first.
  EXPECT_EQ(count("/d1/d2/d3/d4/d5/d6/d7/d8"), 1);
  TFileEntry missing;
  EXPECT_EQ(reader.FindFirstByPath("/d1/nothing", missing), kNoHandle);
  // Seeks and small reads.
  ASSERT_TRUE(reader.LookupPath("/hole_middle", entry, true, nullptr));
  const std::unique_ptr<FileReader> file = reader.OpenFile(entry);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->Size(), entry.Size);
  // byte starts at 1, so a read that reports success without writing anything fails the zero check
  // below.
  std::uint8_t byte = 1;
  // A read at exactly the file's size returns 0 bytes, not an error.
  EXPECT_EQ(file->ReadAt(entry.Size, std::span(&byte, 1)).Bytes, 0);
  // Half the size falls in the file's middle hole, so one byte is returned and it is zero.
  const TReadResult inHole = file->ReadAt(entry.Size / 2, std::span(&byte, 1));
  EXPECT_TRUE(inHole.Ok());
  EXPECT_EQ(inHole.Bytes, 1);
  EXPECT_EQ(byte, 0);  // inside the hole
}

// The lambda names each instance after its fixture, e.g.
// Ext/ExtImage.MatchesKernelMount/ext4_inline.
INSTANTIATE_TEST_SUITE_P(Ext, ExtImage,
                         ::testing::Values("ext2_full", "ext2_huge", "ext2_notype", "ext3_full", "ext3_small",
                                           "ext4_full", "ext4_inline", "ext4_small"),
                         [](const auto& testInfo) { return std::string(testInfo.param); });

TEST(ExtImageFeatures, HtreeAnd64BitFixturesHaveThem) {
  VANDREL_FIXTURE(image, "ext4_full");
  ImageReader opened = OpenImageReader(image, TReaderChoice::kExt2Reader);
  ASSERT_TRUE(opened.opened);
  // The static_cast relies on kExt2Reader producing a TExt2; the superblock and inode accessors
  // are reached through that type.
  auto& ext = static_cast<TExt2&>(*opened.reader);
  // A descriptor size of 64 shows the 64-bit group descriptor layout. 256-byte inodes leave room
  // past byte 128 for extra fields and in-inode attributes.
  EXPECT_EQ(ext.Superblock().descSize, 64);
  EXPECT_EQ(ext.Superblock().inodeSize, 256);
  TFileEntry many;
  ASSERT_TRUE(ext.LookupPath("/many", many, false, nullptr));
  Ext2Inode inode;
  ASSERT_TRUE(ext.ReadInode(static_cast<std::uint32_t>(many.ObjectId), inode));
  EXPECT_NE(inode.flags & 0x1000u, 0u);  // hashed (htree) directory
  EXPECT_NE(inode.flags & kExt2FlagExtents, 0u);
  // A file of many extents has a tree with an index level.
  TFileEntry fragmented;
  ASSERT_TRUE(ext.LookupPath("/many_extents", fragmented, true, nullptr));
  ASSERT_TRUE(ext.ReadInode(static_cast<std::uint32_t>(fragmented.ObjectId), inode));
  ExtentHeader root;
  // The extent tree's root lives in the inode's block area. A depth of 1 or more means the root
  // holds index entries that lead to further extent blocks.
  ASSERT_TRUE(ParseExtentHeader(ByteSpan(inode.blockArea), root));
  EXPECT_GE(root.depth, 1);
}

TEST(ExtImageFeatures, RecordsWithoutTypeFixtureHasNone) {
  VANDREL_FIXTURE(image, "ext2_notype");
  ImageReader opened = OpenImageReader(image, TReaderChoice::kExt2Reader);
  ASSERT_TRUE(opened.opened);
  // Without the filetype feature, directory records carry no type byte. MatchesKernelMount on
  // ext2_notype therefore checks kinds taken from inodes.
  EXPECT_EQ(static_cast<TExt2&>(*opened.reader).Superblock().featureIncompat & kExt2IncompatFiletype, 0u);
}

TEST(ExtImageFeatures, InlineFixtureKeepsDataInInodes) {
  VANDREL_FIXTURE(image, "ext4_inline");
  ImageReader opened = OpenImageReader(image, TReaderChoice::kExt2Reader);
  ASSERT_TRUE(opened.opened);
  auto& ext = static_cast<TExt2&>(*opened.reader);
  // Path, whether it is inline, how many bytes its attribute holds.
  const struct {
    const char* path;
    bool isInline;
    std::size_t attributeBytes;
  } cases[] = {
      {"/by_mkfs/size_0", true, 0},        {"/by_kernel/size_59", true, 0},  {"/by_kernel/size_100", true, 40},
      {"/by_kernel/size_128", true, 68},   {"/by_kernel/size_129", false, 0}, {"/by_kernel/dir", true, 0},
      {"/by_kernel/spill", true, 68},      {"/by_kernel/grown", false, 0},   {"/by_mkfs/link_100", true, 40},
  };
  for (const auto& c : cases) {
    TFileEntry entry;
    ASSERT_TRUE(ext.LookupPath(c.path, entry, true, nullptr)) << c.path;
    Ext2Inode inode;
    std::vector<std::uint8_t> record;
    // The third argument also returns the raw inode record, which the attribute search below
    // scans.
    ASSERT_TRUE(ext.ReadInode(static_cast<std::uint32_t>(entry.ObjectId), inode, &record)) << c.path;
    EXPECT_EQ((inode.flags & kExt2FlagInlineData) != 0, c.isInline) << c.path;
    // A file that is not inline has no system.data attribute to check.
    if (!c.isInline) continue;
    ByteSpan value;
    EXPECT_EQ(FindExt2InodeXattr(record, kExt2XattrIndexSystem, kExt2InlineDataName, value), Ext2XattrLookup::kFound)
        << c.path;
    EXPECT_EQ(value.size(), c.attributeBytes) << c.path;
  }
}

// ------------------------------------------------------------- damage

struct DamagedExt {
  std::unique_ptr<MemoryDisk> disk;
  // Members are destroyed in reverse order of declaration, so ext goes before the disk it reads
  // from.
  std::unique_ptr<TExt2> ext;
};

DamagedExt OpenExtBytes(std::vector<std::uint8_t> bytes) {
  DamagedExt d;
  d.disk = std::make_unique<MemoryDisk>(std::move(bytes));
  d.disk->Open(true, false, false);
  d.ext = std::make_unique<TExt2_Reader>(d.disk.get());
  // The results of Open and Prepare are ignored, so a damaged image still yields a reader whose
  // listing and reads can be tested.
  d.ext->Open();
  d.ext->Prepare();
  return d;
}

// Writes value little-endian, the byte order of ext's on-disk fields; 0x7FFFFFF0 becomes F0 FF FF
// 7F.
void Put32(std::vector<std::uint8_t>& bytes, std::uint64_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Like the count lambda, collects names only from FindNext. A path that does not resolve gives an
// empty set.
std::set<std::string> ListNames(FileSystem& fs, std::string_view directory) {
  std::set<std::string> names;
  TFileEntry entry;
  const FsHandle find = fs.FindFirstByPath(directory, entry);
  while (find != kNoHandle && fs.FindNext(find, entry)) names.insert(entry.Name);
  fs.FindClose(find);
  return names;
}

TEST(ExtDamage, WhatSurvivesIsListedAndRead) {
  // Damaged images make the reader log, so logging is off for this test and switched back on at
  // its end.
  SetLogEnabled(false);
  for (const char* fixture : {"ext2_full", "ext4_full"}) {
    VANDREL_FIXTURE(image, fixture);
    const std::vector<std::uint8_t> clean = ReadFileBytes(image);
    DamagedExt good = OpenExtBytes(clean);
    TFileEntry many, a, hole;
    ASSERT_TRUE(good.ext->LookupPath("/many", many, false, nullptr));
    ASSERT_TRUE(good.ext->LookupPath("/a.txt", a, true, nullptr));
    ASSERT_TRUE(good.ext->LookupPath("/hole_middle", hole, true, nullptr));
    std::vector<std::uint8_t> holeBytes;
    ASSERT_TRUE(ReadWhole(*good.ext, hole, holeBytes));
    const std::uint64_t blockSize = good.ext->Superblock().blockSize;
    std::uint64_t aInode = 0;
    ASSERT_TRUE(good.ext->InodeLocation(static_cast<std::uint32_t>(a.ObjectId), aInode));

    // rec_len 0 at the start of one block of a large directory: its other
    // blocks are still listed.
    std::vector<std::uint8_t> bytes = clean;
    const std::string name = "entry number 01000 with";
    // (every copy of it: the journal may hold one)
    int copies = 0;
    for (auto hit = std::search(bytes.begin(), bytes.end(), name.begin(), name.end()); hit != bytes.end();
         hit = std::search(hit + 1, bytes.end(), name.begin(), name.end()), ++copies) {
      // Rounds the hit down to the start of its block; offset 5000 with 4096-byte blocks gives
      // 4096. Bytes 4 and 5 of a directory record are its 16-bit rec_len, here that of the block's
      // first record.
      const std::uint64_t dirBlock = static_cast<std::uint64_t>(hit - bytes.begin()) / blockSize * blockSize;
      bytes[dirBlock + 4] = bytes[dirBlock + 5] = 0;
    }
    ASSERT_GT(copies, 0);
    DamagedExt zeroLength = OpenExtBytes(bytes);
    TFileEntry entry;
    const FsHandle find = zeroLength.ext->FindFirstByPath("/many", entry);
    int listed = 0;
    while (zeroLength.ext->FindNext(find, entry)) ++listed;
    zeroLength.ext->FindClose(find);
    // The block holding entry 01000 is lost while the others survive: more than 2500 names, but
    // fewer than the 3000 listed from the clean image.
    EXPECT_GT(listed, 2500);
    EXPECT_LT(listed, 3000);

    // The first block of a.txt points past the volume's end (block map or
    // extent): the read fails there instead of passing zeros off as data,
    // and the size stays.
    bytes = clean;
    // In ext2 the first block pointer of the block map sits at byte 40 of the inode. In ext4 byte
    // 40 starts a 12-byte extent header, and the first extent's low 32 start-block bits lie 8
    // bytes into that extent.
    if (std::string(fixture) == "ext2_full") Put32(bytes, aInode + 40, 0x7FFFFFF0);
    else Put32(bytes, aInode + 40 + 12 + 8, 0x7FFFFFF0);
    DamagedExt pastEnd = OpenExtBytes(bytes);
    std::vector<std::uint8_t> content;
    // content stays empty: nothing read before the bad block is handed back as data.
    EXPECT_FALSE(ReadWhole(*pastEnd.ext, a, content));
    EXPECT_TRUE(content.empty());
    TFileEntry damagedA;
    ASSERT_TRUE(pastEnd.ext->LookupPath("/a.txt", damagedA, true, nullptr));
    EXPECT_EQ(damagedA.Size, a.Size);

    // Truncated images list and read what they hold.
    for (std::size_t length : {std::size_t{2048}, clean.size() / 16, clean.size() / 3}) {
      // 2048 bytes end right after the superblock, which occupies bytes 1024-2047. Read results
      // are ignored; these cuts only check that listing and reading finish.
      DamagedExt cut = OpenExtBytes(std::vector<std::uint8_t>(clean.begin(), clean.begin() + static_cast<long>(length)));
      for (const auto& [path, found] : ListTree(*cut.ext).live)
        if (!found.IsDirectory() && found.Size < (1 << 24)) ReadWhole(*cut.ext, found, content);
    }
  }
  SetLogEnabled(true);
}

// The attribute that holds inline data beyond the block area, damaged in
// one way at a time: the block area's 60 bytes are still read (the rest of
// a file reads as zeros, its size stays), the directory's records there
// are still listed, and a log line tells of it.
TEST(ExtDamage, InlineDataAttribute) {
  VANDREL_FIXTURE(image, "ext4_inline");
  const std::vector<std::uint8_t> clean = ReadFileBytes(image);
  DamagedExt good = OpenExtBytes(clean);
  TFileEntry file, dir;
  ASSERT_TRUE(good.ext->LookupPath("/by_kernel/size_100", file, true, nullptr));
  ASSERT_TRUE(good.ext->LookupPath("/by_kernel/spill", dir, false, nullptr));
  std::vector<std::uint8_t> fileBytes;
  ASSERT_TRUE(ReadWhole(*good.ext, file, fileBytes));
  const std::set<std::string> allNames = ListNames(*good.ext, "/by_kernel/spill");
  ASSERT_EQ(allNames.size(), 6u);
  std::uint64_t fileInode = 0, dirInode = 0;
  ASSERT_TRUE(good.ext->InodeLocation(static_cast<std::uint32_t>(file.ObjectId), fileInode));
  ASSERT_TRUE(good.ext->InodeLocation(static_cast<std::uint32_t>(dir.ObjectId), dirInode));
  // Both inodes: 32 extra bytes, the table at 160, "system.data" its first entry.
  for (std::uint64_t inode : {fileInode, dirInode}) {
    // Byte 128 holds i_extra_isize, 32 here, so the in-inode attribute area starts at 160 with a
    // 4-byte magic. The first entry starts at 164: name length, name index at 165, value offset (2
    // bytes at 166), value inode (4 at 168), value size (4 at 172), hash, then the name at 180.
    ASSERT_EQ(clean[inode + 128], 32);
    ASSERT_EQ(clean[inode + 165], kExt2XattrIndexSystem);
    ASSERT_EQ(std::string(clean.begin() + static_cast<long>(inode) + 180, clean.begin() + static_cast<long>(inode) + 184),
              "data");
  }
  // Each case overwrites width bytes at one of those offsets, little-endian, in both inodes at
  // once.
  const struct {
    const char* what;
    std::uint64_t at;  // within the inode
    std::uint32_t value;
    int width;
  } cases[] = {
      {"bad magic", 160, 0x12345678, 4},
      {"extra size past the record", 128, 0xFFFC, 2},
      {"extra size not a multiple of 4", 128, 33, 2},
      {"entry running past the record", 164, 255, 1},
      {"value offset past the record", 166, 0xFFF0, 2},
      {"value size past the record", 172, 0xFFFFFFF0, 4},
      {"value kept in another inode", 168, 12, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> bytes = clean;
    for (std::uint64_t inode : {fileInode, dirInode})
      for (int i = 0; i < c.width; ++i) bytes[inode + c.at + static_cast<std::uint64_t>(i)] = static_cast<std::uint8_t>(c.value >> (8 * i));
    DamagedExt damaged = OpenExtBytes(std::move(bytes));
    std::vector<std::string> lines;
    // The sink is installed after opening, so it collects only lines logged while the damaged
    // inodes are read and listed.
    ScopedLogSink sink([&](const std::string& line, int) { lines.push_back(line); });
    std::vector<std::uint8_t> content;
    EXPECT_TRUE(ReadWhole(*damaged.ext, file, content));
    ASSERT_EQ(content.size(), fileBytes.size());
    // Only the block area's 60 bytes survive; the remaining 40 bytes of size_100 read as zeros
    // while the size stays the same.
    EXPECT_TRUE(std::equal(content.begin(), content.begin() + 60, fileBytes.begin()));
    EXPECT_TRUE(std::all_of(content.begin() + 60, content.end(), [](std::uint8_t b) { return b == 0; }));
    const std::set<std::string> names = ListNames(*damaged.ext, "/by_kernel/spill");
    EXPECT_FALSE(names.empty());
    // The spill directory keeps the records in its block area and loses those in the attribute,
    // leaving a non-empty strict subset of the six names.
    EXPECT_LT(names.size(), allNames.size());
    EXPECT_TRUE(std::includes(allNames.begin(), allNames.end(), names.begin(), names.end()));
    EXPECT_FALSE(lines.empty());
  }
}

}  // namespace
}  // namespace vandrel::test
