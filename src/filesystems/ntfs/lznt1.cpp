#include "filesystems/ntfs/lznt1.h"

#include <algorithm>
#include <bit>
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
  const std::size_t size = body.size();
  const std::uint8_t* src = body.data();
  std::uint8_t* dst = out.data();
  std::size_t overrun = 0;  // end of what the fixed copies wrote
  while (in < size) {
    const std::uint8_t flags = src[in++];
    // Eight literals in a row, the common case of data that packs badly.
    if (flags == 0 && size - in >= 8 && cap - pos >= 8) {
      std::memcpy(dst + pos, src + in, 8);
      in += 8;
      pos += 8;
      continue;
    }
    for (int bit = 0; bit < 8 && in < size; ++bit) {
      if (((flags >> bit) & 1) == 0) {
        if (pos >= cap) return std::nullopt;
        dst[pos++] = src[in++];
        continue;
      }
      if (in + 2 > size) return std::nullopt;
      const std::uint16_t token = Le16(body, in);
      in += 2;
      // The split between displacement and length moves with the position:
      // the displacement takes as many bits as pos - 1 needs, at least 4.
      const unsigned displacementBits = pos > 16 ? static_cast<unsigned>(std::bit_width(pos - 1)) : 4u;
      const unsigned lengthBits = 16 - displacementBits;
      const std::size_t back = (token >> lengthBits) + 1u;
      const std::size_t length = (token & ((1u << lengthBits) - 1u)) + 3u;
      if (back > pos || length > cap - pos) return std::nullopt;
      if (back >= 16 && length <= 16 && cap - pos >= 16) {
        // Most matches are short: one fixed 16-byte copy. Its tail is
        // written again by what follows, or cleared at the end.
        std::memcpy(dst + pos, dst + pos - back, 16);
        overrun = std::max(overrun, pos + 16);
        pos += length;
      } else if (back >= length) {
        std::memcpy(dst + pos, dst + pos - back, length);
        pos += length;
      } else {
        // An overlapping copy repeats the last `back` bytes: byte by byte.
        for (std::size_t k = 0; k < length; ++k, ++pos) dst[pos] = dst[pos - back];
      }
    }
  }
  // Past the chunk's data the output stays as it was (zeros).
  if (overrun > pos) std::memset(dst + pos, 0, overrun - pos);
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
