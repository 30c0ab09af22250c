/*
 * Picks a disk image file to open and keeps a history of chosen paths in the settings. The
 * constructor builds the controls, loads the stored history into an editable combo box and leaves
 * its text empty. Mount, or Return in the box, makes the path absolute, passes it to the OpenImage
 * callback and, on success, puts a new path first, writes the history back and accepts. Browse
 * goes through the ChooseFile callback, which the constructor sets to a file dialog. RememberImage
 * applies the same history rule without showing anything by building a dialog only to reuse the
 * list it loads.
 */
#include "ui/connect_image.h"

#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "common/user_prompt.h"
#include "storage/hdd_manager.h"
#include "ui/settings.h"
#include "ui/lng.h"

namespace vandrel {

TfmConnectImage::TfmConnectImage(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("fmConnectImage"));
  setWindowTitle(QStringLiteral("Mount disk image"));
  QFont font;
  ApplyLanguageFont(font);
  setFont(font);

  lbIntro = new QLabel(QStringLiteral("Please select the image file to mount:"), this);
  lbIntro->setProperty("tag", 10001);
  cbImageName = new QComboBox(this);
  cbImageName->setObjectName(QStringLiteral("cbImageName"));
  cbImageName->setEditable(true);
  // Typed text is never added to the list by the combo box itself; the history grows only in
  // btConnectClick, after a successful open.
  cbImageName->setInsertPolicy(QComboBox::NoInsert);
  cbImageName->setMaxVisibleItems(32);
  cbImageName->setMinimumWidth(300);
  // Return typed in the box is caught in eventFilter and runs btConnectClick directly.
  cbImageName->lineEdit()->installEventFilter(this);
  cbImageName->setAccessibleName(QStringLiteral("Image file"));
  cbImageName->lineEdit()->setAccessibleName(QStringLiteral("Image file"));
  lbIntro->setBuddy(cbImageName);
  btnBrowse = new QPushButton(QStringLiteral("Browse ..."), this);
  btnBrowse->setProperty("tag", 10002);
  btConnect = new QPushButton(QStringLiteral("Mount"), this);
  btConnect->setProperty("tag", 10003);
  btConnect->setDefault(true);
  btCancel = new QPushButton(QStringLiteral("Cancel"), this);
  btCancel->setProperty("tag", 10004);
  btHelp = new QPushButton(QStringLiteral("Help"), this);
  btHelp->setProperty("tag", 10005);

  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(11, 11, 11, 11);
  grid->addWidget(lbIntro, 0, 0, 1, 4);
  grid->addWidget(cbImageName, 1, 0, 1, 3);
  grid->addWidget(btnBrowse, 1, 3);
  grid->setRowMinimumHeight(2, 8);
  grid->setColumnStretch(0, 1);
  grid->addWidget(btConnect, 3, 1);
  grid->addWidget(btCancel, 3, 2);
  grid->addWidget(btHelp, 3, 3);
  // The size is fixed, at least 322 by 113, and larger only when the size hint asks for more.
  setFixedSize(std::max(322, sizeHint().width()), std::max(113, sizeHint().height()));

  connect(btnBrowse, &QPushButton::clicked, this, [this] { btnBrowseClick(); });
  connect(btConnect, &QPushButton::clicked, this, [this] { btConnectClick(); });
  connect(btCancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(btHelp, &QPushButton::clicked, this, [this] { btHelpClick(); });

  // A cancelled file dialog returns an empty string, which btnBrowseClick treats as no choice and
  // leaves the box as it was.
  ChooseFile = [](QWidget* owner) {
    return QFileDialog::getOpenFileName(owner, QStringLiteral("Open"), QString(),
                                        QStringLiteral("Disk images (*.img *.dsk *.dd *.raw *.bin *.ima *.iso *.001 "
                                                       "*.IMG *.DSK *.DD *.RAW *.BIN *.IMA *.ISO "
                                                       "*.E01 *.e01 *.Ex01 *.vhd *.VHD *.vhdx *.VHDX *.vmdk *.VMDK "
                                                       "*.qcow2 *.qcow);;All Files (*)"));
  };

  TranslateForm(this);
  // Stored under the keys "0", "1" and so on, with "0" the most recent; an empty setting is
  // skipped so it leaves no blank row.
  for (int i = 0; i < kImageHistorySize; ++i) {
    const std::string path = ReadSetting(kImageHistorySection, std::to_string(i), "");
    if (!path.empty()) cbImageName->addItem(QString::fromStdString(path));
  }
  // Nothing is preselected, so Mount pressed at once finds empty text and offers the file dialog
  // first.
  cbImageName->setCurrentIndex(-1);
  cbImageName->setEditText(QString());
}

std::string TfmConnectImage::ImageFileName() const { return cbImageName->currentText().toStdString(); }

void TfmConnectImage::btnBrowseClick() {
  const QString file = ChooseFile ? ChooseFile(this) : QString();
  if (file.isEmpty()) return;
  cbImageName->setEditText(file);
  // Focus on Mount, so a following Return mounts the chosen file.
  btConnect->setFocus();
}

void TfmConnectImage::btConnectClick() {
  QString text = cbImageName->currentText();
  // With no path, the file dialog comes first; if it is cancelled too, the dialog stays open and
  // nothing is written.
  if (text.isEmpty()) {
    btnBrowseClick();
    text = cbImageName->currentText();
    if (text.isEmpty()) return;
  }
  // The history is read from wherever the program starts next: full paths.
  // A split image ("base_____*part1*part2") names its parts itself.
  if (!text.startsWith(QString::fromStdString(kImageListPrefix)) && QFileInfo(text).isRelative())
    text = QFileInfo(text).absoluteFilePath();
  std::string error;
  // With no OpenImage callback the open counts as done: the path is still recorded and the dialog
  // accepted.
  if (OpenImage && !OpenImage(text.toStdString(), error)) {
    // No reason: the user declined a question on the way.
    if (!error.empty()) CurrentPrompt().Show(PromptKind::kError, "Error", error);
    cbImageName->setFocus();
    return;
  }
  // A file already in the history keeps its place; a new one goes first.
  if (cbImageName->findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive) < 0) {
    cbImageName->insertItem(0, text);
    cbImageName->setCurrentIndex(0);
  }
  WriteHistory();
  // Puts the chosen path back as the text so ImageFileName returns it, whether it was inserted or
  // already in the list.
  cbImageName->setEditText(text);
  accept();
}

void TfmConnectImage::WriteHistory() {
  // Only the first kImageHistorySize items are written; an item pushed past that limit by an
  // insert at the front is dropped.
  const int count = std::min(cbImageName->count(), kImageHistorySize);
  for (int i = 0; i < count; ++i)
    WriteSetting(kImageHistorySection, std::to_string(i), cbImageName->itemText(i).toStdString());
}

void RememberImage(const std::string& path) {
  // The dialog's own rule, over the stored list.
  TfmConnectImage dialog;
  const QString text = QString::fromStdString(path);
  // A path already in the history leaves the stored order unchanged and writes nothing.
  if (dialog.cbImageName->findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive) >= 0) return;
  dialog.cbImageName->insertItem(0, text);
  dialog.WriteHistory();
}

void TfmConnectImage::btHelpClick() {
  CurrentPrompt().Show(PromptKind::kInformation, "Help",
                       "Choose a disk image: a byte-for-byte copy of a disk or a partition, such as dd or "
                       "ddrescue make (often named .img or .dsk), an Expert Witness image (.E01; choose the "
                       "first file of a split set), or a virtual machine's disk (.vhd, .vhdx, .vmdk, .qcow2; "
                       "a differencing disk needs its parent beside it). Vandrel opens it for reading only and "
                       "lists its volumes in the group \"Disk Images\".\n\nA raw image split into several "
                       "files opens as one: base_____*part1.img*part2.img");
}

bool TfmConnectImage::eventFilter(QObject* watched, QEvent* event) {
  if (watched == cbImageName->lineEdit() && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
      btConnectClick();
      // Returning true keeps the key from going on to the line edit and the dialog, so Mount runs
      // once per key press.
      return true;
    }
  }
  return QDialog::eventFilter(watched, event);
}

}  // namespace vandrel
