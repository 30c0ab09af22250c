// The look of the scan progress window: a small top-most tool window with
// a status line and a busy bar, centred over its owner. The timing lives
// in TThreadWindow; this view is created and driven through queued calls,
// because Qt windows belong to the user-interface thread.
#pragma once

#include <QPointer>
#include <QWidget>

#include <memory>
#include <mutex>

#include "devices/scan_observer.h"
#include "ui/thread_window.h"

class QLabel;
class QProgressBar;

namespace vandrel {

class TProgressWindowWidget : public QWidget {
  Q_OBJECT

 public:
  TProgressWindowWidget(const QString& text, QWidget* owner);
  void SetText(const QString& text);
  void CentreOverOwner(bool force);

 private:
  QPointer<QWidget> owner_;
  QLabel* status_;
  QProgressBar* progress_;
};

// Installs the factory that gives every TThreadWindow this view.
void InstallProgressWindowFactory();

class TTaskBarProgress;

// How the window hears a scan: the progress window over `owner` while it
// runs, the caption busy, warnings as message boxes. Called from the
// scanning thread.
class TWindowScanObserver : public TScanObserver {
 public:
  TWindowScanObserver(QWidget* owner, TTaskBarProgress* taskBar);
  ~TWindowScanObserver() override;

  void ScanBegins(const std::string& text) override;
  void ScanEnds() override;
  void Status(const std::string& text) override;
  bool Progress(int percent, const std::string& text) override;
  void Warning(const std::string& text) override;

 private:
  QWidget* owner_;
  TTaskBarProgress* taskBar_;
  std::mutex lock_;
  std::unique_ptr<TDeviceEnumWindow> window_;
};

}  // namespace vandrel
