// A page store for one side of a sheet, in memory or in a temporary file. The rear page
// of a duplex sheet waits here until the application reads it.
#pragma once

#include <cstdint>

namespace trx9 {

class PageBuffer {
 public:
  PageBuffer() = default;
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  virtual ~PageBuffer() = default;
};

}  // namespace trx9
