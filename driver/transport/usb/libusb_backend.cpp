#include "libusb_backend.h"

#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

namespace trx9::usb {
namespace {

constexpr unsigned kControlTimeoutMs = 1000;
// How long the destructor waits for a cancelled interrupt transfer to come back.
constexpr auto kCancelWait = std::chrono::milliseconds(1000);

// An asynchronous transfer ends with a transfer status, not an error code; libusb's own
// synchronous calls translate it the same way.
int TransferError(libusb_transfer_status status) {
  switch (status) {
    case LIBUSB_TRANSFER_COMPLETED:
      return LIBUSB_SUCCESS;
    case LIBUSB_TRANSFER_TIMED_OUT:
      return LIBUSB_ERROR_TIMEOUT;
    case LIBUSB_TRANSFER_STALL:
      return LIBUSB_ERROR_PIPE;
    case LIBUSB_TRANSFER_NO_DEVICE:
      return LIBUSB_ERROR_NO_DEVICE;
    case LIBUSB_TRANSFER_OVERFLOW:
      return LIBUSB_ERROR_OVERFLOW;
    case LIBUSB_TRANSFER_CANCELLED:
      return LIBUSB_ERROR_INTERRUPTED;
    default:
      return LIBUSB_ERROR_IO;
  }
}

bool ParsePath(const std::string& path, unsigned& bus, unsigned& address) {
  char tail = 0;
  return std::sscanf(path.c_str(), "usb:%u:%u%c", &bus, &address, &tail) == 2 && bus <= 255 && address <= 255;
}

// The interrupt read is one asynchronous libusb transfer, completed by libusb's event
// handling: PollInterruptRead runs it with a zero time-out, and the synchronous bulk calls
// of the other thread run it as well, so no event thread is needed. Thread-safe as the
// UsbDevice contract asks: one bulk caller and one interrupt poller at a time.
class LibusbDevice : public UsbDevice {
 public:
  LibusbDevice(std::shared_ptr<libusb_context> context, libusb_device_handle* handle, std::string path,
               DeviceIds ids, bool reattachKernelDriver, std::vector<Endpoint> endpoints)
      : context_(std::move(context)),
        handle_(handle),
        path_(std::move(path)),
        ids_(ids),
        reattach_(reattachKernelDriver),
        endpoints_(std::move(endpoints)) {
    for (const Endpoint& e : endpoints_) {
      const bool in = e.address & 0x80;
      if (e.type == EndpointType::Bulk && in && !bulkIn_) bulkIn_ = e.address;
      if (e.type == EndpointType::Bulk && !in && !bulkOut_) bulkOut_ = e.address;
      if (e.type == EndpointType::Interrupt && in && !interruptIn_) interruptIn_ = e.address;
    }
  }

  ~LibusbDevice() override {
    if (transfer_) {
      if (state_ == InterruptState::Pending && libusb_cancel_transfer(transfer_) == LIBUSB_SUCCESS) {
        const auto deadline = std::chrono::steady_clock::now() + kCancelWait;
        while (state_ == InterruptState::Pending && std::chrono::steady_clock::now() < deadline) {
          timeval tv{0, 100000};
          libusb_handle_events_timeout_completed(context_.get(), &tv, nullptr);
        }
      }
      // A transfer libusb still holds must not be freed; leaking it is the lesser harm.
      if (state_ != InterruptState::Pending) libusb_free_transfer(transfer_);
    }
    libusb_release_interface(handle_, 0);
    if (reattach_) libusb_attach_kernel_driver(handle_, 0);
    libusb_close(handle_);
  }

  const std::string& Path() const override { return path_; }
  DeviceIds Ids() const override { return ids_; }
  std::vector<Endpoint> Endpoints() const override { return endpoints_; }

  UsbStatus GetDescriptor(uint8_t type, uint8_t index, uint16_t languageId, uint16_t maxLength,
                          std::vector<uint8_t>& out) override {
    out.assign(maxLength, 0);
    int n = libusb_control_transfer(handle_, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                    static_cast<uint16_t>(type << 8 | index), languageId, out.data(),
                                    maxLength, kControlTimeoutMs);
    if (n < 0) {
      out.clear();
      return FromLibusbError(n);
    }
    out.resize(static_cast<size_t>(n));
    return UsbStatus::Ok;
  }

  UsbStatus BulkWrite(std::span<const uint8_t> data, size_t& written, uint32_t timeoutMs) override {
    written = 0;
    if (!bulkOut_) return UsbStatus::Error;
    return Bulk(*bulkOut_, const_cast<uint8_t*>(data.data()), data.size(), written, timeoutMs);
  }

  UsbStatus BulkRead(std::span<uint8_t> data, size_t& received, uint32_t timeoutMs) override {
    received = 0;
    if (!bulkIn_) return UsbStatus::Error;
    return Bulk(*bulkIn_, data.data(), data.size(), received, timeoutMs);
  }

  UsbStatus SubmitInterruptRead(size_t length) override {
    if (!interruptIn_) return UsbStatus::Error;
    std::lock_guard lock(mutex_);
    if (state_ != InterruptState::Idle) return UsbStatus::Error;  // pending, or its result not collected
    if (!transfer_ && !(transfer_ = libusb_alloc_transfer(0))) return UsbStatus::Error;
    buffer_.assign(length, 0);
    libusb_fill_interrupt_transfer(transfer_, handle_, *interruptIn_, buffer_.data(),
                                   static_cast<int>(length), &LibusbDevice::OnInterrupt, this, 0);
    int rc = libusb_submit_transfer(transfer_);
    if (rc != LIBUSB_SUCCESS) return FromLibusbError(rc);
    state_ = InterruptState::Pending;
    return UsbStatus::Ok;
  }

  InterruptState PollInterruptRead(std::vector<uint8_t>& data, UsbStatus& error) override {
    if (state_ == InterruptState::Pending) {
      timeval zero{0, 0};
      libusb_handle_events_timeout_completed(context_.get(), &zero, nullptr);
    }
    std::lock_guard lock(mutex_);
    InterruptState state = state_;
    if (state == InterruptState::Done) data.assign(buffer_.begin(), buffer_.begin() + actual_);
    if (state == InterruptState::Failed) error = result_;
    if (state == InterruptState::Done || state == InterruptState::Failed) state_ = InterruptState::Idle;
    return state;
  }

 private:
  UsbStatus Bulk(uint8_t endpoint, uint8_t* data, size_t length, size_t& moved, uint32_t timeoutMs) {
    int transferred = 0;
    int rc = libusb_bulk_transfer(handle_, endpoint, data, static_cast<int>(length), &transferred, timeoutMs);
    moved = transferred > 0 ? static_cast<size_t>(transferred) : 0;
    return FromLibusbError(rc);
  }

  static void LIBUSB_CALL OnInterrupt(libusb_transfer* transfer) {
    auto* self = static_cast<LibusbDevice*>(transfer->user_data);
    std::lock_guard lock(self->mutex_);
    UsbStatus status = FromLibusbError(TransferError(transfer->status));
    self->actual_ = static_cast<size_t>(std::max(transfer->actual_length, 0));
    self->result_ = status;
    self->state_ = status == UsbStatus::Ok ? InterruptState::Done : InterruptState::Failed;
  }

  const std::shared_ptr<libusb_context> context_;  // released after the destructor closed the handle
  libusb_device_handle* handle_;
  const std::string path_;
  const DeviceIds ids_;
  const bool reattach_;
  const std::vector<Endpoint> endpoints_;
  std::optional<uint8_t> bulkIn_, bulkOut_, interruptIn_;

  std::mutex
      mutex_;  // guards the interrupt fields below (the callback runs on whichever thread handles events)
  libusb_transfer* transfer_ = nullptr;
  std::vector<uint8_t> buffer_;
  std::atomic<InterruptState> state_{InterruptState::Idle};
  size_t actual_ = 0;
  UsbStatus result_ = UsbStatus::Ok;
};

}  // namespace

UsbStatus FromLibusbError(int error) {
  switch (error) {
    case LIBUSB_SUCCESS:
      return UsbStatus::Ok;
    case LIBUSB_ERROR_TIMEOUT:
      return UsbStatus::Timeout;
    case LIBUSB_ERROR_PIPE:
      return UsbStatus::Stall;
    case LIBUSB_ERROR_NO_DEVICE:
      return UsbStatus::NoDevice;
    default:
      return UsbStatus::Error;
  }
}

LibusbBackend::LibusbBackend() {
  libusb_context* context = nullptr;
  if (libusb_init(&context) == LIBUSB_SUCCESS) context_.reset(context, libusb_exit);
}

LibusbBackend::~LibusbBackend() = default;

std::vector<std::string> LibusbBackend::Enumerate(const std::function<bool(DeviceIds)>& wanted) {
  std::vector<std::string> paths;
  if (!context_) return paths;
  libusb_device** list = nullptr;
  ssize_t count = libusb_get_device_list(context_.get(), &list);
  for (ssize_t i = 0; i < count; ++i) {
    libusb_device_descriptor d{};
    if (libusb_get_device_descriptor(list[i], &d) != LIBUSB_SUCCESS) continue;
    if (wanted && !wanted(DeviceIds{d.idVendor, d.idProduct})) continue;
    char path[32];
    std::snprintf(path, sizeof path, "usb:%03u:%03u", libusb_get_bus_number(list[i]),
                  libusb_get_device_address(list[i]));
    paths.emplace_back(path);
  }
  if (list) libusb_free_device_list(list, 1);
  std::sort(paths.begin(), paths.end());
  return paths;
}

bool LibusbBackend::Handles(const std::string& path) const {
  unsigned bus, address;
  return ParsePath(path, bus, address);
}

std::unique_ptr<UsbDevice> LibusbBackend::Open(const std::string& path) {
  unsigned bus, address;
  if (!context_ || !ParsePath(path, bus, address)) return nullptr;
  libusb_device** list = nullptr;
  ssize_t count = libusb_get_device_list(context_.get(), &list);
  libusb_device* device = nullptr;
  for (ssize_t i = 0; i < count; ++i)
    if (libusb_get_bus_number(list[i]) == bus && libusb_get_device_address(list[i]) == address)
      device = list[i];
  libusb_device_handle* handle = nullptr;
  libusb_device_descriptor descriptor{};
  std::vector<Endpoint> endpoints;
  bool ok = device && libusb_get_device_descriptor(device, &descriptor) == LIBUSB_SUCCESS &&
            libusb_open(device, &handle) == LIBUSB_SUCCESS;
  if (ok) {
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(device, &config) == LIBUSB_SUCCESS) {
      for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& intf = config->interface[i];
        if (intf.num_altsetting < 1 || intf.altsetting[0].bInterfaceNumber != 0) continue;
        const libusb_interface_descriptor& alt = intf.altsetting[0];
        for (int e = 0; e < alt.bNumEndpoints; ++e) {
          const libusb_endpoint_descriptor& ep = alt.endpoint[e];
          endpoints.push_back(Endpoint{ep.bEndpointAddress, static_cast<EndpointType>(ep.bmAttributes & 3),
                                       static_cast<uint16_t>(ep.wMaxPacketSize & 0x07FF), ep.bInterval});
        }
      }
      libusb_free_config_descriptor(config);
    }
  }
  libusb_free_device_list(list, 1);
  if (!ok) return nullptr;

  bool detached = false;
  if (libusb_kernel_driver_active(handle, 0) == 1) {
    if (libusb_detach_kernel_driver(handle, 0) != LIBUSB_SUCCESS) {
      libusb_close(handle);
      return nullptr;
    }
    detached = true;
  }
  if (libusb_claim_interface(handle, 0) != LIBUSB_SUCCESS) {
    if (detached) libusb_attach_kernel_driver(handle, 0);
    libusb_close(handle);
    return nullptr;
  }
  return std::make_unique<LibusbDevice>(context_, handle, path,
                                        DeviceIds{descriptor.idVendor, descriptor.idProduct}, detached,
                                        std::move(endpoints));
}

}  // namespace trx9::usb
