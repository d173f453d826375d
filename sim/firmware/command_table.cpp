// SPDX-License-Identifier: MIT
#include "command_table.h"

namespace trx9::sim {

std::optional<uint8_t> Request::DataType() const {
  if (cdb[0] == opcode::kRead || cdb[0] == opcode::kSend) return cdb[2];
  return std::nullopt;
}

void CommandTable::Add(uint8_t opcode, Handler handler) {
  // Data type 0 fills the low byte of the key, matching what Find uses for a request without a
  // data type. Adding a key again replaces its handler.
  handlers_[Key(opcode, 0)] = std::move(handler);
}
void CommandTable::AddRead(uint8_t dataType, Handler handler) {
  handlers_[Key(opcode::kRead, dataType)] = std::move(handler);
}
void CommandTable::AddSend(uint8_t dataType, Handler handler) {
  handlers_[Key(opcode::kSend, dataType)] = std::move(handler);
}

const CommandTable::Handler* CommandTable::Find(const Request& request) const {
  // For opcodes other than READ and SEND, byte 2 of the command is ignored here, so its value
  // cannot make the lookup miss.
  auto it = handlers_.find(Key(request.Opcode(), request.DataType().value_or(0)));
  return it == handlers_.end() ? nullptr : &it->second;
}

const CommandTable& CommandTable::Standard() {
  // Built once, on the first call; handlers get their state passed in, so the table itself stays
  // constant.
  static const CommandTable table = [] {
    CommandTable t;
    AddBasicCommands(t);
    AddColourCommands(t);
    AddServiceCommands(t);
    AddScanCommands(t);
    return t;
  }();
  return table;
}

}  // namespace trx9::sim
