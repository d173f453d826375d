// SPDX-License-Identifier: MIT
// What libusb answers the libusb backend: the device list and descriptors, the outcome of
// opening and claiming, control and bulk transfer results and the interrupt transfer's
// completion, against a sequence of device operations including closing a device while its
// interrupt read is in flight. libusb itself is replaced by a scripted one defined here
// (these definitions take the place of the library's); the backend's hooks seam completes
// and cancels the interrupt transfer from the script. What the script answers stays within
// libusb's contract (no more bytes than asked for, counts matching arrays); the script checks
// the backend keeps libusb's rules: no transfer freed or resubmitted while in flight, no
// handle used after it is closed, every handle closed or knowingly kept.
#include <libusb.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "transport/usb/libusb_backend.h"

namespace {

void Expect(bool holds) {
  if (!holds) __builtin_trap();
}

struct Input {
  const uint8_t* data;
  size_t size;
  uint8_t Byte() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }
  uint16_t Word() {
    const uint8_t low = Byte();
    return static_cast<uint16_t>(low | Byte() << 8);
  }
  bool Empty() const { return size == 0; }
};

Input g_in{nullptr, 0};

// libusb's error codes, and a success, as the script picks them.
int Rc(uint8_t b) {
  static const int kCodes[] = {LIBUSB_SUCCESS,
                               LIBUSB_ERROR_IO,
                               LIBUSB_ERROR_INVALID_PARAM,
                               LIBUSB_ERROR_ACCESS,
                               LIBUSB_ERROR_NO_DEVICE,
                               LIBUSB_ERROR_NOT_FOUND,
                               LIBUSB_ERROR_BUSY,
                               LIBUSB_ERROR_TIMEOUT,
                               LIBUSB_ERROR_OVERFLOW,
                               LIBUSB_ERROR_PIPE,
                               LIBUSB_ERROR_INTERRUPTED,
                               LIBUSB_ERROR_NO_MEM,
                               LIBUSB_ERROR_NOT_SUPPORTED,
                               LIBUSB_ERROR_OTHER};
  // Mostly success, so that the paths behind it are reached.
  return b < 0xA0 ? LIBUSB_SUCCESS : kCodes[b % (sizeof kCodes / sizeof kCodes[0])];
}

struct Transfer {
  libusb_transfer pub;
  bool pending = false;
};

std::set<libusb_device_handle*> g_handles;
std::set<Transfer*> g_transfers;
std::set<libusb_context*> g_contexts;

}  // namespace

struct libusb_context {
  int unused = 0;
};
struct libusb_device {
  libusb_device_descriptor descriptor{};
  uint8_t bus = 0, address = 0;
  std::vector<libusb_endpoint_descriptor> endpoints[3][2];
  std::vector<libusb_interface_descriptor> alts[3];
  std::vector<libusb_interface> interfaces;
  libusb_config_descriptor config{};
};
struct libusb_device_handle {
  libusb_device* device;
};

namespace {

std::vector<std::unique_ptr<libusb_device>> g_devices;

void MakeDevices() {
  g_devices.clear();
  const int count = g_in.Byte() % 4;
  for (int i = 0; i < count; ++i) {
    auto d = std::make_unique<libusb_device>();
    d->descriptor.bLength = LIBUSB_DT_DEVICE_SIZE;
    d->descriptor.bDescriptorType = LIBUSB_DT_DEVICE;
    d->descriptor.idVendor = g_in.Byte() & 1 ? 0x1209 : g_in.Word();
    d->descriptor.idProduct = g_in.Byte() % 8;
    d->bus = g_in.Byte();
    d->address = g_in.Byte();
    const int interfaces = g_in.Byte() % 4;
    for (int n = 0; n < interfaces && n < 3; ++n) {
      const int alts = g_in.Byte() % 3;
      for (int a = 0; a < alts && a < 2; ++a) {
        libusb_interface_descriptor alt{};
        alt.bInterfaceNumber = g_in.Byte() % 3;
        const int endpoints = g_in.Byte() % 5;
        for (int e = 0; e < endpoints; ++e) {
          libusb_endpoint_descriptor ep{};
          ep.bEndpointAddress = g_in.Byte();
          ep.bmAttributes = g_in.Byte();
          ep.wMaxPacketSize = g_in.Word();
          ep.bInterval = g_in.Byte();
          d->endpoints[n][a].push_back(ep);
        }
        alt.bNumEndpoints = static_cast<uint8_t>(d->endpoints[n][a].size());
        d->alts[n].push_back(alt);
      }
      for (size_t a = 0; a < d->alts[n].size(); ++a) d->alts[n][a].endpoint = d->endpoints[n][a].data();
      libusb_interface intf{};
      intf.altsetting = d->alts[n].data();
      intf.num_altsetting = static_cast<int>(d->alts[n].size());
      d->interfaces.push_back(intf);
    }
    d->config.bNumInterfaces = static_cast<uint8_t>(d->interfaces.size());
    d->config.interface = d->interfaces.data();
    g_devices.push_back(std::move(d));
  }
}

// Completes the pending interrupt transfer when the script says so; once the script has
// said everything, the device hands back what it holds (a transfer held for good is a
// choice the script makes byte by byte).
int Events(libusb_context*) {
  for (Transfer* t : std::vector<Transfer*>(g_transfers.begin(), g_transfers.end())) {
    if (!t->pending) continue;
    if (!g_in.Empty() && g_in.Byte() < 0x40) continue;
    const uint8_t how = g_in.Empty() ? uint8_t{LIBUSB_TRANSFER_CANCELLED} : g_in.Byte();
    t->pub.status = static_cast<libusb_transfer_status>(how % 7);
    // Within libusb's contract: never more than the transfer's length.
    t->pub.actual_length = t->pub.length > 0 ? g_in.Byte() % (t->pub.length + 1) : 0;
    for (int i = 0; i < t->pub.actual_length; ++i) t->pub.buffer[i] = g_in.Byte();
    t->pending = false;
    t->pub.callback(&t->pub);
  }
  return 0;
}

int Cancel(libusb_transfer* transfer) {
  Expect(g_transfers.count(reinterpret_cast<Transfer*>(transfer)) == 1);
  return Rc(g_in.Byte());
}

}  // namespace

extern "C" {

int libusb_init(libusb_context** context) {
  if (Rc(g_in.Byte()) != LIBUSB_SUCCESS) return LIBUSB_ERROR_OTHER;
  *context = new libusb_context;
  g_contexts.insert(*context);
  return LIBUSB_SUCCESS;
}
void libusb_exit(libusb_context* context) {
  Expect(g_contexts.erase(context) == 1);
  delete context;
}
ssize_t libusb_get_device_list(libusb_context*, libusb_device*** list) {
  *list = new libusb_device*[g_devices.size() + 1];
  for (size_t i = 0; i < g_devices.size(); ++i) (*list)[i] = g_devices[i].get();
  (*list)[g_devices.size()] = nullptr;
  return static_cast<ssize_t>(g_devices.size());
}
void libusb_free_device_list(libusb_device** list, int) {
  delete[] list;
}
int libusb_get_device_descriptor(libusb_device* device, libusb_device_descriptor* descriptor) {
  *descriptor = device->descriptor;
  return LIBUSB_SUCCESS;
}
uint8_t libusb_get_bus_number(libusb_device* device) {
  return device->bus;
}
uint8_t libusb_get_device_address(libusb_device* device) {
  return device->address;
}
int libusb_open(libusb_device* device, libusb_device_handle** handle) {
  if (int rc = Rc(g_in.Byte())) return rc;
  *handle = new libusb_device_handle{device};
  g_handles.insert(*handle);
  return LIBUSB_SUCCESS;
}
void libusb_close(libusb_device_handle* handle) {
  Expect(g_handles.erase(handle) == 1);
  for (Transfer* t : g_transfers) Expect(!(t->pending && t->pub.dev_handle == handle));
  delete handle;
}
int libusb_get_active_config_descriptor(libusb_device* device, libusb_config_descriptor** config) {
  if (int rc = Rc(g_in.Byte())) return rc;
  *config = new libusb_config_descriptor(device->config);
  return LIBUSB_SUCCESS;
}
void libusb_free_config_descriptor(libusb_config_descriptor* config) {
  delete config;
}
int libusb_kernel_driver_active(libusb_device_handle* handle, int) {
  Expect(g_handles.count(handle) == 1);
  const uint8_t b = g_in.Byte();
  return b < 0x80 ? 0 : b < 0xF0 ? 1 : Rc(b);
}
int libusb_detach_kernel_driver(libusb_device_handle* handle, int) {
  Expect(g_handles.count(handle) == 1);
  return Rc(g_in.Byte());
}
int libusb_attach_kernel_driver(libusb_device_handle* handle, int) {
  Expect(g_handles.count(handle) == 1);
  return Rc(g_in.Byte());
}
int libusb_claim_interface(libusb_device_handle* handle, int) {
  Expect(g_handles.count(handle) == 1);
  return Rc(g_in.Byte());
}
int libusb_release_interface(libusb_device_handle* handle, int) {
  Expect(g_handles.count(handle) == 1);
  return Rc(g_in.Byte());
}
int libusb_control_transfer(libusb_device_handle* handle, uint8_t, uint8_t, uint16_t, uint16_t,
                            unsigned char* data, uint16_t length, unsigned int) {
  Expect(g_handles.count(handle) == 1);
  if (int rc = Rc(g_in.Byte())) return rc;
  const int n = g_in.Word() % (length + 1);
  for (int i = 0; i < n; ++i) data[i] = g_in.Byte();
  return n;
}
int libusb_bulk_transfer(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                         int length, int* transferred, unsigned int) {
  Expect(g_handles.count(handle) == 1 && length >= 0);
  const int rc = Rc(g_in.Byte());
  // A failed transfer may still have moved part of the data.
  const int n = length > 0 ? static_cast<int>(g_in.Word() % (length + 1)) : 0;
  if (endpoint & 0x80)
    for (int i = 0; i < n; ++i) data[i] = g_in.Byte();
  *transferred = n;
  Events(nullptr);
  return rc;
}
libusb_transfer* libusb_alloc_transfer(int) {
  if (g_in.Byte() == 0xFF) return nullptr;
  auto* t = new Transfer{};
  g_transfers.insert(t);
  return &t->pub;
}
void libusb_free_transfer(libusb_transfer* transfer) {
  auto* t = reinterpret_cast<Transfer*>(transfer);
  if (!t) return;
  Expect(g_transfers.erase(t) == 1 && !t->pending);
  delete t;
}
int libusb_submit_transfer(libusb_transfer* transfer) {
  auto* t = reinterpret_cast<Transfer*>(transfer);
  Expect(g_transfers.count(t) == 1 && !t->pending && g_handles.count(transfer->dev_handle) == 1);
  if (int rc = Rc(g_in.Byte())) return rc;
  t->pending = true;
  return LIBUSB_SUCCESS;
}
int libusb_cancel_transfer(libusb_transfer* transfer) {
  return Cancel(transfer);
}
int libusb_handle_events_timeout_completed(libusb_context* context, timeval*, int*) {
  return Events(context);
}

}  // extern "C"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace trx9::usb;
  // A clock of its own for each input: a kept one would grow its record of sleeps.
  platform::ManualClock clock;
  platform::ScopedClock use(clock);
  g_in = Input{data, size};
  const bool hooked = g_in.Byte() & 1;
  SetLibusbHooks(hooked ? LibusbHooks{&Cancel, &Events} : LibusbHooks{});
  MakeDevices();
  {
    LibusbBackend backend;
    std::vector<std::unique_ptr<UsbDevice>> open;
    for (int steps = 0; steps < 64 && !g_in.Empty(); ++steps) {
      const uint8_t op = g_in.Byte();
      UsbDevice* device = open.empty() ? nullptr : open[op % open.size()].get();
      switch ((op >> 4) % 8) {
        case 0: {
          auto paths = backend.Enumerate([&](DeviceIds) { return g_in.Byte() & 1; });
          Expect(std::is_sorted(paths.begin(), paths.end()));
          break;
        }
        case 1: {
          char path[32];
          const unsigned bus = g_in.Byte();
          std::snprintf(path, sizeof path, "usb:%03u:%03u", bus, unsigned{g_in.Byte()});
          if (auto d = backend.Open(g_in.Byte() & 1 ? path : "usb:1:2x")) open.push_back(std::move(d));
          break;
        }
        case 2:
          if (device) {
            std::vector<uint8_t> out;
            const uint16_t maxLength = g_in.Word() % 1024;
            const uint8_t type = g_in.Byte();
            if (device->GetDescriptor(type, g_in.Byte(), 0x0409, maxLength, out) == UsbStatus::Ok)
              Expect(out.size() <= maxLength);
          }
          break;
        case 3:
          if (device) {
            std::vector<uint8_t> bytes(g_in.Word() % 2048, 0x5A);
            size_t written = 99999;
            device->BulkWrite(bytes, written, 1000);
            Expect(written <= bytes.size());
          }
          break;
        case 4:
          if (device) {
            std::vector<uint8_t> bytes(g_in.Word() % 2048);
            size_t received = 99999;
            device->BulkRead(bytes, received, 1000);
            Expect(received <= bytes.size());
          }
          break;
        case 5:
          if (device) device->SubmitInterruptRead(g_in.Byte() % 65);
          break;
        case 6:
          if (device) {
            std::vector<uint8_t> bytes;
            UsbStatus error = UsbStatus::Ok;
            if (device->PollInterruptRead(bytes, error) == InterruptState::Done) Expect(bytes.size() <= 64);
          }
          break;
        case 7:
          if (device) open.erase(open.begin() + op % open.size());
          break;
      }
    }
    open.clear();
    backend.OrphanedDevices();
  }
  // Contexts, handles and transfers libusb still held at the end are the backend's knowingly kept ones;
  // the script lets them go so that each input starts afresh.
  for (Transfer* t : g_transfers) delete t;
  g_transfers.clear();
  for (libusb_device_handle* h : g_handles) delete h;
  g_handles.clear();
  for (libusb_context* c : g_contexts) delete c;
  g_contexts.clear();
  g_devices.clear();
  SetLibusbHooks({});
  return 0;
}
