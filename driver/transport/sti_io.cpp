// SPDX-License-Identifier: MIT
#include "transport/sti_io.h"

#include <cstring>
#include <new>

#include "diag/status.h"

namespace trx9 {

// Hands out candidate device paths one at a time from a fixed list, which NextDevicePath fills
// through a stored callback when it starts an enumeration. This constructor wraps USB enumeration
// in such a callback and sets devices_ after delegating, since the other constructor nulls it.
CStiIO::CStiIO(usb::UsbDeviceManager* devices, std::function<bool(usb::DeviceIds)> wanted)
    : CStiIO([devices, wanted = std::move(wanted)] { return devices->Enumerate(wanted); }) {
  devices_ = devices;
}

CStiIO::CStiIO(std::function<std::vector<std::string>()> listPaths)
    : devices_(nullptr), listPaths_(std::move(listPaths)) {
  std::strcpy(InterfaceName, "STIIO");
  std::strcpy(PortName, "?");
}

CStiIO::~CStiIO() = default;

const char* CStiIO::NextDevicePath() {
  if (!EnumList) {
    EnumList.reset(new (std::nothrow) char[kMaxPaths * kPathBytes]);
    if (!EnumList) Raise(status::kOutOfMemory);
    // The zeros mark the end after the last path and terminate a path cut at 255 bytes.
    std::memset(EnumList.get(), 0, kMaxPaths * kPathBytes);
    std::vector<std::string> paths = listPaths_();
    for (size_t i = 0; i < paths.size() && i < kMaxPaths; ++i) {
      char* record = EnumList.get() + i * kPathBytes;
      uint32_t size = 5;
      std::memcpy(record, &size, 4);
      std::strncpy(record + 4, paths[i].c_str(), kPathBytes - 5);
    }
    EnumCursor = -1;
  }
  ++EnumCursor;
  // With 16 paths no zero-size record follows, so this bound ends the walk.
  if (EnumCursor < kMaxPaths) {
    char* record = EnumList.get() + EnumCursor * kPathBytes;
    uint32_t size;
    std::memcpy(&size, record, 4);
    if (size != 0) return record + 4;
  }
  // Frees the list, so path pointers handed out earlier are dead from here on.
  EnumList.reset();
  EnumCursor = -1;
  return nullptr;
}

}  // namespace trx9
