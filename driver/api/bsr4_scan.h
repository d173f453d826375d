// CBSR4Scan: the scanner InitializeDriver creates. It reads ahead through the feeder in
// batch jobs; outside a batch job it behaves as CR4Scanner.
#pragma once

#include "api/r4_scanner.h"

namespace trx9 {

class CBSR4Scan : public CR4Scanner {
 public:
  CBSR4Scan() = default;
  ~CBSR4Scan() override = default;

  // Reached by GetADFStatus: outside a batch job, the scanner's media check.
  bool GetADFStatus(BYTE* status) { return MediaCheck(status); }
  bool ReadScanEx(ReadScanExParam*) { return Unsupported(); }
};

}  // namespace trx9
