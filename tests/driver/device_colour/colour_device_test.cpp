// SPDX-License-Identifier: MIT
// Tone tables, the colour matrix, convolution and calibration as an application reaches
// them: a child process loads the built library and calls its exports; the simulator runs
// in this process and its command log shows what went over the wire. Scan parameters have
// not been set through the exports, so the driver works with zeros: line art, no filter.
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <numeric>

#include <gtest/gtest.h>

#include "guard_objects.h"
#include "sim_command_log.h"
#include "simulator.h"
#include "temp_dir.h"
#include "trx9driver.h"

namespace trx9 {
namespace {

// Each check in a child body has its own number, which becomes the child's exit status and so the
// value Run returns: a test that reports 5 instead of 0 stopped at check 5. _exit ends the child
// at once, without running the exit handlers and static destructors it inherited from the test
// runner.
#define CHILD_CHECK(n, cond) \
  if (!(cond)) _exit(n)

// Is() is given one of these opcodes together with the data type code, so the same code can be
// told apart as a read or a send.
constexpr uint8_t kRead = 0x28, kSend = 0x2A;
constexpr uint32_t kSensorPixels = 5100;  // 8.5 inches at 600 dpi

// Lives in the child process. The wrappers look their export up by name on every call, so they
// reach the built library just as an application would, with no link-time dependency on it.
class Library {
 public:
  // RTLD_NOW resolves every symbol while loading, so a library with an unresolved symbol fails
  // here and not halfway through a test.
  Library() : handle_(dlopen(TRX9_DRIVER_LIBRARY, RTLD_NOW | RTLD_LOCAL)) {}
  ~Library() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  // dlsym yields a bare address, so F must spell out the export's exact signature; neither
  // compiler nor loader checks it.
  template <typename F>
  F* Get(const char* name) {
    return reinterpret_cast<F*>(dlsym(handle_, name));
  }
  BOOL Initialize() { return Get<BOOL()>("InitializeDriver")(); }
  // The three other outputs are passed as null. Status starts at 0, so 0 is also the answer if the
  // export leaves it untouched.
  DWORD Status() {
    DWORD status = 0;
    Get<BOOL(void*, void*, void*, DWORD*)>("GetScannerStatusEx")(nullptr, nullptr, nullptr, &status);
    return status;
  }
  BOOL SetGammaTable(BYTE* t, BYTE colour) {
    return Get<BOOL(BYTE*, BYTE, DWORD)>("SetGammaTable")(t, colour, 256);
  }
  BOOL SetColorMatrix(ColorMatrix* m) { return Get<BOOL(ColorMatrix*)>("SetColorMatrix")(m); }
  BOOL GetColorMatrix(ColorMatrix* m) { return Get<BOOL(ColorMatrix*)>("GetColorMatrix")(m); }
  BOOL DoCalibration() { return Get<BOOL(DWORD, DWORD, DWORD)>("DoCalibration")(0, 0, 0); }
  BOOL ReadPRNURaw(BYTE* b, DWORD n) { return Get<BOOL(BYTE*, DWORD)>("ReadPRNURaw")(b, n); }

 private:
  void* handle_;
};

// High byte first, as the matrix coefficients and the 16-bit tone tables travel: 0x04 0xFF reads
// as 0x04FF. The caller makes sure that at + 1 is inside the buffer.
uint16_t Be16(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}
// Low byte first, as the calibration gains travel: 0x00 0x40 reads as 0x4000.
uint16_t Le16(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}
using test::Is;
using test::Length;
using test::Qualifier;

// The test process hosts the simulator and the forked child hosts the driver. They meet through
// the environment variables, which the child inherits, and through the registry file, which
// carries the simulator's port.
class ColourDevice : public ::testing::Test {
 protected:
  // The variables must be set before Run forks. The process id and the counter make the instance
  // name differ between test processes and between fixtures in one process, as in colour4711x0 and
  // colour4711x1.
  ColourDevice()
      : registry_("TRX9_REGISTRY", dir_.File("registry.reg")),
        sysdir_("TRX9_SYSDIR", dir_.path()),
        windir_("TRX9_WINDIR", dir_.path()),
        instance_("TRX9_INSTANCE", "colour" + std::to_string(getpid()) + "x" + std::to_string(counter_++)) {}
  ~ColourDevice() override {
    // A destructor body runs before the members go, so the environment variables and the directory
    // are still in place here.
    test::RemoveGuardObjects();
  }

  // `options`: the device row's option bits, given the way a user adds a row.
  void Start(uint16_t model, std::optional<uint32_t> options = std::nullopt) {
    // A test may call Start several times. Each call brings up a new simulator, so the command log
    // starts afresh with it.
    if (sim_) sim_->Stop();
    sim::Simulator::Options o;
    o.models = {model};
    // No fixed port is asked for; the one in use is read back with Port() below and written into
    // the registry text.
    o.port = 0;
    sim_ = std::make_unique<sim::Simulator>(o);
    std::string error;
    ASSERT_TRUE(sim_->Start(&error)) << error;
    std::string extra;
    if (options) {
      char row[64];
      // Model 2 with options 0x800 gives "Device0"="1209:0002:256:00000800". Without options no
      // such line is written.
      std::snprintf(row, sizeof row, "\"Device0\"=\"1209:%04X:256:%08X\"\r\n", model, *options);
      extra = row;
    }
    // Rewritten on every Start because the port can change. The device row has to follow the key
    // line, since values belong to the key above them.
    dir_.Write("registry.reg",
               "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\Software\\Norwenta\\TWAIN]\r\n\"SAVEPATH\"=\"" +
                   dir_.path() + "/\"\r\n\"DEBUGLEVEL\"=dword:00000003\r\n\"USBIP\"=\"127.0.0.1:" +
                   std::to_string(sim_->Port()) + "\"\r\n" + extra);
  }
  // Returns 0 when the body ran to its end, the check number when a CHILD_CHECK failed, and 100
  // plus the signal when the child was killed, so a SIGSEGV (11) shows as 111. After fork the
  // child has just the calling thread, so the simulator keeps serving from the parent and the body
  // must reach it through the driver.
  static int Run(const std::function<void()>& body) {
    // Output still buffered at the fork would exist in both processes and could be printed twice.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      body();
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
  }
  // What went out after start-up, which ends with INQUIRY.
  std::vector<sim::CommandRecord> AfterStartUp() {
    // The search runs from the back, so it finds the last INQUIRY, and base() of that reverse
    // iterator is the element after it: a log of A, INQUIRY, B, C yields B, C. Without any INQUIRY
    // base() is the start, so the whole log is returned and the failure is recorded.
    auto log = sim_->Device(0).CommandLog();
    auto last = std::find_if(log.rbegin(), log.rend(), [](const auto& c) { return c.Opcode() == 0x12; });
    EXPECT_NE(last, log.rend()) << "no start-up";
    return {last.base(), log.end()};
  }
  std::string Log() { return dir_.Read("TRX9Dbg.txt"); }

  static inline int counter_ = 0;
  // Members are built in declaration order, and the variables below take their values from dir_,
  // so it must stay ahead of them.
  test::TempDir dir_;
  test::ScopedEnv registry_, sysdir_, windir_, instance_;
  std::unique_ptr<sim::Simulator> sim_;
};

TEST_F(ColourDevice, ColourZeroSendsThreeEightBitTables) {
  Start(0x0001);  // ASIC type 129
  ASSERT_EQ(Run([] {
              Library d;
              CHILD_CHECK(1, d.Initialize());
              BYTE table[256];
              // An identity table, table[i] = i, makes the expected result easy to work out at any
              // index.
              std::iota(table, table + 256, 0);
              CHILD_CHECK(2, d.SetGammaTable(table, 0));
            }),
            0);
  auto sent = AfterStartUp();
  ASSERT_EQ(sent.size(), 3u);
  // One call with colour 0 becomes three sends with qualifiers 0, 1 and 2, each carrying the whole
  // table.
  for (uint16_t q = 0; q < 3; ++q) {
    EXPECT_TRUE(Is(sent[q], kSend, 0x81));
    EXPECT_EQ(Qualifier(sent[q]), q);
    EXPECT_EQ(sent[q].status, sim::kStatusGood);
    ASSERT_EQ(sent[q].dataOut.size(), 256u);
    // Entry 0x10 held 0x10, and 0xFF - 0x10 = 0xEF.
    EXPECT_EQ(sent[q].dataOut[0x10], 0xEF);  // line art takes the complement
  }
  // Matched letter for letter, spelling included, so rewording the driver's message breaks this
  // test.
  EXPECT_NE(Log().find("AP set Color 0 --> I resend it with 3 seperate colors"), std::string::npos);
}

TEST_F(ColourDevice, WidePathMatrixTablesAndConvolution) {
  Start(0x0002);  // ASIC type 132, colour matrix
  ASSERT_EQ(Run([] {
              Library d;
              CHILD_CHECK(1, d.Initialize());
              BYTE table[256];
              std::iota(table, table + 256, 0);
              CHILD_CHECK(2, d.SetGammaTable(table, 2));
              ColorMatrix m{3, {{-10000, 12500, 0}, {0, 10000, 0}, {0, 0, 10000}}};
              CHILD_CHECK(3, d.SetColorMatrix(&m));
              // The call changes the caller's matrix: the -10000 passed in is 10000 afterwards. A
              // caller who wants to send the same matrix again has to fill it in anew.
              CHILD_CHECK(4, m.Matrix[0][0] == 10000);
              ColorMatrix back;
              CHILD_CHECK(5, d.GetColorMatrix(&back));
              // The sign did reach the device, since the read-back has -10000 where the caller's
              // copy lost it.
              CHILD_CHECK(6, back.wCount == 3 && back.Matrix[0][0] == -10000);
              // 10000 corresponds to 1024 on the wire. 12500 went out as 0x04FF, which is 1279,
              // and 1279 * 10000 / 1024 is 12490 after truncation.
              CHILD_CHECK(7, back.Matrix[0][1] == 12490);
              CHILD_CHECK(8, back.Matrix[2][2] == 10000);
              CHILD_CHECK(9, d.Get<BOOL(int8_t, int8_t, int8_t, int8_t, int8_t, BYTE)>("SetConvolution")(
                                 -3, 2, 0, 0, 1, 9));
            }),
            0);
  auto sent = AfterStartUp();
  ASSERT_EQ(sent.size(), 5u);
  // No matrix set yet: the monochrome default goes first (FW ScanMode 0).
  ASSERT_TRUE(Is(sent[0], kSend, 0x83));
  EXPECT_EQ(Be16(sent[0].dataOut, 0), 0x0266);
  ASSERT_TRUE(Is(sent[1], kSend, 0x81));
  // Colour 2 goes out with qualifier 1, as colour numbers for single tables start at 1 and
  // qualifiers at 0.
  EXPECT_EQ(Qualifier(sent[1]), 1);
  ASSERT_EQ(sent[1].dataOut.size(), 512u);
  // Entries are two bytes wide, so entry 0x10 starts at byte 32. Its complement 0xEF fills both
  // bytes, giving 0xEFEF.
  EXPECT_EQ(Be16(sent[1].dataOut, 2 * 0x10), 0xEFEF);  // widened, upside down for line art
  ASSERT_TRUE(Is(sent[2], kSend, 0x83));
  // -10000 is sent as sign and magnitude: 0x0400 (1024) with bit 0x1000 set.
  EXPECT_EQ(Be16(sent[2].dataOut, 0), 0x1400);
  EXPECT_EQ(Be16(sent[2].dataOut, 2), 0x04FF);
  EXPECT_TRUE(Is(sent[3], kRead, 0x83));
  ASSERT_TRUE(Is(sent[4], kSend, 0x89));
  // The five signed arguments -3, 2, 0, 0, 1 go out in reverse order, with -3 as 0x83, that is bit
  // 0x80 plus the magnitude 3. The final 9 keeps its place at the end.
  EXPECT_EQ(sent[4].dataOut, (std::vector<uint8_t>{1, 0, 0, 2, 0x83, 9}));
  for (const auto& c : sent) EXPECT_EQ(c.status, sim::kStatusGood);
}

TEST_F(ColourDevice, MissingCapabilitiesAnswer151WithNothingOnTheWire) {
  Start(0x0003);  // neither calibration, colour matrix nor PRNU
  ASSERT_EQ(Run([] {
              Library d;
              CHILD_CHECK(1, d.Initialize());
              ColorMatrix m{3, {{10000, 0, 0}, {0, 10000, 0}, {0, 0, 10000}}};
              CHILD_CHECK(2, !d.SetColorMatrix(&m));
              // Status is read straight after each refused call, so every 151 belongs to the call
              // before it.
              CHILD_CHECK(3, d.Status() == 151);
              CHILD_CHECK(4, !d.DoCalibration());
              CHILD_CHECK(5, d.Status() == 151);
              BYTE raw[64];
              CHILD_CHECK(6, !d.ReadPRNURaw(raw, sizeof raw));
              CHILD_CHECK(7, d.Status() == 151);
            }),
            0);
  // The refusals come from the driver itself: not one command followed start-up.
  EXPECT_TRUE(AfterStartUp().empty());
}

// The simulator's white reference puts pixel p at target × 256 >> (p mod 3), the last
// pixel dead, and one dark and two bright outliers among each pixel's ten lines.
TEST_F(ColourDevice, CalibrationGainsFollowTheWhiteReference) {
  struct Case {
    uint16_t model;
    std::optional<uint32_t> options;
    uint8_t rawType;
    uint32_t rawBytes;
    // One SEND of gains is expected for each entry, in this order.
    std::vector<uint16_t> qualifiers;
  };
  // The raw read is 2 * 5100 * 30 = 306000 bytes in the first case and 5100 * 30 = 153000 in the
  // other two.
  const Case cases[] = {
      {0x0002, 0x800, 0x62, 2 * kSensorPixels * 30, {0, 1, 2}},  // 16-bit samples, three planes
      {0x0001, std::nullopt, 0x61, kSensorPixels * 30, {2}},     // monochrome
      {0x0001, 0x800, 0x62, kSensorPixels * 30, {2}},            // colour data, one plane
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "model " << c.model);
    Start(c.model, c.options);
    ASSERT_EQ(Run([] {
                Library d;
                CHILD_CHECK(1, d.Initialize());
                CHILD_CHECK(2, d.DoCalibration());
                // The second call still succeeds but sends just the READ of the format, which is
                // the last command checked below.
                CHILD_CHECK(3, d.DoCalibration());  // calibrated now: the format says so
              }),
              0);
    auto sent = AfterStartUp();
    // Format, raw data and the second call's format make three; the gain sends come on top, so six
    // commands for three planes and four for one.
    ASSERT_EQ(sent.size(), 3 + c.qualifiers.size());
    EXPECT_TRUE(Is(sent[0], kRead, 0x60));
    EXPECT_TRUE(Is(sent[1], kRead, c.rawType));
    EXPECT_EQ(Length(sent[1]), c.rawBytes);
    for (size_t i = 0; i < c.qualifiers.size(); ++i) {
      const auto& send = sent[2 + i];
      ASSERT_TRUE(Is(send, kSend, 0x82));
      EXPECT_EQ(Qualifier(send), c.qualifiers[i]);
      EXPECT_EQ(send.status, sim::kStatusGood) << send.note;
      ASSERT_EQ(send.dataOut.size(), 2 * kSensorPixels);
      for (uint32_t p : {0u, 1u, 2u, 3u, 1000u, 2500u, kSensorPixels - 2}) {
        // Half the brightness needs twice the gain: 0x4000 for p mod 3 = 0, 0x8000 for 1, and
        // 0x10000 for 2, which is held at 0xFFFF to fit 16 bits. Pixel 1000 leaves remainder 1 and
        // so expects 0x8000. Exact values also show that the outlier lines have no influence.
        uint16_t expected = p % 3 == 0 ? 0x4000 : p % 3 == 1 ? 0x8000 : 0xFFFF;
        EXPECT_EQ(Le16(send.dataOut, 2 * p), expected) << "pixel " << p;
      }
      EXPECT_EQ(Le16(send.dataOut, 2 * (kSensorPixels - 1)), 0xFFFF);  // dead pixel
    }
    EXPECT_TRUE(Is(sent.back(), kRead, 0x60));
  }
  EXPECT_NE(Log().find("Calibration is no need"), std::string::npos);
}

TEST_F(ColourDevice, DeviceErrorsLeaveTheDriverUsable) {
  Start(0x0002);
  // One fault for the gain SEND and one for the matrix READ. Each hits the first matching command,
  // so the repeated call in the child goes through.
  for (uint8_t op : {kSend, kRead}) {
    sim::Fault f;
    f.kind = sim::FaultKind::kSense;
    f.opcode = op;
    f.dataType = op == kSend ? 0x82 : 0x83;
    f.sense = {5, 0x26, 0x00};  // invalid field: 116
    sim_->Device(0).InjectFault(f);
  }
  ASSERT_EQ(Run([] {
              Library d;
              CHILD_CHECK(1, d.Initialize());
              CHILD_CHECK(2, !d.DoCalibration());
              CHILD_CHECK(3, d.Status() == 116);
              // The failed attempt must not count as a finished calibration, or the driver could
              // not be brought back without a restart.
              CHILD_CHECK(4, d.DoCalibration());
              ColorMatrix m;
              CHILD_CHECK(5, !d.GetColorMatrix(&m));
              CHILD_CHECK(6, d.Status() == 116);
              CHILD_CHECK(7, d.GetColorMatrix(&m));
              CHILD_CHECK(8, m.Matrix[1][1] == 10000);  // the device's power-on identity
            }),
            0);
}

TEST_F(ColourDevice, ReadOutsOnTheWire) {
  Start(0x0002);
  ASSERT_EQ(Run([] {
              Library d;
              CHILD_CHECK(1, d.Initialize());
              BYTE geometry[32] = {};
              CHILD_CHECK(2, d.Get<BOOL(BYTE*)>("ReadCaliFormat")(geometry));
              // The pixel count is big-endian in the first two bytes: 0x13 0xEC is 5100.
              CHILD_CHECK(3, (geometry[0] << 8 | geometry[1]) == kSensorPixels && geometry[3] == 6);
              CHILD_CHECK(4, d.Get<BOOL()>("EraseIRBaseValue")());
              BYTE raw[300] = {};
              CHILD_CHECK(5, d.ReadPRNURaw(raw, sizeof raw));
              CHILD_CHECK(6, raw[0] == 64 && raw[1] == 65);
              BYTE background[16];
              // Filled with a value other than the expected 0, so the zeros checked below must
              // have been written by the call.
              std::memset(background, 0x55, sizeof background);
              CHILD_CHECK(7, d.Get<BOOL(BYTE*, DWORD)>("GetBackgroundRaster")(background, sizeof background));
              CHILD_CHECK(8, background[0] == 0 && background[15] == 0);  // line art: padding only
              RawDataInfo info{};
              info.byMode = 1;
              CHILD_CHECK(9, d.Get<BOOL(RawDataInfo*)>("GetRawDataInfo")(&info));
              CHILD_CHECK(10, info.dwKind == 3);
            }),
            0);
  auto sent = AfterStartUp();
  // Five exports produce six commands, so the order below matters when one of them changes what it
  // sends.
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_TRUE(Is(sent[0], kRead, 0x70));
  ASSERT_TRUE(Is(sent[1], kSend, 0xA3));
  EXPECT_EQ(sent[1].dataOut, std::vector<uint8_t>(8, 0));
  ASSERT_TRUE(Is(sent[2], kRead, 0x71));
  EXPECT_EQ(Length(sent[2]), 300u);
  EXPECT_TRUE(Is(sent[3], kRead, 0x70));
  EXPECT_TRUE(Is(sent[4], kRead, 0x90));
  ASSERT_TRUE(Is(sent[5], kRead, 0x71));
  // Bytes 4 and 5 of the command hold the qualifier, high byte first, here 0x1200.
  EXPECT_EQ(sent[5].cdb[4], 0x12);
  EXPECT_EQ(sent[5].cdb[5], 0x00);
  // 6 * 5100 = 30600 bytes, the same 6 and 5100 that ReadCaliFormat returned above.
  EXPECT_EQ(Length(sent[5]), 6 * kSensorPixels);
  for (const auto& c : sent) EXPECT_EQ(c.status, sim::kStatusGood);
}

}  // namespace
}  // namespace trx9
