// Encrypted NTFS files read as their raw export, against files that
// ntfs-3g encrypted (tests/fixtures/ntfs_efs.sh). The export is parsed here
// on its own terms and its pieces compared with what ntfs-3g shows: the
// $EFS metadata as system.ntfs_efsinfo, the still-encrypted stream bytes
// through its efs_raw mode.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "common/endian.h"
#include "common/log.h"
#include "filesystems/ntfs/ntfs.h"
#include "common/error_codes.h"
#include "filesystems/reader_walk.h"
#include "mount/fuse_volume.h"
#include "mount/mount2_system.h"
#include "filesystems/block_file_stream_storage.h"
#include "support/fixtures.h"
#include "support/memory_stream.h"
#include "support/ntfs3g_mount.h"
#include "support/ntfs_image.h"

namespace vandrel {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// ------------------------------------------------------------ the format

std::u16string Utf16At(ByteSpan b, std::size_t at, std::size_t units) {
  // Reads `units` little-endian 16-bit units starting at byte `at`. It checks no bounds of its
  // own, so ParseExport calls it only where a Fits check or the size assertion already covers the
  // range.
  std::u16string text;
  for (std::size_t i = 0; i < units; ++i) text.push_back(static_cast<char16_t>(Le16(b, at + 2 * i)));
  return text;
}

bool ZeroAt(ByteSpan b, std::size_t at, std::size_t length) {
  // Gives false when the range does not fit, so a truncated header fails the zero check rather
  // than reading past the end.
  return Fits(b, at, length) && std::all_of(b.begin() + at, b.begin() + at + length, [](std::uint8_t v) { return v == 0; });
}

// Fields read from one block header; Count28 and Count32 are named after their byte offsets 28 and
// 32.
struct Block {
  std::uint32_t Length = 0, Index = 0, Count28 = 0, Count32 = 0, Padded = 0;
  std::uint8_t Kind[4] = {};
  std::uint8_t Tail[4] = {};
};

// One stream of the export: its UTF-16 name and the payloads of all its blocks joined, each
// without its 512-byte header.
struct Stream {
  std::u16string Name;
  Bytes Data;
  std::vector<Block> Blocks;
};

struct Export {
  Bytes Efs;
  std::vector<Stream> Streams;
};

// Splits an export into its pieces, checking the fixed fields of every
// header on the way.
void ParseExport(const Bytes& x, Export& out) {
  const ByteSpan b(x);
  // The file header takes 66 bytes: the 0x100 word, "ROBS", zeros, 30, "NTFS", zeros, 2, two
  // bytes, the $EFS length at 50, "GURE" and 4 zero bytes.
  ASSERT_GE(x.size(), 66u);
  EXPECT_EQ(Le32(b, 0), 0x100u);
  EXPECT_EQ(Utf16At(b, 4, 4), u"ROBS");
  EXPECT_TRUE(ZeroAt(b, 12, 8));
  EXPECT_EQ(Le32(b, 20), 30u);
  EXPECT_EQ(Utf16At(b, 24, 4), u"NTFS");
  EXPECT_TRUE(ZeroAt(b, 32, 12));
  EXPECT_EQ(Le32(b, 44), 2u);
  EXPECT_EQ(b[48], 0x10);
  EXPECT_EQ(b[49], 0x19);
  // The length at 50 counts the 16 bytes from offset 50 to 65 as well as $EFS itself; for example,
  // a 700-byte $EFS gives 716 and starts at 66.
  const std::size_t efs = Le32(b, 50);
  EXPECT_EQ(Utf16At(b, 54, 4), u"GURE");
  EXPECT_TRUE(ZeroAt(b, 62, 4));
  // Asserting at least 16 keeps efs - 16 from wrapping.
  ASSERT_GE(efs, 16u);
  ASSERT_TRUE(Fits(b, 66, efs - 16));
  out.Efs.assign(x.begin() + 66, x.begin() + 66 + static_cast<std::ptrdiff_t>(efs - 16));
  std::size_t at = 66 + efs - 16;
  while (at < x.size()) {
    ASSERT_TRUE(Fits(b, at, 28)) << at;
    Stream s;
    // A stream header is 28 bytes, with the name length in bytes at +24 and the total header
    // length at +0. The UTF-16 name follows it, so it has nameLength / 2 units.
    const std::uint32_t nameLength = Le32(b, at + 24);
    EXPECT_EQ(Le32(b, at), 28 + nameLength);
    EXPECT_EQ(Utf16At(b, at + 4, 4), u"NTFS");
    EXPECT_TRUE(ZeroAt(b, at + 12, 12));
    ASSERT_TRUE(Fits(b, at + 28, nameLength));
    s.Name = Utf16At(b, at + 28, nameLength / 2);
    at += 28 + nameLength;
    // Blocks follow while "GURE" appears at +4. The next stream header has "NTFS" there, which
    // ends this loop and starts another stream.
    while (Fits(b, at, 12) && Utf16At(b, at + 4, 4) == u"GURE") {
      Block k;
      k.Length = Le32(b, at);
      // At least 512 keeps the payload start at + 512 inside the block and makes `at` advance on
      // every pass.
      ASSERT_GE(k.Length, 512u);
      ASSERT_TRUE(Fits(b, at, k.Length));
      k.Index = Le32(b, at + 18);
      k.Count28 = Le32(b, at + 28);
      k.Count32 = Le32(b, at + 32);
      k.Padded = Le32(b, at + 44);
      std::copy(b.begin() + at + 36, b.begin() + at + 40, k.Kind);
      std::copy(b.begin() + at + 40, b.begin() + at + 44, k.Tail);
      EXPECT_TRUE(ZeroAt(b, at + 12, 6));
      EXPECT_TRUE(ZeroAt(b, at + 22, 2));
      EXPECT_EQ(Le32(b, at + 24), 496u);
      EXPECT_TRUE(ZeroAt(b, at + 48, 464));
      s.Data.insert(s.Data.end(), x.begin() + at + 512, x.begin() + at + k.Length);
      s.Blocks.push_back(k);
      at += k.Length;
    }
    out.Streams.push_back(std::move(s));
  }
}

// The block headers a stream of `dataSize` bytes must get when its raw
// bytes run to the end of a `sectorSize` sector.
void ExpectBlocks(const Stream& s, std::int64_t dataSize, std::int64_t sectorSize, bool named) {
  // Raw bytes fill whole sectors. Worked example: 150000 bytes on 512-byte sectors gives 150016
  // stored bytes, so three blocks of 65536, 65536 and 18944. An empty stream gets no blocks.
  const std::int64_t stored = (dataSize + sectorSize - 1) / sectorSize * sectorSize;
  ASSERT_EQ(static_cast<std::int64_t>(s.Blocks.size()), (stored + 65535) / 65536);
  for (std::size_t i = 0; i < s.Blocks.size(); ++i) {
    SCOPED_TRACE(i);
    const Block& k = s.Blocks[i];
    const std::int64_t piece = std::min<std::int64_t>(65536, stored - static_cast<std::int64_t>(i) * 65536);
    EXPECT_EQ(k.Index, i);
    EXPECT_EQ(k.Length, 512 + piece);
    EXPECT_EQ(k.Padded, piece);
    const std::uint8_t tail[4] = {0x09, 0x01, 0x01, 0x00};
    EXPECT_TRUE(std::equal(k.Tail, k.Tail + 4, tail));
    // A full block counts 65536. A shorter block can only be the last one, whose counts give the
    // real size modulo 65536 (18928 for 150000) while Padded gives the stored length.
    if (piece == 65536) {
      EXPECT_EQ(k.Count28, 65536u);
      EXPECT_EQ(k.Count32, 65536u);
      const std::uint8_t kind[4] = {0, 0, 0x10, 0x10};
      EXPECT_TRUE(std::equal(k.Kind, k.Kind + 4, kind));
    } else {
      EXPECT_EQ(k.Count28, dataSize % 65536);
      EXPECT_EQ(k.Count32, dataSize % 65536);
      const std::uint8_t mark = named ? 0x09 : 0x0F;
      const std::uint8_t kind[4] = {0, 0, mark, mark};
      EXPECT_TRUE(std::equal(k.Kind, k.Kind + 4, kind));
    }
  }
}

// ------------------------------------------------------------ helpers

using Opened = test::NtfsImage;

// The entry a listing gives for a name in the root.
bool FindInRoot(TNTFS& reader, const std::string& name, TFileEntry& out) {
  TFileEntry e;
  // Scans the root listing up to the first exact name match and closes the handle only when one
  // was opened.
  const FsHandle h = reader.FindFirst(reader.RootEntry(), e);
  bool found = false;
  for (bool more = h != kNoHandle; more && !found; more = reader.FindNext(h, e))
    if (e.Name == name) {
      out = e;
      found = true;
    }
  if (h != kNoHandle) reader.FindClose(h);
  return found;
}

// Reads an open file to its end in pieces of `chunk` bytes.
Bytes ReadToEnd(FileReader& file, std::int32_t chunk = 65536) {
  Bytes all, piece(static_cast<std::size_t>(chunk));
  // Each read starts where the bytes so far end. The loop stops on a failed or empty read, or
  // after 2^20 reads.
  for (int guard = 0; guard < 1 << 20; ++guard) {
    const TReadResult got = file.ReadAt(static_cast<std::int64_t>(all.size()), piece);
    if (!got.Ok() || got.Bytes <= 0) break;
    all.insert(all.end(), piece.begin(), piece.begin() + got.Bytes);
  }
  return all;
}

Bytes ReadHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Bytes EfsInfo(const std::string& path) {
  Bytes value(70000);
  // A failed getxattr returns -1, which leaves an empty result, so a missing attribute compares as
  // empty.
  const ssize_t n = ::getxattr(path.c_str(), "system.ntfs_efsinfo", value.data(), value.size());
  value.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return value;
}

Bytes Head(const Bytes& bytes, std::size_t n) { return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(n, bytes.size()))); }

std::int64_t RoundUp(std::int64_t v, std::int64_t to) { return (v + to - 1) / to * to; }

class NtfsEfs : public test::Ntfs3gImageTest {
 protected:
  void SetUp() override { Load("ntfs_efs"); }
};

struct Expected {
  const char* file;
  std::int64_t size;
  std::vector<std::pair<std::string, std::int64_t>> streams;  // named ones, in order
};

// Sizes cover named streams (secret.bin), exactly two full blocks (131072), just under one block
// (65530) and an empty file.
const std::vector<Expected> kEncrypted = {
    {"secret.bin", 150000, {{"ads", 3000}, {"more", 70000}}},
    {"exact.bin", 131072, {}},
    {"nearly.bin", 65530, {}},
    {"empty.bin", 0, {}},
};

// ------------------------------------------------------------ tests

TEST_F(NtfsEfs, ExportMatchesWhatNtfs3gHolds) {
  test::Ntfs3gMount raw(image_, "efs_raw");
  ASSERT_TRUE(raw.Mounted());
  struct Setup {
    std::int32_t sectorSize;
    bool salvager;
  };
  // Two sector sizes and the scanning reader must all give the same layout.
  for (const Setup setup : {Setup{512, false}, Setup{512, true}, Setup{4096, false}}) {
    SCOPED_TRACE("sector size " + std::to_string(setup.sectorSize) + (setup.salvager ? ", scanning reader" : ""));
    Opened o = test::OpenNtfsImage(bytes_, setup.salvager, setup.sectorSize);
    for (const Expected& e : kEncrypted) {
      SCOPED_TRACE(e.file);
      const std::string host = raw.Dir() + "/" + e.file;
      TFileEntry entry;
      ASSERT_TRUE(FindInRoot(*o.reader, e.file, entry));
      EXPECT_NE(entry.Attributes & kAttrEncrypted, 0u);
      std::unique_ptr<FileReader> h = o.reader->OpenFile(entry);
      ASSERT_NE(h, nullptr);
      const std::int64_t size = h->Size();
      const Bytes x = ReadToEnd(*h);
      EXPECT_EQ(static_cast<std::int64_t>(x.size()), size);
      EXPECT_EQ(entry.Size, size) << "the listing tells the size a read delivers";

      Export parsed;
      ASSERT_NO_FATAL_FAILURE(ParseExport(x, parsed));
      EXPECT_EQ(parsed.Efs, EfsInfo(host));
      // The unnamed stream comes first, then the named ones in the order listed in kEncrypted.
      ASSERT_EQ(parsed.Streams.size(), 1 + e.streams.size());
      for (std::size_t i = 0; i < parsed.Streams.size(); ++i) {
        const bool named = i > 0;
        const std::string name = named ? e.streams[i - 1].first : "";
        const std::int64_t dataSize = named ? e.streams[i - 1].second : e.size;
        SCOPED_TRACE("stream '" + name + "'");
        const Stream& s = parsed.Streams[i];
        // The expected name is ":" + name + ":$DATA", which gives "::$DATA" for the unnamed
        // stream.
        std::u16string expectedName = u":";
        for (char c : name) expectedName.push_back(static_cast<char16_t>(c));
        expectedName += u":$DATA";
        EXPECT_EQ(s.Name, expectedName);
        ExpectBlocks(s, dataSize, setup.sectorSize, named);
        // efs_raw shows the encrypted bytes padded to 512 and two bytes of
        // padding length; a 4 KiB sector holds more than the last cipher block.
        const Bytes view = ReadHostFile(host + (named ? ":" + name : ""));
        // Worked example: "ads" of 3000 bytes gives a 3072-byte cipher, so efs_raw shows 3074
        // bytes.
        const std::size_t cipher = static_cast<std::size_t>(RoundUp(dataSize, 512));
        ASSERT_EQ(view.size(), cipher + (dataSize > 0 ? 2 : 0));
        // The export holds whole sectors: with 4096-byte sectors, 3000 bytes export as 4096. Only
        // the first `cipher` bytes are compared.
        EXPECT_EQ(s.Data.size(), static_cast<std::size_t>(RoundUp(dataSize, setup.sectorSize)));
        EXPECT_TRUE(Head(s.Data, cipher) == Head(view, cipher));
      }
    }
  }
}

TEST_F(NtfsEfs, ReadsFromAnyPositionMatchTheWhole) {
  Opened o = test::OpenNtfsImage(bytes_);
  TFileEntry entry;
  ASSERT_TRUE(FindInRoot(*o.reader, "secret.bin", entry));
  std::unique_ptr<FileReader> h = o.reader->OpenFile(entry);
  const Bytes whole = ReadToEnd(*h, 1000);  // odd pieces: headers get cut anywhere
  const auto total = static_cast<std::int64_t>(whole.size());
  // 66048 is a 512-byte header plus 65536 payload bytes, and secret.bin's unnamed stream alone
  // needs three blocks.
  ASSERT_GT(total, 3 * 66048);

  std::mt19937 rng(7);
  Bytes piece;
  for (int i = 0; i < 300; ++i) {
    // Every other read is what the mount asks: a 64 KiB block from an aligned position.
    const bool aligned = i % 2 == 0;
    // Aligned positions are multiples of 65536 up to just past the end. Unaligned ones may fall up
    // to 9 bytes beyond the end, where the read must deliver nothing.
    const std::int64_t at = aligned ? static_cast<std::int64_t>(rng() % (total / 65536 + 1)) * 65536 : rng() % (total + 10);
    const std::int32_t count = aligned ? 65536 : static_cast<std::int32_t>(rng() % 70000 + 1);
    piece.assign(static_cast<std::size_t>(count), 0xAA);
    const TReadResult got = ReadFully(*h, at, piece.data(), piece.size());
    ASSERT_TRUE(got.Ok()) << at;
    const std::int64_t n = got.Bytes;
    // Worked example: at = total + 5 gives 0 expected bytes, and at = total - 10 with count 500
    // gives 10.
    const std::int64_t expected = std::clamp<std::int64_t>(total - at, 0, count);
    ASSERT_EQ(n, expected) << at;
    // std::min keeps the iterator inside `whole` when `at` lies past the end; n is then 0.
    EXPECT_TRUE(std::equal(piece.begin(), piece.begin() + n, whole.begin() + std::min(at, total))) << at;
  }
  h.reset();

  // The stream the mount reads through, and handles read on several threads at once.
  TFileEntry withReader = entry;
  // TBlockFileStreamStorage opens the file through the entry's Fs, so it must point at this
  // reader.
  withReader.Fs = o.reader.get();
  std::vector<std::thread> threads;
  std::vector<int> mismatches(2, 0);
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 4; ++round) {
        TBlockFileStreamStorage stream(withReader);
        Bytes got(whole.size());
        // Blocks from the back to the front.
        for (std::int64_t at = (total - 1) / 65536 * 65536; at >= 0; at -= 65536) {
          stream.Seek64(at, kSeekBegin);
          stream.Read(got.data() + at, std::min<std::int64_t>(65536, total - at));
        }
        // Each thread writes only its own slot, so the threads share no counter.
        if (got != whole) ++mismatches[static_cast<std::size_t>(t)];
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches, std::vector<int>(2, 0));

  // A reader that goes away with an export still open frees it cleanly.
  Opened other = test::OpenNtfsImage(bytes_);
  EXPECT_NE(other.reader->OpenFile(entry), nullptr);
}

// Data past 4 GiB, reached by seeks within the export.
TEST_F(NtfsEfs, SparseFileLargerThan4GiB) {
  test::Ntfs3gMount raw(image_, "efs_raw");
  ASSERT_TRUE(raw.Mounted());
  const std::string host = raw.Dir() + "/huge.bin";
  struct stat st {};
  ASSERT_EQ(::stat(host.c_str(), &st), 0);
  // 4 GiB plus 100000 bytes of data.
  const std::int64_t dataSize = (std::int64_t{4} << 30) + 100000;
  // The index size passes the volume's, so a listing leaves the file out:
  // it is opened by its record number, which ntfs-3g gives as inode.
  Opened o = test::OpenNtfsImage(bytes_);
  TFileEntry entry;
  entry.ObjectId = static_cast<std::int64_t>(st.st_ino);
  entry.Attributes = kAttrEncrypted;
  entry.Name = "huge.bin";
  std::unique_ptr<FileReader> h = o.reader->OpenFile(entry);
  ASSERT_NE(h, nullptr);
  // The head is the 66-byte file header, the $EFS bytes, a 28-byte stream header and the 14-byte
  // name "::$DATA" (7 UTF-16 units).
  const std::int64_t head = 66 + 700 + 28 + 14;
  // Each full 64 KiB of data costs 66048 bytes. Here that is 65537 full blocks, then a last block
  // of 512 + RoundUp(34464, 512) = 35328 bytes.
  EXPECT_EQ(h->Size(), head + dataSize / 65536 * 66048 + 512 + RoundUp(dataSize % 65536, 512));
  EXPECT_EQ(h->Size(), o.reader->EncryptedRawSize(entry));

  const int fd = ::open(host.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  for (const std::int64_t offset : {std::int64_t{0}, std::int64_t{69000}, (std::int64_t{4} << 30) + 1000,
                                    (std::int64_t{4} << 30) + 40000, dataSize - 1000}) {
    SCOPED_TRACE(offset);
    // Within one block, from `offset` to the block's end.
    const std::int64_t in = offset % 65536;
    // Reads to the block's end or the file's end, whichever comes first; dataSize - 1000 reads
    // 1000 bytes.
    const auto n = static_cast<std::int32_t>(std::min<std::int64_t>(65536 - in, dataSize - offset));
    Bytes expected(static_cast<std::size_t>(n)), got(static_cast<std::size_t>(n));
    ASSERT_EQ(::pread(fd, expected.data(), expected.size(), offset), n);
    // Maps a data offset into the export. For example, offset 69000 lies in block 1 at 3464, so it
    // sits at head + 66048 + 512 + 3464.
    const std::int64_t at = head + offset / 65536 * 66048 + 512 + in;
    ASSERT_EQ(ReadFully(*h, at, got.data(), got.size()).Bytes, n);
    EXPECT_TRUE(got == expected);
  }
  ::close(fd);
}

// With its $EFS gone the file's encrypted bytes are served as they are.
TEST_F(NtfsEfs, WithoutEfsTheBytesAreServedAsTheyAre) {
  test::Ntfs3gMount raw(image_, "efs_raw");
  ASSERT_TRUE(raw.Mounted());
  const Bytes view = ReadHostFile(raw.Dir() + "/noefs.bin");
  {
    Opened clean = test::OpenNtfsImage(bytes_);
    TFileEntry entry;
    ASSERT_TRUE(FindInRoot(*clean.reader, "noefs.bin", entry));
    // RecordOffset is the record's byte offset in the image, and the edit below goes to bytes_ in
    // memory before the image is opened again.
    const std::int64_t at = clean.reader->RecordOffset(entry.ObjectId);
    ASSERT_GT(at, 0);
    // The attribute's name "$EFS" in UTF-16; no tool makes such a record.
    const std::uint8_t name[] = {'$', 0, 'E', 0, 'F', 0, 'S', 0};
    const auto record = bytes_.begin() + at;
    const auto found = std::search(record, record + clean.reader->Boot().RecordSize, std::begin(name), std::end(name));
    ASSERT_NE(found, record + clean.reader->Boot().RecordSize);
    // Byte 6 of the match is the low byte of 'S', so the attribute's name becomes "$EFX" and the
    // file has no $EFS.
    found[6] = 'X';
  }
  std::vector<std::pair<std::string, int>> log;
  ScopedLogSink sink([&](const std::string& line, int level) { log.emplace_back(line, level); });
  Opened o = test::OpenNtfsImage(bytes_);
  TFileEntry entry;
  ASSERT_TRUE(FindInRoot(*o.reader, "noefs.bin", entry));
  EXPECT_NE(entry.Attributes & kAttrEncrypted, 0u);
  EXPECT_EQ(entry.Size, 5000);
  // Clearing here keeps only the lines logged while opening the file.
  log.clear();
  std::unique_ptr<FileReader> h = o.reader->OpenFile(entry);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->Size(), 5000);
  EXPECT_TRUE(ReadToEnd(*h) == Head(view, 5000));
  // Opening the file must log the text of error code 8 at level 1.
  EXPECT_NE(std::find(log.begin(), log.end(), std::pair<std::string, int>(ErrorText(8), 1)), log.end());
}

// The command-line tool and the mount hand out the same export.
TEST_F(NtfsEfs, CliAndMountServeTheExport) {
  Bytes expected;
  {
    Opened o = test::OpenNtfsImage(bytes_);
    TFileEntry entry;
    ASSERT_TRUE(FindInRoot(*o.reader, "secret.bin", entry));
    std::unique_ptr<FileReader> h = o.reader->OpenFile(entry);
    expected = ReadToEnd(*h);
  }
  ASSERT_GT(expected.size(), 150000u);
  // The process id keeps the directory apart from other runs.
  const std::string dir = ::testing::TempDir() + "/vandrel_efs_" + std::to_string(::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir + "/ours");
  const std::string cli = std::string(VANDREL_CLI_PATH) + " --images-only --image " + test::ShellQuote(image_);
  std::string out;
  // `cat` writes the export to stdout, which is sent to cat.bin.
  ASSERT_TRUE(test::RunCommand(cli + " cat 0:0 /secret.bin > " + test::ShellQuote(dir + "/cat.bin") + " 2>/dev/null", out));
  EXPECT_TRUE(ReadHostFile(dir + "/cat.bin") == expected);

  // An empty FuseProblem() means FUSE can be used; otherwise the rest of the test is required to
  // be skipped.
  const bool installed = FuseProblem().empty();
  VANDREL_REQUIRE(installed, "needs a usable /dev/fuse");
  const std::string ours = dir + "/ours";
  ASSERT_TRUE(test::RunCommand(cli + " mount 0:0 " + test::ShellQuote(ours) + " --background 2>&1", out)) << out;
  const std::string file = ours + "/FileSystem/secret.bin";
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(static_cast<std::size_t>(st.st_size), expected.size());
  EXPECT_TRUE(ReadHostFile(file) == expected);
  // Reads from inside blocks, past the page cache's first fill.
  const int fd = ::open(file.c_str(), O_RDONLY | O_DIRECT);
  const int plain = fd >= 0 ? fd : ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(plain, 0);
  for (const std::size_t at : {std::size_t{0}, std::size_t{65536}, std::size_t{131072}}) {
    // O_DIRECT needs an aligned buffer. Being static keeps the 64 KiB off the stack.
    alignas(4096) static std::uint8_t buffer[65536];
    const ssize_t n = ::pread(plain, buffer, sizeof buffer, static_cast<off_t>(at));
    // expected.size() is above 150000 (asserted earlier), so expected.size() - at cannot wrap for
    // at = 131072.
    ASSERT_EQ(n, static_cast<ssize_t>(std::min(sizeof buffer, expected.size() - at)));
    EXPECT_TRUE(std::equal(buffer, buffer + n, expected.begin() + static_cast<std::ptrdiff_t>(at))) << at;
  }
  ::close(plain);
  EXPECT_TRUE(test::RunCommand(std::string(VANDREL_CLI_PATH) + " umount " + test::ShellQuote(ours) + " 2>&1", out)) << out;
  fs::remove_all(dir);
}

// ------------------------------------------------------------ the stream alone

TEST(EncryptedFileRaw, SizesAndDegenerateInputs) {
  // RawDataSize: 1 byte takes a 512-byte header plus 512 padded bytes (1024), and 65536 takes
  // 66048. The largest int64 input gives back the same value.
  EXPECT_EQ(RawDataSize(0), 0);
  EXPECT_EQ(RawDataSize(1), 1024);
  EXPECT_EQ(RawDataSize(65536), 66048);
  EXPECT_EQ(RawDataSize(65537), 66048 + 1024);
  EXPECT_EQ(RawDataSize(std::numeric_limits<std::int64_t>::max()), std::numeric_limits<std::int64_t>::max());

  // No $EFS: nothing to export.
  TAdsStreams none;
  // Entries are the name, the claimed size and the stream. With no $EFS the export is empty and
  // reads return 0.
  none.push_back({"", 10, std::make_unique<test::MemoryStream>(Bytes(512, 1))});
  TEncryptedFileRaw empty(nullptr, std::move(none));
  EXPECT_EQ(empty.GetSize(), 0);
  std::uint8_t byte = 0;
  EXPECT_EQ(empty.Read(&byte, 1), 0);

  // $EFS larger than the export carries, a stream that delivers less than
  // its size claims, and a data size that does not fit its stream.
  TAdsStreams streams;
  streams.push_back({"", 100000, std::make_unique<test::MemoryStream>(Bytes(1000, 7))});
  // The $EFS stream holds 70000 bytes but only 65536 are exported. The stream claims 100000 bytes
  // but delivers 1000, which become one block padded to 1024.
  TEncryptedFileRaw x(std::make_unique<test::MemoryStream>(Bytes(70000, 3)), std::move(streams));
  // 66-byte header, 65536 of $EFS, 28-byte stream header, 14-byte name, then RawDataSize(1000) =
  // 1024.
  EXPECT_EQ(x.GetSize(), 66 + 65536 + 28 + 14 + RawDataSize(1000));
  Bytes all(static_cast<std::size_t>(x.GetSize() + 100));
  // Asking for 100 bytes past the end delivers only up to the end.
  EXPECT_EQ(x.Read(all.data(), x.GetSize() + 100), x.GetSize());
  all.resize(static_cast<std::size_t>(x.GetSize()));
  Export parsed;
  ASSERT_NO_FATAL_FAILURE(ParseExport(all, parsed));
  EXPECT_EQ(parsed.Efs, Bytes(65536, 3));
  ASSERT_EQ(parsed.Streams.size(), 1u);
  ASSERT_EQ(parsed.Streams[0].Blocks.size(), 1u);
  EXPECT_EQ(parsed.Streams[0].Blocks[0].Count28, 1000u);
  Bytes padded(1000, 7);
  padded.resize(1024, 0);
  EXPECT_EQ(parsed.Streams[0].Data, padded);
  // Positions outside the stream, from any origin, land at its end.
  EXPECT_EQ(x.Seek64(-1, kSeekBegin), x.GetSize());
  EXPECT_EQ(x.Seek64(std::numeric_limits<std::int64_t>::min(), kSeekEnd), x.GetSize());
  EXPECT_EQ(x.Seek64(std::numeric_limits<std::int64_t>::max(), kSeekCurrent), x.GetSize());
}

}  // namespace
}  // namespace vandrel
