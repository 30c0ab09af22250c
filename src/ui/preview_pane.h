// The browser's preview of one file: its text, its picture, or the hex of
// its first 64 KiB; bytes that could not be read are never shown as data.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <string>

#include "filesystems/file_system.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QToolButton;

namespace vandrel {

class TBrowsedVolume;

// Bytes of a file the preview reads for text and hex.
inline constexpr std::int64_t kPreviewBytes = 64 * 1024;
// Pictures larger than this are not read whole for a preview.
inline constexpr std::int64_t kPreviewPictureBytes = 32 * 1024 * 1024;

// How the first bytes of a file read as text; Null when they do not.
enum class TTextEncoding { Null, Utf8, Utf16Le, Utf16Be };
// By byte-order mark, else by the bytes themselves (valid UTF-8 without
// control bytes, or UTF-16 whose every other byte is mostly zero).
TTextEncoding DetectTextEncoding(const QByteArray& head, bool cutShort);
// The text of those bytes, the mark left out.
QString DecodeText(const QByteArray& head, TTextEncoding encoding);
// "00000000  48 65 6c ...  |Hel...|" lines.
QString HexLines(const QByteArray& bytes, std::int64_t firstOffset = 0);

class TPreviewPane : public QWidget {
  Q_OBJECT

 public:
  enum class View { Message, Text, Picture, Hex };

  explicit TPreviewPane(QWidget* parent = nullptr);

  // Shows the file (or its named stream); nothing for a folder.
  void Show(TBrowsedVolume* volume, const TFileEntry& entry, const std::string& path, const std::string& stream);
  void Clear(const QString& message = {});
  View CurrentView() const { return view_; }
  // What the pane says of the read: empty when the bytes were read whole.
  QString ReadFailure() const { return failure_; }

  // Opens a copy of the file (the shown one) with the desktop's program.
  std::function<void()> OnOpen;

  QLabel* lbTitle = nullptr;
  QLabel* lbNote = nullptr;
  QToolButton* btText = nullptr;
  QToolButton* btPicture = nullptr;
  QToolButton* btHex = nullptr;
  QPushButton* btOpen = nullptr;
  QStackedWidget* pages = nullptr;
  QLabel* lbMessage = nullptr;
  QPlainTextEdit* edText = nullptr;
  QScrollArea* scPicture = nullptr;
  QLabel* lbPicture = nullptr;
  QPlainTextEdit* edHex = nullptr;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void SetView(View view);
  void FitPicture();

  View view_ = View::Message;
  QString failure_;
  QImage picture_;  // as read, before it is fitted to the pane
};

}  // namespace vandrel
