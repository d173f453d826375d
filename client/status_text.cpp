// SPDX-License-Identifier: MIT
#include "client/status_text.h"

#include "trx9driver.h"

namespace trx9::client {
namespace {

// Both texts are pointers to string literals, so an entry can be copied out of the table and its
// text stays valid as long as the program runs.
struct Entry {
  uint32_t code;
  StatusText text;
};

// Kept outside kTable, so the search needs no marker row at the end and a code without a row still
// gets a usable text.
constexpr StatusText kDeviceError = {
    "The scanner reported a device error.",
    "Check the paper path and the cover, then switch the scanner off and on; the driver's log "
    "(DEBUGLEVEL in the registry) tells more."};

constexpr Entry kTable[] = {
    {TRX9_STATUS_NONE, {"No error.", ""}},
    {TRX9_STATUS_MECHANICAL,
     {"The paper jammed in the feeder.",
      "Open the feeder, take the sheet out, and scan again the sheets that were not scanned."}},
    {TRX9_STATUS_PAPER_EMPTY, {"The feeder is empty.", "Put the sheets in the feeder and scan again."}},
    {TRX9_STATUS_SCAN_METHOD,
     {"This scan method is not available on this scanner.", "Scan the feeder simplex or duplex."}},
    {TRX9_STATUS_INVALID_REQUEST,
     {"The scanner refused a command.",
      "Check the settings; if it happens again, switch the scanner off and on."}},
    {TRX9_STATUS_DEVICE_FAILURE,
     {"The scanner did not answer as expected.", "Switch the scanner off and on, and scan again."}},
    {TRX9_STATUS_NO_DEVICE,
     {"No scanner was found.",
      "Check that the scanner is switched on and connected (the USB cable, or the USB/IP server that shares "
      "it)."}},
    {TRX9_STATUS_TIMEOUT,
     {"The scanner did not answer in time.",
      "Check the cable, switch the scanner off and on, and scan again."}},
    {TRX9_STATUS_CALL_SEQUENCE,
     {"Another program is using the scanner driver.",
      "Wait until it has finished, or close it, and try again."}},
    {TRX9_STATUS_BAD_PARAMETER,
     {"The scanner does not accept these settings.", "Choose another resolution, mode or scan area."}},
    {TRX9_STATUS_OUT_OF_MEMORY,
     {"There is not enough memory for this scan.", "Close other programs or choose a lower resolution."}},
    {TRX9_STATUS_DEVICE_RESET,
     {"The scanner reset itself or reported an internal failure.",
      "Switch the scanner off and on, and scan again."}},
    {TRX9_STATUS_EVENT_WAIT,
     {"The scanner's buttons could not be read.", "Connect the scanner again and try again."}},
    {TRX9_STATUS_READ_IMAGE, {"The image could not be read from the scanner.", "Scan again."}},
    {TRX9_STATUS_ABORTED, {"The scanner aborted the command.", "Scan again."}},
    {TRX9_STATUS_SCANNER_BUSY,
     {"The scanner is busy or held by another program.",
      "Wait until the other program has finished with it, or close it, and try again."}},
    {TRX9_STATUS_NOT_READY,
     {"The scanner's lamp is warming up.", "Wait a moment: the scan starts when the lamp is ready."}},
    {TRX9_STATUS_NO_FIRMWARE_FILE,
     {"The scanner's firmware file is missing.",
      "Install the driver again, or tell the program which firmware to use."}},
    {TRX9_STATUS_NO_DOWNLOAD,
     {"The firmware could not be loaded into the scanner.", "Switch the scanner off and on, and try again."}},
    {TRX9_STATUS_HEAD_POSITION,
     {"The scanner's head could not be positioned.",
      "Switch the scanner off and on; if it happens again, it needs service."}},
    {TRX9_STATUS_LAMP_FAILURE, {"The scanner's lamp has failed.", "The lamp needs service."}},
    {TRX9_STATUS_SCANNER_LOCK,
     {"The scanner is locked.",
      "Release the scanner's transport lock, switch it off and on, and try again."}},
    {TRX9_STATUS_DISK_FULL,
     {"The disk is full.", "Free some space in the temporary folder (TMPDIR) and scan again."}},
    {TRX9_STATUS_SYSTEM,
     {"The connection to the scanner was lost, or a system resource failed.",
      "Check the cable or the network, connect the scanner again, and try again."}},
};

}  // namespace

// A linear search that returns the pair by value: the caller has nothing to free, and there is no
// failure to check for.
StatusText DescribeStatus(uint32_t code) {
  for (const Entry& e : kTable)
    if (e.code == code) return e.text;
  return kDeviceError;
}

std::string StatusSentence(uint32_t code) {
  const StatusText t = DescribeStatus(code);
  std::string s = t.what;
  if (*t.todo != '\0') s += std::string(" ") + t.todo;
  return s;
}

bool HeldElsewhere(uint32_t code) {
  // The kTable texts of these two codes tell the user to wait for the other program or close it. A
  // code added here needs a text that says the same, or the front end's behaviour and its message
  // drift apart.
  return code == TRX9_STATUS_CALL_SEQUENCE || code == TRX9_STATUS_SCANNER_BUSY;
}

}  // namespace trx9::client
