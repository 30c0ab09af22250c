/*
 * Builds the preview widget and the helpers that classify a file's first bytes. Show reads at most
 * kPreviewBytes and fills the hex page. It then decodes text when DetectTextEncoding finds an
 * encoding, and, if the head names an image format and the file is small enough, rereads the whole
 * file to decode the picture. The best page, in the order picture, text, hex, message, becomes
 * current, and its button is enabled along with the others that have content. failure_ carries any
 * read failure to the message, the coloured note and ReadFailure. FitPicture rescales the stored
 * picture to the pane after every Show and resize.
 */
#include "ui/preview_pane.h"

#include <QBuffer>
#include <QButtonGroup>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStringDecoder>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cstring>

#include "ui/browsed_volume.h"
#include "ui/entry_models.h"

namespace vandrel {

namespace {

// Pictures are shown at most this large; larger ones are scaled down.
constexpr int kPictureSide = 1600;

// A head shorter than the mark never matches.
bool StartsWith(const QByteArray& bytes, std::initializer_list<unsigned char> mark) {
  if (bytes.size() < static_cast<qsizetype>(mark.size())) return false;
  qsizetype i = 0;
  for (unsigned char byte : mark)
    if (static_cast<unsigned char>(bytes[i++]) != byte) return false;
  return true;
}

// Text has few control characters beyond line ends, tabs and form feeds.
bool LooksLikeText(const QString& text) {
  // A NUL rejects the text outright. ESC also passes uncounted, and at most one control per 100
  // characters is allowed: 250 characters with 2 controls pass (200 <= 250), while 3 fail (300 >
  // 250). Empty text passes.
  qsizetype controls = 0;
  for (QChar c : text) {
    const char16_t u = c.unicode();
    if (u == 0) return false;
    if (u < 0x20 && u != '\t' && u != '\n' && u != '\r' && u != '\f' && u != 0x1b) ++controls;
  }
  return controls * 100 <= text.size();
}

// The bytes without a multi-byte sequence the cut split.
QByteArray WithoutCutSequence(const QByteArray& bytes) {
  // Steps back over at most 3 trailing continuation bytes (10xxxxxx), then reads from the lead
  // byte how long its sequence should be. Ending E2 82 gives back 1 and length 3 > 2, so both
  // bytes go. Ending E2 82 AC is whole (3 == 2 + 1) and stays.
  qsizetype end = bytes.size();
  qsizetype back = 0;
  while (end > 0 && back < 3 && (static_cast<unsigned char>(bytes[end - 1]) & 0xC0) == 0x80) {
    --end;
    ++back;
  }
  // Only continuation bytes, or none at all: nothing to trim.
  if (end == 0) return bytes;
  const auto lead = static_cast<unsigned char>(bytes[end - 1]);
  const int length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (length > 1 && length > back + 1) return bytes.left(end - 1);
  return bytes;
}

bool DecodesCleanly(const QByteArray& bytes, QStringConverter::Encoding encoding, QString& text) {
  // hasError reports any invalid bytes in the input, which is why the caller trims a sequence cut
  // at the end before calling.
  QStringDecoder decoder(encoding, QStringConverter::Flag::Stateless);
  text = decoder.decode(bytes);
  return !decoder.hasError();
}

// Whether every other byte (the high one of each UTF-16 unit) is mostly
// zero and the others are not.
bool ZeroHighBytes(const QByteArray& bytes, int highOffset) {
  // highOffset 1 tests little-endian units and 0 big-endian. At least 40% of units need a zero
  // high byte and at most 5% a zero low byte: 100 units with 45 and 3 pass (450 >= 400, 60 <=
  // 100). Fewer than 2 units never pass.
  const qsizetype units = bytes.size() / 2;
  if (units < 2) return false;
  qsizetype zeroHigh = 0;
  qsizetype zeroLow = 0;
  for (qsizetype i = 0; i < units; ++i) {
    if (bytes[2 * i + highOffset] == 0) ++zeroHigh;
    if (bytes[2 * i + 1 - highOffset] == 0) ++zeroLow;
  }
  return zeroHigh * 10 >= units * 4 && zeroLow * 20 <= units;
}

}  // namespace

TTextEncoding DetectTextEncoding(const QByteArray& head, bool cutShort) {
  // A byte-order mark decides at once; otherwise UTF-8 is tried before UTF-16. cutShort says the
  // head stops before the end of the file, so its last sequence may be split.
  if (StartsWith(head, {0xEF, 0xBB, 0xBF})) return TTextEncoding::Utf8;
  if (StartsWith(head, {0xFF, 0xFE})) return TTextEncoding::Utf16Le;
  if (StartsWith(head, {0xFE, 0xFF})) return TTextEncoding::Utf16Be;
  QString text;
  if (DecodesCleanly(cutShort ? WithoutCutSequence(head) : head, QStringConverter::Utf8, text) && LooksLikeText(text))
    return TTextEncoding::Utf8;
  // An odd last byte is dropped so that only whole 16-bit units are decoded: 7 bytes become 6.
  const QByteArray even = head.left(head.size() & ~qsizetype{1});
  // Little-endian is tried first, and each guess must also decode cleanly and look like text.
  if (ZeroHighBytes(even, 1) && DecodesCleanly(even, QStringConverter::Utf16LE, text) && LooksLikeText(text))
    return TTextEncoding::Utf16Le;
  if (ZeroHighBytes(even, 0) && DecodesCleanly(even, QStringConverter::Utf16BE, text) && LooksLikeText(text))
    return TTextEncoding::Utf16Be;
  return TTextEncoding::Null;
}

// Strips the mark only if it is present, so text found without a mark decodes whole; Null gives an
// empty string.
QString DecodeText(const QByteArray& head, TTextEncoding encoding) {
  switch (encoding) {
    case TTextEncoding::Utf8: {
      const bool mark = StartsWith(head, {0xEF, 0xBB, 0xBF});
      return QStringDecoder(QStringConverter::Utf8).decode(mark ? head.mid(3) : head);
    }
    case TTextEncoding::Utf16Le: {
      const bool mark = StartsWith(head, {0xFF, 0xFE});
      return QStringDecoder(QStringConverter::Utf16LE).decode(mark ? head.mid(2) : head);
    }
    case TTextEncoding::Utf16Be: {
      const bool mark = StartsWith(head, {0xFE, 0xFF});
      return QStringDecoder(QStringConverter::Utf16BE).decode(mark ? head.mid(2) : head);
    }
    case TTextEncoding::Null: break;
  }
  return {};
}

// Each line holds 16 bytes: an offset of at least 8 hex digits, an extra space after the eighth
// byte, and the printable ASCII (0x20 to 0x7e) with '.' for the rest. A short last line is padded
// with 3 spaces per missing byte so the ASCII column stays aligned. The second line of a dump
// starting at 0 begins "00000010".
QString HexLines(const QByteArray& bytes, std::int64_t firstOffset) {
  QString out;
  out.reserve(bytes.size() * 5);
  for (qsizetype line = 0; line < bytes.size(); line += 16) {
    out += QStringLiteral("%1 ").arg(static_cast<qulonglong>(firstOffset + line), 8, 16, QLatin1Char('0'));
    QString ascii;
    for (qsizetype i = 0; i < 16; ++i) {
      if (i == 8) out += QLatin1Char(' ');
      if (line + i < bytes.size()) {
        const auto byte = static_cast<unsigned char>(bytes[line + i]);
        out += QStringLiteral(" %1").arg(byte, 2, 16, QLatin1Char('0'));
        ascii += byte >= 0x20 && byte < 0x7f ? QChar(byte) : QLatin1Char('.');
      } else {
        out += QStringLiteral("   ");
      }
    }
    out += QStringLiteral("  |") + ascii + QStringLiteral("|\n");
  }
  return out;
}

// Builds the title row, the view buttons and Open, the note and the stack of four pages; the pane
// then starts cleared, on the message page, with every button disabled.
TPreviewPane::TPreviewPane(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("preview"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* top = new QHBoxLayout;
  lbTitle = new QLabel(this);
  lbTitle->setObjectName(QStringLiteral("lbPreviewTitle"));
  lbTitle->setTextFormat(Qt::PlainText);
  lbTitle->setWordWrap(true);
  top->addWidget(lbTitle, 1);
  auto* views = new QButtonGroup(this);
  // "Te&xt" becomes the accessible name "Show as Text". A click only switches pages; Show decides
  // which buttons are enabled.
  auto makeViewButton = [&](const QString& text, const QString& name, View view) {
    auto* button = new QToolButton(this);
    button->setText(text);
    button->setObjectName(name);
    button->setCheckable(true);
    button->setAutoRaise(true);
    button->setAccessibleName(QStringLiteral("Show as %1").arg(QString(text).remove(QLatin1Char('&'))));
    views->addButton(button);
    top->addWidget(button);
    connect(button, &QToolButton::clicked, this, [this, view] { SetView(view); });
    return button;
  };
  btText = makeViewButton(QStringLiteral("Te&xt"), QStringLiteral("btText"), View::Text);
  btPicture = makeViewButton(QStringLiteral("Pict&ure"), QStringLiteral("btPicture"), View::Picture);
  btHex = makeViewButton(QStringLiteral("&Hex"), QStringLiteral("btHex"), View::Hex);
  btOpen = new QPushButton(QStringLiteral("&Open"), this);
  btOpen->setObjectName(QStringLiteral("btOpen"));
  btOpen->setToolTip(QStringLiteral("Copies the file to a temporary folder and opens it with the desktop's program"));
  top->addWidget(btOpen);
  connect(btOpen, &QPushButton::clicked, this, [this] {
    // OnOpen may be unset, so it is checked before each call.
    if (OnOpen) OnOpen();
  });
  layout->addLayout(top);
  lbNote = new QLabel(this);
  lbNote->setObjectName(QStringLiteral("lbPreviewNote"));
  lbNote->setWordWrap(true);
  lbNote->setTextFormat(Qt::PlainText);
  layout->addWidget(lbNote);

  pages = new QStackedWidget(this);
  lbMessage = new QLabel(pages);
  lbMessage->setObjectName(QStringLiteral("lbPreviewMessage"));
  lbMessage->setAlignment(Qt::AlignCenter);
  lbMessage->setWordWrap(true);
  lbMessage->setTextFormat(Qt::PlainText);
  edText = new QPlainTextEdit(pages);
  edText->setObjectName(QStringLiteral("edPreviewText"));
  edText->setReadOnly(true);
  edText->setAccessibleName(QStringLiteral("Text of the file"));
  scPicture = new QScrollArea(pages);
  scPicture->setObjectName(QStringLiteral("scPicture"));
  scPicture->setAlignment(Qt::AlignCenter);
  lbPicture = new QLabel(scPicture);
  lbPicture->setObjectName(QStringLiteral("lbPicture"));
  lbPicture->setAccessibleName(QStringLiteral("Picture of the file"));
  // setWidget makes the scroll area own and show the label that FitPicture fills.
  scPicture->setWidget(lbPicture);
  edHex = new QPlainTextEdit(pages);
  edHex->setObjectName(QStringLiteral("edPreviewHex"));
  edHex->setReadOnly(true);
  edHex->setLineWrapMode(QPlainTextEdit::NoWrap);
  edHex->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  edHex->setAccessibleName(QStringLiteral("Bytes of the file"));
  pages->addWidget(lbMessage);
  pages->addWidget(edText);
  pages->addWidget(scPicture);
  pages->addWidget(edHex);
  layout->addWidget(pages, 1);
  Clear(QStringLiteral("Select a file to see its contents."));
}

// The button states are set from view each time, so the buttons follow SetView calls made from
// code as well as clicks.
void TPreviewPane::SetView(View view) {
  view_ = view;
  switch (view) {
    case View::Message: pages->setCurrentWidget(lbMessage); break;
    case View::Text: pages->setCurrentWidget(edText); break;
    case View::Picture: pages->setCurrentWidget(scPicture); break;
    case View::Hex: pages->setCurrentWidget(edHex); break;
  }
  btText->setChecked(view == View::Text);
  btPicture->setChecked(view == View::Picture);
  btHex->setChecked(view == View::Hex);
}

// Resets failure_ and picture_ too, so ReadFailure is empty and FitPicture does nothing until a
// new Show.
void TPreviewPane::Clear(const QString& message) {
  failure_.clear();
  lbTitle->clear();
  lbNote->clear();
  lbNote->hide();
  edText->clear();
  edHex->clear();
  lbPicture->clear();
  picture_ = QImage();
  lbMessage->setText(message);
  for (QToolButton* button : {btText, btPicture, btHex}) button->setEnabled(false);
  btOpen->setEnabled(false);
  SetView(View::Message);
}

void TPreviewPane::Show(TBrowsedVolume* volume, const TFileEntry& entry, const std::string& path,
                        const std::string& stream) {
  // A named stream shows as "name:stream".
  const QString name = QString::fromStdString(stream.empty() ? entry.Name : entry.Name + ":" + stream);
  // The folder and special-file checks apply only to the main data; a named stream is read like a
  // file.
  if (entry.IsDirectory() && stream.empty()) {
    Clear(QStringLiteral("%1 is a folder: press Enter to open it.").arg(name));
    return;
  }
  if ((entry.Attributes & kAttrSpecial) != 0 && stream.empty()) {
    Clear(QStringLiteral("%1 is a special file (a device, FIFO or socket): it holds no data.").arg(name));
    return;
  }
  Clear();
  // A missing volume is reported like a file that cannot be opened.
  std::unique_ptr<FileReader> file = volume != nullptr ? volume->OpenData(entry, stream) : nullptr;
  if (!file) {
    failure_ = QStringLiteral("%1 cannot be opened%2.")
                   .arg(name, IsDamaged(entry) ? QStringLiteral(" (%1)").arg(QString::fromUtf8(DamageText(entry.Damage)))
                                               : QString());
    lbMessage->setText(failure_);
    return;
  }
  // A negative size is treated as 0.
  const std::int64_t size = std::max<std::int64_t>(file->Size(), 0);
  lbTitle->setText(QStringLiteral("%1 — %2 bytes").arg(name, QLocale().toString(static_cast<qlonglong>(size))));
  lbTitle->setToolTip(QString::fromStdString(path));
  btOpen->setEnabled(true);
  // head holds min(size, 64 KiB): a 100000-byte file reads 65536 bytes.
  QByteArray head(static_cast<qsizetype>(std::min(size, kPreviewBytes)), '\0');
  const TReadResult got = ReadFully(*file, 0, reinterpret_cast<std::uint8_t*>(head.data()), static_cast<std::size_t>(head.size()));
  QStringList notes;
  if (!got.Ok()) {
    // Only what was read is shown; nothing stands in for the rest.
    head.truncate(static_cast<qsizetype>(std::clamp<std::int64_t>(got.Bytes, 0, head.size())));
    // The damage text is preferred; the OS error text is used only when no damage is reported.
    const QString why = got.Damage != TDamage::None ? QString::fromUtf8(DamageText(got.Damage))
                                                    : QString::fromLocal8Bit(std::strerror(got.OsError));
    failure_ = QStringLiteral("The read failed at byte %1 (%2): nothing from there on is shown.")
                   .arg(QString::number(head.size()), why);
    notes << failure_;
  } else if (size > head.size()) {
    notes << QStringLiteral("The first %1 KiB of %2 bytes are shown.")
                 .arg(kPreviewBytes / 1024)
                 .arg(QLocale().toString(static_cast<qlonglong>(size)));
  }
  // An empty file stops here, on the message page Clear left current, with no note.
  if (size == 0) {
    lbMessage->setText(QStringLiteral("%1 is empty.").arg(name));
    return;
  }
  if (!head.isEmpty()) {
    edHex->setPlainText(HexLines(head));
    btHex->setEnabled(true);
  }
  // Hex is the fallback whenever any bytes were read; later steps may raise it.
  View best = head.isEmpty() ? View::Message : View::Hex;
  // cutShort is also true after a failed read has shortened head.
  const TTextEncoding encoding = DetectTextEncoding(head, head.size() < size);
  if (encoding != TTextEncoding::Null && !head.isEmpty()) {
    edText->setPlainText(DecodeText(head, encoding));
    btText->setEnabled(true);
    best = View::Text;
  }
  // The format is guessed from the head alone; the picture is attempted only when the first read
  // succeeded.
  QBuffer probe(&head);
  probe.open(QIODevice::ReadOnly);
  if (got.Ok() && !QImageReader::imageFormat(&probe).isEmpty()) {
    if (size > kPreviewPictureBytes) {
      notes << QStringLiteral("The picture is too large for a preview: Open shows it.");
    } else {
      // The whole file is reread from offset 0 through the same reader.
      QByteArray whole(static_cast<qsizetype>(size), '\0');
      const TReadResult all =
          ReadFully(*file, 0, reinterpret_cast<std::uint8_t*>(whole.data()), static_cast<std::size_t>(whole.size()));
      if (!all.Ok()) {
        failure_ = QStringLiteral("The picture cannot be shown: the read failed at byte %1.").arg(all.Bytes);
        notes << failure_;
      } else {
        QBuffer buffer(&whole);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer);
        // Applies the orientation stored in the image's metadata before scaling.
        reader.setAutoTransform(true);
        QImage image = reader.read();
        if (!image.isNull()) {
          const QSize full = image.size();
          // The stored copy is limited to 1600 pixels a side: 4000×3000 becomes 1600×1200, while
          // the tooltip keeps 4000 × 3000.
          if (image.width() > kPictureSide || image.height() > kPictureSide)
            image = image.scaled(kPictureSide, kPictureSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
          picture_ = std::move(image);
          lbPicture->setToolTip(QStringLiteral("%1 × %2 pixels").arg(full.width()).arg(full.height()));
          btPicture->setEnabled(true);
          best = View::Picture;
        }
      }
    }
  }
  // The message page is chosen only when no bytes were read, so failure_ is set and explains why.
  if (best == View::Message) lbMessage->setText(failure_);
  lbNote->setText(notes.join(QLatin1Char('\n')));
  lbNote->setVisible(!notes.isEmpty());
  // The style is reset otherwise, because the same pane shows one file after another.
  if (!failure_.isEmpty()) lbNote->setStyleSheet(QStringLiteral("color: %1").arg(DamagedColour().name()));
  else lbNote->setStyleSheet({});
  SetView(best);
  // Fitting runs after the page switch, so the viewport already has its current size.
  FitPicture();
}

// Scales from picture_ each time, so repeated resizes never compound quality loss. A 1600×1200
// picture in an 804×604 viewport has 800×600 of room and is shown at 800×600. Empty room, before
// layout, shows the stored size.
void TPreviewPane::FitPicture() {
  if (picture_.isNull()) return;
  // Shown whole: a larger picture is scaled down to the pane, never up.
  const QSize room = scPicture->viewport()->size() - QSize(4, 4);
  const bool fits = picture_.width() <= room.width() && picture_.height() <= room.height();
  const QImage shown =
      fits || room.isEmpty() ? picture_ : picture_.scaled(room, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  lbPicture->setPixmap(QPixmap::fromImage(shown));
  lbPicture->adjustSize();
}

void TPreviewPane::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Refits after every resize of the pane.
  FitPicture();
}

}  // namespace vandrel
