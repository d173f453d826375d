// SPDX-License-Identifier: MIT
// The transport interface: how a command block, its data phase and its status reach the
// scanner. Operations never throw; they return a driver status code (0 = success).
// Transports have no lock of their own; the scanner layers serialise their use.
#pragma once

#include <cstdint>

namespace trx9 {

class CIOInterface {
 public:
  CIOInterface() = default;
  CIOInterface(const CIOInterface&) = delete;
  CIOInterface& operator=(const CIOInterface&) = delete;

  // Slots, in order.
  virtual uint32_t GetInterfaceType();  // 1 USB, 3 ASPI, 4 SCSI pass-through
  virtual uint32_t ExecuteIn(const uint8_t* command, uint32_t commandLength, uint8_t* buffer, uint32_t length,
                             uint32_t* delivered);
  virtual uint32_t ExecuteOut(const uint8_t* command, uint32_t commandLength, const uint8_t* buffer,
                              uint32_t length);
  virtual uint32_t ExecuteNoData(const uint8_t* command, uint32_t commandLength);
  virtual uint32_t BeginRead(uint8_t dataTypeCode, uint32_t length, uint8_t readType);
  virtual uint32_t ReadData(uint8_t* buffer, uint32_t length);
  virtual uint32_t EndRead();
  virtual bool GetButtonStatus(uint8_t* record16);
  virtual bool HasEventChannel();
  virtual ~CIOInterface();

  uint32_t SenseInformation = 0;  // information field of the last end-of-page sense
  char InterfaceName[32] = {};
  char PortName[32] = {};
};

}  // namespace trx9
