#include "ui/single_instance.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <unistd.h>

#include <utility>

namespace vandrel {
namespace {

constexpr int kAnswerMs = 1000;

}  // namespace

TSingleInstance::TSingleInstance(QString key, QObject* parent)
    : QObject(parent), key_(key.isEmpty() ? QStringLiteral("vandrel-window-%1").arg(::getuid()) : std::move(key)) {}

bool TSingleInstance::RaiseRunning() {
  QLocalSocket socket;
  socket.connectToServer(key_);
  if (!socket.waitForConnected(kAnswerMs)) return false;
  socket.write("raise\n");
  socket.waitForBytesWritten(kAnswerMs);
  socket.disconnectFromServer();
  return true;
}

bool TSingleInstance::Listen() {
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(key_)) {
    // Nobody answered: the socket is a crashed instance's leftover.
    QLocalServer::removeServer(key_);
    if (!server_->listen(key_)) return false;
  }
  connect(server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
      connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      emit raiseRequested();
    }
  });
  return true;
}

}  // namespace vandrel
