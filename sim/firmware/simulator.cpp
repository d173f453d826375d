// SPDX-License-Identifier: MIT
#include "simulator.h"

#include <cstdio>

#if TRX9_SIM_HAVE_USBIP
#include "usbip/usbip_server.h"
#endif

namespace trx9::sim {

#if !TRX9_SIM_HAVE_USBIP
// Builds the emulated devices from the options, then runs the servers that make them reachable.
// The constructor cannot report failure, so it records unknown model ids and Start turns the first
// of them into an error. Start brings up the USB/IP server before the control server, and Stop
// takes them down in the reverse order. The firmware objects belong to the simulator; both servers
// work on them through plain pointers.
class UsbipServer {};  // built without the USB/IP server
#endif

Simulator::Simulator(Options options) : options_(std::move(options)) {
  std::vector<Firmware*> raw;
  for (uint16_t id : options_.models) {
    const ScannerModel* model = FindModel(id);
    if (!model) {
      unknownModels_.push_back(id);
      continue;
    }
    char serial[32];
    // The number counts devices made so far, not positions in the model list: with one unknown id
    // before it, model 0x0001 still becomes SIM0001-1.
    std::snprintf(serial, sizeof serial, "SIM%04X-%zu", id, devices_.size() + 1);
    auto device = std::make_unique<Firmware>(*model, serial);
    if (options_.lampWarmUp) device->SetLampWarmUp(*options_.lampWarmUp);
    device->LoadPaper(options_.paper);
    device->SetPaperStock(options_.paperStock);
    device->SetBusRate(options_.busRate);
    device->SetFeedTime(options_.feedTime);
    for (const auto& f : options_.faults) device->InjectFault(f);
    // The pointer stays good when the vector grows, because only the owning unique_ptr moves, not
    // the firmware.
    raw.push_back(device.get());
    devices_.push_back(std::move(device));
  }
  control_ = std::make_unique<ControlCommands>(raw);
}

Simulator::~Simulator() {
  Stop();
}

bool Simulator::Start(std::string* error) {
  if (!unknownModels_.empty()) {
    char text[64];
    std::snprintf(text, sizeof text, "unknown model %04x (see --list-models)", unknownModels_[0]);
    if (error) *error = text;
    return false;
  }
  if (devices_.empty()) {
    if (error) *error = "no devices";
    return false;
  }
  if (options_.exportUsb) {
#if TRX9_SIM_HAVE_USBIP
    std::vector<UsbDeviceModel*> models;
    for (auto& d : devices_) models.push_back(d.get());
    server_ = std::make_unique<UsbipServer>(UsbipServer::Options{options_.host, options_.port}, models);
    if (!server_->Start(error)) {
      server_.reset();
      return false;
    }
#else
    if (error) *error = "this build has no USB/IP server";
    return false;
#endif
  }
  if (options_.controlHost) {
    controlServer_ = std::make_unique<ControlServer>(*control_);
    if (!controlServer_->Start(*options_.controlHost, options_.controlPort, error)) {
      controlServer_.reset();
      // The USB/IP server may already be running here; a failed Start must not leave it up.
      Stop();
      return false;
    }
  }
  return true;
}

void Simulator::Stop() {
  if (controlServer_) controlServer_->Stop();
#if TRX9_SIM_HAVE_USBIP
  if (server_) server_->Stop();
#endif
}

uint16_t Simulator::Port() const {
#if TRX9_SIM_HAVE_USBIP
  if (server_) return server_->Port();
#endif
  return 0;
}

uint16_t Simulator::ControlPort() const {
  return controlServer_ ? controlServer_->Port() : 0;
}

}  // namespace trx9::sim
