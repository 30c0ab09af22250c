/*
 * Converts between UTF-16 code units, Latin-1 bytes and UTF-8, walks UTF-8 one code point at a
 * time, and turns text into a single printable line. The UTF-16 and Latin-1 paths all end in
 * AppendUtf8. The way back to UTF-16 and the display escaping both decode through NextCodePoint.
 * DisplayText first asks Utf8SequenceAt whether a well-formed sequence starts at a byte and only
 * then decodes it, so malformed bytes are escaped one at a time instead of decoded.
 */
#include "common/text.h"

#include <vector>

#include "common/endian.h"

namespace vandrel {
namespace {

// The byte count follows the code point's size: below 0x80 one byte, below 0x800 two, below
// 0x10000 three, else four; U+00E9 becomes 0xC3 0xA9. Values in D800..DFFF take the three-byte
// form like any other.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::string Utf16ToUtf8(std::span<const std::uint16_t> units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t u = units[i];
    // A high surrogate followed by a low one is joined, and both units are consumed: D83D DE00
    // gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. Any other surrogate goes through alone.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      u = 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    }
    AppendUtf8(out, u);
  }
  return out;
}

std::string Utf16LeBytesToUtf8(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint16_t> units;
  units.reserve(bytes.size() / 2);
  // Each pair is read with Le16; the loop condition drops a last odd byte.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) units.push_back(Le16(bytes, i));
  return Utf16ToUtf8(units);
}

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t cp = NextCodePoint(text, pos);
    // A code point above U+FFFF is split back into a pair, U+1F600 becoming D83D DE00; smaller
    // values, lone surrogates included, go out as one unit.
    if (cp >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

// pos must be below text.size().
char32_t NextCodePoint(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  std::size_t extra = 0;
  char32_t cp = lead;
  // The lead range chooses how many continuation bytes follow; ASCII, continuation bytes and the
  // leads C0, C1 and F5..FF keep extra at 0 and so come back alone.
  if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3;
    cp = lead & 0x07;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2;
    cp = lead & 0x0F;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1;
    cp = lead & 0x1F;
  }
  // A sequence cut off by the end of the text, or by a byte outside 80..BF, yields only its lead
  // byte and moves one byte on; the bytes after it are then read on their own.
  bool ok = extra > 0 && extra < text.size() - pos;
  for (std::size_t k = 1; ok && k <= extra; ++k) ok = (byte(pos + k) & 0xC0) == 0x80;
  if (!ok) {
    ++pos;
    return lead;
  }
  for (std::size_t k = 1; k <= extra; ++k) cp = (cp << 6) | (byte(pos + k) & 0x3F);
  pos += extra + 1;
  return cp;
}

std::size_t Utf8SequenceAt(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  // The second byte's range decides overlong, surrogate and too-large forms.
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // E0 needs a second byte from A0, so E0 9F BF (an overlong U+07FF) gives 0; ED stops at 9F,
    // which keeps out D800..DFFF.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    // F0 starts at 90 to keep out overlong four-byte forms; F4 stops at 8F, so F4 90 80 80, past
    // U+10FFFF, gives 0.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // Too few bytes left for the whole sequence also gives 0.
  if (length > text.size() - pos) return 0;
  if (byte(pos + 1) < low || byte(pos + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k)
    if ((byte(pos + k) & 0xC0) != 0x80) return 0;
  return length;
}

std::string DisplayText(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const auto c = static_cast<unsigned char>(text[pos]);
    const std::size_t length = Utf8SequenceAt(text, pos);
    // Malformed bytes, C0 controls and DEL become \xNN for that one byte (0x1B gives \x1B), and
    // the scan moves on by one byte.
    if (length == 0 || c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
      ++pos;
      continue;
    }
    std::size_t at = pos;
    const char32_t cp = NextCodePoint(text, at);
    const bool hidden = (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) ||
                        (cp >= 0x2066 && cp <= 0x2069) || cp == 0x200E || cp == 0x200F || cp == 0x061C;
    if (hidden) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0x0F];
    } else {
      out.append(text.substr(pos, length));
    }
    pos += length;
  }
  return out;
}

std::string Latin1ToUtf8(std::string_view text) {
  std::string out;
  // Each byte 0..FF is its own code point, so it becomes one or two UTF-8 bytes.
  for (char c : text) AppendUtf8(out, static_cast<unsigned char>(c));
  return out;
}

}  // namespace vandrel
