// The metadata area's ring buffer: a text that reaches the area's end goes
// on right after the header, and is read joined; lengths and places the
// header claims are checked before anything is read or allocated.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "volumes/lvm/lvm_label.h"

namespace vandrel {
namespace {

constexpr std::uint64_t kAreaAt = 4096;
constexpr std::uint64_t kAreaSize = 4096;

void Put(std::vector<std::uint8_t>& bytes, std::uint64_t at, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) bytes[at + static_cast<std::uint64_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

// A PV's first 8 KiB with a metadata area at 4 KiB holding `text` at
// `textAt` (from the area's start), wrapped when it passes the area's end.
std::vector<std::uint8_t> Area(const std::string& text, std::uint64_t textAt, std::uint64_t claimedSize) {
  std::vector<std::uint8_t> disk(kAreaAt + kAreaSize, 0);
  std::memcpy(&disk[kAreaAt + 4], " LVM2 x[5A%r0N*>", 16);
  Put(disk, kAreaAt + 20, 1, 4);
  Put(disk, kAreaAt + 24, kAreaAt, 8);
  Put(disk, kAreaAt + 32, kAreaSize, 8);
  Put(disk, kAreaAt + 40, textAt, 8);
  Put(disk, kAreaAt + 48, claimedSize, 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint64_t at = textAt + i;
    if (at >= kAreaSize) at = at - kAreaSize + 512;
    disk[kAreaAt + at] = static_cast<std::uint8_t>(text[i]);
  }
  Put(disk, kAreaAt + 56, LvmCrc(ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())), 4);
  Put(disk, kAreaAt, LvmCrc(ByteSpan(disk).subspan(kAreaAt + 4, 508)), 4);
  return disk;
}

TLvmMetadataText Read(const std::vector<std::uint8_t>& disk) {
  return ReadLvmMetadataText({kAreaAt, kAreaSize}, [&disk](std::uint64_t offset, std::span<std::uint8_t> out) {
    if (offset > disk.size() || out.size() > disk.size() - offset) return false;
    std::memcpy(out.data(), disk.data() + offset, out.size());
    return true;
  });
}

TEST(LvmMetadataArea, ReadsATextWrappingRoundTheRing) {
  const std::string text = "vg { id = \"x\" seqno = 7 }\n";
  EXPECT_EQ(Read(Area(text, 1024, text.size())).text, text);
  const TLvmMetadataText wrapped = Read(Area(text, kAreaSize - 10, text.size()));
  EXPECT_EQ(wrapped.error, "");
  EXPECT_EQ(wrapped.text, text);
}

TEST(LvmMetadataArea, RefusesWhatTheHeaderCannotMean) {
  const std::string text = "vg { }";
  EXPECT_NE(Read(Area(text, 1024, std::uint64_t{1} << 30)).error.find("claims"), std::string::npos);
  EXPECT_NE(Read(Area(text, 100, text.size())).error.find("outside"), std::string::npos);
  EXPECT_NE(Read(Area(text, kAreaSize, text.size())).error.find("outside"), std::string::npos);
  std::vector<std::uint8_t> torn = Area(text, 1024, text.size());
  torn[kAreaAt + 1024] ^= 1;
  EXPECT_NE(Read(torn).error.find("checksum"), std::string::npos);
  std::vector<std::uint8_t> header = Area(text, 1024, text.size());
  header[kAreaAt + 30] ^= 1;
  EXPECT_NE(Read(header).error.find("checksum"), std::string::npos);
}

}  // namespace
}  // namespace vandrel
