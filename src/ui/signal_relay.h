// The signals that end a program from outside (a desktop logout's SIGTERM,
// a closed terminal's SIGHUP, Ctrl+C's SIGINT) arrive on the window's
// thread as a Qt signal, so the program dismounts before it ends instead
// of leaving dead mounts behind.
#pragma once

#include <QObject>

class QSocketNotifier;

namespace vandrel {

class TSignalRelay : public QObject {
  Q_OBJECT

 public:
  // Catches SIGTERM, SIGHUP and SIGINT from now on; one relay at a time.
  // A second signal of a kind ends the program the default way, should
  // the first one's dismount hang.
  explicit TSignalRelay(QObject* parent = nullptr);
  ~TSignalRelay() override;

 signals:
  void received(int signal);

 private:
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace vandrel
