// The LZNT1 unit decoder over any bytes and any output size: it writes
// only inside its output, answers no more bytes than the output holds,
// leaves zeros after the bytes it answers, and decodes every chunk as the
// plain byte-by-byte reading of the format below does.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "filesystems/ntfs/lznt1.h"

using namespace vandrel;

namespace {

// The format read one byte at a time, as its description gives it.
std::optional<std::size_t> ReferenceChunk(ByteSpan body, std::uint8_t* out, std::size_t cap) {
  std::size_t in = 0, pos = 0;
  while (in < body.size()) {
    const std::uint8_t flags = body[in++];
    for (int bit = 0; bit < 8 && in < body.size(); ++bit) {
      if (((flags >> bit) & 1) == 0) {
        if (pos >= cap) return std::nullopt;
        out[pos++] = body[in++];
        continue;
      }
      if (in + 2 > body.size()) return std::nullopt;
      const unsigned token = body[in] | (unsigned{body[in + 1]} << 8);
      in += 2;
      unsigned lengthBits = 12;
      for (std::size_t i = pos - 1; pos > 0 && i >= 0x10; i >>= 1) --lengthBits;
      const std::size_t back = (token >> lengthBits) + 1u;
      const std::size_t length = (token & (0xFFFu >> (12 - lengthBits))) + 3u;
      if (back > pos || length > cap - pos) return std::nullopt;
      for (std::size_t k = 0; k < length; ++k, ++pos) out[pos] = out[pos - back];
    }
  }
  return pos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose the output size: up to a 64 KiB unit, not
  // only whole chunks.
  const std::size_t outSize = ((std::size_t{data[0]} << 8) | data[1]) % 65537;
  const ByteSpan source(data + 2, size - 2);
  constexpr std::size_t kGuard = 64;
  constexpr std::uint8_t kGuardByte = 0xA5;
  std::vector<std::uint8_t> buffer(outSize + 2 * kGuard, kGuardByte);
  const MutableByteSpan out(buffer.data() + kGuard, outSize);
  const TNTFS_Unpack unpack(4096, 65536);
  const std::optional<std::size_t> produced = unpack.DecompressUnit(source, out);
  for (std::size_t i = 0; i < kGuard; ++i)
    if (buffer[i] != kGuardByte || buffer[kGuard + outSize + i] != kGuardByte) __builtin_trap();
  if (produced) {
    if (*produced > outSize) __builtin_trap();
    for (std::size_t i = *produced; i < outSize; ++i)
      if (out[i] != 0) __builtin_trap();
    // Each chunk needs a header and a body byte and stands for 4096 bytes.
    if (*produced > (source.size() / 3 + 1) * kLznt1ChunkBytes) __builtin_trap();
  }
  // One chunk body against the reference, into a dirty buffer.
  std::vector<std::uint8_t> ours(kLznt1ChunkBytes, 0), theirs(kLznt1ChunkBytes, 0);
  const auto a = Lznt1DecompressChunk(source, ours);
  const auto b = ReferenceChunk(source, theirs.data(), theirs.size());
  if (a.has_value() != b.has_value()) __builtin_trap();
  if (a && (*a != *b || ours != theirs)) __builtin_trap();
  return 0;
}
