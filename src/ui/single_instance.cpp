#include "ui/single_instance.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <unistd.h>

#include <memory>
#include <utility>

namespace vandrel {
namespace {

constexpr int kAnswerMs = 1000;

}  // namespace

TSingleInstance::TSingleInstance(QString key, QObject* parent)
    : QObject(parent), key_(key.isEmpty() ? QStringLiteral("vandrel-window-%1").arg(::getuid()) : std::move(key)) {}

bool TSingleInstance::RaiseRunning(const QStringList& images) {
  QLocalSocket socket;
  socket.connectToServer(key_);
  if (!socket.waitForConnected(kAnswerMs)) return false;
  // One line per image after the first line; the stream ends the request.
  QByteArray request = "raise\n";
  for (const QString& image : images) request += image.toUtf8() + '\n';
  socket.write(request);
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
      // The request is whole once the other side has gone.
      auto received = std::make_shared<QByteArray>();
      connect(socket, &QLocalSocket::readyRead, socket, [socket, received] { *received += socket->readAll(); });
      connect(socket, &QLocalSocket::disconnected, this, [this, socket, received] {
        *received += socket->readAll();
        QStringList lines = QString::fromUtf8(*received).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        socket->deleteLater();
        if (!lines.isEmpty()) lines.removeFirst();
        emit raiseRequested(lines);
      });
    }
  });
  return true;
}

}  // namespace vandrel
