// SPDX-License-Identifier: MIT
#include "libusb_backend.h"

#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/clock.h"

namespace trx9::usb {
namespace {

constexpr unsigned kControlTimeoutMs = 1000;
// How long a closing device waits for its cancelled interrupt transfer to come back, and
// how often it runs libusb's events meanwhile.
constexpr auto kCancelWait = std::chrono::milliseconds(1000);
constexpr auto kCancelPoll = std::chrono::milliseconds(10);

std::atomic<int (*)(libusb_transfer*)> g_cancelHook{nullptr};
std::atomic<int (*)(libusb_context*)> g_eventsHook{nullptr};

int CancelTransfer(libusb_transfer* transfer) {
  auto hook = g_cancelHook.load();
  return hook ? hook(transfer) : libusb_cancel_transfer(transfer);
}

// Completes whatever libusb has ready, without blocking.
void HandleEventsNow(libusb_context* context) {
  if (auto hook = g_eventsHook.load()) {
    hook(context);
    return;
  }
  timeval zero{0, 0};
  libusb_handle_events_timeout_completed(context, &zero, nullptr);
}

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

// What the interrupt transfer's callback touches. libusb hands the slot to the callback
// as user data, so it lives until libusb has given the transfer back: the device owns it,
// and a device closing while its transfer is still in flight hands it to the context's
// orphans. Thread-safe: the callback runs on whichever thread handles events.
struct InterruptSlot {
  std::mutex mutex;                     // guards every field below
  libusb_transfer* transfer = nullptr;  // freed with the slot; never while pending
  std::vector<uint8_t> buffer;
  InterruptState state = InterruptState::Idle;
  size_t actual = 0;
  UsbStatus result = UsbStatus::Ok;

  ~InterruptSlot() {
    if (transfer) libusb_free_transfer(transfer);
  }
  bool Pending() {
    std::lock_guard lock(mutex);
    return state == InterruptState::Pending;
  }

  static void LIBUSB_CALL OnInterrupt(libusb_transfer* transfer) {
    auto* slot = static_cast<InterruptSlot*>(transfer->user_data);
    std::lock_guard lock(slot->mutex);
    UsbStatus status = FromLibusbError(TransferError(transfer->status));
    slot->actual = static_cast<size_t>(std::max(transfer->actual_length, 0));
    slot->result = status;
    slot->state = status == UsbStatus::Ok ? InterruptState::Done : InterruptState::Failed;
  }
};

// Releases the interface and closes the handle; only when nothing is in flight on it.
void CloseHandle(libusb_device_handle* handle, bool reattach) {
  libusb_release_interface(handle, 0);
  if (reattach) libusb_attach_kernel_driver(handle, 0);
  libusb_close(handle);
}

}  // namespace

// The libusb context and the devices that closed while libusb still held their interrupt
// transfer: their handles stay open until the transfer comes back (it may only come back
// while someone runs the context's events), and are closed outside any callback. Shared
// by the backend and its devices; the last owner ends the context. Thread-safe.
class LibusbContext {
 public:
  explicit LibusbContext(libusb_context* context) : context_(context) {}
  ~LibusbContext() {
    // Nobody else runs events now: give the orphans a last bounded chance.
    std::unique_lock lock(mutex_);
    for (Orphan& o : orphans_)
      if (o.slot->Pending()) CancelTransfer(o.slot->transfer);
    WaitLocked(lock, [&] { return std::none_of(orphans_.begin(), orphans_.end(), IsPending); });
    ReapLocked();
    if (orphans_.empty()) {
      libusb_exit(context_);
      return;
    }
    // A transfer libusb still holds keeps its slot (transfer and buffer), the handle and the
    // context: leaking them is safe, ending them under libusb is not. The slots stay
    // reachable for good rather than being freed with orphans_.
    static std::mutex keptMutex;
    static auto* kept = new std::vector<std::shared_ptr<InterruptSlot>>;  // immortal
    std::lock_guard keep(keptMutex);
    for (Orphan& o : orphans_) kept->push_back(std::move(o.slot));
  }
  LibusbContext(const LibusbContext&) = delete;
  LibusbContext& operator=(const LibusbContext&) = delete;

  libusb_context* get() const { return context_; }

  // Runs pending events once without blocking and closes the orphans whose transfer came back.
  void Reap() {
    std::unique_lock lock(mutex_);
    if (orphans_.empty()) return;
    HandleEventsNow(context_);
    ReapLocked();
  }

  // Runs events until `done()` or kCancelWait has passed on the current clock.
  template <typename Done>
  bool Wait(Done done) {
    std::unique_lock lock(mutex_);
    return WaitLocked(lock, done);
  }

  void Adopt(std::shared_ptr<InterruptSlot> slot, libusb_device_handle* handle, bool reattach) {
    std::lock_guard lock(mutex_);
    orphans_.push_back(Orphan{std::move(slot), handle, reattach});
  }

  size_t Orphans() {
    std::lock_guard lock(mutex_);
    return orphans_.size();
  }

 private:
  struct Orphan {
    std::shared_ptr<InterruptSlot> slot;
    libusb_device_handle* handle;
    bool reattach;
  };
  static bool IsPending(const Orphan& o) { return o.slot->Pending(); }

  template <typename Done>
  bool WaitLocked(std::unique_lock<std::mutex>&, Done done) {
    platform::Clock& clock = platform::CurrentClock();
    const auto deadline = clock.Now() + kCancelWait;
    for (;;) {
      HandleEventsNow(context_);
      if (done()) return true;
      if (clock.Now() >= deadline) return false;
      clock.Sleep(kCancelPoll);
    }
  }
  void ReapLocked() {
    std::erase_if(orphans_, [](const Orphan& o) {
      if (IsPending(o)) return false;
      CloseHandle(o.handle, o.reattach);
      return true;
    });
  }

  libusb_context* const context_;
  std::mutex mutex_;  // guards orphans_, and serialises the waits and reaps
  std::vector<Orphan> orphans_;
};

namespace {

// The interrupt read is one asynchronous libusb transfer, completed by libusb's event
// handling: PollInterruptRead runs it with a zero time-out, and the synchronous bulk calls
// of the other thread run it as well, so no event thread is needed. Thread-safe as the
// UsbDevice contract asks: one bulk caller and one interrupt poller at a time.
class LibusbDevice : public UsbDevice {
 public:
  LibusbDevice(std::shared_ptr<LibusbContext> context, libusb_device_handle* handle, std::string path,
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

  // Close order: cancel the interrupt transfer, wait (bounded) for libusb to hand it back,
  // then free it and close the handle; a transfer still held after the wait goes to the
  // context with the handle, which closes it once the transfer is back.
  ~LibusbDevice() override {
    if (slot_->Pending()) {
      CancelTransfer(slot_->transfer);  // even when it fails, the transfer is on its way back
      context_->Wait([&] { return !slot_->Pending(); });
    }
    if (slot_->Pending()) {
      context_->Adopt(std::move(slot_), handle_, reattach_);
    } else {
      slot_.reset();
      CloseHandle(handle_, reattach_);
    }
    context_->Reap();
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
    InterruptSlot& slot = *slot_;
    std::lock_guard lock(slot.mutex);
    if (slot.state != InterruptState::Idle) return UsbStatus::Error;  // pending, or its result not collected
    if (!slot.transfer && !(slot.transfer = libusb_alloc_transfer(0))) return UsbStatus::Error;
    slot.buffer.assign(length, 0);
    libusb_fill_interrupt_transfer(slot.transfer, handle_, *interruptIn_, slot.buffer.data(),
                                   static_cast<int>(length), &InterruptSlot::OnInterrupt, &slot, 0);
    int rc = libusb_submit_transfer(slot.transfer);
    if (rc != LIBUSB_SUCCESS) return FromLibusbError(rc);
    slot.state = InterruptState::Pending;
    return UsbStatus::Ok;
  }

  InterruptState PollInterruptRead(std::vector<uint8_t>& data, UsbStatus& error) override {
    InterruptSlot& slot = *slot_;
    if (slot.Pending()) HandleEventsNow(context_->get());
    std::lock_guard lock(slot.mutex);
    InterruptState state = slot.state;
    if (state == InterruptState::Done)
      data.assign(slot.buffer.begin(), slot.buffer.begin() + static_cast<long>(slot.actual));
    if (state == InterruptState::Failed) error = slot.result;
    if (state == InterruptState::Done || state == InterruptState::Failed) slot.state = InterruptState::Idle;
    return state;
  }

 private:
  UsbStatus Bulk(uint8_t endpoint, uint8_t* data, size_t length, size_t& moved, uint32_t timeoutMs) {
    int transferred = 0;
    int rc = libusb_bulk_transfer(handle_, endpoint, data, static_cast<int>(length), &transferred, timeoutMs);
    moved = transferred > 0 ? static_cast<size_t>(transferred) : 0;
    return FromLibusbError(rc);
  }

  const std::shared_ptr<LibusbContext> context_;  // outlives the handle, which it may inherit
  libusb_device_handle* const handle_;
  const std::string path_;
  const DeviceIds ids_;
  const bool reattach_;
  const std::vector<Endpoint> endpoints_;
  std::optional<uint8_t> bulkIn_, bulkOut_, interruptIn_;
  std::shared_ptr<InterruptSlot> slot_ = std::make_shared<InterruptSlot>();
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
  if (libusb_init(&context) == LIBUSB_SUCCESS) context_ = std::make_shared<LibusbContext>(context);
}

size_t LibusbBackend::OrphanedDevices() {
  if (!context_) return 0;
  context_->Reap();
  return context_->Orphans();
}

void SetLibusbHooks(const LibusbHooks& hooks) {
  g_cancelHook.store(hooks.cancelTransfer);
  g_eventsHook.store(hooks.handleEvents);
}

LibusbBackend::~LibusbBackend() = default;

std::vector<std::string> LibusbBackend::Enumerate(const std::function<bool(DeviceIds)>& wanted) {
  std::vector<std::string> paths;
  if (!context_) return paths;
  context_->Reap();
  libusb_device** list = nullptr;
  ssize_t count = libusb_get_device_list(context_->get(), &list);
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
  lastOpenBusy_ = false;
  unsigned bus, address;
  if (!context_ || !ParsePath(path, bus, address)) return nullptr;
  context_->Reap();
  libusb_device** list = nullptr;
  ssize_t count = libusb_get_device_list(context_->get(), &list);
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
  if (const int claimed = libusb_claim_interface(handle, 0); claimed != LIBUSB_SUCCESS) {
    lastOpenBusy_ = claimed == LIBUSB_ERROR_BUSY;  // another program has claimed it
    if (detached) libusb_attach_kernel_driver(handle, 0);
    libusb_close(handle);
    return nullptr;
  }
  return std::make_unique<LibusbDevice>(context_, handle, path,
                                        DeviceIds{descriptor.idVendor, descriptor.idProduct}, detached,
                                        std::move(endpoints));
}

}  // namespace trx9::usb
