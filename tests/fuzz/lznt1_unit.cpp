// The LZNT1 unit decoder over any bytes and any output size: it writes
// only inside its output, answers no more bytes than the output holds, and
// leaves zeros after the bytes it answers.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "filesystems/ntfs/lznt1.h"

using namespace vandrel;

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
  return 0;
}
