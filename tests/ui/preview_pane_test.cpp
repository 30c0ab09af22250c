// How the preview tells text from other bytes: by byte-order mark, by
// UTF-8 that decodes cleanly, by UTF-16 whose high bytes are zero.
#include <gtest/gtest.h>

#include <QByteArray>

#include "ui/preview_pane.h"

namespace vandrel {
namespace {

// Inputs that contain NUL bytes are built with an explicit length, because a QByteArray made from
// a bare C string stops at the first NUL.
TEST(PreviewPane, TextEncodingByMarkAndByBytes) {
  const struct {
    const char* what;
    QByteArray bytes;
    // When set, the bytes are only the start of longer data, so a trailing incomplete UTF-8
    // sequence is not counted as broken.
    bool cutShort;
    TTextEncoding expected;
    const char* text;
  } cases[] = {
      {"plain ASCII", "hello\nworld\n", false, TTextEncoding::Utf8, "hello\nworld\n"},
      {"UTF-8 mark", "\xef\xbb\xbfZ\xc3\xbcrich", false, TTextEncoding::Utf8, "Z\u00fcrich"},
      {"UTF-16LE mark", QByteArray("\xff\xfeh\0i\0", 6), false, TTextEncoding::Utf16Le, "hi"},
      {"UTF-16BE mark", QByteArray("\xfe\xff\0h\0i", 6), false, TTextEncoding::Utf16Be, "hi"},
      {"UTF-16LE without mark", QByteArray("t\0e\0x\0t\0\n\0", 10), false, TTextEncoding::Utf16Le, "text\n"},
      {"UTF-16BE without mark", QByteArray("\0t\0e\0x\0t", 8), false, TTextEncoding::Utf16Be, "text"},
      // The first 64 KiB may end inside a character.
      {"UTF-8 cut inside a character", "caf\xc3", true, TTextEncoding::Utf8, nullptr},
      {"UTF-8 broken inside", "caf\xc3 au lait", false, TTextEncoding::Null, nullptr},
      {"a NUL among letters", QByteArray("abc\0def", 7), false, TTextEncoding::Null, nullptr},
      {"control bytes", "\x01\x02\x03\x04 binary \x05\x06", false, TTextEncoding::Null, nullptr},
      {"a PNG header", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR", false, TTextEncoding::Null, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TTextEncoding found = DetectTextEncoding(c.bytes, c.cutShort);
    EXPECT_EQ(found, c.expected);
    // A null text means the case checks only the detected encoding.
    if (c.text != nullptr) {
      // The expected text for a case with a byte-order mark leaves the mark out, so the decoding
      // drops it.
      EXPECT_EQ(DecodeText(c.bytes, found), QString::fromUtf8(c.text));
    }
  }
}

TEST(PreviewPane, HexLinesShowOffsetsBytesAndPrintableText) {
  // Sixteen bytes go on each line, split into two groups of eight. The 17th byte starts a second
  // line at offset 00000010 and is padded so the bars line up; unprintable bytes show as a dot.
  EXPECT_EQ(HexLines(QByteArray("ABCDEFGHIJKLMNOP\x01", 17)),
            "00000000  41 42 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50  |ABCDEFGHIJKLMNOP|\n"
            "00000010  01                                                |.|\n");
}

}  // namespace
}  // namespace vandrel
