// One running window per user: a second start hands over to the first
// (which comes to the front) and ends, so the mounts are never shown by a
// window that does not know them.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

class QLocalServer;

namespace vandrel {

class TSingleInstance : public QObject {
  Q_OBJECT

 public:
  // `key` names the user's instance; the program's own for this user when
  // empty.
  explicit TSingleInstance(QString key = {}, QObject* parent = nullptr);
  // Asks a running instance to show itself and list `images` (full
  // paths); false when none answers.
  bool RaiseRunning(const QStringList& images = {});
  // Becomes the running instance (a socket left by a crashed one is
  // taken over); false when that failed.
  bool Listen();

 signals:
  // Another start asked this instance to come to the front, and to list
  // the images it was started with.
  void raiseRequested(const QStringList& images);

 private:
  QString key_;
  QLocalServer* server_ = nullptr;
};

}  // namespace vandrel
