// SPDX-License-Identifier: MIT
#include "app/instance_channel.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QtEndian>

#include "platform/folders.h"

namespace quillet {
namespace {
constexpr qsizetype kRecordSize = 12;
}

QByteArray EncodeMessage(const InstanceMessage& m) {
  QByteArray out(kRecordSize, '\0');
  qToLittleEndian<quint32>(m.message, out.data());
  qToLittleEndian<quint32>(m.wParam, out.data() + 4);
  qToLittleEndian<quint32>(m.lParam, out.data() + 8);
  return out;
}

std::optional<InstanceMessage> DecodeMessage(const QByteArray& bytes) {
  if (bytes.size() != kRecordSize) return std::nullopt;
  InstanceMessage m;
  m.message = qFromLittleEndian<quint32>(bytes.constData());
  m.wParam = qFromLittleEndian<quint32>(bytes.constData() + 4);
  m.lParam = qFromLittleEndian<quint32>(bytes.constData() + 8);
  return m;
}

QString InstanceSocketPath() {
  // Qt's runtime location is XDG_RUNTIME_DIR, or a private per-user folder it creates.
  QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (dir.isEmpty()) dir = QDir::tempPath();
  const QString name =
      QStringLiteral("TMainForm-Press Station") + QString::fromStdString(platform::folders::InstanceSuffix());
  return QDir(dir).filePath(name);
}

bool SendToRunningInstance(const InstanceMessage& m, int timeoutMs) {
  QLocalSocket socket;
  socket.connectToServer(InstanceSocketPath());
  if (!socket.waitForConnected(timeoutMs)) return false;
  socket.write(EncodeMessage(m));
  const bool written = socket.waitForBytesWritten(timeoutMs);
  socket.disconnectFromServer();
  if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(timeoutMs);
  return written;
}

InstanceServer::InstanceServer(QObject* parent) : QObject(parent), server_(new QLocalServer(this)) {
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  connect(server_, &QLocalServer::newConnection, this, &InstanceServer::OnNewConnection);
}

InstanceServer::~InstanceServer() = default;

bool InstanceServer::Listen() {
  const QString path = InstanceSocketPath();
  // Someone answering there is a running first instance: not ours to take. Anything else at
  // the path is a socket file left behind by an instance that did not end cleanly.
  QLocalSocket probe;
  probe.connectToServer(path);
  if (probe.waitForConnected(500)) return false;
  QLocalServer::removeServer(path);
  return server_->listen(path);
}

void InstanceServer::OnNewConnection() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    auto take = [this, socket] {
      // One record per connection; what follows it is not read.
      if (socket->bytesAvailable() < kRecordSize) return;
      const auto m = DecodeMessage(socket->read(kRecordSize));
      socket->disconnectFromServer();
      if (m) emit MessageReceived(*m);
    };
    connect(socket, &QLocalSocket::readyRead, this, take);
    take();
  }
}

}  // namespace quillet
