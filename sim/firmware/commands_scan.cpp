// SPDX-License-Identifier: MIT
// The scan: SET WINDOW, RESERVE and RELEASE UNIT, SCAN, the image READ and the background
// raster. What the image READ delivers is described in scan_session.h and rendering.h.
#include <algorithm>
#include <cstring>

#include "command_table.h"
#include "protocol/byte_order.h"
#include "protocol/inquiry.h"

namespace trx9::sim {
namespace {

namespace option = protocol::device_option;

bool HasOption(const DeviceState& s, uint32_t bit) {
  return (s.model.driverOptions & bit) != 0;
}
bool LinePlanar(const DeviceState& s) {
  return protocol::HasCapability(s.inquiry, protocol::capability::kLinePlanar);
}

// Without a loaded picture the sheet shows a generated test page. The picture path reads the
// window, so a window must have been set before this is called.
std::shared_ptr<const PaperSide> PaperFor(const DeviceState& s, uint32_t sheet, Side side) {
  auto picture = s.paper.PictureFor(sheet, side);
  if (!picture) return MakeTestPage(sheet, side, s.paper.size);
  // The picture fills the part of the window that lies on the sheet.
  const auto& w = *s.window;
  // All four edges are clamped to the sheet, so a window lying wholly beside it yields an area of
  // zero width or length. The sums are taken in double so that start plus extent cannot wrap in
  // integer arithmetic.
  const double x0 = std::min<double>(w.XStart, s.paper.size.width);
  const double y0 = std::min<double>(w.YStart, s.paper.size.length);
  const double x1 = std::min<double>(double(w.XStart) + w.Width, s.paper.size.width);
  const double y1 = std::min<double>(double(w.YStart) + w.Length, s.paper.size.length);
  return MakePicturePage(std::move(picture), x0, y0, x1, y1);
}

// Makes the stream of a single side. Lines past the end of the paper count in lines but not in
// validLines, and that difference is what later makes ReadImage report an end of page.
ImageStream Simple(std::shared_ptr<const SideRenderer> side) {
  ImageStream st;
  st.lineBytes = side->LineBytes();
  st.lines = side->Lines();
  st.validLines = std::min(st.lines, side->PaperLines());
  st.sides = {std::move(side)};
  return st;
}

// The streams one sheet gives under the current window.
std::deque<ImageStream> StreamsFor(DeviceState& s, uint32_t sheet, bool& alternate) {
  const auto& w = *s.window;
  const bool duplex = w.ADFMode == protocol::adf_mode::kDuplex;
  const bool planar = LinePlanar(s);
  auto side = [&](Side which, SensorGeometry g) {
    return std::make_shared<const SideRenderer>(w, s.colour, planar, g, PaperFor(s, sheet, which),
                                                s.paper.size);
  };
  alternate = false;
  if (!duplex) return {Simple(side(Side::kFront, {}))};
  if (HasOption(s, option::kSingleStreamDuplex)) {
    const bool colour = w.ImageComp == protocol::image_comp::kColour;
    // The row spacing is stated for 600 lines per inch and scaled to the window, fractions
    // dropped: a spacing of 8 becomes 4 at 300. Without colour there is no spacing to apply.
    SensorGeometry front{colour ? s.model.colourRowSpacing600 * w.YRes / 600 : 0, 0};
    SensorGeometry rear = front;
    // The distance between the sensors in scan lines: half an inch at 300 lines per inch is a lag
    // of 150 lines.
    rear.sideLag = static_cast<uint32_t>(s.model.rearSensorOffsetInches * w.YRes);
    ImageStream st;
    auto f = side(Side::kFront, front), r = side(Side::kRear, rear);
    st.lineBytes = f->LineBytes();
    // One stream carries both sides with their lines in turn, even stream lines from the front and
    // odd ones from the rear, hence twice the lines. The order of st.sides must match this, since
    // Render picks the side by index modulo two.
    st.lines = 2 * f->Lines();
    // The sheet has passed once it has left the rear sensor as well.
    st.validLines = std::min<uint64_t>(st.lines, 2ull * std::max(f->PaperLines(), r->PaperLines()));
    st.sides = {std::move(f), std::move(r)};
    return {std::move(st)};
  }
  const bool residueModel = HasOption(s, option::kRm73Special);
  // Decides whether successive READs switch between front and rear. A residue model does so above
  // 300 dpi, so not at 300 itself; the others go by their capability bit. When false, the whole
  // front is read before the rear.
  alternate = residueModel ? w.XRes > 300
                           : protocol::HasCapability(s.inquiry, protocol::capability::kSinglePassDuplex);
  return {Simple(side(Side::kFront, {})), Simple(side(Side::kRear, {}))};
}

// The window is stored after both checks have passed, so a rejected one leaves the previous window
// in force. Data of the wrong size and data with wrong contents get different sense codes.
Reply SetWindow(DeviceState& s, const Request& r) {
  auto window = protocol::DecodeSetWindowData(r.dataOut);
  if (!window)
    return Reply::Check(r.dataOut.size() != protocol::kSetWindowDataLength ? sense::kParameterLength
                                                                           : sense::kInvalidParameter);
  if (!ScanFormat::Of(*window, LinePlanar(s)).Valid()) return Reply::Check(sense::kInvalidParameter);
  // Streams that exist already are not rebuilt here. The new window shapes the next sheet taken
  // from the feeder, not one that is already carried.
  s.window = *window;
  return Reply::Good();
}

Reply ReserveUnit(DeviceState& s, const Request&) {
  s.reserved = true;
  return Reply::Good();
}

Reply ReleaseUnit(DeviceState& s, const Request& r) {
  // Bit 0 of CDB byte 5 decides about the carried sheet. With the bit clear that sheet survives
  // the release and the next SCAN starts on it.
  const bool withdraw = r.cdb[5] & 1;
  s.reserved = false;
  s.scan.scanning = false;
  s.scan.streams.clear();
  s.scan.jam.reset();
  if (withdraw) s.scan.carried.reset();  // a sheet already in the path is ejected too
  return Reply::Good();
}

Reply Scan(DeviceState& s, const Request&) {
  if (!s.window) return Reply::Check(sense::kCommandSequence);
  auto& scan = s.scan;
  scan.streams.clear();
  scan.jam.reset();
  // Restarting the count gives the first READ of an alternating scan the front stream, as 0 modulo
  // 2 is 0.
  scan.reads = 0;
  // A sheet that Continue has already drawn goes before the feeder, or pages would arrive out of
  // order. Its streams keep their cursors, so bytes delivered at the end of the previous page are
  // not sent again.
  if (scan.carried) {
    scan.sheet = scan.carried->first;
    scan.streams = std::move(scan.carried->second);
    // Moving the streams out does not empty the optional; without the reset the next SCAN would
    // find a sheet here again.
    scan.carried.reset();
    scan.alternate = false;
  } else {
    auto sheet = s.feeder.Take();
    if (!sheet) return Reply::Check(sense::kPaperEmpty);
    scan.sheet = sheet->number;
    scan.streams = StreamsFor(s, sheet->number, scan.alternate);
  }
  scan.scanning = true;
  return Reply::Good();
}

// The bytes after an end of page on a model that carries on: what comes next in this scan,
// else the next sheet from the feeder, which then waits for the next SCAN.
void Continue(DeviceState& s, uint8_t* out, uint32_t n) {
  auto& scan = s.scan;
  ImageStream* next = nullptr;
  // A remaining stream of the same sheet, such as the rear after the front, goes first; the feeder
  // is asked once the sheet is used up.
  if (!scan.streams.empty()) {
    next = &scan.streams.front();
  } else {
    if (!scan.carried) {
      auto sheet = s.feeder.Take();
      // With no further sheet the rest of the buffer keeps the zeros ReadImage filled it with.
      if (!sheet) return;
      bool alternate = false;
      scan.carried.emplace(sheet->number, StreamsFor(s, sheet->number, alternate));
    }
    next = &scan.carried->second.front();
  }
  // The inner minimum keeps the subtraction from wrapping when the cursor is at the end. With 1000
  // valid bytes, the cursor at 900 and n of 300, take is 100.
  const uint64_t take =
      std::min<uint64_t>(n, next->ValidBytes() - std::min(next->cursor, next->ValidBytes()));
  next->Render(next->cursor, static_cast<uint32_t>(take), out);
  next->cursor += take;
}

Reply ReadImage(DeviceState& s, const Request& r) {
  auto& scan = s.scan;
  if (!scan.scanning) return Reply::Check(sense::kCommandSequence);
  // A jam stays and fails each further READ until SCAN or RELEASE UNIT resets it.
  if (scan.jam) return Reply::Check(*scan.jam);
  const bool residue = HasOption(s, option::kRm73Special);
  const uint32_t n = r.length;
  // After the last stream a READ still answers an end of page, with zero valid bytes.
  if (scan.streams.empty())
    return Reply::Check(protocol::EndOfPageSense(protocol::EndOfPageInformation(0, n, residue)));
  const size_t index = scan.alternate ? scan.reads++ % scan.streams.size() : 0;
  ImageStream& st = scan.streams[index];

  // A fault armed for a line this READ reaches cuts it there.
  const uint32_t firstLine = static_cast<uint32_t>(st.cursor / st.lineBytes);
  const uint32_t lastLine = static_cast<uint32_t>((st.cursor + n + st.lineBytes - 1) / st.lineBytes);
  auto fault = std::find_if(scan.lineFaults.begin(), scan.lineFaults.end(),
                            [&](const Fault& f) { return *f.line >= firstLine && *f.line < lastLine; });
  uint32_t limit = n;
  std::optional<Fault> fired;
  if (fault != scan.lineFaults.end()) {
    // Copied before the erase, which invalidates the iterator. A fault marked always stays armed
    // for later READs.
    fired = *fault;
    if (!fault->always) scan.lineFaults.erase(fault);
    limit = static_cast<uint32_t>(std::min<uint64_t>(n, uint64_t{*fired->line} * st.lineBytes - st.cursor));
  }

  const uint64_t valid = std::min<uint64_t>(limit, st.ValidBytes() - std::min(st.cursor, st.ValidBytes()));
  std::vector<uint8_t> data(n, 0);
  st.Render(st.cursor, static_cast<uint32_t>(valid), data.data());
  // The cursor moves by the delivered bytes alone, so after a fault the next READ resumes at the
  // cut.
  st.cursor += valid;

  if (fired) {
    Reply reply = Reply::Good(std::move(data));
    switch (fired->kind) {
      // Short data and disconnect shorten the reply itself. The default branch keeps the full
      // length, with zeros behind the cut, and adds the sense.
      case FaultKind::kShortData:
        reply.data.resize(limit);
        break;
      case FaultKind::kDisconnect:
        reply.data.resize(limit);
        reply.disconnect = true;
        break;
      case FaultKind::kJam:
        scan.jam = fired->sense;
        [[fallthrough]];
      default:
        std::fill(reply.data.begin() + limit, reply.data.end(), 0);
        reply.check = fired->sense;
        break;
    }
    return reply;
  }

  // The READ was filled and paper remains. If it ended exactly at the last valid byte, the next
  // test separates a complete side from a sheet that was too short.
  if (valid == n && st.cursor < st.ValidBytes()) return Reply::Good(std::move(data));
  if (valid == n && st.validLines == st.lines) {
    // The side is complete and the sheet was long enough: no end of page.
    if (!scan.alternate && st.cursor == st.TotalBytes()) scan.streams.pop_front();
    return Reply::Good(std::move(data));
  }
  // The sheet ends in this READ (or ended before it).
  const uint32_t validBytes = static_cast<uint32_t>(valid);
  // st refers to the front element, so it must not be used after this pop. Alternating scans keep
  // both streams, because the index counts on a fixed number of them.
  if (!scan.alternate) scan.streams.pop_front();
  if (HasOption(s, option::kCarryNextPage) && !scan.alternate && validBytes < n)
    Continue(s, data.data() + validBytes, n - validBytes);
  Reply reply = Reply::Good(std::move(data));
  // Takes the bytes of the ended page, without those Continue added, so the host can find where
  // the page stops inside the buffer.
  reply.check = protocol::EndOfPageSense(protocol::EndOfPageInformation(validBytes, n, residue));
  return reply;
}

// The background raster: lines of the bare feed path in the window's mode, as wide as
// INQUIRY bytes 85-86 at the window's resolution, colour as three planes.
Reply ReadBackground(DeviceState& s, const Request& r) {
  std::vector<uint8_t> data(r.length);
  if (!s.window) {
    for (uint32_t i = 0; i < r.length; ++i) data[i] = BackgroundAt(i).g;
    return Reply::Good(std::move(data));
  }
  protocol::WindowDescription w = *s.window;
  const uint32_t width =
      std::max<uint32_t>(1, protocol::Be16(&s.inquiry[protocol::inquiry::kBackgroundWidth]) * w.XRes / 300u);
  const ScanFormat f = ScanFormat::Of(w, true);
  const uint32_t bits = f.Valid() ? f.bitsPerChannel * f.channels : 8;
  // For 2550 pixels of 24 bits this gives 7650 bytes. The lower bound of 1 keeps a tiny width from
  // producing an empty line.
  w.SetLineBytes(std::max<uint32_t>(1, bits * width / 8));
  w.YStart = 0xFFFFFF;  // past any sheet: the renderer sees the background only
  SideRenderer background(w, s.colour, true, {}, nullptr, s.paper.size);
  if (!background.Format().Valid()) return Reply::Check(sense::kInvalidParameter);
  std::vector<uint8_t> line(background.LineBytes());
  for (uint32_t at = 0, y = 0; at < r.length; at += background.LineBytes(), ++y) {
    background.Line(y, line.data());
    std::memcpy(&data[at], line.data(), std::min<size_t>(line.size(), r.length - at));
  }
  return Reply::Good(std::move(data));
}

// A carried sheet has left the feeder but will still be scanned, so it counts as paper.
Reply MediaCheck(DeviceState& s, const Request&) {
  return Reply::Good({static_cast<uint8_t>(s.feeder.PaperPresent() || s.scan.carried ? 1 : 0)});
}

}  // namespace

void ImageStream::Render(uint64_t offset, uint32_t n, uint8_t* out) const {
  for (uint64_t at = offset; at < offset + n;) {
    const auto index = static_cast<uint32_t>(at / lineBytes);
    const uint64_t within = at % lineBytes;
    const uint64_t take = std::min<uint64_t>(lineBytes - within, offset + n - at);
    const SideRenderer& side = *sides[index % sides.size()];
    const auto sideLine = index / static_cast<uint32_t>(sides.size());
    if (take == lineBytes) {
      side.Line(sideLine, out + (at - offset));
    } else {
      // A READ often ends inside a line and the next one continues there, so the last partial line
      // is kept and not rendered twice. The cache belongs to the stream, so one stream must not be
      // rendered from two threads at once.
      if (partialLine != index) {
        partial.resize(lineBytes);
        side.Line(sideLine, partial.data());
        partialLine = index;
      }
      std::memcpy(out + (at - offset), partial.data() + within, take);
    }
    at += take;
  }
}

void AddScanCommands(CommandTable& t) {
  t.Add(opcode::kSetWindow, SetWindow);
  t.Add(opcode::kReserveUnit, ReserveUnit);
  t.Add(opcode::kReleaseUnit, ReleaseUnit);
  t.Add(opcode::kScan, Scan);
  t.Add(opcode::kMediaCheck, MediaCheck);
  t.AddRead(dtc::kImage, ReadImage);
  t.AddRead(dtc::kBackground, ReadBackground);
}

}  // namespace trx9::sim
