// SPDX-License-Identifier: MIT
// NVM, flash RAM, the front panel and the mechanics as an application reaches them: a child
// process loads the built library and calls its exports, the simulator runs in this process
// and its command log shows what went over the wire. The motor ramp exchange, which only
// StartScan runs, is driven directly over the real USB transport.
#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <type_traits>

#include <gtest/gtest.h>

#include "diag/settings.h"
#include "diag/status.h"
#include "guard_objects.h"
#include "pages/page_buffer.h"
#include "scanner/ramp.h"
#include "sim_command_log.h"
#include "simulator.h"
#include "temp_dir.h"
#include "transport/device_table.h"
#include "transport/usb_io.h"
#include "trx9driver.h"

namespace trx9 {
namespace {

// The case a child is running, named when one of its checks fails.
const char* g_childCase = "";

// A failed check in the child names itself on stderr and ends the child with 1.
#define CHILD_CHECK(cond)                                                             \
  do {                                                                                \
    if (!(cond)) {                                                                    \
      std::fprintf(stderr, "%s:%d: %s %s\n", __FILE__, __LINE__, g_childCase, #cond); \
      _exit(1);                                                                       \
    }                                                                                 \
  } while (0)

// Together with a data type code these pick commands from the log: 0x28 with 0x69 reads the NVM
// record, 0x2A with 0x85 sends it.
constexpr uint8_t kRead = 0x28, kSend = 0x2A;
using Bytes = std::vector<uint8_t>;

// For use in the child alone, since a failed load, initialisation or lookup ends the whole process
// through CHILD_CHECK.
class Driver {
 public:
  Driver() : handle_(dlopen(TRX9_DRIVER_LIBRARY, RTLD_NOW | RTLD_LOCAL)) {
    CHILD_CHECK(handle_ != nullptr);
    CHILD_CHECK(Call<BOOL()>("InitializeDriver"));
  }
  ~Driver() { dlclose(handle_); }
  // F is the export's signature and has to be written out by the caller. The argument types are
  // deduced separately and converted at the call, so a plain 9 becomes a BYTE when F is
  // BOOL(BYTE). A missing export ends the child with its check printed.
  template <typename F, typename... A>
  std::invoke_result_t<F*, A...> Call(const char* name, A... args) {
    auto* f = reinterpret_cast<F*>(dlsym(handle_, name));
    CHILD_CHECK(f != nullptr);
    return f(args...);
  }
  DWORD Status() {
    DWORD status = 0;
    Call<BOOL(void*, void*, void*, DWORD*)>("GetScannerStatusEx", nullptr, nullptr, nullptr, &status);
    return status;
  }
  bool ReadNvm(NVMData& d) { return Call<BOOL(NVMData*)>("ReadNVMData", &d); }

 private:
  void* handle_;
};

using test::Is;
using test::Length;
using test::Qualifier;

// The driver runs in a forked child and the simulator here, joined by the inherited environment
// and the port in the registry file. Checks on results belong in the child body; checks on the
// wire belong after Run, where the command log is at hand.
class ServicesDevice : public ::testing::Test {
 protected:
  ServicesDevice()
      : registry_("TRX9_REGISTRY", dir_.File("registry.reg")),
        sysdir_("TRX9_SYSDIR", dir_.path()),
        windir_("TRX9_WINDIR", dir_.path()),
        tmp_("TMPDIR", dir_.path()),
        instance_("TRX9_INSTANCE", "services" + std::to_string(getpid()) + "x" + std::to_string(counter_++)) {
  }
  ~ServicesDevice() override {
    // The ramp tests open the transport in this process, so the current device row has to be reset
    // here as well as the guard objects.
    test::RemoveGuardObjects();
    SetCurrentDeviceConfig(nullptr);
  }
  // Each call replaces the simulator, and with it the command log, the stored NVM and any pending
  // faults. `paper` is the number of sheets in the feeder.
  void Start(uint16_t model, uint32_t paper = 0) {
    if (sim_) sim_->Stop();
    sim::Simulator::Options o;
    o.models = {model};
    o.port = 0;
    o.paper = paper;
    sim_ = std::make_unique<sim::Simulator>(o);
    std::string error;
    ASSERT_TRUE(sim_->Start(&error)) << error;
    dir_.Write("registry.reg",
               "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\Software\\Norwenta\\TWAIN]\r\n\"SAVEPATH\"=\"" +
                   dir_.path() + "/\"\r\n\"DEBUGLEVEL\"=dword:00000003\r\n\"USBIP\"=\"127.0.0.1:" +
                   std::to_string(sim_->Port()) + "\"\r\n");
  }
  // Runs `body` in a child with a freshly initialised driver; 0 when every check held.
  // When the child calls Ready(), `whenReady` runs here while the child goes on.
  int Run(const std::function<void(Driver&)>& body, const std::function<void()>& whenReady = nullptr) {
    // The pipe carries a single byte from child to parent, the signal sent by Ready().
    int ready[2];
    if (pipe(ready) != 0) return -1;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      close(ready[0]);
      // Kept in a static so that bodies without a capture can call Ready(). The assignment happens
      // in the child's copy and does not reach the parent.
      readyFd_ = ready[1];
      Driver d;
      body(d);
      _exit(0);
    }
    // The parent must give up its own write end. Otherwise the read below would wait for ever when
    // the child ends without calling Ready(), because end of file comes only after every write end
    // is closed.
    close(ready[1]);
    char byte;
    // Blocks until the child signals or exits. A signal gives 1 and runs the callback; an exit
    // gives 0 and skips it.
    if (read(ready[0], &byte, 1) == 1 && whenReady) whenReady();
    close(ready[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // 0 is success, 1 a failed check, and 100 plus the signal number a crash, such as 111 for
    // SIGSEGV.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
  }
  // Call it once per Run at most: the parent closes its end after the first byte, and a later
  // write could then kill the child with SIGPIPE.
  static void Ready() { CHILD_CHECK(write(readyFd_, "r", 1) == 1); }
  std::vector<sim::CommandRecord> Commands() { return sim_->Device(0).CommandLog(); }
  // Searches everything since Start, start-up traffic included, and keeps the order in which the
  // commands arrived.
  std::vector<sim::CommandRecord> Commands(uint8_t op, uint8_t code) {
    std::vector<sim::CommandRecord> out;
    for (const auto& c : Commands()) {
      if (Is(c, op, code)) out.push_back(c);
    }
    return out;
  }
  // Leave `code` empty for commands that have no data type, such as the paper feed.
  static sim::Fault SenseFault(uint8_t op, std::optional<uint8_t> code, sim::Sense sense) {
    sim::Fault f;
    f.kind = sim::FaultKind::kSense;
    f.opcode = op;
    f.dataType = code;
    f.sense = sense;
    return f;
  }

  static inline int counter_ = 0;
  static inline int readyFd_ = -1;
  // Must stay ahead of the variables below, whose values are taken from it during construction.
  test::TempDir dir_;
  test::ScopedEnv registry_, sysdir_, windir_, tmp_, instance_;
  std::unique_ptr<sim::Simulator> sim_;
};

TEST_F(ServicesDevice, NvmInitialiseTestAndCheck) {
  struct Case {
    uint16_t model;
    Bytes initQualifiers;  // of the SENDs of InitializeNVM
    uint32_t readLength;   // of READ 0x69
  };
  // Model 0x0006 needs two sends to initialise, with qualifiers 1 and 2, and model 0x0004 has a
  // record one byte shorter than the others.
  for (const Case& c : {Case{0x0001, {0}, 128}, Case{0x0006, {1, 2}, 128}, Case{0x0004, {0}, 127}}) {
    SCOPED_TRACE(c.model);
    Start(c.model);
    // A short record is refused before anything goes out.
    EXPECT_EQ(Run([](Driver& d) {
                // The first field is the size of the record: 39 is refused with status 151, while
                // the 40 used further down is accepted.
                InitNVMData init{39, "X", ""};
                CHILD_CHECK(!d.Call<BOOL(InitNVMData*)>("InitializeNVM", &init));
                CHILD_CHECK(d.Status() == 151);
              }),
              0);
    EXPECT_TRUE(Commands(kRead, 0x69).empty());
    EXPECT_TRUE(Commands(kSend, 0x85).empty());

    EXPECT_EQ(Run([](Driver& d) {
                // Read before initialising, to tell the fields that are kept from those that are
                // reset.
                NVMData before{};
                CHILD_CHECK(d.ReadNvm(before));
                InitNVMData init{40, "FRESH-1", "EN-1"};
                CHILD_CHECK(d.Call<BOOL(InitNVMData*)>("InitializeNVM", &init));
                NVMData after{};
                CHILD_CHECK(d.ReadNvm(after));
                std::time_t now = std::time(nullptr);
                std::tm today{};
                localtime_r(&now, &today);
                CHILD_CHECK(std::strcmp(after.SN, "FRESH-1") == 0);
                CHILD_CHECK(after.BornYear == today.tm_year + 1900 && after.BornMonth == today.tm_mon + 1 &&
                            after.BornDay == today.tm_mday);
                // Initialising keeps three of the edge offsets as they were and sets the flatbed
                // side edge to -2.
                CHILD_CHECK(after.LeadingEdgeFletbed == before.LeadingEdgeFletbed &&
                            after.SideEdgeFletbed == -2 &&
                            after.SideEdgeADFFrontPage == before.SideEdgeADFFrontPage &&
                            after.SideEdgeADFRearPage == before.SideEdgeADFRearPage);
                // The counter is first shown to be non-zero, or finding 0 afterwards would prove
                // nothing.
                CHILD_CHECK(before.ADFSingleModeScanCount != 0 && after.ADFSingleModeScanCount == 0 &&
                            after.RollerCount == 0 && after.JamCount == 0 && after.PowerSavingTime == 0);

                // The test pattern goes out and comes back; the record is as it was afterwards.
                CHILD_CHECK(d.Call<BOOL()>("TestNVM"));
                NVMData again{};
                CHILD_CHECK(d.ReadNvm(again));
                // TestNVM overwrites the record with its pattern, so it must put the old contents
                // back; comparing the whole structure catches any field it misses.
                CHILD_CHECK(std::memcmp(&again, &after, sizeof again) == 0);

                // The serial number decides: FRESH-1 was stored above and is accepted, FRESH-2 is
                // not.
                InitNVMData same{40, "FRESH-1", ""}, other{40, "FRESH-2", ""};
                CHILD_CHECK(d.Call<BOOL(InitNVMData*)>("CheckNVMData", &same));
                CHILD_CHECK(!d.Call<BOOL(InitNVMData*)>("CheckNVMData", &other));
              }),
              0);
    auto sends = Commands(kSend, 0x85);
    // The two extra sends are TestNVM's pattern and the restored record, so model 0x0006 makes
    // four in all. CheckNVMData sends nothing.
    ASSERT_EQ(sends.size(), c.initQualifiers.size() + 2);
    for (size_t i = 0; i < c.initQualifiers.size(); ++i) EXPECT_EQ(Qualifier(sends[i]), c.initQualifiers[i]);
    // Later writes use the last qualifier of the initialisation, which is 2 for model 0x0006 and 0
    // for the other two.
    const uint16_t writeQualifier = c.initQualifiers.back();
    EXPECT_EQ(Qualifier(sends.back()), writeQualifier);
    // The test record's dates on the wire, big-endian: 7/1/8 and 9/6/2.
    const auto& pattern = sends[c.initQualifiers.size()].dataOut;
    EXPECT_EQ(Bytes(pattern.begin() + 0x1C, pattern.begin() + 0x28),
              (Bytes{0, 7, 0, 1, 0, 8, 0, 9, 0, 6, 0, 2}));
    for (const auto& r : Commands(kRead, 0x69)) EXPECT_EQ(Length(r), c.readLength);
  }
}

TEST_F(ServicesDevice, FlashRamInPiecesAndTheDebugDump) {
  Start(0x0001);
  EXPECT_EQ(Run([](Driver& d) {
              BYTE info[40] = {};
              CHILD_CHECK(d.Call<BOOL(BYTE*)>("ReadFlashRAMInfo", info));
              uint32_t flashSize, calibration;
              // The sizes sit at offsets 6 and 10, which need not be aligned for a 32-bit load, so
              // they are copied out.
              std::memcpy(&flashSize, info + 6, 4);
              std::memcpy(&calibration, info + 10, 4);
              CHILD_CHECK(flashSize == 320u * 1024);
              CHILD_CHECK((info[1] & 0x0C) == 0x0C);
              // Calibration takes info[0] * 5100 * 3 bytes. The check that info[0] is not 0 keeps
              // the equation from holding as 0 == 0.
              CHILD_CHECK(calibration == info[0] * 5100u * 3 && info[0] != 0);

              // Larger than the 32768 bytes one command carries: 70000 = 32768 + 32768 + 4464,
              // hence three reads.
              Bytes code(70000);
              CHILD_CHECK(d.Call<BOOL(BYTE*, DWORD, BYTE)>("ReadFlashRAMData", code.data(), 70000, 1));
              // The simulator's flash pattern. i * 7 alone repeats every 256 bytes, so every piece
              // would look alike; the i >> 9 term makes byte 32768 hold 64 where byte 0 holds 0,
              // and a piece fetched from the wrong offset is noticed.
              for (size_t i = 0; i < code.size(); ++i)
                CHILD_CHECK(code[i] == static_cast<uint8_t>(i * 7 + (i >> 9)));

              Bytes settings(40000);
              // 251 does not divide the piece size, so the second piece starts with 138 (32768 mod
              // 251) and not with 0. Pieces that were swapped or written to the same place would
              // show in the comparison.
              for (size_t i = 0; i < settings.size(); ++i) settings[i] = static_cast<uint8_t>(i % 251);
              CHILD_CHECK(d.Call<BOOL(BYTE*, DWORD, BYTE)>("WriteFlashRAMData", settings.data(), 40000, 2));
              Bytes back(40000);
              CHILD_CHECK(d.Call<BOOL(BYTE*, DWORD, BYTE)>("ReadFlashRAMData", back.data(), 40000, 2));
              CHILD_CHECK(back == settings);

              CHILD_CHECK(d.Call<BOOL()>("SaveFirmDebug"));
            }),
            0);
  auto reads = Commands(kRead, 0x6B);
  // Three for the code, two for reading the settings back and one for the debug dump.
  ASSERT_EQ(reads.size(), 3u + 2u + 1u);
  EXPECT_EQ(Length(reads[0]), 32768u);
  EXPECT_EQ(Length(reads[1]), 32768u);
  EXPECT_EQ(Length(reads[2]), 4464u);
  auto writes = Commands(kSend, 0x86);
  ASSERT_EQ(writes.size(), 2u);
  // The last piece carries just the remainder, 7232 bytes, and is not padded to full size.
  EXPECT_EQ(writes[1].dataOutLength, 40000u - 32768u);

  const std::string dump = dir_.Read("sorrel/firmDebug.txt");
  // rfind with position 0 can match at the start alone, so this tests for the prefix.
  EXPECT_EQ(dump.rfind("fw 0: motor ok, lamp ok\n", 0), 0u);
  EXPECT_EQ(dump.size(), Length(reads.back()));
  struct stat st {};
  ASSERT_EQ(stat(dir_.File("sorrel/firmDebug.txt").c_str(), &st), 0);
  // The mask leaves the permission bits: the owner may read and write, and nobody else has access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(dir_.Read("TRX9Dbg.txt").find("Read 6B 4464 bytes"), std::string::npos);
}

TEST_F(ServicesDevice, PushButtonRecordsAsTheApplicationReadsThem) {
  struct Case {
    uint16_t model;
    Bytes record;  // bytes 0 to 6
  };
  // The two models report the same press of button 3 in different layouts, but byte 0 is non-zero
  // in both, which the polling loop depends on.
  for (const Case& c : {Case{0x0001, {0x81, 3, 0, 0, 0, 0, 1}}, Case{0x0005, {3, 0, 0, 0, 0, 0, 9}}}) {
    SCOPED_TRACE(c.model);
    Start(c.model);
    // Done in a child of its own, so the 9 that the next child reads back must have been kept by
    // the device and not by the driver.
    EXPECT_EQ(Run([](Driver& d) { CHILD_CHECK(d.Call<BOOL(BYTE)>("SetLEDNumber", 9)); }), 0);
    const Bytes expected = c.record;
    EXPECT_EQ(Run(
                  [&expected](Driver& d) {
                    ButtonInfo info{};
                    CHILD_CHECK(d.Call<BOOL(ButtonInfo*)>("InitialButton", &info));
                    CHILD_CHECK(info.dwKind == 3 && info.wButtons != 0);
                    // Nothing pressed yet: a quiet record, and the event read stays pending.
                    BYTE record[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
                    CHILD_CHECK(d.Call<BOOL(BYTE*)>("ReadPushButton", record));
                    // Seven bytes are cleared and the eighth keeps its 0xEE, so ReadPushButton
                    // writes seven bytes and no more.
                    CHILD_CHECK(Bytes(record, record + 8) == (Bytes{0, 0, 0, 0, 0, 0, 0, 0xEE}));
                    // Signalled after the quiet record has been checked. Any earlier and the
                    // button press could arrive first and spoil that check.
                    Ready();
                    // The event travels the interrupt pipe: poll as an application does.
                    for (int i = 0; i < 100 && record[0] == 0; ++i) {
                      CHILD_CHECK(d.Call<BOOL(BYTE*)>("ReadPushButton", record));
                    }
                    CHILD_CHECK(Bytes(record, record + 7) == expected);
                    WORD state = 0;
                    // 131 is 0x83: button 3 with bit 0x80 set.
                    CHILD_CHECK(d.Call<BOOL(WORD*)>("CheckPushButton", &state) && state == 131);
                    BYTE led = 0;
                    CHILD_CHECK(d.Call<BOOL(BYTE*)>("ReadLEDNumber", &led) && led == 9);
                  },
                  [this] { sim_->Device(0).PressButton(3); }),
              0);
  }
}

TEST_F(ServicesDevice, MechanicsOnTheWire) {
  // One sheet in the feeder, so the first feed can succeed and the second cannot.
  Start(0x0001, 1);
  EXPECT_EQ(
      Run([](Driver& d) {
        // Starts at 9 so that both answers, 0 and 1, must come from the call.
        BYTE light = 9;
        CHILD_CHECK(d.Call<BOOL()>("LampOff"));
        CHILD_CHECK(d.Call<BOOL(BYTE*)>("GetLightStatus", &light) && light == 0);
        CHILD_CHECK(d.Call<BOOL()>("LampOn"));
        CHILD_CHECK(d.Call<BOOL(BYTE*)>("GetLightStatus", &light) && light == 1);

        CHILD_CHECK(d.Call<BOOL(WORD)>("SetPowerSaveTime", 30));
        NVMData nvm{};
        // The time set by one export shows up in the NVM record read by another, so the value went
        // to the device and back.
        CHILD_CHECK(d.ReadNvm(nvm) && nvm.PowerSavingTime == 30);

        BYTE accessories[2] = {0xEE, 0xEE};
        CHILD_CHECK(d.Call<BOOL(BYTE*, WORD)>("DetectOtherAccessories", accessories, 2));
        CHILD_CHECK(accessories[0] == 1 && accessories[1] == 1);

        CHILD_CHECK(d.Call<BOOL()>("DoPaperFeed"));
        CHILD_CHECK(!d.Call<BOOL()>("DoPaperFeed"));  // the feeder is empty now
        // Read before DoCancel, so that 105 is the result of the refused feed.
        CHILD_CHECK(d.Status() == 105);
        d.Call<void()>("DoCancel");

        CHILD_CHECK(d.Call<BOOL(WORD, WORD, BYTE)>("TuneScanLength", 1, 200, 0));
        CHILD_CHECK(d.Call<BOOL(WORD)>("SwitchStrip", 2));
        CHILD_CHECK(d.Call<BOOL(DWORD, DWORD)>("LeadingSideEdge", 0, 7));

        // The third and fifth values are the ones read back below, as the leading and side edge of
        // the feeder's front page.
        EdgeData edges{0, 0, 12, 0, -3, 0};
        CHILD_CHECK(d.Call<BOOL(EdgeData*, BYTE)>("SendEdgeData", &edges, 1));
        CHILD_CHECK(d.ReadNvm(nvm) && nvm.LeadingEgdeADFFrontPage == 12 && nvm.SideEdgeADFFrontPage == -3);

        CHILD_CHECK(d.Call<BOOL(WORD, BYTE)>("WriteAsicRegister", 0x0312, 0x5A));
        BYTE reg = 0;
        CHILD_CHECK(d.Call<BOOL(WORD, BYTE*)>("ReadAsicRegister", 0x0312, &reg) && reg == 0x5A);

        RawDataControl control{0x0102, 0, -1, 0, 4};
        CHILD_CHECK(d.Call<BOOL(RawDataControl*)>("SendRawDataControl", &control));
      }),
      0);
  // The first argument of TuneScanLength becomes the qualifier and the length is rescaled by 0.6,
  // so 200 goes out as 120, high byte first.
  EXPECT_EQ(Commands(kSend, 0x95).at(0).dataOut, (Bytes{0, 120}));
  EXPECT_EQ(Qualifier(Commands(kSend, 0x95).at(0)), 1);
  EXPECT_EQ(Qualifier(Commands(kSend, 0x97).at(0)), 2);
  // The 7 given to LeadingSideEdge is rescaled as well and leaves as the single byte 2.
  EXPECT_EQ(Commands(kSend, 0x94).at(0).dataOut, Bytes{2});
  EXPECT_EQ(Commands(kSend, 0xA2).at(0).dataOut, (Bytes{0, 30}));
  EXPECT_EQ(Commands(kSend, 0x88).back().dataOut, (Bytes{0, 0, 0x80, 0, 1, 0, 0, 0}));
  // 0x0102 is sent high byte first, and the 4 given last lands in byte 8.
  EXPECT_EQ(Commands(kSend, 0x93).back().dataOut, (Bytes{1, 2, 0, 0, 0, 0, 0, 0, 4, 0, 1, 1, 0, 0, 0, 0}));
  size_t feeds = 0;
  for (const auto& c : Commands()) feeds += c.Opcode() == 0x31;
  // Both feeds reached the device: the second was turned down there and not by the driver.
  EXPECT_EQ(feeds, 2u);
}

TEST_F(ServicesDevice, RawDataArrivesPixelInterleaved) {
  Start(0x0001);
  EXPECT_EQ(
      Run([](Driver& d) {
        BYTE control[16] = {0x01, 0x00};
        // Bytes 8 and 10 set the planes and the lines, and the two lines asked for here come back
        // in the answer.
        control[8] = 4;   // one plane per colour
        control[10] = 2;  // lines
        BYTE answer[32] = {};
        CHILD_CHECK(d.Call<BOOL(BYTE*, BYTE*)>("SendControlRawData", control, answer));
        uint16_t pixels, lines;
        // Pixel and line counts are 16-bit values at offsets 0 and 2 of the answer, read here in
        // the machine's own byte order.
        std::memcpy(&pixels, answer, 2);
        std::memcpy(&lines, answer + 2, 2);
        CHILD_CHECK(pixels == 5100 && lines == 2);
        // The buffer is sized from the answer, so the control exchange has to come first: 3 * 5100
        // * 2 = 30600 bytes.
        Bytes raw(3u * pixels * lines);
        CHILD_CHECK(d.Call<BOOL(BYTE*, DWORD)>("ReadRawData", raw.data(), static_cast<DWORD>(raw.size())));
        for (uint32_t line = 0; line < lines; ++line) {
          for (uint32_t x = 0; x < pixels; ++x) {
            for (uint32_t plane = 0; plane < 3; ++plane) {
              // The simulator's sample of a plane at a pixel.
              const auto sample = static_cast<uint8_t>(x + 7 * line + 80 * plane);
              CHILD_CHECK(raw[(line * pixels + x) * 3 + plane] == sample);
            }
          }
        }
      }),
      0);
  // The first command already asks for all 30600 bytes.
  EXPECT_EQ(Commands(kRead, 0x9A).at(0).dataInLength, 3u * 5100 * 2);
}

TEST_F(ServicesDevice, MissingCapabilitiesRefuseOrPassWithoutTraffic) {
  struct Case {
    uint16_t model;
    const char* name;
    std::function<bool(Driver&)> call;
    // False means the call is refused with status 151, true that it reports success although it
    // did nothing on the wire.
    bool result;
    uint8_t code;  // READ/SEND data type that must not appear
  };
  const Case cases[] = {
      {0x0002, "DetectOtherAccessories",
       [](Driver& d) {
         BYTE r[8];
         return d.Call<BOOL(BYTE*, WORD)>("DetectOtherAccessories", r, 8) != 0;
       },
       false, 0x64},
      {0x0002, "ReadAsicRegister",
       [](Driver& d) {
         BYTE v;
         return d.Call<BOOL(WORD, BYTE*)>("ReadAsicRegister", 1, &v) != 0;
       },
       false, 0xB0},
      {0x0002, "WriteAsicRegister",
       [](Driver& d) { return d.Call<BOOL(WORD, BYTE)>("WriteAsicRegister", 1, 1) != 0; }, false, 0xB0},
      {0x0004, "SetPowerSaveTime", [](Driver& d) { return d.Call<BOOL(WORD)>("SetPowerSaveTime", 5) != 0; },
       false, 0xA2},
      {0x0002, "SwitchStrip", [](Driver& d) { return d.Call<BOOL(WORD)>("SwitchStrip", 1) != 0; }, true,
       0x97},
      {0x0005, "TuneScanLength",
       [](Driver& d) { return d.Call<BOOL(WORD, WORD, BYTE)>("TuneScanLength", 1, 200, 0) != 0; }, true,
       0x95},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.model);
    EXPECT_EQ(Run([&c](Driver& d) {
                CHILD_CHECK(c.call(d) == c.result);
                // Status is asked for after a refusal alone; a call that passes makes no promise
                // about it here.
                if (!c.result) CHILD_CHECK(d.Status() == 151);
              }),
              0);
    // The code is looked for under both opcodes, because a row does not say whether its call would
    // read or send.
    EXPECT_TRUE(Commands(kRead, c.code).empty());
    EXPECT_TRUE(Commands(kSend, c.code).empty());
  }
}

// Each operation fails once with a chosen sense, reports its code, and the next call works.
TEST_F(ServicesDevice, DeviceErrorsLeaveTheDriverUsable) {
  // A row ties a call to the one command that is made to fail, named by opcode and data type.
  // GetLightStatus and LampOn share 0xA0 and differ by opcode alone.
  struct Case {
    const char* name;
    uint8_t opcode;
    std::optional<uint8_t> code;
    std::function<bool(Driver&)> call;
  };
  // All the faults wait at the same time, so a call must not issue the command of a later row: it
  // would use up that row's fault, and the later call would then succeed where a failure is
  // expected.
  const Case cases[] = {
      {"ReadNVMData", kRead, 0x69,
       [](Driver& d) {
         NVMData n;
         return d.ReadNvm(n);
       }},
      {"WriteNVMData", kSend, 0x85,
       [](Driver& d) {
         NVMData n{};
         return d.Call<BOOL(NVMData*)>("WriteNVMData", &n) != 0;
       }},
      {"ReadFlashRAMInfo", kRead, 0x6A,
       [](Driver& d) {
         BYTE i[40];
         return d.Call<BOOL(BYTE*)>("ReadFlashRAMInfo", i) != 0;
       }},
      {"ReadFlashRAMData", kRead, 0x6B,
       [](Driver& d) {
         BYTE b[100];
         return d.Call<BOOL(BYTE*, DWORD, BYTE)>("ReadFlashRAMData", b, 100, 1) != 0;
       }},
      {"WriteFlashRAMData", kSend, 0x86,
       [](Driver& d) {
         BYTE b[100] = {};
         return d.Call<BOOL(BYTE*, DWORD, BYTE)>("WriteFlashRAMData", b, 100, 2) != 0;
       }},
      {"GetLightStatus", kRead, 0xA0,
       [](Driver& d) {
         BYTE s;
         return d.Call<BOOL(BYTE*)>("GetLightStatus", &s) != 0;
       }},
      {"SetLEDNumber", kSend, 0xA4, [](Driver& d) { return d.Call<BOOL(BYTE)>("SetLEDNumber", 1) != 0; }},
      {"LampOn", kSend, 0xA0, [](Driver& d) { return d.Call<BOOL()>("LampOn") != 0; }},
      {"SetPowerSaveTime", kSend, 0xA2,
       [](Driver& d) { return d.Call<BOOL(WORD)>("SetPowerSaveTime", 3) != 0; }},
      {"DetectOtherAccessories", kRead, 0x64,
       [](Driver& d) {
         BYTE r[8];
         return d.Call<BOOL(BYTE*, WORD)>("DetectOtherAccessories", r, 8) != 0;
       }},
      {"TuneScanLength", kSend, 0x95,
       [](Driver& d) { return d.Call<BOOL(WORD, WORD, BYTE)>("TuneScanLength", 0, 10, 0) != 0; }},
      {"LeadingSideEdge", kSend, 0x94,
       [](Driver& d) { return d.Call<BOOL(DWORD, DWORD)>("LeadingSideEdge", 1, 1) != 0; }},
      {"SendOpticalUnitControl", kSend, 0x88,
       [](Driver& d) {
         BYTE r[8] = {};
         return d.Call<BOOL(BYTE*)>("SendOpticalUnitControl", r) != 0;
       }},
      {"SendControlRawData", kRead, 0x99,
       [](Driver& d) {
         BYTE c[16] = {}, a[32];
         return d.Call<BOOL(BYTE*, BYTE*)>("SendControlRawData", c, a) != 0;
       }},
      {"ReadRawData", kRead, 0x9A,
       [](Driver& d) {
         BYTE b[64];
         return d.Call<BOOL(BYTE*, DWORD)>("ReadRawData", b, 64) != 0;
       }},
      {"WriteAsicRegister", kSend, 0xB0,
       [](Driver& d) { return d.Call<BOOL(WORD, BYTE)>("WriteAsicRegister", 1, 1) != 0; }},
  };
  Start(0x0001);
  // Queued before the child starts, because the simulator is out of the child's reach.
  for (const Case& c : cases) sim_->Device(0).InjectFault(SenseFault(c.opcode, c.code, {5, 0x26, 0x00}));
  EXPECT_EQ(Run([&cases](Driver& d) {
              for (const Case& c : cases) {
                // Changes the child's own copy. The rows share one loop, so the name is what tells
                // which of them a failed check belongs to.
                g_childCase = c.name;
                CHILD_CHECK(!c.call(d));
                // Asked for between the two calls, before the repeat could replace the status of
                // the failure.
                CHILD_CHECK(d.Status() == 116);
                CHILD_CHECK(c.call(d));
              }
            }),
            0);
  // The paper feed has its own opcode.
  Start(0x0001, 2);
  // Sense key 2 is "not ready" in SCSI, and the driver reports it as 164, unlike the 116 of the
  // rows above.
  sim_->Device(0).InjectFault(SenseFault(0x31, std::nullopt, {2, 0, 0}));
  EXPECT_EQ(Run([](Driver& d) {
              CHILD_CHECK(!d.Call<BOOL()>("DoPaperFeed"));
              CHILD_CHECK(d.Status() == 164);
              CHILD_CHECK(d.Call<BOOL()>("DoPaperFeed"));
            }),
            0);
}

// The exchange StartScan runs for devices with option bit 0x80, over the real transport.
class RampDevice : public ServicesDevice {
 protected:
  // Call after Start, which writes the registry file that LoadSettings reads. The settings and the
  // device table must be loaded before the transport is built from them. From here on the driver
  // code runs in the test process itself, without a child.
  void Open() {
    LoadSettings();
    ReloadDeviceTable();
    s_.io = std::make_unique<CUsbIO>(DefaultDeviceTable(),
                                     std::make_unique<usb::UsbDeviceManager>(Settings().usbipServers));
  }
  // A member of the derived class is destroyed before the base class part, so the transport closes
  // while the simulator is still running.
  ScannerState s_;
};

TEST_F(RampDevice, AnswersTheSimulatorsRequests) {
  Start(0x0001);
  Open();
  ASSERT_EQ(BuildRampTable(s_), RampOutcome::kDone);
  auto reads = Commands(kRead, 0x6C);
  auto sends = Commands(kSend, 0x6C);
  // Each of the two requests read from the device is answered with one table.
  ASSERT_EQ(reads.size(), 2u);
  ASSERT_EQ(sends.size(), 2u);
  // The simulator's requests: 64 bytes from 200 to 40 (P 3, Q 64), 32 bytes from 120 to 30 (P 1, Q 7).
  RampRequest requests[2];
  // Written out here because the test does not look at the bytes the simulator sent; the values
  // have to match the requests described above.
  requests[0] = {.TableLength = 64,
                 .TailLength = 8,
                 .StepUnit = 3,
                 .StepModulus = 64,
                 .StartValue = 200,
                 .EndValue = 40};
  requests[1] = {
      .TableLength = 32, .TailLength = 4, .StepUnit = 1, .StepModulus = 7, .StartValue = 120, .EndValue = 30};
  for (uint8_t i = 0; i < 2; ++i) {
    // The request number travels in byte 3 of the READ command but in the qualifier of the SEND.
    EXPECT_EQ(reads[i].cdb[3], i);
    EXPECT_EQ(Qualifier(sends[i]), i);
    EXPECT_EQ(sends[i].status, sim::kStatusGood);
    uint8_t table[kRampTableCapacity];
    ComputeRampTable(requests[i], table);
    // The buffer has full capacity, but no more than TableLength bytes go out: 64 for the first
    // request and 32 for the second.
    EXPECT_EQ(sends[i].dataOut, Bytes(table, table + requests[i].TableLength));
    // A check that does not rest on ComputeRampTable alone: the last byte lies one below the end
    // value, 39 for the first table and 29 for the second.
    EXPECT_EQ(sends[i].dataOut.back(), requests[i].EndValue - 1);
  }
}

TEST_F(RampDevice, AFailedSendFailsWithItsSenseAndAFailedReadEndsQuietly) {
  Start(0x0001);
  Open();
  sim_->Device(0).InjectFault(SenseFault(kSend, 0x6C, {5, 0x26, 0x00}));
  // Cleared so that the 116 below can only stem from this exchange.
  SetLastStatus(0);
  EXPECT_EQ(BuildRampTable(s_), RampOutcome::kFailed);
  EXPECT_EQ(LastStatus(), 116u);
  // A device that refuses the READ counts as having no request, so the exchange ends as done and
  // leaves the status at 0. A refused SEND, above, is a real failure.
  sim_->Device(0).InjectFault(SenseFault(kRead, 0x6C, {5, 0x26, 0x00}));
  SetLastStatus(0);
  EXPECT_EQ(BuildRampTable(s_), RampOutcome::kDone);
  EXPECT_EQ(LastStatus(), 0u);
  // The next exchange goes through.
  EXPECT_EQ(BuildRampTable(s_), RampOutcome::kDone);
}

}  // namespace
}  // namespace trx9
