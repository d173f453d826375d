// SPDX-License-Identifier: MIT
// The single-instance channel: a per-user local socket named after the main window's class
// and caption. A second instance connects and passes one small record (message, wParam,
// lParam) the way a window message would travel. Thread-bound (GUI thread).
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <cstdint>
#include <optional>

class QLocalServer;

namespace quillet {

inline constexpr uint32_t kStopMessage = 3024;  // lParam 3
inline constexpr uint32_t kRunMessage = 3046;   // lParam 2

struct InstanceMessage {
  uint32_t message = 0;
  uint32_t wParam = 0;
  uint32_t lParam = 0;
  bool operator==(const InstanceMessage&) const = default;
};

// 12 bytes, little-endian.
QByteArray EncodeMessage(const InstanceMessage& m);
std::optional<InstanceMessage> DecodeMessage(const QByteArray& bytes);

// Full path of the socket: in the user's runtime folder (mode 0700), named after the class
// "TMainForm" and caption "Press Station", plus TRX9_INSTANCE for isolated test runs.
QString InstanceSocketPath();

// Passes `m` to a running first instance. False when none answers.
bool SendToRunningInstance(const InstanceMessage& m, int timeoutMs = 2000);

class InstanceServer : public QObject {
  Q_OBJECT
 public:
  explicit InstanceServer(QObject* parent = nullptr);
  ~InstanceServer() override;
  // Takes over a socket left behind by an instance that did not end cleanly.
  bool Listen();

 signals:
  void MessageReceived(quillet::InstanceMessage m);

 private:
  void OnNewConnection();
  QLocalServer* server_;
};

}  // namespace quillet
