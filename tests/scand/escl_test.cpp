// SPDX-License-Identifier: MIT
// The service's pure part: the capabilities and status documents read back as a client reads
// them, ScanSettings as clients send them (and as they should not), the job table's rules
// (one job at a time, pages only to their client, in order, then the end), PNG pages read back
// with libpng, the configuration file.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <pugixml.hpp>
#include <set>
#include <thread>
#include <tuple>

#include "platform/clock.h"
#include "scand/config.h"
#include "scand/documents.h"
#include "scand/escl.h"
#include "scand/jobs.h"
#include "scand/pages.h"

using namespace trx9::scand;
using namespace std::chrono_literals;

namespace {

// The vendor and product texts are space-padded to the full width copied, with no terminator, and
// the capabilities test expects them joined as "VELMORA TQ-2000D", so InfoFromAbility has to trim
// them. Of the two flag values only 0x2000 gives a scanner that offers duplex. The limits 2592 and
// 4800 become the feeder's width and length that the area tests count with.
ScannerInfo Info(bool duplex) {
  ScannerAbilityEx a{};
  std::memcpy(a.Vendor, "VELMORA ", 8);
  std::memcpy(a.Product, "TQ-2000D        ", 16);
  a.wMaxXRes = 2592;
  a.wMaxYRes = 4800;
  a.wOpticalRes[0] = 600;
  a.dwFlags72 = duplex ? 0x2000 : 0x20;
  ScannerInfo info = InfoFromAbility(a);
  info.uuid = "00000000-0000-5000-8000-000000000001";
  return info;
}

// The inner text goes in as it stands, with no escaping, so a case can put any child elements
// under a valid root that declares both namespace prefixes.
std::string Settings(const std::string& inner) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
         "<scan:ScanSettings xmlns:pwg=\"http://www.pwg.org/schemas/2010/12/sm\" "
         "xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\"><pwg:Version>2.0</pwg:Version>" +
         inner + "</scan:ScanSettings>";
}

// The numbers are written without any check, so that a refusal case can send a negative offset or
// a zero width. In the default units 300 is one inch; another units text is there to be refused.
std::string Region(int x, int y, int w, int h, const char* units = "escl:ThreeHundredthsOfInches") {
  return "<pwg:ScanRegions><pwg:ScanRegion><pwg:ContentRegionUnits>" + std::string(units) +
         "</pwg:ContentRegionUnits><pwg:XOffset>" + std::to_string(x) + "</pwg:XOffset><pwg:YOffset>" +
         std::to_string(y) + "</pwg:YOffset><pwg:Width>" + std::to_string(w) + "</pwg:Width><pwg:Height>" +
         std::to_string(h) + "</pwg:Height></pwg:ScanRegion></pwg:ScanRegions>";
}

// The text of the element at a '/' path of names with their prefixes.
std::string At(const pugi::xml_document& doc, const char* path) {
  // pugixml answers a path that leads nowhere with a null node, whose child_value is an empty
  // string. A missing element therefore shows up as a failed comparison and not as a crash.
  return doc.first_element_by_path(path).child_value();
}

}  // namespace

TEST(Capabilities, FeederRegionsModesAndDuplexFromTheScanner) {
  for (bool duplex : {false, true}) {
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(CapabilitiesXml(Info(duplex)).c_str()));
    const auto root = doc.child("scan:ScannerCapabilities");
    ASSERT_TRUE(root);
    EXPECT_STREQ(root.attribute("xmlns:pwg").value(), "http://www.pwg.org/schemas/2010/12/sm");
    EXPECT_EQ(At(doc, "scan:ScannerCapabilities/pwg:MakeAndModel"), "VELMORA TQ-2000D");
    EXPECT_EQ(At(doc, "scan:ScannerCapabilities/scan:Adf/scan:AdfSimplexInputCaps/scan:MaxWidth"), "2592");
    EXPECT_EQ(At(doc, "scan:ScannerCapabilities/scan:Adf/scan:AdfSimplexInputCaps/scan:MaxHeight"), "4800");
    // A pugixml node converts to true only when it exists, so this asks for the duplex element to
    // be there for the duplex scanner and to be absent for the other one.
    EXPECT_EQ(bool(doc.first_element_by_path("scan:ScannerCapabilities/scan:Adf/scan:AdfDuplexInputCaps")),
              duplex);
    EXPECT_FALSE(doc.first_element_by_path("scan:ScannerCapabilities/scan:Platen"));
    const auto profile = doc.first_element_by_path(
        "scan:ScannerCapabilities/scan:Adf/scan:AdfSimplexInputCaps/scan:SettingProfiles/"
        "scan:SettingProfile");
    // Sets make the comparison independent of the order in which the document lists its entries;
    // an entry listed twice would not be noticed either.
    std::set<std::string> modes, formats, older;
    for (auto m : profile.child("scan:ColorModes").children("scan:ColorMode")) modes.insert(m.child_value());
    for (auto f : profile.child("scan:DocumentFormats").children("scan:DocumentFormatExt"))
      formats.insert(f.child_value());
    for (auto f : profile.child("scan:DocumentFormats").children("pwg:DocumentFormat"))
      older.insert(f.child_value());
    EXPECT_EQ(modes, (std::set<std::string>{"BlackAndWhite1", "Grayscale8", "RGB24"}));
    EXPECT_EQ(formats, (std::set<std::string>{"image/jpeg", "image/png", "application/pdf"}));
    // Clients of the older list only get the formats that need no PNG decoder.
    EXPECT_EQ(older, (std::set<std::string>{"image/jpeg", "application/pdf"}));
    std::string options;
    for (auto o : doc.first_element_by_path("scan:ScannerCapabilities/scan:Adf/scan:AdfOptions").children())
      options += std::string(o.child_value()) + " ";
    // The options are joined into one text, so any option with "Duplex" in its name counts. On a
    // scanner without duplex none may have it.
    EXPECT_EQ(options.find("Duplex") != std::string::npos, duplex) << options;
    EXPECT_EQ(At(doc, "scan:ScannerCapabilities/scan:BlankPageDetectionAndRemoval"), "true");
  }
}

TEST(Capabilities, ScannerWithoutLimitsGetsLegalSizeAndItsOpticalResolutionCaps) {
  ScannerAbilityEx a{};
  a.wOpticalRes[0] = 300;
  const ScannerInfo info = InfoFromAbility(a);
  // Lengths are in 1/300 inch: 8.5 x 300 = 2550 across and 14 x 300 = 4200 down. They stand in
  // when the ability structure leaves both maximums at zero.
  EXPECT_EQ(info.maxWidth, 2550);
  EXPECT_EQ(info.maxLength, 4200);
  EXPECT_FALSE(info.duplex);
  // The last entry of the list is taken as its highest, so the order of the resolutions matters to
  // this check.
  EXPECT_EQ(info.resolutions.back(), 300);
}

TEST(ScanSettings, WhatSaneAirscanSends) {
  std::string error;
  const auto s = ParseScanSettings(
      Settings(Region(300, 300, 1200, 900) +
               "<pwg:InputSource>Feeder</pwg:InputSource><scan:ColorMode>Grayscale8</scan:ColorMode>"
               "<pwg:DocumentFormat>image/jpeg</pwg:DocumentFormat><scan:DocumentFormatExt>image/png</"
               "scan:DocumentFormatExt>"
               "<scan:XResolution>300</scan:XResolution><scan:YResolution>300</scan:YResolution>"
               "<scan:Duplex>true</scan:Duplex>"),
      Info(true), error);
  ASSERT_TRUE(s) << error;
  EXPECT_EQ(s->mode, ColorMode::Grayscale8);
  EXPECT_EQ(s->format, DocumentFormat::Png);  // the Ext element wins
  EXPECT_EQ(s->resolution, 300);
  EXPECT_TRUE(s->duplex);
  // The area stays in 1/300 inch as sent: one inch in from the left and the top, four inches wide
  // and three long. Comparing vectors prints all four numbers when one of them is wrong.
  EXPECT_EQ(std::vector<int>({s->x, s->y, s->width, s->height}), std::vector<int>({300, 300, 1200, 900}));
}

TEST(ScanSettings, DefaultsAndAnAreaHeldToTheFeeder) {
  std::string error;
  auto s = ParseScanSettings(Settings(""), Info(false), error);
  ASSERT_TRUE(s) << error;
  EXPECT_EQ(s->mode, ColorMode::RGB24);
  EXPECT_EQ(s->format, DocumentFormat::Jpeg);
  EXPECT_EQ(s->resolution, 300);
  EXPECT_FALSE(s->duplex);
  // The default area is the whole feeder, with the limits that Info put into the scanner's
  // abilities.
  EXPECT_EQ(std::vector<int>({s->x, s->y, s->width, s->height}), std::vector<int>({0, 0, 2592, 4800}));
  // Letter rounded up by a client, 100 units off the left edge.
  s = ParseScanSettings(Settings(Region(100, 0, 2600, 5000)), Info(false), error);
  ASSERT_TRUE(s) << error;
  // The width is cut to what is left beside the offset, 2592 - 100 = 2492, so that x + width stays
  // on the feeder. With no offset down the page, 5000 is cut to the full 4800. An area that is too
  // big is trimmed and not refused.
  EXPECT_EQ(s->width, 2492);
  EXPECT_EQ(s->height, 4800);
}

TEST(ScanSettings, BlankPageRemovalOnlyWhereTheClientAsksForIt) {
  const struct {
    std::string inner;
    // Three answers have to stay apart: yes, no, and nothing said. Only with the last can the
    // service's own default decide, so a plain bool would lose a client's explicit no. Asking for
    // detection alone counts as nothing said about removal.
    std::optional<bool> removal;
  } cases[] = {
      {"", std::nullopt},
      {"<scan:BlankPageDetection>true</scan:BlankPageDetection>", std::nullopt},
      {"<scan:BlankPageDetectionAndRemoval>true</scan:BlankPageDetectionAndRemoval>", true},
      {"<scan:BlankPageDetectionAndRemoval> 1 </scan:BlankPageDetectionAndRemoval>", true},
      {"<scan:BlankPageDetectionAndRemoval>false</scan:BlankPageDetectionAndRemoval>", false},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto s = ParseScanSettings(Settings(c.inner), Info(false), error);
    ASSERT_TRUE(s) << c.inner << ": " << error;
    EXPECT_EQ(s->blankRemoval, c.removal) << c.inner;
  }
}

TEST(ScanSettings, Refused) {
  // Each body has one thing wrong as far as possible, so that the refusal can be put down to it.
  // The area at x = 2592 starts exactly where the feeder ends and leaves no width. The oversized
  // body is well-formed XML: its padding alone is kMaxSettingsBytes long, and the wrapper around
  // it takes it over the limit.
  const struct {
    const char* what;
    std::string body;
  } cases[] = {
      {"not XML", "<scan:ScanSettings"},
      {"another document", "<scan:ScanJob/>"},
      {"the platen", Settings("<pwg:InputSource>Platen</pwg:InputSource>")},
      {"unknown mode", Settings("<scan:ColorMode>CMYK32</scan:ColorMode>")},
      {"unknown format", Settings("<pwg:DocumentFormat>image/tiff</pwg:DocumentFormat>")},
      {"resolution not offered",
       Settings("<scan:XResolution>123</scan:XResolution><scan:YResolution>123</scan:YResolution>")},
      {"resolutions differ",
       Settings("<scan:XResolution>300</scan:XResolution><scan:YResolution>150</scan:YResolution>")},
      {"negative offset", Settings(Region(-1, 0, 100, 100))},
      {"not a number", Settings("<pwg:ScanRegions><pwg:ScanRegion><pwg:Width>wide</pwg:Width></"
                                "pwg:ScanRegion></pwg:ScanRegions>")},
      {"off the feeder", Settings(Region(2592, 0, 100, 100))},
      {"no pixels left", Settings(Region(0, 0, 0, 100))},
      {"other units", Settings(Region(0, 0, 100, 100, "escl:Millimeters"))},
      {"duplex on a simplex scanner", Settings("<scan:Duplex>true</scan:Duplex>")},
      {"duplex neither true nor false", Settings("<scan:Duplex>maybe</scan:Duplex>")},
      {"blank removal neither true nor false",
       Settings("<scan:BlankPageDetectionAndRemoval>yes</scan:BlankPageDetectionAndRemoval>")},
      {"too large", Settings(std::string(kMaxSettingsBytes, ' '))},
  };
  for (const auto& c : cases) {
    // A fresh string for each case, so that the message of an earlier refusal cannot pass for this
    // one's. A refusal without a reason counts as a failure.
    std::string error;
    EXPECT_FALSE(ParseScanSettings(c.body, Info(false), error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
}

TEST(Status, StateFeederAndJobsAsClientsReadThem) {
  // The scanner's state and the job's are separate values: here the scanner is still processing
  // while the listed job is already aborted, and the document must show both without deriving one
  // from the other.
  JobInfo job;
  job.uri = "/eSCL/ScanJobs/abc";
  job.state = JobState::Aborted;
  job.reason = "AdfJam";
  job.imagesCompleted = 3;
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(StatusXml(ScannerState::Processing, AdfState::Jam, {job}).c_str()));
  EXPECT_EQ(At(doc, "scan:ScannerStatus/pwg:State"), "Processing");
  EXPECT_EQ(At(doc, "scan:ScannerStatus/scan:AdfState"), "ScannerAdfJam");
  EXPECT_EQ(At(doc, "scan:ScannerStatus/scan:Jobs/scan:JobInfo/pwg:JobUri"), "/eSCL/ScanJobs/abc");
  EXPECT_EQ(At(doc, "scan:ScannerStatus/scan:Jobs/scan:JobInfo/pwg:JobState"), "Aborted");
  EXPECT_EQ(At(doc, "scan:ScannerStatus/scan:Jobs/scan:JobInfo/pwg:JobStateReasons/pwg:JobStateReason"),
            "AdfJam");
  // Loading again throws away the tree of the previous document, so the checks below cannot find
  // leftovers of the jammed status.
  ASSERT_TRUE(doc.load_string(StatusXml(ScannerState::Idle, AdfState::Empty, {}).c_str()));
  EXPECT_EQ(At(doc, "scan:ScannerStatus/pwg:State"), "Idle");
  ASSERT_TRUE(doc.load_string(StatusXml(ScannerState::Down, AdfState::Empty, {}).c_str()));
  EXPECT_EQ(At(doc, "scan:ScannerStatus/pwg:State"), "Down");
  EXPECT_EQ(At(doc, "scan:ScannerStatus/scan:AdfState"), "ScannerAdfEmpty");
}

TEST(JobIds, RandomAndOfOneShape) {
  // The set drops repeats, so its final size of 200 proves that no two of the ids were the same.
  std::set<std::string> ids;
  for (int i = 0; i < 200; ++i) {
    const std::string id = NewJobId();
    EXPECT_TRUE(IsJobId(id)) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 200u);
  EXPECT_FALSE(IsJobId("../../etc/passwd"));
  // The length is right and every character is a hex digit, but only lower case is accepted. The
  // path in the line before shows that text from a URL which could climb directories is no job id.
  EXPECT_FALSE(IsJobId(std::string(32, 'A')));
  // The 32 digits are cut 8-4-4-4-12, the usual written form of a UUID, with no digit changed.
  EXPECT_EQ(UuidOf("0123456789abcdef0123456789abcdef"), "01234567-89ab-cdef-0123-456789abcdef");
}

// The order of the members matters: the manual clock exists before scoped_ puts it in place, and
// the table is built after both and destroyed first, so it lives wholly under the manual clock.
// Its limits are four jobs remembered and a keep time of 30 seconds.
class Jobs : public ::testing::Test {
 protected:
  platform::ManualClock clock_;
  platform::ScopedClock scoped_{clock_};
  JobTable table_{JobLimits{4, std::chrono::seconds(30)}};
  ScanSettings settings_;
};

TEST_F(Jobs, OneAtATimeAndPagesOnlyToTheirClientInOrderThenTheEnd) {
  const auto a = table_.Create("10.0.0.1", settings_);
  ASSERT_EQ(a.outcome, JobTable::Outcome::Created);
  EXPECT_EQ(table_.Create("10.0.0.2", settings_).outcome, JobTable::Outcome::Busy);
  // Create only queues the job; taking it as work is what the scanning side does before it adds
  // pages. The zero wait means that the job has to be there already.
  auto work = table_.TakeWork(0s);
  ASSERT_TRUE(work);
  EXPECT_EQ(work->id, a.id);
  EXPECT_TRUE(table_.Processing());
  ScanDocument doc;
  // Nothing scanned yet: busy after the wait.
  EXPECT_EQ(table_.NextDocument(a.id, "10.0.0.1", doc, 5s), JobTable::Next::Busy);
  table_.AddDocument(a.id, {"image/png", "page 1"});
  table_.AddDocument(a.id, {"image/png", "page 2"});
  // A stranger gets the same answer as for a job that does not exist, so it cannot learn that the
  // id is in use. The refused call takes no page either: page 1 is still first in line below.
  EXPECT_EQ(table_.NextDocument(a.id, "10.0.0.2", doc, 0s), JobTable::Next::NotFound);
  table_.Finish(a.id, JobState::Completed, "JobCompletedSuccessfully");
  // The pages still to fetch keep the scanner for their client.
  EXPECT_EQ(table_.Create("10.0.0.2", settings_).outcome, JobTable::Outcome::Busy);
  ASSERT_EQ(table_.NextDocument(a.id, "10.0.0.1", doc, 0s), JobTable::Next::Document);
  EXPECT_EQ(doc.data, "page 1");
  ASSERT_EQ(table_.NextDocument(a.id, "10.0.0.1", doc, 0s), JobTable::Next::Document);
  EXPECT_EQ(doc.data, "page 2");
  // End comes only when the job is finished and its last page has been fetched. Finish alone did
  // not bring it, since both pages were still handed out after it.
  EXPECT_EQ(table_.NextDocument(a.id, "10.0.0.1", doc, 0s), JobTable::Next::End);
  EXPECT_EQ(table_.Create("10.0.0.2", settings_).outcome, JobTable::Outcome::Created);
  // This id has the right shape but was never given out, so the answer comes from the table's
  // lookup and not from a check of the form.
  EXPECT_EQ(table_.NextDocument("0123456789abcdef0123456789abcdef", "10.0.0.1", doc, 0s),
            JobTable::Next::NotFound);
}

TEST_F(Jobs, APageScannedWhileTheClientWaitsIsHandedOver) {
  const auto a = table_.Create("p", settings_);
  ASSERT_TRUE(table_.TakeWork(0s));
  std::thread owner([&] { table_.AddDocument(a.id, {"image/jpeg", "front"}); });
  owner.join();
  ScanDocument doc;
  EXPECT_EQ(table_.NextDocument(a.id, "p", doc, 30s), JobTable::Next::Document);
  EXPECT_EQ(doc.mime, "image/jpeg");
}

TEST_F(Jobs, CancelOnlyByItsClientAndTheOwnerSeesIt) {
  const auto a = table_.Create("p", settings_);
  ASSERT_TRUE(table_.TakeWork(0s));
  table_.AddDocument(a.id, {"image/png", "1"});
  // A cancel from another client returns false and leaves the job untouched, which the next line
  // checks from the scanning side.
  EXPECT_FALSE(table_.Cancel(a.id, "q"));
  EXPECT_FALSE(table_.CancelRequested(a.id));
  EXPECT_TRUE(table_.Cancel(a.id, "p"));
  EXPECT_TRUE(table_.CancelRequested(a.id));
  // The scanning side may report success after the cancel, because it had not yet looked at
  // CancelRequested. The cancel wins: the job stays Canceled whatever state Finish brings.
  table_.Finish(a.id, JobState::Completed, "JobCompletedSuccessfully");
  ScanDocument doc;
  EXPECT_EQ(table_.NextDocument(a.id, "p", doc, 0s), JobTable::Next::End);  // its pages are gone
  EXPECT_EQ(table_.Jobs("p").front().state, JobState::Canceled);
  EXPECT_TRUE(table_.Jobs("q").empty());
  // A job cancelled before it started is never scanned.
  const auto b = table_.Create("p", settings_);
  // The cancelled job no longer holds the scanner once it has finished, so the same client can
  // create another at once.
  ASSERT_EQ(b.outcome, JobTable::Outcome::Created);
  EXPECT_TRUE(table_.Cancel(b.id, "p"));
  EXPECT_FALSE(table_.TakeWork(0s));
}

TEST_F(Jobs, AClientThatStopsFetchingLetsGoAfterAWhile) {
  const auto a = table_.Create("p", settings_);
  ASSERT_TRUE(table_.TakeWork(0s));
  table_.AddDocument(a.id, {"image/png", "1"});
  table_.Finish(a.id, JobState::Completed, "JobCompletedSuccessfully");
  clock_.Advance(std::chrono::seconds(20));
  EXPECT_EQ(table_.Create("q", settings_).outcome, JobTable::Outcome::Busy);
  // 20 + 10 seconds reach the keep time of 30 exactly, and that is already enough to let go. The
  // refused attempt at 20 seconds did not start the count again.
  clock_.Advance(std::chrono::seconds(10));
  EXPECT_EQ(table_.Create("q", settings_).outcome, JobTable::Outcome::Created);
}

TEST_F(Jobs, TheScannerWaitsForASlowClientAndGivesUpOnAGoneOne) {
  const auto a = table_.Create("p", settings_);
  ASSERT_TRUE(table_.TakeWork(0s));
  table_.AddDocument(a.id, {"image/png", "1"});
  // The number is the count of waiting pages at which the scanner has to stop: with one page
  // waiting and a limit of two there is room, so the answer is true.
  EXPECT_TRUE(table_.AwaitRoom(a.id, 2));
  table_.AddDocument(a.id, {"image/png", "2"});
  // Two pages waiting and nobody fetching for the keep time: the job is given up.
  const auto before = clock_.Now();
  EXPECT_FALSE(table_.AwaitRoom(a.id, 2));
  // Nothing in this test moves the manual clock after it was read, so the time that passed came
  // from the wait inside AwaitRoom.
  EXPECT_GE(clock_.Now() - before, 30s);
  EXPECT_TRUE(table_.CancelRequested(a.id));
  ScanDocument doc;
  // Giving up discards the two waiting pages, otherwise one of them would be returned here. The
  // answer is Busy and not End because the scanning side has not called Finish yet.
  EXPECT_EQ(table_.NextDocument(a.id, "p", doc, 0s), JobTable::Next::Busy);
}

TEST_F(Jobs, TheTableStaysBoundedAndAnotherProgramHoldingTheScannerRefusesJobs) {
  for (int i = 0; i < 10; ++i) {
    const auto j = table_.Create("p", settings_);
    ASSERT_EQ(j.outcome, JobTable::Outcome::Created) << i;
    ASSERT_TRUE(table_.TakeWork(0s));
    // A job that ends without pages has nothing left to fetch, so it frees the scanner at once and
    // the next Create succeeds. After ten such jobs the table may remember no more than its limit
    // of four.
    table_.Finish(j.id, JobState::Completed, "JobCompletedSuccessfully");
  }
  EXPECT_LE(table_.Jobs("p").size(), 4u);
  // This blocks new jobs although no job is active, and clearing it is enough to accept them
  // again.
  table_.SetHeldElsewhere(true);
  EXPECT_EQ(table_.Create("p", settings_).outcome, JobTable::Outcome::Busy);
  table_.SetHeldElsewhere(false);
  EXPECT_EQ(table_.Create("p", settings_).outcome, JobTable::Outcome::Created);
}

// The documents of a job whose pages the steps keep (K) or drop as blank (B), the feeder's
// answer after each page coming before or after the page's document: once a client has a
// document, a job still running has one more for it, and the job ends with its last document.
TEST_F(Jobs, TheLastDocumentAndTheJobsEndArriveTogether) {
  // Pages are handled from left to right. mayDrop tells the relay that a page may vanish, so it
  // cannot count on a later page giving a document.
  const struct {
    const char* pages;
    bool mayDrop;
    bool feederFirst;
  } cases[] = {
      {"KKK", false, false}, {"KKK", false, true}, {"KBKB", true, false}, {"KBKB", true, true},
      {"BKK", true, false},  {"KBBK", true, true}, {"BB", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pages) + (c.mayDrop ? " dropping" : "") +
                 (c.feederFirst ? " feeder first" : ""));
    // A table of its own for each case, so that no job of an earlier case is in the way or comes
    // first in the list read at the end.
    JobTable table(JobLimits{4, std::chrono::seconds(30)});
    const std::string id = table.Create("p", settings_).id;
    ASSERT_TRUE(table.TakeWork(0s));
    DocumentRelay relay(table, id, c.mayDrop);
    const std::string pages = c.pages;
    const int kept = static_cast<int>(std::count(pages.begin(), pages.end(), 'K'));
    int fetched = 0;
    bool ended = false;
    // Plays a client that takes everything on offer and stops at the first answer that is not a
    // document. It runs after every event, so a document released too early is noticed at that
    // very step.
    const auto fetch = [&] {
      for (;;) {
        ScanDocument doc;
        const auto next = table.NextDocument(id, "p", doc, 0s);
        if (next == JobTable::Next::Document) {
          ++fetched;
          continue;
        }
        if (next == JobTable::Next::End) {
          ended = true;
        } else if (fetched > 0) {
          // With KBKB two pages are kept. After page 0 the client may be told to wait, since page
          // 2 follows (1 < 2). Had it been given page 2 while the job still ran, it would wait
          // with 2 of 2 fetched, so the relay has to hold that page until it knows the end.
          // Waiting before the first document is allowed.
          EXPECT_LT(fetched, kept) << "after a document the client would wait for one that never comes";
        }
        return;
      }
    };
    for (size_t i = 0; i < pages.size(); ++i) {
      const bool more = i + 1 < pages.size();
      if (c.feederFirst) relay.Feeder(static_cast<int64_t>(i), more), fetch();
      // A dropped page makes no call at all; the relay learns of it only because a later page or
      // End arrives. The comma keeps the fetch under the same condition as the event before it.
      if (pages[i] == 'K') relay.Kept(static_cast<int64_t>(i), {"image/png", std::to_string(i)}), fetch();
      if (!c.feederFirst) relay.Feeder(static_cast<int64_t>(i), more), fetch();
      if (more) {
        EXPECT_FALSE(ended) << "page " << i;
      }
    }
    // A last page kept ends the job with its document, before the pipeline is through.
    if (pages.back() == 'K') {
      EXPECT_TRUE(ended);
    }
    // After a blank last page this call is what tells the relay that nothing more will come, so it
    // releases the held document together with the end. With BB there is no document and the job
    // simply ends.
    relay.End(JobState::Completed, "JobCompletedSuccessfully");
    fetch();
    EXPECT_TRUE(ended);
    EXPECT_EQ(fetched, kept);
    EXPECT_EQ(table.Jobs("p").front().state, JobState::Completed);
    // Dropped pages do not count as completed images: KBBK reports 2, not 4.
    EXPECT_EQ(table.Jobs("p").front().imagesCompleted, kept);
  }
}

namespace {

struct Decoded {
  int width = 0, height = 0, depth = 0, colour = 0;
  // The bytes as the PNG stores them, row after row with no gap; line art stays packed at eight
  // pixels to a byte.
  std::vector<uint8_t> rows;
};

Decoded DecodePng(const std::string& data) {
  Decoded d;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  // libpng's simplified interface only checks here that the header is readable. The rows are read
  // through the low-level interface, which with no transformation set leaves bit depth and packing
  // as they are in the file.
  EXPECT_TRUE(png_image_begin_read_from_memory(&image, data.data(), data.size()));
  png_image_free(&image);
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  struct Source {
    const std::string* data;
    size_t at = 0;
  } source{&data};
  // libpng expects exactly n bytes from each call, so the source keeps its own position between
  // calls. The lambda captures nothing, as it must to serve as a C callback, and reaches the
  // source through the io pointer.
  png_set_read_fn(png, &source, [](png_structp p, png_bytep out, png_size_t n) {
    auto* s = static_cast<Source*>(png_get_io_ptr(p));
    std::memcpy(out, s->data->data() + s->at, n);
    s->at += n;
  });
  png_read_info(png, info);
  d.width = static_cast<int>(png_get_image_width(png, info));
  d.height = static_cast<int>(png_get_image_height(png, info));
  d.depth = png_get_bit_depth(png, info);
  d.colour = png_get_color_type(png, info);
  const size_t rowBytes = png_get_rowbytes(png, info);
  d.rows.resize(rowBytes * static_cast<size_t>(d.height));
  for (int y = 0; y < d.height; ++y)
    png_read_row(png, d.rows.data() + rowBytes * static_cast<size_t>(y), nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return d;
}

}  // namespace

TEST(Pages, PngHoldsTheSamplesTheDriverDelivered) {
  for (int bpp : {1, 8, 24}) {
    std::vector<imaging::Rgb> palette;
    if (bpp == 1) palette = {{255, 255, 255}, {0, 0, 0}};
    // 37 is no multiple of 8 on purpose: a line-art row needs 5 bytes, of which the last holds 37
    // - 32 = 5 pixels in its upper bits. Hence the mask 0xF8 below for that byte.
    imaging::PageBitmap page(37, 5, bpp, palette);
    for (int y = 0; y < 5; ++y)
      for (int i = 0; i < page.PixelBytesPerLine(); ++i)
        page.Row(y)[i] = static_cast<uint8_t>(y * 31 + i * 7);
    page.xRes = page.yRes = 300;
    std::string png;
    ASSERT_TRUE(EncodePng(page, png)) << bpp;
    const Decoded d = DecodePng(png);
    EXPECT_EQ(d.width, 37);
    EXPECT_EQ(d.height, 5);
    EXPECT_EQ(d.colour, bpp == 24 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY);
    // The row length is taken from the decoded data, 5 bytes for line art, 37 for grey and 111 for
    // colour, and not from the bitmap.
    const size_t rowBytes = d.rows.size() / 5;
    for (int y = 0; y < 5; ++y)
      for (int i = 0; i < page.PixelBytesPerLine(); ++i) {
        // PNG's line art is 0 = black; the driver's set bits are black.
        const uint8_t want = bpp == 1 ? static_cast<uint8_t>(~page.Row(y)[i]) : page.Row(y)[i];
        const uint8_t got = d.rows[rowBytes * static_cast<size_t>(y) + static_cast<size_t>(i)];
        // The padding bits of a line-art row's last byte carry nothing.
        const uint8_t mask = (bpp == 1 && i == page.PixelBytesPerLine() - 1) ? 0xF8 : 0xFF;
        // Grey and colour must match byte for byte, which also shows that the bitmap keeps its
        // channels in PNG's order of red, green, blue.
        ASSERT_EQ(got & mask, want & mask) << bpp << " row " << y << " byte " << i;
      }
  }
}

TEST(Pages, EveryFormatMakesItsDocumentOfEveryMode) {
  const struct {
    DocumentFormat format;
    // The first bytes that mark the format. Only these are compared, so the test shows that each
    // format can be made from each depth, not that the picture is right.
    std::string magic;
  } cases[] = {{DocumentFormat::Png, "\x89PNG"},
               {DocumentFormat::Jpeg, "\xFF\xD8\xFF"},
               {DocumentFormat::Pdf, "%PDF"}};
  for (int bpp : {1, 8, 24}) {
    std::vector<imaging::Rgb> palette;
    if (bpp == 1) palette = {{255, 255, 255}, {0, 0, 0}};
    imaging::PageBitmap page(64, 48, bpp, palette);
    page.xRes = page.yRes = 150;
    for (const auto& c : cases) {
      std::string out;
      ASSERT_TRUE(EncodePage(page, c.format, out)) << MimeType(c.format) << " " << bpp;
      EXPECT_EQ(out.substr(0, c.magic.size()), c.magic) << MimeType(c.format) << " " << bpp;
    }
  }
}

TEST(Config, FileSettingsAndTheirErrors) {
  Config c;
  std::string error;
  ASSERT_TRUE(
      ApplyConfigText("# the office scanner\naddress = 0.0.0.0\nport=9000\nname = Office  \n"
                      "button2 = 5\nbutton3 = 0\nstop-button = 4\ndnssd = no\n",
                      c, error))
      << error;
  EXPECT_EQ(c.address, "0.0.0.0");
  EXPECT_EQ(c.port, 9000);
  EXPECT_EQ(c.name, "Office");
  // The index is the button's number. The file does not mention button 1, so it keeps its default
  // item 1, while the 0 given for button 3 is a valid setting.
  EXPECT_EQ(c.buttonItems[1], 1);
  EXPECT_EQ(c.buttonItems[2], 5);
  EXPECT_EQ(c.buttonItems[3], 0);
  EXPECT_EQ(c.stopButton, 4);
  EXPECT_FALSE(c.dnssd);
  for (const char* bad :
       {"port = 70000", "colour = red", "just words", "button2 = 10", "button99 = 1", "dnssd = perhaps"}) {
    Config d;
    EXPECT_FALSE(ApplyConfigText(std::string("name = x\n") + bad + "\n", d, error)) << bad;
    // A good line comes first, so the number shows that lines are counted from 1 and that the
    // faulty one is named. rfind with position 0 tests only whether the text starts this way.
    EXPECT_EQ(error.rfind("line 2: ", 0), 0u) << error;
  }
}

TEST(Config, PageStepsAreOffUnlessTheFileOrTheCommandLineSetsThem) {
  EXPECT_FALSE(Config().steps.Any());
  using imaging::process::Steps;
  // Steps are compared through this tuple, so a member added to Steps goes unchecked until it is
  // listed here too.
  const auto fields = [](const Steps& s) {
    return std::make_tuple(s.crop, s.deskew, s.dropBlank, s.blankSensitivity, s.autoColour, s.ocrLanguages);
  };
  // Starts from the default steps and changes only what the case names, so a setting that also
  // switched on something else would fail the comparison.
  const auto with = [](auto change) {
    Steps s;
    change(s);
    return s;
  };
  const struct {
    std::string text;
    Steps steps;
  } files[] = {
      {"crop = yes\n", with([](Steps& s) { s.crop = true; })},
      {"deskew = on\n", with([](Steps& s) { s.deskew = true; })},
      {"drop-blank = yes\nblank-sensitivity = 80\n",
       with([](Steps& s) { s.dropBlank = true, s.blankSensitivity = 80; })},
      {"auto-colour = true\n", with([](Steps& s) { s.autoColour = true; })},
      {"auto-color = 1\n", with([](Steps& s) { s.autoColour = true; })},
      {"ocr = eng+deu\n", with([](Steps& s) { s.ocrLanguages = "eng+deu"; })},
      {"ocr = eng\nocr =\ncrop = no\n", Steps{}},
  };
  for (const auto& f : files) {
    Config c;
    std::string error;
    ASSERT_TRUE(ApplyConfigText(f.text, c, error)) << f.text << error;
    EXPECT_EQ(fields(c.steps), fields(f.steps)) << f.text;
  }
  // The sensitivity runs from 1 to 100, and the values just outside are refused. Languages are
  // names joined by "+", so a path, a trailing "+" and a space are all errors.
  for (const char* bad : {"crop = maybe", "drop-blank = 2", "blank-sensitivity = 0",
                          "blank-sensitivity = 101", "ocr = ../eng", "ocr = eng+", "ocr = eng deu"}) {
    Config c;
    std::string error;
    EXPECT_FALSE(ApplyConfigText(std::string(bad) + "\n", c, error)) << bad;
    EXPECT_EQ(error.rfind("line 1: ", 0), 0u) << error;
  }
  std::string error;
  auto o = ParseOptions({"--crop", "--deskew", "--drop-blank=20", "--auto-colour", "--ocr", "eng"}, error);
  ASSERT_TRUE(o) << error;
  EXPECT_EQ(fields(o->config.steps), fields(with([](Steps& s) {
              s.crop = s.deskew = s.dropBlank = s.autoColour = true, s.blankSensitivity = 20,
              s.ocrLanguages = "eng";
            })));
  // The sensitivity is optional and can only be attached with "=". Without it the step is switched
  // on at the default sensitivity.
  ASSERT_TRUE(o = ParseOptions({"--drop-blank"}, error));
  EXPECT_TRUE(o->config.steps.dropBlank);
  EXPECT_EQ(o->config.steps.blankSensitivity, imaging::process::kDefaultBlankSensitivity);
  // The first entry spells out its type because the type of the list is deduced from it; bare
  // braces alone would not compile.
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"--drop-blank=0"}, {"--ocr", "eng;rm"}, {"--ocr", ""}, {"--ocr"}})
    EXPECT_FALSE(ParseOptions(bad, error)) << bad.front();
}

TEST(Config, ListenAddresses) {
  std::string host;
  // Starts at a value that no address can give, so that the port 0 expected below must have been
  // written by the parser.
  int port = -1;
  EXPECT_TRUE(ParseListen("127.0.0.1:0", host, port));
  EXPECT_EQ(host, "127.0.0.1");
  EXPECT_EQ(port, 0);
  EXPECT_TRUE(ParseListen("[::1]:8090", host, port));
  EXPECT_EQ(host, "::1");
  EXPECT_EQ(port, 8090);
  // In turn: no port, no host, a port that is no number, one above 65535, and a bracket that is
  // never closed.
  for (const char* bad : {"127.0.0.1", ":80", "host:port", "host:65536", "[::1:80"})
    EXPECT_FALSE(ParseListen(bad, host, port)) << bad;
}

TEST(Config, CommandLineOverTheFileItNames) {
  std::string error;
  // A configuration file named on the command line has to exist; it is not skipped silently, and
  // the message carries its path.
  EXPECT_FALSE(ParseOptions({"--config", "/nonexistent/scand.conf"}, error));
  EXPECT_NE(error.find("/nonexistent/scand.conf"), std::string::npos);
  auto o = ParseOptions({"--listen", "127.0.0.1:0", "--no-buttons", "--name", "Desk"}, error);
  ASSERT_TRUE(o) << error;
  EXPECT_EQ(o->config.port, 0);
  EXPECT_FALSE(o->config.buttons);
  EXPECT_EQ(o->config.name, "Desk");
  EXPECT_FALSE(ParseOptions({"--listen", "nowhere"}, error));
  EXPECT_FALSE(ParseOptions({"--bogus"}, error));
}
