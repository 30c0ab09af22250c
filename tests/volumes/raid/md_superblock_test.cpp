// md 1.x superblocks altered field by field on members the md driver
// wrote: a damaged member is left out or the array refused with the reason,
// a stale member is listed as such and not read, never a crash or an array
// shown "Ok" that cannot be read.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "common/endian.h"
#include "common/log.h"
#include "volumes/raid/md_superblock.h"
#include "volumes/raid/raid_detect.h"
#include "volumes/raid/raid_detect_linux.h"
#include "support/fixtures.h"
#include "support/memory_disk.h"

namespace vandrel {
namespace {

using test::MemoryDisk;

constexpr std::size_t kSb = 4096;  // md 1.2: 4 KiB from the start

// Field offsets the cases alter.
constexpr std::size_t kLevel = 72;
constexpr std::size_t kSize = 80;
constexpr std::size_t kChunk = 88;
constexpr std::size_t kRaidDisks = 92;
constexpr std::size_t kDataOffset = 128;
constexpr std::size_t kDevNumber = 160;
constexpr std::size_t kEvents = 200;
constexpr std::size_t kCsum = 216;
constexpr std::size_t kMaxDev = 220;
constexpr std::size_t kRoles = 256;

// Writes the low `width` bytes of `value` little-endian at offset `at` inside the superblock, not
// inside the image. For example, Put(bytes, kRoles, 200, 2) stores 200 at image byte 4352 and 0 at
// byte 4353.
void Put(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint64_t value, int width) {
  for (int b = 0; b < width; ++b) bytes[kSb + at + static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(value >> (8 * b));
}

// Recomputes the checksum over the superblock and stores it at kCsum. The sum depends on the
// max_dev value read from these same bytes, so call this after every other Put on the member, or
// the stored value no longer matches.
void Reseal(std::vector<std::uint8_t>& bytes) {
  const std::span<const std::uint8_t> sb(bytes.data() + kSb, kMd1SuperblockBytes);
  Put(bytes, kCsum, Md1Checksum(sb, Le32(sb, kMaxDev)), 4);
}

// Holds the member disks and the records detection builds from them. DetectRaid is handed each
// disk's pointer, so keep `disks` alive as long as `list` is used.
struct Members {
  std::vector<std::unique_ptr<MemoryDisk>> disks;
  TRaidInfoArray list;
  void Detect() {
    // Starts from an empty list, so a repeated Detect does not add a second set of records.
    list.clear();
    for (auto& disk : disks) {
      const std::vector<std::uint8_t>& b = disk->Bytes();
      // Each member gives its last kRaidTailBytes as the tail and its first kMd1HeadBytes as the
      // head, where the 1.2 superblock lies. All members share one list, which is why a single
      // record is expected.
      DetectRaid(std::span<const std::uint8_t>(b).last(kRaidTailBytes), disk.get(), list, {},
                 std::span<const std::uint8_t>(b).first(kMd1HeadBytes));
    }
  }
};

// One alteration of the four members and the outcome it must give. A `present` of 0 skips the
// member-count check, as in the huge-size case.
struct DamageCase {
  const char* what;
  std::function<void(std::vector<std::vector<std::uint8_t>>&)> alter;  // the four members' bytes
  std::int32_t present;      // members placed
  // The expected result of ComputeRaidState for the record.
  std::uint8_t state;
  std::string unused;        // the state of the first member left out, if any
  std::string refusal;       // the record's refusal, if any
};

// Alters every member alike and reseals each one, so the checksums pass and the altered field
// alone decides the result.
void OnAll(std::vector<std::vector<std::uint8_t>>& m, std::size_t at, std::uint64_t value, int width) {
  for (auto& bytes : m) {
    Put(bytes, at, value, width);
    Reseal(bytes);
  }
}

TEST(MdSuperblockDamage, DamagedFieldsGiveCleanResults) {
  std::string why;
  const std::string folder = test::SharedFixtureDir("linux/md12-raid5-ls4.tar.zst", why);
  VANDREL_REQUIRE(!folder.empty(), why);
  std::vector<std::vector<std::uint8_t>> original;
  for (int i = 0; i < 4; ++i)
    original.push_back(test::ReadFileBytes(folder + "/md12-raid5-ls4/m" + std::to_string(i) + ".img"));
  ASSERT_EQ(original[0].size(), 8388608u);

  // For "one fresher member": member 2 carries events 38 and the others 37. Member 2 sets the
  // array's count, so the other three are stale, one member is present, and the first unused entry
  // reads "events 37, the array's 38".
  const DamageCase cases[] = {
      {"healthy", [](auto&) {}, 4, rsOk, "", ""},
      {"bad checksum", [](auto& m) { m[0][kSb + 100] ^= 1; }, 3, rsRecoverable, "", ""},
      {"role out of range",
       [](auto& m) {
         Put(m[0], kRoles, 200, 2);
         Reseal(m[0]);
       },
       3, rsRecoverable, "role 200 out of range", ""},
      {"dev_number past the role table",
       [](auto& m) {
         Put(m[1], kDevNumber, 0xFFFFFFFF, 4);
         Reseal(m[1]);
       },
       3, rsRecoverable, "faulty", ""},
      {"huge role table", [](auto& m) { Put(m[0], kMaxDev, 0xFFFFFFFF, 4); }, 3, rsRecoverable, "", ""},
      {"data offset past the member",
       [](auto& m) {
         Put(m[2], kDataOffset, std::uint64_t{1} << 60, 8);
         Reseal(m[2]);
       },
       3, rsRecoverable, "", ""},
      {"stale member",
       [](auto& m) {
         Put(m[3], kEvents, 36, 8);
         Reseal(m[3]);
       },
       3, rsRecoverable, "stale (events 36, the array's 37)", ""},
      {"one fresher member",
       [](auto& m) {
         Put(m[2], kEvents, 38, 8);
         Reseal(m[2]);
       },
       1, rsBroken, "stale (events 37, the array's 38)", ""},
      {"huge member count", [](auto& m) { OnAll(m, kRaidDisks, 0xFFFFFFFF, 4); }, 4, rsBroken, "",
       "4294967295 members"},
      {"chunk not a power of two", [](auto& m) { OnAll(m, kChunk, 96, 4); }, 4, rsBroken, "",
       "chunk size of 96 sectors is not a power of two"},
      {"unknown level", [](auto& m) { OnAll(m, kLevel, 7, 4); }, 4, rsBroken, "", "unknown md level 7"},
      {"huge size", [](auto& m) { OnAll(m, kSize, std::uint64_t{1} << 62, 8); }, 0, rsBroken, "",
       "member size beyond any disk"},
  };
  // Silences the detector's log lines for the whole loop.
  ScopedLogSink quiet([](const std::string&, int) {});
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case alters a fresh copy, so alterations never carry over between cases.
    std::vector<std::vector<std::uint8_t>> bytes = original;
    c.alter(bytes);
    Members m;
    // The moved-from vectors in `bytes` are not touched again.
    for (auto& b : bytes) m.disks.push_back(std::make_unique<MemoryDisk>(std::move(b)));
    m.Detect();
    ASSERT_EQ(m.list.size(), 1u);
    const TRaidInfo& info = m.list[0];
    if (c.present > 0) {
      EXPECT_EQ(PresentMemberCount(info), c.present);
    }
    EXPECT_EQ(ComputeRaidState(info), c.state);
    EXPECT_EQ(info.Refusal, c.refusal);
    // Unused entries are checked only when the case names one.
    if (!c.unused.empty()) {
      ASSERT_FALSE(info.Unused.empty());
      EXPECT_EQ(info.Unused[0].State, c.unused);
    }
    auto array = CreateRaidStorage(info);
    // A refused record must build no storage, so there is nothing to read.
    if (!c.refusal.empty()) {
      EXPECT_EQ(array, nullptr);
      continue;
    }
    ASSERT_NE(array, nullptr);
    ASSERT_TRUE(array->Open(true, false, false));
    // Whatever reads must be the array's own sectors; a broken one fails.
    std::vector<std::uint8_t> buffer(1024 * 512);
    std::int64_t failed = 0;
    // Reads 1024 sectors at 0, 7168, 14336, 21504, 28672 and 35840. The next start, 43008, would
    // end past 43008, so the loop stops after six reads.
    for (std::int64_t at = 0; at + 1024 <= 43008; at += 1024 * 7) {
      if (!array->ReadSectors(buffer.data(), 1024, at)) {
        ++failed;
        continue;
      }
      for (std::int64_t i = 0; i < 1024; ++i) {
        const std::string text = "ARRAY md12-raid5-ls4 LBA " + std::to_string(at + i) + "\n";
        ASSERT_EQ(std::memcmp(buffer.data() + i * 512, text.data(), text.size()), 0) << at + i;
      }
    }
    // Reads may fail only on a broken array. A recoverable one must serve every read, rebuilding
    // what the left-out member held.
    EXPECT_EQ(failed > 0, c.state == rsBroken);
    array->Close(false);
  }
}

}  // namespace
}  // namespace vandrel
