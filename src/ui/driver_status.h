// The driver dialog: which FUSE this machine has and whether this user can
// mount volumes with it. FUSE belongs to the system; nothing is installed
// or removed from here.
#pragma once

#include <QDialog>
#include <functional>
#include <string>

class QLabel;
class QPushButton;

namespace vandrel {

// (out text) -> volumes can be mounted; tests replace it.
using TFuseStatusFunction = std::function<bool(std::string& text)>;
TFuseStatusFunction DefaultFuseStatus();

class TfmDriverStatus : public QDialog {
  Q_OBJECT

 public:
  explicit TfmDriverStatus(QWidget* parent = nullptr, TFuseStatusFunction status = DefaultFuseStatus());

  void UpdateStatus();

  QLabel* lbStatus = nullptr;
  QPushButton* btnClose = nullptr;

 private:
  TFuseStatusFunction status_;
};

}  // namespace vandrel
