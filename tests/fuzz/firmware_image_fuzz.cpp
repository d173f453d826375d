// SPDX-License-Identifier: MIT
// Firmware image files as DownLoadFirmware finds them in the system folder, against what the
// device answers about itself. The first byte chooses the device's answers and the settings
// (download wanted, version check off, lamp wait, INQUIRY or TEST UNIT READY failing), the
// next 96 are the INQUIRY data whose product field names the file, the rest is the file.
// The folders are private to the run; the file name must stay inside the system folder,
// and an image that is sent must go out whole with its checksum.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../driver/fake_transport.h"
#include "diag/operation.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "protocol/inquiry.h"
#include "scanner/firmware.h"
#include "scanner/scanner_state.h"
#include "transport/device_table.h"

namespace {

std::string g_root, g_system, g_windows;
int g_checkOff = -1;  // the win.ini now on disk

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/dev/shm/trx9-fuzz-firmware-XXXXXX";
  const char* made = mkdtemp(pattern);
  if (made == nullptr) std::abort();
  g_root = made;
  g_system = g_root + "/system";
  g_windows = g_root + "/windows";
  mkdir(g_system.c_str(), 0700);
  mkdir(g_windows.c_str(), 0700);
  setenv("TRX9_SYSDIR", g_system.c_str(), 1);
  setenv("TRX9_WINDIR", g_windows.c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using trx9::test::FakeTransport;
  if (g_root.empty()) LLVMFuzzerInitialize(nullptr, nullptr);
  if (size < 1 + 96) return 0;
  const uint8_t flags = data[0];
  std::vector<uint8_t> inquiry(data + 1, data + 1 + 96);
  const std::string image(reinterpret_cast<const char*>(data + 97), size - 97);

  const int checkOff = flags & 0x02 ? 1 : 0;
  if (checkOff != g_checkOff) {
    platform::files::ReplaceFileAtomically(g_windows + "/win.ini",
                                           checkOff ? "[CALI_INFO]\r\nCheckFirmVersion=0\r\n" : "");
    g_checkOff = checkOff;
  }
  const std::string name = trx9::FirmwareFileName(inquiry.data() + 16);
  if (!name.empty()) {
    // Only a plain name in the system folder.
    if (name.compare(0, g_system.size() + 1, g_system + "/") != 0 ||
        name.find('/', g_system.size() + 1) != std::string::npos)
      std::abort();
    if (!(flags & 0x20)) platform::files::ReplaceFileAtomically(name, image);
  }

  // The lamp wait sleeps three seconds: on a clock of the input's own.
  platform::ManualClock clock;
  platform::ScopedClock use(clock);
  std::vector<trx9::test::Sent> sent;
  auto io = std::make_unique<FakeTransport>(&sent);
  FakeTransport& fake = *io;
  fake.answers[FakeTransport::Key(0x28, 0x90)] = {0,
                                                  {static_cast<uint8_t>(flags & 0x01), 0, 0, 0, 0, 0, 0, 0}};
  fake.answers[FakeTransport::Key(0x12)] = {flags & 0x08 ? 164u : 0u, inquiry};
  fake.answers[FakeTransport::Key(0x00)] = {flags & 0x10 ? 164u : 0u, {}};
  trx9::ScannerState s;
  s.io = std::move(io);
  trx9::DeviceConfig row{0x1209, 0x0001, 256, flags & 0x04 ? trx9::option::kLampWait : 0u};
  trx9::SetCurrentDeviceConfig(&row);
  trx9::Operation([&] { return trx9::DownLoadFirmware(s); });
  trx9::SetCurrentDeviceConfig(nullptr);

  for (const trx9::test::Sent& out : sent) {
    if (out.command[0] != 0x2A || out.command[2] != 0x90) continue;
    uint32_t sum = 0;
    for (unsigned char c : image) sum += c;
    const std::vector<uint8_t>& d = out.dataOut;
    if (d.size() != image.size() + 4 || std::memcmp(d.data(), image.data(), image.size()) != 0 ||
        (d[image.size()] | d[image.size() + 1] << 8 | d[image.size() + 2] << 16 |
         uint32_t{d[image.size() + 3]} << 24) != sum)
      std::abort();
  }
  if (!name.empty()) unlink(name.c_str());
  return 0;
}
