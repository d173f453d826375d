// SPDX-License-Identifier: MIT
// quillet's instance-socket records as a second instance (or any program of the same user)
// sends them: the whole input, and the first record's worth the server reads off the socket,
// decoded; a record that decodes encodes back to the same bytes.
#include <cstdint>

#include <QByteArray>

#include "app/instance_channel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  for (const QByteArray& record : {bytes, bytes.left(12)}) {
    if (auto message = quillet::DecodeMessage(record)) {
      if (quillet::EncodeMessage(*message) != record) __builtin_trap();
    }
  }
  return 0;
}
