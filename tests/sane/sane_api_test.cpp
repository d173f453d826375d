// SPDX-License-Identifier: MIT
// The backend through Debian's libsane in this process, as a frontend calls it: the end of the
// feeder, a cancel in mid-page, the calls a blocking-only backend refuses, the sensors, options
// that change others, inexact values, the parameters of every area, the area's limits, one
// device open at a time, a scanner that another program has.
#include <dlfcn.h>
#include <sane/sane.h>
#include <sane/saneopts.h>

#include <gtest/gtest.h>

#include <cstring>

#include "sane_rig.h"

using trx9::test::SaneRig;

namespace {

class SaneApi : public ::testing::Test {
 protected:
  void Open(std::vector<std::string> sim, const std::string& conf = "", const std::string& registry = "") {
    ASSERT_GT(rig_.StartSim(sim, conf, registry), 0);
    Init();
    ASSERT_EQ(sane_open(rig_.Device().c_str(), &h_), SANE_STATUS_GOOD);
  }
  void Init() {
    SANE_Int version = 0;
    ASSERT_EQ(sane_init(&version, nullptr), SANE_STATUS_GOOD);
    initialised_ = true;
  }
  void TearDown() override {
    if (h_ != nullptr) sane_close(h_);
    if (initialised_) sane_exit();
  }
  int Find(const char* name) {
    for (SANE_Int i = 1;; ++i) {
      const SANE_Option_Descriptor* d = sane_get_option_descriptor(h_, i);
      if (d == nullptr) return -1;
      if (d->name != nullptr && std::strcmp(d->name, name) == 0) return i;
    }
  }
  SANE_Status SetText(const char* name, const char* value, SANE_Int* info = nullptr) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%s", value);
    return sane_control_option(h_, Find(name), SANE_ACTION_SET_VALUE, buffer, info);
  }
  SANE_Status SetWord(const char* name, SANE_Word value) {
    return sane_control_option(h_, Find(name), SANE_ACTION_SET_VALUE, &value, nullptr);
  }
  SANE_Word Word(const char* name) {
    SANE_Word value = -1;
    EXPECT_EQ(sane_control_option(h_, Find(name), SANE_ACTION_GET_VALUE, &value, nullptr), SANE_STATUS_GOOD)
        << name;
    return value;
  }
  // Reads the page to its end; the status that ended it.
  SANE_Status ReadPage(size_t* bytes = nullptr) {
    SANE_Byte buffer[65536];
    SANE_Int n = 0;
    SANE_Status s;
    size_t total = 0;
    while ((s = sane_read(h_, buffer, sizeof buffer, &n)) == SANE_STATUS_GOOD)
      total += static_cast<size_t>(n);
    if (bytes != nullptr) *bytes = total;
    return s;
  }
  void SmallArea() {
    ASSERT_EQ(SetWord(SANE_NAME_SCAN_BR_X, SANE_FIX(40)), SANE_STATUS_GOOD);
    ASSERT_EQ(SetWord(SANE_NAME_SCAN_BR_Y, SANE_FIX(40)), SANE_STATUS_GOOD);
    ASSERT_EQ(SetWord(SANE_NAME_SCAN_RESOLUTION, 100), SANE_STATUS_GOOD);
  }

  SaneRig rig_;
  bool initialised_ = false;
  SANE_Handle h_ = nullptr;
};

}  // namespace

// Front and rear of each sheet, each a whole frame, then no documents; a page holds exactly
// what the parameters announce.
TEST_F(SaneApi, DuplexSidesThenNoDocs) {
  Open({"--model", "2", "--paper", "2"});
  SmallArea();
  ASSERT_EQ(SetText(SANE_NAME_SCAN_SOURCE, "ADF Duplex"), SANE_STATUS_GOOD);
  for (int side = 0; side < 4; ++side) {
    ASSERT_EQ(sane_start(h_), SANE_STATUS_GOOD) << side;
    SANE_Parameters p{};
    ASSERT_EQ(sane_get_parameters(h_, &p), SANE_STATUS_GOOD);
    size_t bytes = 0;
    EXPECT_EQ(ReadPage(&bytes), SANE_STATUS_EOF);
    EXPECT_EQ(bytes, static_cast<size_t>(p.bytes_per_line) * static_cast<size_t>(p.lines));
  }
  EXPECT_EQ(sane_start(h_), SANE_STATUS_NO_DOCS);
}

// A cancel in mid-page: the next read says so, and the feeder goes on with the next sheet.
TEST_F(SaneApi, CancelInMidPage) {
  Open({"--model", "1", "--paper", "2"});
  SmallArea();
  ASSERT_EQ(sane_start(h_), SANE_STATUS_GOOD);
  SANE_Byte buffer[100];
  SANE_Int n = 0;
  ASSERT_EQ(sane_read(h_, buffer, sizeof buffer, &n), SANE_STATUS_GOOD);
  sane_cancel(h_);
  EXPECT_EQ(sane_read(h_, buffer, sizeof buffer, &n), SANE_STATUS_CANCELLED);
  EXPECT_EQ(n, 0);
  ASSERT_EQ(sane_start(h_), SANE_STATUS_GOOD);
  EXPECT_EQ(ReadPage(), SANE_STATUS_EOF);
}

// The driver's reads block and give no descriptor; only a scan has an I/O mode.
TEST_F(SaneApi, BlockingOnlyAndOnlyInAScan) {
  Open({"--model", "1", "--paper", "1"});
  SmallArea();
  SANE_Int fd = -1;
  EXPECT_EQ(sane_set_io_mode(h_, SANE_FALSE), SANE_STATUS_INVAL);
  EXPECT_EQ(sane_set_io_mode(h_, SANE_TRUE), SANE_STATUS_INVAL);
  ASSERT_EQ(sane_start(h_), SANE_STATUS_GOOD);
  EXPECT_EQ(sane_set_io_mode(h_, SANE_TRUE), SANE_STATUS_UNSUPPORTED);
  EXPECT_EQ(sane_set_io_mode(h_, SANE_FALSE), SANE_STATUS_GOOD);
  EXPECT_EQ(sane_get_select_fd(h_, &fd), SANE_STATUS_UNSUPPORTED);
  EXPECT_EQ(ReadPage(), SANE_STATUS_EOF);
  sane_cancel(h_);
  EXPECT_EQ(sane_set_io_mode(h_, SANE_FALSE), SANE_STATUS_INVAL);
}

// The feeder state and a front-panel button, read-only, as the simulator changes them.
TEST_F(SaneApi, SensorsFollowTheScanner) {
  Open({"--model", "2", "--paper", "1"});
  EXPECT_EQ(Word(SANE_NAME_PAGE_LOADED), SANE_TRUE);
  ASSERT_EQ(rig_.Control({"remove-paper", "1"}).status, 0);
  EXPECT_EQ(Word(SANE_NAME_PAGE_LOADED), SANE_FALSE);
  EXPECT_EQ(SetWord(SANE_NAME_PAGE_LOADED, SANE_TRUE), SANE_STATUS_INVAL);

  ASSERT_GE(Find("button-2"), 0);
  EXPECT_EQ(Word("button-2"), SANE_FALSE);
  ASSERT_EQ(rig_.Control({"press", "1", "2"}).status, 0);
  EXPECT_EQ(Word("button-2"), SANE_TRUE);
  EXPECT_EQ(Word("button-2"), SANE_FALSE);  // once per press
}

// Options that bear on others: one-bit modes have no depth; a page size sets the area.
TEST_F(SaneApi, OptionsThatChangeOthers) {
  Open({"--model", "1", "--paper", "1"});
  SANE_Int info = 0;
  ASSERT_EQ(SetText(SANE_NAME_SCAN_MODE, SANE_VALUE_SCAN_MODE_LINEART, &info), SANE_STATUS_GOOD);
  EXPECT_TRUE(info & SANE_INFO_RELOAD_OPTIONS);
  EXPECT_TRUE(sane_get_option_descriptor(h_, Find(SANE_NAME_BIT_DEPTH))->cap & SANE_CAP_INACTIVE);
  SANE_Parameters p{};
  ASSERT_EQ(sane_get_parameters(h_, &p), SANE_STATUS_GOOD);
  EXPECT_EQ(p.depth, 1);
  EXPECT_EQ(p.format, SANE_FRAME_GRAY);
  EXPECT_EQ(p.bytes_per_line * 8, p.pixels_per_line);

  ASSERT_EQ(SetText(SANE_NAME_SCAN_MODE, SANE_VALUE_SCAN_MODE_COLOR), SANE_STATUS_GOOD);
  ASSERT_EQ(SetWord(SANE_NAME_BIT_DEPTH, 16), SANE_STATUS_GOOD);
  ASSERT_EQ(sane_get_parameters(h_, &p), SANE_STATUS_GOOD);
  EXPECT_EQ(p.format, SANE_FRAME_RGB);
  EXPECT_EQ(p.bytes_per_line, p.pixels_per_line * 6);

  ASSERT_EQ(SetText("page-size", "A5", &info), SANE_STATUS_GOOD);
  const double width = SANE_UNFIX(Word(SANE_NAME_SCAN_BR_X) - Word(SANE_NAME_SCAN_TL_X));
  EXPECT_NEAR(width, 148, 0.01);
  EXPECT_NEAR(SANE_UNFIX(Word(SANE_NAME_SCAN_TL_X)) * 2 + width, 215.9, 0.01);  // centred on the feeder
  EXPECT_NEAR(SANE_UNFIX(Word(SANE_NAME_SCAN_BR_Y)), 210, 0.01);
  EXPECT_EQ(SetText(SANE_NAME_SCAN_MODE, "Sepia"), SANE_STATUS_INVAL);
}

// The driver holds one scanner per process.
TEST_F(SaneApi, OneDeviceOpenAtATime) {
  Open({"--model", "1"});
  SANE_Handle second = nullptr;
  EXPECT_EQ(sane_open(rig_.Device().c_str(), &second), SANE_STATUS_DEVICE_BUSY);
}

// A value the backend rounds or clamps comes back in the caller's buffer, as the value in use.
TEST_F(SaneApi, InexactValuesComeBackInTheBuffer) {
  Open({"--model", "2", "--paper", "1"});
  struct Case {
    const char* option;
    SANE_Word in, out;
  };
  const Case cases[] = {
      {SANE_NAME_SCAN_RESOLUTION, 275, 250},  // between 250 and 300: the first of the two
      {SANE_NAME_SCAN_RESOLUTION, 5000, 600},
      {SANE_NAME_BIT_DEPTH, 12, 8},
      {SANE_NAME_BRIGHTNESS, 300, 127},
      {SANE_NAME_CONTRAST, -500, -127},
      {SANE_NAME_SCAN_TL_X, SANE_FIX(-5), 0},
      {SANE_NAME_SCAN_TL_Y, SANE_FIX(-1), 0},
      {SANE_NAME_SCAN_BR_X, SANE_FIX(999), SANE_FIX(215.9)},
      {SANE_NAME_SCAN_BR_Y, SANE_FIX(9999), SANE_FIX(355.6)},
  };
  for (const Case& c : cases) {
    SANE_Word value = c.in;
    SANE_Int info = 0;
    ASSERT_EQ(sane_control_option(h_, Find(c.option), SANE_ACTION_SET_VALUE, &value, &info), SANE_STATUS_GOOD)
        << c.option;
    EXPECT_TRUE(info & SANE_INFO_INEXACT) << c.option;
    EXPECT_NEAR(value, c.out, 2) << c.option;  // fixed-point millimetres round to the last bit
    EXPECT_EQ(value, Word(c.option)) << c.option;
  }
  SANE_Word exact = 300;
  SANE_Int info = 0;
  ASSERT_EQ(sane_control_option(h_, Find(SANE_NAME_SCAN_RESOLUTION), SANE_ACTION_SET_VALUE, &exact, &info),
            SANE_STATUS_GOOD);
  EXPECT_FALSE(info & SANE_INFO_INEXACT);
  EXPECT_EQ(exact, 300);
}

// Whatever area a frontend sets, the record is filled with what a scan delivers: nothing for an
// area that leaves no page, which sane_start then refuses; otherwise the page read.
TEST_F(SaneApi, ParametersForEveryArea) {
  Open({"--model", "1", "--paper", "8"});
  struct Case {
    const char* name;
    double tlX, tlY, brX, brY;
    int resolution;
    bool scans;
  };
  const Case cases[] = {
      {"no width", 50, 0, 50, 40, 100, false},
      {"no height", 0, 30, 40, 30, 100, false},
      {"under a line", 0, 0, 40, 0.1, 100, false},
      {"under a pixel", 0, 0, 0.1, 40, 100, false},
      {"corners swapped", 40, 40, 0, 0, 100, true},
      {"the whole area", 0, 0, 215.9, 355.6, 100, true},
      {"the last millimetre", 214.9, 354.6, 215.9, 355.6, 300, true},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(SetWord(SANE_NAME_SCAN_RESOLUTION, c.resolution), SANE_STATUS_GOOD);
    ASSERT_EQ(SetWord(SANE_NAME_SCAN_TL_X, SANE_FIX(c.tlX)), SANE_STATUS_GOOD);
    ASSERT_EQ(SetWord(SANE_NAME_SCAN_TL_Y, SANE_FIX(c.tlY)), SANE_STATUS_GOOD);
    ASSERT_EQ(SetWord(SANE_NAME_SCAN_BR_X, SANE_FIX(c.brX)), SANE_STATUS_GOOD);
    ASSERT_EQ(SetWord(SANE_NAME_SCAN_BR_Y, SANE_FIX(c.brY)), SANE_STATUS_GOOD);
    SANE_Parameters p;
    std::memset(&p, 0x55, sizeof p);  // a frontend's filler
    ASSERT_EQ(sane_get_parameters(h_, &p), SANE_STATUS_GOOD) << c.name;
    EXPECT_EQ(p.format, SANE_FRAME_GRAY) << c.name;
    EXPECT_EQ(p.last_frame, SANE_TRUE) << c.name;
    EXPECT_EQ(p.depth, 8) << c.name;
    EXPECT_EQ(p.bytes_per_line, p.pixels_per_line) << c.name;
    if (!c.scans) {
      EXPECT_EQ(p.lines * p.pixels_per_line, 0) << c.name;
      EXPECT_EQ(sane_start(h_), SANE_STATUS_INVAL) << c.name;
      continue;
    }
    EXPECT_GT(p.lines, 0) << c.name;
    EXPECT_GT(p.pixels_per_line, 0) << c.name;
    ASSERT_EQ(sane_start(h_), SANE_STATUS_GOOD) << c.name;
    SANE_Parameters scanning{};
    ASSERT_EQ(sane_get_parameters(h_, &scanning), SANE_STATUS_GOOD);
    EXPECT_EQ(std::memcmp(&scanning, &p, sizeof p), 0) << c.name << ": the estimate was not the scan";
    size_t bytes = 0;
    EXPECT_EQ(ReadPage(&bytes), SANE_STATUS_EOF);
    EXPECT_EQ(bytes, static_cast<size_t>(p.bytes_per_line) * static_cast<size_t>(p.lines)) << c.name;
    sane_cancel(h_);
  }
}

// The scan area reaches the scanner's maximum scan width and length (0x50 and 0x52 of its
// capability record, 1/300 inch), whatever the other size fields hold.
TEST_F(SaneApi, AreaLimitsAreTheMaximumScanSize) {
  trx9::test::ScopedEnv extended("FAKE_TRX9_ABILITY_EX", "2");
  trx9::test::ScopedEnv area("FAKE_TRX9_MAX_AREA", "2400,3000");
  trx9::test::ScopedEnv paper("FAKE_TRX9_PAPER", "1");
  rig_.UseDriver(TRX9_FAKE_DRIVER);
  Init();
  ASSERT_EQ(sane_open("trx9:usb", &h_), SANE_STATUS_GOOD);
  for (const char* edge :
       {SANE_NAME_SCAN_TL_X, SANE_NAME_SCAN_BR_X, SANE_NAME_SCAN_TL_Y, SANE_NAME_SCAN_BR_Y}) {
    const SANE_Option_Descriptor* d = sane_get_option_descriptor(h_, Find(edge));
    ASSERT_EQ(d->constraint_type, SANE_CONSTRAINT_RANGE);
    const bool across =
        std::strcmp(edge, SANE_NAME_SCAN_TL_X) == 0 || std::strcmp(edge, SANE_NAME_SCAN_BR_X) == 0;
    EXPECT_NEAR(SANE_UNFIX(d->constraint.range->max), across ? 203.2 : 254.0, 0.001) << edge;
  }
  // The largest area is one the page set-up takes: 8 inches at 100 dpi.
  ASSERT_EQ(SetWord(SANE_NAME_SCAN_RESOLUTION, 100), SANE_STATUS_GOOD);
  ASSERT_EQ(SetWord(SANE_NAME_SCAN_BR_X, SANE_FIX(203.2)), SANE_STATUS_GOOD);
  ASSERT_EQ(SetWord(SANE_NAME_SCAN_BR_Y, SANE_FIX(254.0)), SANE_STATUS_GOOD);
  SANE_Parameters p{};
  ASSERT_EQ(sane_get_parameters(h_, &p), SANE_STATUS_GOOD);
  EXPECT_EQ(p.pixels_per_line, 800);
  EXPECT_EQ(p.lines, 1000);
  EXPECT_EQ(sane_start(h_), SANE_STATUS_GOOD);
}

// A scanner another program has (the driver's 162 or 150) is listed all the same, and an open
// or a scan that cannot have it answers busy, until the other program lets it go.
TEST_F(SaneApi, ScannerHeldElsewhereIsListedAndBusy) {
  // The stand-in stays loaded across the sessions, its call counts reset for each.
  void* fake = dlopen(TRX9_FAKE_DRIVER, RTLD_NOW);
  ASSERT_NE(fake, nullptr) << dlerror();
  auto reset = reinterpret_cast<void (*)()>(dlsym(fake, "FakeReset"));
  ASSERT_NE(reset, nullptr);
  // InitializeDriver fails, fails, succeeds, fails; the statuses asked for after each failure
  // (the third is InitialButton's: a scanner without buttons).
  trx9::test::ScopedEnv init("FAKE_TRX9_INIT_DRIVER", "0,0,1,0");
  for (const std::string status : {"162", "150"}) {
    SCOPED_TRACE(status);
    trx9::test::ScopedEnv busy("FAKE_TRX9_STATUS", status + "," + status + ",151," + status);
    reset();
    trx9::test::ScopedEnv paper("FAKE_TRX9_PAPER", "2");
    rig_.UseDriver(TRX9_FAKE_DRIVER);
    Init();
    const SANE_Device** list = nullptr;
    ASSERT_EQ(sane_get_devices(&list, SANE_FALSE), SANE_STATUS_GOOD);  // InitializeDriver #1
    ASSERT_NE(list[0], nullptr);
    EXPECT_STREQ(list[0]->name, "trx9:usb");
    EXPECT_EQ(list[1], nullptr);
    EXPECT_EQ(sane_open("trx9:usb", &h_), SANE_STATUS_DEVICE_BUSY);  // #2
    h_ = nullptr;
    ASSERT_EQ(sane_open("trx9:usb", &h_), SANE_STATUS_GOOD);  // #3
    sane_close(h_);                                           // lets go of it
    h_ = nullptr;
    ASSERT_EQ(sane_get_devices(&list, SANE_FALSE), SANE_STATUS_GOOD);  // #4: busy again
    ASSERT_NE(list[0], nullptr);
    EXPECT_STREQ(list[0]->name, "trx9:usb");
    sane_exit();
    initialised_ = false;
  }
  dlclose(fake);
}

// SANE's names for what the buttons mean beside button-N, each with its own latch; the
// configuration names a button that the defaults leave without one.
TEST_F(SaneApi, ButtonsUnderSaneNames) {
  Open({"--model", "2", "--paper", "1"}, "button 3 email\n");
  ASSERT_GE(Find("button-1"), 0);
  ASSERT_GE(Find(SANE_NAME_SCAN), 0);
  ASSERT_GE(Find(SANE_NAME_PDF), 0);
  ASSERT_GE(Find(SANE_NAME_EMAIL), 0);
  EXPECT_EQ(Find(SANE_NAME_COPY), -1);  // button 4: the scanner has three
  EXPECT_EQ(Word(SANE_NAME_SCAN), SANE_FALSE);
  ASSERT_EQ(rig_.Control({"press", "1", "1"}).status, 0);
  EXPECT_EQ(Word(SANE_NAME_SCAN), SANE_TRUE);
  EXPECT_EQ(Word(SANE_NAME_SCAN), SANE_FALSE);
  EXPECT_EQ(Word("button-1"), SANE_TRUE);  // read once through either name
  EXPECT_EQ(Word(SANE_NAME_EMAIL), SANE_FALSE);
  ASSERT_EQ(rig_.Control({"press", "1", "3"}).status, 0);
  EXPECT_EQ(Word(SANE_NAME_EMAIL), SANE_TRUE);
  const SANE_Option_Descriptor* d = sane_get_option_descriptor(h_, Find(SANE_NAME_EMAIL));
  EXPECT_EQ(d->type, SANE_TYPE_BOOL);
  EXPECT_FALSE(d->cap & SANE_CAP_SOFT_SELECT);
}

// A call the driver refuses is a failure with its meaning, never an answer: a refused feeder
// query is no empty feeder, a refused tone table no scan with the wrong tones.
TEST_F(SaneApi, RefusedCallsAreFailures) {
  void* fake = dlopen(TRX9_FAKE_DRIVER, RTLD_NOW);
  ASSERT_NE(fake, nullptr) << dlerror();
  auto reset = reinterpret_cast<void (*)()>(dlsym(fake, "FakeReset"));
  ASSERT_NE(reset, nullptr);
  struct Case {
    const char* fail;
    SANE_Status status;
  };
  const Case cases[] = {
      {"GetADFStatus#1=150", SANE_STATUS_DEVICE_BUSY},  // another program's call sequence
      {"GetADFStatus#1=162", SANE_STATUS_DEVICE_BUSY}, {"SetGammaTable#2=152", SANE_STATUS_NO_MEM},
      {"SetScanParameter#1=151", SANE_STATUS_INVAL},   {"StartScan#1=10", SANE_STATUS_JAMMED},
  };
  trx9::test::ScopedEnv paper("FAKE_TRX9_PAPER", "2");
  rig_.UseDriver(TRX9_FAKE_DRIVER);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail);
    reset();
    trx9::test::ScopedEnv fail("FAKE_TRX9_FAIL", c.fail);
    Init();
    ASSERT_EQ(sane_open("trx9:usb", &h_), SANE_STATUS_GOOD);
    SmallArea();
    EXPECT_EQ(sane_start(h_), c.status);
    // The next try finds the sheet still there.
    EXPECT_EQ(sane_start(h_), SANE_STATUS_GOOD);
    EXPECT_EQ(ReadPage(), SANE_STATUS_EOF);
    sane_close(h_);
    h_ = nullptr;
    sane_exit();
    initialised_ = false;
  }
  dlclose(fake);
}

// The backend tells the driver its device's server through the driver's registry extension,
// never through the environment; an older driver without it reaches only the servers the
// registry names, and a device elsewhere is refused.
TEST_F(SaneApi, TheDriverIsToldItsServer) {
  ASSERT_GT(rig_.StartSim({"--model", "1", "--paper", "1"}), 0);
  rig_.Dir().Write("registry.reg", "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Norwenta\\TWAIN]\r\n");
  void* driver = dlopen(TRX9_DRIVER_LIBRARY, RTLD_NOW);
  ASSERT_NE(driver, nullptr) << dlerror();
  const bool extension = dlsym(driver, "TRX9SetRegistryString") != nullptr;
  const std::string registry = std::getenv("TRX9_REGISTRY");
  Init();
  if (extension) {
    ASSERT_EQ(sane_open(rig_.Device().c_str(), &h_), SANE_STATUS_GOOD);
    SmallArea();
    ASSERT_EQ(sane_start(h_), SANE_STATUS_GOOD);
    EXPECT_EQ(ReadPage(), SANE_STATUS_EOF);
  } else {
    EXPECT_EQ(sane_open(rig_.Device().c_str(), &h_), SANE_STATUS_INVAL);
    h_ = nullptr;
  }
  EXPECT_EQ(std::getenv("TRX9_REGISTRY"), registry);
  dlclose(driver);
}

// A frontend that stops a batch job between pages (a cancel after a page, as scanimage
// --batch-count does) gets the scanner back for its next job, scanned with that job's settings.
TEST_F(SaneApi, BatchJobCancelledBetweenPages) {
  Open({"--model", "1", "--paper", "6"}, "", "\"IOOPTION\"=\"MB\"\r\n");
  SmallArea();
  for (int page = 0; page < 3; ++page) {
    ASSERT_EQ(sane_start(h_), SANE_STATUS_GOOD) << page;
    ASSERT_EQ(ReadPage(), SANE_STATUS_EOF) << page;
  }
  sane_cancel(h_);
  SANE_Byte byte;
  SANE_Int n = 0;
  EXPECT_EQ(sane_read(h_, &byte, 1, &n), SANE_STATUS_CANCELLED);
  // The next job's own settings, not the pages the stopped job had scanned ahead.
  ASSERT_EQ(SetWord(SANE_NAME_SCAN_RESOLUTION, 150), SANE_STATUS_GOOD);
  for (int page = 0; page < 2; ++page) {
    ASSERT_EQ(sane_start(h_), SANE_STATUS_GOOD) << page;
    SANE_Parameters p{};
    ASSERT_EQ(sane_get_parameters(h_, &p), SANE_STATUS_GOOD);
    size_t bytes = 0;
    EXPECT_EQ(ReadPage(&bytes), SANE_STATUS_EOF);
    EXPECT_EQ(bytes, static_cast<size_t>(p.bytes_per_line) * static_cast<size_t>(p.lines));
  }
  sane_cancel(h_);
}

// A device list asked for again finds a scanner seen before at its server without opening it:
// the scanner hears nothing, whoever has it.
TEST_F(SaneApi, ListingAgainLeavesTheScannerAlone) {
  ASSERT_GT(rig_.StartSim({"--model", "1"}), 0);
  Init();
  const SANE_Device** list = nullptr;
  ASSERT_EQ(sane_get_devices(&list, SANE_FALSE), SANE_STATUS_GOOD);
  ASSERT_NE(list[0], nullptr);
  EXPECT_STREQ(list[0]->model, "TQ-1000S");
  const auto before = rig_.Control({"log", "1"});
  ASSERT_EQ(before.status, 0);
  ASSERT_NE(before.out.find("\n12 00"), std::string::npos) << before.out;  // the INQUIRY that named it
  ASSERT_EQ(sane_get_devices(&list, SANE_FALSE), SANE_STATUS_GOOD);
  ASSERT_NE(list[0], nullptr);
  EXPECT_STREQ(list[0]->name, rig_.Device().c_str());
  EXPECT_STREQ(list[0]->model, "TQ-1000S");
  EXPECT_EQ(rig_.Control({"log", "1"}).out, before.out);
}
