// The backend through Debian's libsane in this process, as a frontend calls it: the end of the
// feeder, a cancel in mid-page, the calls a blocking-only backend refuses, the sensors, options
// that change others, one device open at a time.
#include <sane/sane.h>
#include <sane/saneopts.h>

#include <gtest/gtest.h>

#include <cstring>

#include "sane_rig.h"

using trx9::test::SaneRig;

namespace {

class SaneApi : public ::testing::Test {
 protected:
  void Open(std::vector<std::string> sim) {
    ASSERT_GT(rig_.StartSim(sim), 0);
    SANE_Int version = 0;
    ASSERT_EQ(sane_init(&version, nullptr), SANE_STATUS_GOOD);
    initialised_ = true;
    ASSERT_EQ(sane_open(rig_.Device().c_str(), &h_), SANE_STATUS_GOOD);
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
