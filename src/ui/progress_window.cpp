/*
 * Puts the progress window on the user-interface thread and lets a scanning thread drive it.
 * TQtThreadWindowView queues each call, creation included, to qApp. Its lambdas share a pointer to
 * a QPointer, which becomes null once the widget is deleted, so late calls fall through.
 * TProgressWindowWidget is the fixed-size tool window with a busy bar, centred over its owner.
 * TWindowScanObserver creates and closes a TDeviceEnumWindow per scan under a mutex, logs
 * progress, and shows warnings through the current prompt.
 */
#include "ui/progress_window.h"

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QScreen>

#include "common/func.h"
#include "common/log.h"
#include "common/user_prompt.h"
#include "ui/task_bar_progress.h"

namespace vandrel {
namespace {

class TQtThreadWindowView : public TThreadWindowView {
 public:
  // Queued calls run in the order posted, so later calls find the widget created here; each still
  // checks for null.
  TQtThreadWindowView(const std::string& text, void* owner) {
    auto* ownerWidget = static_cast<QWidget*>(owner);
    const QString qText = QString::fromStdString(text);
    Post([widget = widget_, qText, ownerWidget] { *widget = new TProgressWindowWidget(qText, ownerWidget); });
  }

  // Every call is queued to the user-interface thread and may run after
  // this object is gone; the lambdas share the widget pointer instead.
  void SetText(const std::string& text) override {
    Post([widget = widget_, qText = QString::fromStdString(text)] {
      if (*widget) (*widget)->SetText(qText);
    });
  }
  void Show() override {
    Post([widget = widget_] {
      if (!*widget) return;
      (*widget)->CentreOverOwner(true);
      (*widget)->show();
    });
  }
  void CentreOverOwner() override {
    Post([widget = widget_] {
      if (*widget) (*widget)->CentreOverOwner(false);
    });
  }
  void Destroy() override {
    Post([widget = widget_] {
      // Once the widget is deleted, the QPointer reads null and every call posted after Destroy
      // does nothing.
      if (*widget) (*widget)->deleteLater();
    });
  }

 private:
  template <typename F>
  static void Post(F&& function) {
    // QueuedConnection defers the call to qApp's event loop even when it is posted from the
    // user-interface thread itself.
    QMetaObject::invokeMethod(qApp, std::forward<F>(function), Qt::QueuedConnection);
  }

  std::shared_ptr<QPointer<TProgressWindowWidget>> widget_ = std::make_shared<QPointer<TProgressWindowWidget>>();
};

}  // namespace

TProgressWindowWidget::TProgressWindowWidget(const QString& text, QWidget* owner)
    : QWidget(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus), owner_(owner) {
  setObjectName(QStringLiteral("TThreadWindow"));
  setWindowTitle(QStringLiteral("Cancel Window"));
  setAttribute(Qt::WA_ShowWithoutActivating);
  setFixedSize(381, 78);
  status_ = new QLabel(text, this);
  status_->setGeometry(10, 6, 360, 26);
  progress_ = new QProgressBar(this);
  progress_->setGeometry(10, 38, 354, 25);
  // A 0..0 range shows a moving busy bar instead of a percentage.
  progress_->setRange(0, 0);  // busy bar
  progress_->setTextVisible(false);
  CentreOverOwner(true);
}

void TProgressWindowWidget::SetText(const QString& text) { status_->setText(text); }

void TProgressWindowWidget::CentreOverOwner(bool force) {
  // Without force the window moves only while visible, and it never moves once its owner is gone.
  if (!owner_ || !(force || isVisible())) return;
  const QRect frame = owner_->frameGeometry();
  // An owner frame at (100,100) of 800×600 places the 381×78 window at (309,361).
  move(frame.left() + (frame.width() - width()) / 2, frame.top() + (frame.height() - height()) / 2);
}

TWindowScanObserver::TWindowScanObserver(QWidget* owner, TTaskBarProgress* taskBar) : owner_(owner), taskBar_(taskBar) {}

TWindowScanObserver::~TWindowScanObserver() = default;

void TWindowScanObserver::ScanBegins(const std::string& text) {
  std::lock_guard<std::mutex> guard(lock_);
  // A new scan replaces any window still held from a scan that did not end.
  window_ = std::make_unique<TDeviceEnumWindow>(text, owner_);
  if (taskBar_ != nullptr) taskBar_->SetBusy();
}

void TWindowScanObserver::ScanEnds() {
  std::unique_ptr<TDeviceEnumWindow> window;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The window is taken out under the lock and closed after it is released.
    window = std::move(window_);
  }
  if (taskBar_ != nullptr) taskBar_->Reset();
  if (window) window->Close();
}

void TWindowScanObserver::Status(const std::string& text) {
  std::lock_guard<std::mutex> guard(lock_);
  if (window_) window_->StatusText(text);
}

bool TWindowScanObserver::Progress(int percent, const std::string& text) {
  // "%2.2d" pads to two digits, so 5 logs as "05 - text"; the call returns true in every case.
  LogText(Sprintf("%2.2d - %s", percent, text.c_str()));
  return true;
}

void TWindowScanObserver::Warning(const std::string& text) { CurrentPrompt().Show(PromptKind::kWarning, "Warning", text); }

void InstallProgressWindowFactory() {
  // Each TThreadWindow gets a fresh view, created with its text and owner.
  SetThreadWindowFactory([](const std::string& text, void* owner) -> std::unique_ptr<TThreadWindowView> {
    return std::make_unique<TQtThreadWindowView>(text, owner);
  });
}

}  // namespace vandrel
