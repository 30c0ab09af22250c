/*
 * Builds the driver status dialog and fills its single status label from a replaceable status
 * function. The constructor lays out the caption, the wrapping status label and the Close button,
 * then calls UpdateStatus once; later calls to UpdateStatus refresh the text.
 */
#include "ui/driver_status.h"

#include <QGridLayout>
#include <QLabel>
#include <QPushButton>

#include "common/user_prompt.h"
#include "ui/driver_link.h"

namespace vandrel {

// Wraps FuseStatusTextLink in a TFuseStatusFunction so the dialog can take any callable of the
// same shape.
TFuseStatusFunction DefaultFuseStatus() {
  return [](std::string& text) { return FuseStatusTextLink(text); };
}

TfmDriverStatus::TfmDriverStatus(QWidget* parent, TFuseStatusFunction status)
    : QDialog(parent), status_(std::move(status)) {
  setObjectName(QStringLiteral("fmDriverStatus"));
  setWindowTitle(QStringLiteral("Driver Status"));
  auto* caption = new QLabel(QStringLiteral("Driver status: "), this);
  lbStatus = new QLabel(this);
  lbStatus->setObjectName(QStringLiteral("lbStatus"));
  lbStatus->setWordWrap(true);
  lbStatus->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  lbStatus->setTextInteractionFlags(Qt::TextSelectableByMouse);
  btnClose = new QPushButton(QStringLiteral("Close"), this);
  btnClose->setDefault(true);
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(14, 14, 14, 12);
  grid->addWidget(caption, 0, 0, Qt::AlignTop);
  grid->addWidget(lbStatus, 0, 1);
  grid->setRowStretch(1, 1);
  grid->addWidget(btnClose, 2, 1, Qt::AlignRight);
  // A wrapped text set later needs its height: the dialog follows its
  // layout instead of a size fixed before the status is known.
  lbStatus->setMinimumWidth(380);
  grid->setSizeConstraint(QLayout::SetFixedSize);
  connect(btnClose, &QPushButton::clicked, this, &QDialog::accept);
  UpdateStatus();
}

// An exception from the status function is shown as an error prompt and the label gets the
// fallback text. The boolean result of the status function is not read here.
void TfmDriverStatus::UpdateStatus() {
  std::string text;
  try {
    if (status_) status_(text);
  } catch (const std::exception& error) {
    CurrentPrompt().Show(PromptKind::kError, "Error", error.what());
  }
  // An empty text, whether from no function, a throw, or a function that writes nothing, becomes
  // the unknown message.
  if (text.empty()) text = "FUSE status unknown";
  lbStatus->setText(QString::fromStdString(text));
}

}  // namespace vandrel
