#include "filesystems/ntfs/lznt1.h"

#include <algorithm>
#include <cstring>

namespace vandrel {

namespace {
// Chunk header: the stored size less one in the low 12 bits, the
// "compressed" bit on top.
constexpr std::uint16_t kChunkSizeMask = 0x0FFF;
constexpr std::uint16_t kChunkCompressed = 0x8000;
}  // namespace

std::optional<std::size_t> Lznt1DecompressChunk(ByteSpan body, MutableByteSpan out) {
  std::size_t in = 0;
  std::size_t pos = 0;
  const std::size_t cap = std::min(out.size(), kLznt1ChunkBytes);
  while (in < body.size()) {
    const std::uint8_t flags = body[in++];
    for (int bit = 0; bit < 8 && in < body.size(); ++bit) {
      if (((flags >> bit) & 1) == 0) {
        if (pos >= cap) return std::nullopt;
        out[pos++] = body[in++];
        continue;
      }
      if (in + 2 > body.size()) return std::nullopt;
      const std::uint16_t token = Le16(body, in);
      in += 2;
      // The split between displacement and length moves with the position.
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

std::optional<std::size_t> TNTFS_Unpack::DecompressUnit(ByteSpan source, MutableByteSpan out) const {
  std::fill(out.begin(), out.end(), std::uint8_t{0});
  std::size_t src = 0;
  std::size_t dst = 0;
  std::size_t produced = 0;
  while (src + 2 <= source.size() && dst < out.size()) {
    const std::uint16_t header = Le16(source, src);
    if (header == 0) break;
    src += 2;
    const std::size_t size = (header & kChunkSizeMask) + 1u;
    if (size > source.size() - src) return std::nullopt;
    const MutableByteSpan chunk = out.subspan(dst, std::min(kLznt1ChunkBytes, out.size() - dst));
    std::size_t made = 0;
    if ((header & kChunkCompressed) != 0) {
      const std::optional<std::size_t> decoded = Lznt1DecompressChunk(source.subspan(src, size), chunk);
      if (!decoded) return std::nullopt;
      made = *decoded;
    } else {
      // A chunk stored as it is holds all 4096 bytes.
      if (size != kLznt1ChunkBytes) return std::nullopt;
      made = std::min(size, chunk.size());
      std::memcpy(chunk.data(), source.data() + src, made);
    }
    produced = dst + made;
    src += size;
    dst += kLznt1ChunkBytes;
  }
  return produced;
}

}  // namespace vandrel
