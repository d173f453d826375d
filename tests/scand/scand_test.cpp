// SPDX-License-Identifier: MIT
// trx9-scand against the simulator with real eSCL clients: Debian's sane-airscan (a static
// device in its airscan.conf under a private SANE_CONFIG_DIR) through scanimage, its pages
// pixel for pixel what trx9-scan delivers from an identical simulator; two clients at once;
// a jam, an empty feeder, a cancel in the middle of a page; requests that must be refused.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include <httplib.h>

#include "child_process.h"
#include "client/scan_service.h"
#include "command.h"
#include "guard_objects.h"
#include "imaging/jpeg_file.h"
#include "sim_process.h"
#include "temp_dir.h"
#include "utility/app/event_identifiers.h"

using trx9::test::ChildProcess;
using trx9::test::RunCommand;
using trx9::test::SimProcess;
using trx9::test::TempDir;

namespace {

const char* const kSettings =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<scan:ScanSettings xmlns:pwg=\"http://www.pwg.org/schemas/2010/12/sm\" "
    "xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\"><pwg:Version>2.0</pwg:Version>"
    "<pwg:InputSource>Feeder</pwg:InputSource><scan:ColorMode>RGB24</scan:ColorMode>"
    "<scan:XResolution>300</scan:XResolution><scan:YResolution>300</scan:YResolution>"
    "<pwg:DocumentFormat>image/png</pwg:DocumentFormat></scan:ScanSettings>";

// Sets a variable for the test's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) { setenv(name, value.c_str(), 1); }
  ~ScopedEnv() { unsetenv(name_); }

 private:
  const char* name_;
};

std::vector<std::string> Files(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.path().filename().string().rfind(prefix, 0) == 0) files.push_back(entry.path().string());
  std::sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  return files;
}

// A PNM file's header line and its samples.
std::pair<std::string, std::string> Pnm(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string magic, size, maxval;
  in >> magic;
  for (std::string t; size.find(' ') == std::string::npos && in >> t;) {
    if (t[0] == '#') {
      std::getline(in, t);
      continue;
    }
    size += size.empty() ? t : " " + t;
  }
  in >> maxval;
  in.get();
  std::stringstream rest;
  rest << in.rdbuf();
  return {magic + " " + size + " " + maxval, rest.str()};
}

// The simulator, the service on free loopback ports, and sane-airscan's configuration naming it.
class Rig {
 public:
  explicit Rig(std::vector<std::string> sim)
      : registry_("TRX9_REGISTRY", dir_.File("registry.reg")),
        instance_("TRX9_INSTANCE", "scand" + std::to_string(getpid()) + "-" + std::to_string(++Runs())),
        config_("SANE_CONFIG_DIR", dir_.File("sane")) {
    sim.insert(sim.end(), {"--control", "127.0.0.1:0"});
    sim_ = std::make_unique<SimProcess>(TRX9_SIM_BINARY, sim);
    std::filesystem::create_directory(dir_.File("sane"));
    dir_.Write("scand.conf", "# empty\n");
  }
  ~Rig() {
    service_.reset();
    sim_.reset();
    trx9::test::RemoveGuardObjects();
  }

  // Starts the service; its port, 0 when it did not come up.
  int SimPort() const { return sim_->Port(); }

  int StartService(std::vector<std::string> extra = {}, bool ownNotice = true) {
    std::vector<std::string> args = {
        "--listen",  "127.0.0.1:0",       "--config", dir_.File("scand.conf"),
        "--driver",  TRX9_DRIVER_LIBRARY, "--device", "127.0.0.1:" + std::to_string(sim_->Port()),
        "--no-dnssd"};
    // Services of parallel tests leave their addresses apart.
    if (ownNotice) args.insert(args.end(), {"--notice", dir_.File("notice")});
    args.insert(args.end(), extra.begin(), extra.end());
    service_ = std::make_unique<ChildProcess>(TRX9_SCAND, args);
    const std::string line = Service().WaitForLine([this](const std::string& l) {
      if (l.find("watching") != std::string::npos) ++watching_;
      return l.find("serving http") != std::string::npos;
    });
    std::smatch m;
    if (!std::regex_search(line, m, std::regex(R"(127\.0\.0\.1:(\d+)/eSCL)"))) return 0;
    port_ = std::stoi(m[1]);
    dir_.Write("sane/dll.conf", "airscan\n");
    dir_.Write("sane/airscan.conf", "[devices]\n\"TRX9\" = http://127.0.0.1:" + std::to_string(port_) +
                                        "/eSCL\n[options]\ndiscovery = disable\n");
    return port_;
  }

  trx9::test::CommandResult Scanimage(const std::string& prefix, const std::vector<std::string>& options) {
    std::vector<std::string> argv = {"scanimage", "-d", "airscan:e0:TRX9",
                                     "--batch=" + dir_.File(prefix + "%d.pnm")};
    argv.insert(argv.end(), options.begin(), options.end());
    return RunCommand(argv);
  }
  trx9::test::CommandResult Control(const std::vector<std::string>& command) const {
    std::vector<std::string> argv = {TRX9_SIM_BINARY, "control",
                                     "127.0.0.1:" + std::to_string(sim_->ControlPort())};
    argv.insert(argv.end(), command.begin(), command.end());
    return RunCommand(argv);
  }
  httplib::Client Http() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(60, 0);
    return c;
  }
  std::string Status() const {
    auto r = Http().Get("/eSCL/ScannerStatus");
    return r ? r->body : std::string();
  }
  bool ServiceRunning() {
    return service_ && kill(service_->Pid(), 0) == 0 && Status().find("ScannerStatus") != std::string::npos;
  }
  const TempDir& Dir() const { return dir_; }
  ChildProcess& Service() { return *service_; }
  // Ends the simulator (the scanner is gone), or starts it again on its old port.
  void StopSim() {
    simPort_ = sim_->Port();
    sim_.reset();
  }
  void RestartSim(std::vector<std::string> args) {
    args.insert(args.end(),
                {"--listen", "127.0.0.1:" + std::to_string(simPort_), "--control", "127.0.0.1:0"});
    sim_ = std::make_unique<SimProcess>(TRX9_SIM_BINARY, args);
  }
  // Waits for the service's next "watching N button(s)": it holds the scanner and its buttons.
  bool AwaitWatching() {
    if (watching_ > 0) return --watching_, true;
    return !Service()
                .WaitForLine([](const std::string& l) { return l.find("watching") != std::string::npos; })
                .empty();
  }
  // Posts a job of `settings`; its path, empty when refused (with the status in `status`).
  std::string PostJob(int* status = nullptr, const std::string& settings = kSettings) const {
    const auto created = Http().Post("/eSCL/ScanJobs", settings, "text/xml");
    if (status) *status = created ? created->status : -1;
    if (!created || created->status != 201) return {};
    const std::string location = created->get_header_value("Location");
    return location.substr(location.find("/eSCL/ScanJobs/"));
  }
  // Waits until the status holds `text`; the last status read.
  std::string AwaitStatus(const std::string& text) const {
    std::string status;
    for (int i = 0; i < 400; ++i) {
      status = Status();
      if (status.find(text) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return status;
  }

 private:
  static int& Runs() {
    static int runs = 0;
    return runs;
  }
  TempDir dir_;
  ScopedEnv registry_, instance_, config_;
  std::unique_ptr<SimProcess> sim_;
  std::unique_ptr<ChildProcess> service_;
  int port_ = 0;
  int watching_ = 0;
  int simPort_ = 0;
};

struct BatchCase {
  const char* name;
  bool duplex;
  const char* mode;      // scanimage's
  const char* toolMode;  // trx9-scan's
  int resolution;
  int sheets;
};

const BatchCase kBatches[] = {
    {"GreySimplex", false, "Gray", "grey", 300, 2},
    {"GreyDuplex", true, "Gray", "grey", 200, 2},
    {"ColourSimplex", false, "Color", "colour", 150, 1},
    {"ColourDuplex", true, "Color", "colour", 300, 1},
};

void PrintTo(const BatchCase& c, std::ostream* os) {
  *os << c.name;
}

class AirscanBatch : public ::testing::TestWithParam<BatchCase> {};

// A raw request from another loopback address than the service's own clients use.
std::string RequestFrom(const char* source, int port, const std::string& request) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  to.sin_port = htons(static_cast<uint16_t>(port));
  std::string answer;
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return answer;
}

}  // namespace

// Every side of the feeder through sane-airscan, in front/rear order, pixel for pixel what
// trx9-scan writes from an identical simulator; then the end of the feeder.
TEST_P(AirscanBatch, EverySideAsTrx9ScanWritesIt) {
  const BatchCase& c = GetParam();
  const std::vector<std::string> sim = {"--model", "2", "--paper", std::to_string(c.sheets)};
  Rig rig(sim);
  ASSERT_GT(rig.StartService(), 0);
  // 1/300 inch exactly: 25.4 mm is 300 units.
  const auto scanned = rig.Scanimage(
      "sane-", {"--source", c.duplex ? "ADF Duplex" : "ADF", "--mode", c.mode, "--resolution",
                std::to_string(c.resolution), "-l", "25.4", "-t", "12.7", "-x", "101.6", "-y", "76.2"});
  ASSERT_EQ(scanned.status, 0) << scanned.out;
  EXPECT_NE(scanned.out.find("Document feeder out of documents"), std::string::npos) << scanned.out;
  const auto pages = Files(rig.Dir().path(), "sane-");
  const int sides = c.sheets * (c.duplex ? 2 : 1);
  ASSERT_EQ(static_cast<int>(pages.size()), sides) << scanned.out;

  SimProcess twin(TRX9_SIM_BINARY, sim);
  ASSERT_GT(twin.Port(), 0);
  const auto reference =
      RunCommand({TRX9_SCAN, "--driver", TRX9_DRIVER_LIBRARY, "--device",
                  "127.0.0.1:" + std::to_string(twin.Port()), "--source", c.duplex ? "duplex" : "adf",
                  "--mode", c.toolMode, "--resolution", std::to_string(c.resolution), "--area",
                  "25.4,12.7,101.6,76.2", "--format", "pnm", "--output", rig.Dir().File("tool-%d.pnm")});
  ASSERT_EQ(reference.status, 0) << reference.out;
  const auto expected = Files(rig.Dir().path(), "tool-");
  ASSERT_EQ(expected.size(), pages.size());
  for (size_t i = 0; i < pages.size(); ++i) {
    const auto want = Pnm(expected[i]), got = Pnm(pages[i]);
    EXPECT_EQ(got.first, want.first) << "side " << i + 1;
    EXPECT_FALSE(want.second.empty());
    EXPECT_TRUE(got.second == want.second) << "side " << i + 1 << " differs";
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, AirscanBatch, ::testing::ValuesIn(kBatches),
                         [](const auto& info) { return std::string(info.param.name); });

// While one client scans, another is told busy (503, Retry-After) and succeeds after it; the
// first client's pages are not the other's.
TEST(Scand, TwoClientsOneScanner) {
  Rig rig({"--model", "2", "--paper", "3", "--feed-time", "300"});
  const int port = rig.StartService();
  ASSERT_GT(port, 0);
  auto first = rig.Http();
  const auto created = first.Post("/eSCL/ScanJobs", kSettings, "text/xml");
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 201);
  const std::string location = created->get_header_value("Location");
  const std::string job = location.substr(location.find("/eSCL/ScanJobs/"));

  const auto busy = rig.Scanimage("second-", {"--mode", "Gray", "--resolution", "75"});
  EXPECT_NE(busy.status, 0) << busy.out;
  auto other = rig.Http();
  const auto refused = other.Post("/eSCL/ScanJobs", kSettings, "text/xml");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_FALSE(refused->get_header_value("Retry-After").empty());
  // Another address may not read or cancel the job, nor see it in the status.
  const std::string stranger = RequestFrom(
      "127.0.0.2", port, "GET " + job + "/NextDocument HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(stranger.rfind("HTTP/1.1 404", 0), 0u) << stranger;
  const std::string cancel =
      RequestFrom("127.0.0.2", port, "DELETE " + job + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(cancel.rfind("HTTP/1.1 404", 0), 0u) << cancel;
  const std::string status = RequestFrom(
      "127.0.0.2", port, "GET /eSCL/ScannerStatus HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status.find(job), std::string::npos);
  EXPECT_NE(rig.Status().find(job), std::string::npos);

  int documents = 0;
  for (;;) {
    const auto next = first.Get(job + "/NextDocument");
    ASSERT_TRUE(next);
    if (next->status == 503) continue;
    if (next->status == 404) break;
    ASSERT_EQ(next->status, 200);
    EXPECT_EQ(next->get_header_value("Content-Type"), "image/png");
    EXPECT_EQ(next->body.substr(1, 3), "PNG");
    ++documents;
  }
  EXPECT_EQ(documents, 3);
  ASSERT_EQ(rig.Control({"paper", "1", "1"}).status, 0);
  const auto after = rig.Scanimage("second-", {"--mode", "Gray", "--resolution", "75"});
  EXPECT_EQ(after.status, 0) << after.out;
  EXPECT_EQ(Files(rig.Dir().path(), "second-").size(), 1u) << after.out;
}

// A scanner that goes away (switched off, unplugged) shows as Down and refuses jobs as busy;
// when it answers again the service opens it again and scans.
TEST(Scand, AScannerThatGoesAwayIsOpenedAgainWhenItIsBack) {
  Rig rig({"--model", "2", "--paper", "1"});
  ASSERT_GT(rig.StartService(), 0);
  rig.StopSim();
  std::string status = rig.AwaitStatus("<pwg:State>Down</pwg:State>");
  ASSERT_NE(status.find("<pwg:State>Down</pwg:State>"), std::string::npos) << status;
  int code = 0;
  EXPECT_EQ(rig.PostJob(&code), "");
  EXPECT_EQ(code, 503);
  rig.RestartSim({"--model", "2", "--paper", "1"});
  status = rig.AwaitStatus("<pwg:State>Idle</pwg:State>");
  ASSERT_NE(status.find("<pwg:State>Idle</pwg:State>"), std::string::npos) << status;
  const auto scanned = rig.Scanimage("back-", {"--mode", "Gray", "--resolution", "150"});
  EXPECT_EQ(scanned.status, 0) << scanned.out;
  EXPECT_EQ(Files(rig.Dir().path(), "back-").size(), 1u) << scanned.out;
}

// Each format a client may ask for, one document per side of the duplex feeder: JPEG and PNG
// pages of the size asked for, PDF pages qpdf finds sound.
TEST(Scand, EveryFormatOverHttp) {
  Rig rig({"--model", "2", "--paper", "3"});
  ASSERT_GT(rig.StartService(), 0);
  const struct {
    const char* mime;
    const char* magic;
  } formats[] = {{"image/jpeg", "\xFF\xD8\xFF"}, {"image/png", "\x89PNG"}, {"application/pdf", "%PDF-"}};
  for (const auto& f : formats) {
    const std::string settings =
        std::string(
            "<scan:ScanSettings xmlns:pwg=\"http://www.pwg.org/schemas/2010/12/sm\" "
            "xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\"><pwg:ScanRegions><pwg:ScanRegion>"
            "<pwg:XOffset>0</pwg:XOffset><pwg:YOffset>0</pwg:YOffset><pwg:Width>900</pwg:Width>"
            "<pwg:Height>600</pwg:Height></pwg:ScanRegion></pwg:ScanRegions>"
            "<scan:ColorMode>Grayscale8</scan:ColorMode><scan:Duplex>true</scan:Duplex>"
            "<scan:XResolution>150</scan:XResolution><scan:YResolution>150</scan:YResolution>"
            "<scan:DocumentFormatExt>") +
        f.mime + "</scan:DocumentFormatExt></scan:ScanSettings>";
    ASSERT_EQ(rig.Control({"paper", "1", "1"}).status, 0);
    auto http = rig.Http();
    const auto created = http.Post("/eSCL/ScanJobs", settings, "text/xml");
    ASSERT_TRUE(created);
    ASSERT_EQ(created->status, 201) << f.mime << ": " << created->body;
    const std::string location = created->get_header_value("Location");
    const std::string job = location.substr(location.find("/eSCL/ScanJobs/"));
    int documents = 0;
    for (;;) {
      const auto next = http.Get(job + "/NextDocument");
      ASSERT_TRUE(next);
      if (next->status == 503) continue;
      if (next->status == 404) break;
      ASSERT_EQ(next->status, 200);
      ++documents;
      EXPECT_EQ(next->get_header_value("Content-Type"), f.mime);
      EXPECT_EQ(next->body.rfind(f.magic, 0), 0u) << f.mime;
      const std::string file = rig.Dir().Write("page-" + std::to_string(documents), next->body);
      if (std::string(f.mime) == "application/pdf") {
        const auto check = RunCommand({"qpdf", "--check", file});
        EXPECT_EQ(check.status, 0) << check.out;
      } else if (std::string(f.mime) == "image/png") {
        // The size from the header chunk: width and height, big-endian, at bytes 16 and 20.
        auto be32 = [&](size_t at) {
          uint32_t v = 0;
          for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(next->body[at + i]);
          return v;
        };
        ASSERT_GT(next->body.size(), 24u);
        EXPECT_EQ(be32(16), 450u);
        EXPECT_EQ(be32(20), 300u);
      } else {
        const auto page = imaging::ReadJpeg(file);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->Width(), 450);
        EXPECT_EQ(page->Height(), 300);
      }
    }
    EXPECT_EQ(documents, 2) << f.mime;  // front and rear
  }
}

// A jam and an empty feeder reach the client as the feeder's states; the service scans again
// once the sheet is out.
TEST(Scand, JamAndEmptyFeeder) {
  Rig rig({"--model", "2", "--paper", "0"});
  ASSERT_GT(rig.StartService(), 0);
  const auto empty = rig.Scanimage("empty-", {"--mode", "Gray", "--resolution", "75"});
  EXPECT_NE(empty.out.find("Document feeder out of documents"), std::string::npos) << empty.out;
  EXPECT_TRUE(Files(rig.Dir().path(), "empty-").empty());

  ASSERT_EQ(rig.Control({"paper", "1", "2"}).status, 0);
  ASSERT_EQ(rig.Control({"fault", "1", "jam", "line=100"}).status, 0);
  const auto jammed = rig.Scanimage("jam-", {"--mode", "Gray", "--resolution", "150"});
  EXPECT_NE(jammed.status, 0);
  EXPECT_NE(jammed.out.find("Document feeder jammed"), std::string::npos) << jammed.out;
  const std::string status = rig.Status();
  EXPECT_NE(status.find("<scan:AdfState>ScannerAdfJam</scan:AdfState>"), std::string::npos) << status;

  ASSERT_EQ(rig.Control({"fault", "1", "clear"}).status, 0);
  ASSERT_EQ(rig.Control({"remove-paper", "1"}).status, 0);
  ASSERT_EQ(rig.Control({"paper", "1", "1"}).status, 0);
  const auto again = rig.Scanimage("again-", {"--mode", "Gray", "--resolution", "150"});
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(Files(rig.Dir().path(), "again-").size(), 1u);
}

// Requests that are not eSCL, not well formed or too large get 4xx; a job cancelled in the
// middle of its first page ends as cancelled and the scanner scans the next job.
TEST(Scand, RefusedRequestsAndACancelMidPageLeaveTheServiceScanning) {
  Rig rig({"--model", "2", "--paper", "2", "--rate", "1"});
  ASSERT_GT(rig.StartService(), 0);
  auto http = rig.Http();
  const struct {
    const char* what;
    std::function<httplib::Result()> request;
    int status;
  } refused[] = {
      {"unknown path", [&] { return http.Get("/etc/passwd"); }, 404},
      {"outside eSCL", [&] { return http.Get("/"); }, 404},
      {"path climbing", [&] { return http.Get("/eSCL/../eSCL/ScannerStatus/../../x"); }, 404},
      {"a job that does not exist",
       [&] { return http.Get("/eSCL/ScanJobs/0123456789abcdef0123456789abcdef/NextDocument"); }, 404},
      {"not a job id", [&] { return http.Get("/eSCL/ScanJobs/1/NextDocument"); }, 404},
      {"bad XML", [&] { return http.Post("/eSCL/ScanJobs", "<scan:ScanSettings><", "text/xml"); }, 400},
      {"not ScanSettings", [&] { return http.Post("/eSCL/ScanJobs", "<html/>", "text/xml"); }, 400},
      {"huge body", [&] { return http.Post("/eSCL/ScanJobs", std::string(1 << 20, 'x'), "text/xml"); }, 413},
  };
  for (const auto& r : refused) {
    const auto answer = r.request();
    ASSERT_TRUE(answer) << r.what;
    EXPECT_EQ(answer->status, r.status) << r.what;
  }
  const auto created = http.Post("/eSCL/ScanJobs", kSettings, "text/xml");
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 201);
  const std::string location = created->get_header_value("Location");
  const std::string job = location.substr(location.find("/eSCL/ScanJobs/"));
  // A colour page at 1 MB/s takes many seconds: cancelled while it is read.
  rig.AwaitStatus("<pwg:State>Processing</pwg:State>");
  const auto cancelled = http.Delete(job);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->status, 200);
  const std::string status = rig.AwaitStatus("<pwg:JobState>Canceled</pwg:JobState>");
  EXPECT_NE(status.find("<pwg:JobState>Canceled</pwg:JobState>"), std::string::npos) << status;
  const auto next = http.Get(job + "/NextDocument");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 404);

  ASSERT_EQ(rig.Control({"rate", "1", "0"}).status, 0);
  ASSERT_EQ(rig.Control({"paper", "1", "1"}).status, 0);
  const auto scanned = rig.Scanimage("after-", {"--mode", "Gray", "--resolution", "150"});
  EXPECT_EQ(scanned.status, 0) << scanned.out;
  EXPECT_EQ(Files(rig.Dir().path(), "after-").size(), 1u);
  EXPECT_TRUE(rig.ServiceRunning());
}

// A job its client leaves between two pages (its scanner thread waiting for room) ends the
// driver's job too, so that the next job, with other settings, scans sheets of its own and
// not the ones the left job's batch scanned ahead (whose colour lines do not divide its grey
// reads: a page that fails); one page at a time the same holds.
TEST(Scand, AJobLeftBetweenPagesLeavesNothingForTheNext) {
  const struct {
    const char* name;
    const char* ioOption;
  } cases[] = {{"batch, stage threads", "MB"}, {"one page at a time", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig({"--model", "2", "--paper", "20"});
    rig.Dir().Write("registry.reg",
                    std::string("REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Norwenta\\TWAIN]\r\n"
                                "\"IOOPTION\"=\"") +
                        c.ioOption + "\"\r\n");
    ASSERT_GT(rig.StartService(), 0);
    auto http = rig.Http();
    std::string duplex = kSettings;
    duplex.replace(duplex.find("<scan:XResolution>"), 0, "<scan:Duplex>true</scan:Duplex>");
    const std::string job = rig.PostJob(nullptr, duplex);
    ASSERT_FALSE(job.empty());
    // Three sides fetched; the scanner thread then scans ahead until it waits for room after
    // the front of sheet 4, with sheets left in the feeder.
    for (int side = 0; side < 3; ++side) {
      const auto page = http.Get(job + "/NextDocument");
      ASSERT_TRUE(page);
      ASSERT_EQ(page->status, 200);
    }
    const std::string waiting = rig.AwaitStatus("<pwg:ImagesToTransfer>4</pwg:ImagesToTransfer>");
    ASSERT_NE(waiting.find("<pwg:ImagesToTransfer>4</pwg:ImagesToTransfer>"), std::string::npos) << waiting;
    ASSERT_TRUE(http.Delete(job));
    rig.AwaitStatus("<pwg:State>Idle</pwg:State>");

    std::string grey = kSettings;
    grey.replace(grey.find("RGB24"), 5, "Grayscale8");
    for (const char* dpi : {"<scan:XResolution>300", "<scan:YResolution>300"})
      grey.replace(grey.find(dpi) + std::strlen(dpi) - 3, 3, "200");
    const std::string next = rig.PostJob(nullptr, grey);
    ASSERT_FALSE(next.empty());
    const auto page = http.Get(next + "/NextDocument");
    ASSERT_TRUE(page);
    ASSERT_EQ(page->status, 200) << rig.Status();
    // PNG: IHDR's width, height, bit depth and colour type (0, grey) follow the signature, the
    // chunk's length and its type.
    ASSERT_GT(page->body.size(), 26u);
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(page->body[i]); };
    EXPECT_EQ(byte(16) << 24 | byte(17) << 16 | byte(18) << 8 | byte(19), 1700);  // 8.5 in
    EXPECT_EQ(byte(24), 8);
    EXPECT_EQ(byte(25), 0);
    ASSERT_TRUE(http.Delete(next));
    EXPECT_TRUE(rig.ServiceRunning());
  }
}

// While it runs, a program that finds the scanner taken can name the service and its address;
// it ends cleanly on SIGTERM and takes the notice with it.
TEST(Scand, LeavesItsAddressWhileItRunsAndEndsOnSigterm) {
  Rig rig({"--model", "2"});
  const std::string runtime = rig.Dir().File("run");
  std::filesystem::create_directory(runtime);
  chmod(runtime.c_str(), 0700);
  ScopedEnv xdg("XDG_RUNTIME_DIR", runtime);
  const int port = rig.StartService({}, false);
  ASSERT_GT(port, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/eSCL";
  EXPECT_EQ(trx9::client::RunningScanService(), url);
  EXPECT_NE(
      trx9::client::ScanServiceSentence().find("trx9-scand holds the scanner: scan through it at " + url),
      std::string::npos);
  // trx9-scan on the same scanner is told who has it and how to scan through it.
  const auto local = RunCommand({TRX9_SCAN, "--driver", TRX9_DRIVER_LIBRARY, "--device",
                                 "127.0.0.1:" + std::to_string(rig.SimPort()), "--busy-wait", "0", "--list"});
  EXPECT_NE(local.status, 0);
  EXPECT_NE(local.out.find("trx9-scand holds the scanner: scan through it at " + url), std::string::npos)
      << local.out;
  kill(rig.Service().Pid(), SIGTERM);
  EXPECT_EQ(rig.Service().Wait(), 0) << rig.Service().Output();
  EXPECT_FALSE(std::filesystem::exists(runtime + "/trx9-scand.url"));
  // Whatever else a file there holds is not an address to show.
  rig.Dir().Write("run/trx9-scand.url", "http://x/eSCL; rm -rf ~\n");
  EXPECT_NE(trx9::client::RunningScanService(), "http://x/eSCL; rm -rf ~");
}

// With a certificate and its key it serves HTTPS only: the job's Location is an https one and
// the notice names the https address; a certificate without its key is refused at start.
TEST(Scand, ServesHttpsWhereItIsConfigured) {
  Rig rig({"--model", "2", "--paper", "1"});
  const std::string cert = rig.Dir().File("cert.pem"), key = rig.Dir().File("key.pem");
  ASSERT_EQ(RunCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                        "/CN=127.0.0.1", "-keyout", key, "-out", cert})
                .status,
            0);
  const int port = rig.StartService({"--tls-certificate", cert, "--tls-key", key});
  ASSERT_GT(port, 0);
  const std::string base = "https://127.0.0.1:" + std::to_string(port) + "/eSCL";
  const auto caps = RunCommand({"curl", "-sS", "--cacert", cert, base + "/ScannerCapabilities"});
  EXPECT_EQ(caps.status, 0) << caps.out;
  EXPECT_NE(caps.out.find("ScannerCapabilities"), std::string::npos) << caps.out;
  rig.Dir().Write(
      "settings.xml",
      "<?xml version='1.0'?><scan:ScanSettings xmlns:scan='http://schemas.hp.com/imaging/escl/2011/05/03' "
      "xmlns:pwg='http://www.pwg.org/schemas/2010/12/sm'><pwg:InputSource>Feeder</pwg:InputSource>"
      "<scan:ColorMode>Grayscale8</scan:ColorMode><scan:XResolution>150</scan:XResolution>"
      "<scan:YResolution>150</scan:YResolution></scan:ScanSettings>");
  const auto job = RunCommand({"curl", "-sS", "-D", "-", "-o", "/dev/null", "--cacert", cert, "-H",
                               "Content-Type: text/xml", "--data-binary",
                               "@" + rig.Dir().File("settings.xml"), base + "/ScanJobs"});
  EXPECT_NE(job.out.find("201"), std::string::npos) << job.out;
  EXPECT_NE(job.out.find("Location: https://"), std::string::npos) << job.out;
  EXPECT_NE(rig.Dir().Read("notice").find("https://127.0.0.1:"), std::string::npos);
  // Plain HTTP gets no eSCL answer from it.
  const auto plain = RunCommand(
      {"curl", "-sS", "-m", "5", "http://127.0.0.1:" + std::to_string(port) + "/eSCL/ScannerStatus"});
  EXPECT_EQ(plain.out.find("ScannerStatus"), std::string::npos) << plain.out;
  const auto half = RunCommand({TRX9_SCAND, "--listen", "127.0.0.1:0", "--tls-certificate", cert});
  EXPECT_EQ(half.status, 2) << half.out;
  EXPECT_NE(half.out.find("both a certificate and its key"), std::string::npos) << half.out;
}

TEST(Scand, HelpNamesTheOptions) {
  const auto help = RunCommand({TRX9_SCAND, "--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* option : {"--listen", "--config", "--name", "--driver", "--device", "--no-dnssd"})
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  const auto bad = RunCommand({TRX9_SCAND, "--listen", "nowhere"});
  EXPECT_EQ(bad.status, 2) << bad.out;
}

namespace {

// Waits until `path` exists.
bool AwaitFile(const std::string& path) {
  for (int i = 0; i < 400; ++i) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace

// A press while idle lets go of the scanner and starts quillet with the item's event; jobs are
// refused while it runs; the service takes the scanner back when it ends and scans again.
TEST(ScandButtons, APressHandsTheScannerToQuilletAndBack) {
  Rig rig({"--model", "2", "--paper", "1"});
  const TempDir& dir = rig.Dir();
  // The program the service starts: it writes down its arguments and whether the scanner is
  // free for it, then waits to be let go.
  // (Python, not a shell: a shell sets its own signal mask.)
  dir.Write("quillet",
            "#!/usr/bin/python3\nimport os, subprocess, sys, time\n"
            "blocked = [l for l in open('/proc/self/status') if l.startswith('SigBlk')]\n"
            "open('" +
                dir.File("signals") +
                "', 'w').write(blocked[0])\n"
                "list = subprocess.run(['" +
                std::string(TRX9_SCAN) + "', '--driver', '" + TRX9_DRIVER_LIBRARY +
                "', '--list'], capture_output=True, text=True)\n"
                "open('" +
                dir.File("list") +
                "', 'w').write(list.stdout + list.stderr)\n"
                "open('" +
                dir.File("args.tmp") +
                "', 'w').write(''.join(a + '\\n' for a in sys.argv[1:]))\n"
                "os.rename('" +
                dir.File("args.tmp") + "', '" + dir.File("args") +
                "')\n"
                "while not os.path.exists('" +
                dir.File("go") + "'): time.sleep(0.05)\n");
  chmod(dir.File("quillet").c_str(), 0755);
  dir.Write("scand.conf", "button2 = 4\n");
  ASSERT_GT(rig.StartService({"--quillet", dir.File("quillet")}), 0);
  ASSERT_TRUE(rig.AwaitWatching());
  ASSERT_EQ(rig.Control({"press", "1", "2"}).status, 0);
  ASSERT_TRUE(AwaitFile(dir.File("args")));
  EXPECT_EQ(dir.Read("args"), "/StiDevice:TRX9\n/StiEvent:" + std::string(quillet::kItemEventIds[3]) + "\n");
  EXPECT_NE(dir.Read("list").find("feeder loaded"), std::string::npos) << dir.Read("list");
  // quillet can be stopped: none of the service's blocked signals stay blocked for it.
  EXPECT_EQ(dir.Read("signals"), "SigBlk:\t0000000000000000\n");
  int status = 0;
  EXPECT_EQ(rig.PostJob(&status), "");
  EXPECT_EQ(status, 503);
  EXPECT_NE(rig.Status().find("<pwg:State>Processing</pwg:State>"), std::string::npos);

  dir.Write("go", "");
  ASSERT_TRUE(rig.AwaitWatching()) << rig.Service().Output();
  const auto scanned = rig.Scanimage("after-", {"--mode", "Gray", "--resolution", "150"});
  EXPECT_EQ(scanned.status, 0) << scanned.out;
  EXPECT_EQ(Files(dir.path(), "after-").size(), 1u);
}

// The stop button cancels the eSCL job that runs; the next job scans.
TEST(ScandButtons, TheStopButtonCancelsTheRunningJob) {
  Rig rig({"--model", "2", "--paper", "2", "--rate", "1"});
  rig.Dir().Write("scand.conf", "stop-button = 3\n");
  ASSERT_GT(rig.StartService(), 0);
  ASSERT_TRUE(rig.AwaitWatching());
  const std::string job = rig.PostJob();
  ASSERT_FALSE(job.empty());
  rig.AwaitStatus("<pwg:State>Processing</pwg:State>");
  ASSERT_EQ(rig.Control({"press", "1", "3"}).status, 0);
  const std::string status = rig.AwaitStatus("<pwg:JobState>Canceled</pwg:JobState>");
  EXPECT_NE(status.find("<pwg:JobState>Canceled</pwg:JobState>"), std::string::npos) << status;
  ASSERT_EQ(rig.Control({"rate", "1", "0"}).status, 0);
  ASSERT_EQ(rig.Control({"paper", "1", "1"}).status, 0);
  const auto scanned = rig.Scanimage("after-", {"--mode", "Gray", "--resolution", "150"});
  EXPECT_EQ(scanned.status, 0) << scanned.out;
  EXPECT_EQ(Files(rig.Dir().path(), "after-").size(), 1u);
}

// A home for quillet run unattended (offscreen, its dialogs answered): item 1 (button 2) scans
// grey A4 at 150 dpi into uncompressed TIFF pages kept as files in `scans`, named "button".
#ifdef QUILLET_PROGRAM
struct QuilletHome {
  explicit QuilletHome(const TempDir& dir)
      : scans(dir.File("scans")), home(dir.File("home")), run(dir.File("run")), answers(dir.File("answers")) {
    std::filesystem::create_directories(home + "/Pictures");
    std::filesystem::create_directories(scans);
    std::filesystem::create_directories(run);
    chmod(run.c_str(), 0700);
    dir.Write("home/Pictures/PRST.ini",
              "[Settings]\r\nItems=0\r\n[1]\r\nImage Type=1\r\nSize=0\r\nResolution=1\r\n"
              "Save Format=1\r\nFunc=0\r\nPath=" +
                  scans + "\r\n");
    dir.Write("answers", "save=" + scans + "/button\nmessages=" + dir.File("messages") + "\n");
  }
  const std::string scans, home, run, answers;
  ScopedEnv env[5] = {{"HOME", home},
                      {"XDG_RUNTIME_DIR", run},
                      {"QT_QPA_PLATFORM", "offscreen"},
                      {"QUILLET_ANSWERS", answers},
                      {"TRX9_WINDIR", TRX9_BUILD_WINDIR}};
};
#endif

// The whole road with quillet itself (unattended, offscreen): a press, the button's item over
// the feeder, its pages written; then the service scans again.
TEST(ScandButtons, APressScansTheFeederWithQuillet) {
#ifndef QUILLET_PROGRAM
  GTEST_SKIP() << "built without quillet";
#else
  Rig rig({"--model", "2", "--paper", "1"});
  const TempDir& dir = rig.Dir();
  const QuilletHome quillet(dir);
  const std::string& scans = quillet.scans;
  dir.Write("scand.conf", "button2 = 1\n");
  ASSERT_GT(rig.StartService({"--quillet", QUILLET_PROGRAM}), 0);
  ASSERT_TRUE(rig.AwaitWatching());
  ASSERT_EQ(rig.Control({"press", "1", "2"}).status, 0);
  ASSERT_NE(rig.Service().WaitForLine(
                [](const std::string& l) { return l.find("quillet ended") != std::string::npos; },
                std::chrono::seconds(60)),
            "")
      << rig.Service().Output();
  EXPECT_EQ(dir.Read("messages"), "");
  std::vector<std::string> pages;
  for (const auto& e : std::filesystem::directory_iterator(scans)) pages.push_back(e.path().filename());
  EXPECT_EQ(pages, (std::vector<std::string>{"button000001.tif"}));
  ASSERT_TRUE(rig.AwaitWatching());
  ASSERT_EQ(rig.Control({"paper", "1", "1"}).status, 0);
  const auto scanned = rig.Scanimage("after-", {"--mode", "Gray", "--resolution", "150"});
  EXPECT_EQ(scanned.status, 0) << scanned.out;
#endif
}

// During a quillet job the scanner is quillet's, so the stop button reaches quillet itself: the
// service names the button in quillet's environment, and the job stops at its next block.
TEST(ScandButtons, AStopPressDuringAQuilletJobStopsIt) {
#ifndef QUILLET_PROGRAM
  GTEST_SKIP() << "built without quillet";
#else
  Rig rig({"--model", "2", "--paper", "6", "--rate", "2"});
  const TempDir& dir = rig.Dir();
  const QuilletHome quillet(dir);
  const std::string& scans = quillet.scans;
  dir.Write("scand.conf", "button2 = 1\nstop-button = 3\n");
  ASSERT_GT(rig.StartService({"--quillet", QUILLET_PROGRAM}), 0);
  ASSERT_TRUE(rig.AwaitWatching());
  ASSERT_EQ(rig.Control({"press", "1", "2"}).status, 0);
  // The stop press once the job is under way: its first page written.
  ASSERT_TRUE(AwaitFile(scans + "/button000001.tif"));
  ASSERT_EQ(rig.Control({"press", "1", "3"}).status, 0);
  ASSERT_NE(rig.Service().WaitForLine(
                [](const std::string& l) { return l.find("quillet ended") != std::string::npos; },
                std::chrono::seconds(60)),
            "")
      << rig.Service().Output();
  size_t pages = 0;
  for (const auto& e : std::filesystem::directory_iterator(scans)) pages += e.path().extension() == ".tif";
  EXPECT_GE(pages, 1u);
  EXPECT_LT(pages, 6u) << "the stop press did not stop the job";
  EXPECT_EQ(rig.Control({"status", "1"}).out.find("sheets 0"), std::string::npos) << "the feeder was emptied";
#endif
}

namespace {

// A sheet side with nothing on it: a white picture for the simulator's paper.
std::string WhitePicture(const TempDir& dir) {
  return dir.Write("white.pgm", "P5\n200 200\n255\n" + std::string(200 * 200, '\xff'));
}

// A grey duplex or simplex job over HTTP with `extra` in its ScanSettings: the documents it
// gives until the 404, the 404s that came after the status had shown the job still running
// past a document (a client takes such a 404 for a page lost), and the job's entry in the
// status once it has ended.
struct HttpOutcome {
  int documents = -1;
  int lost = 0;
  std::string job;
};

HttpOutcome HttpJob(const Rig& rig, bool duplex, const std::string& extra) {
  const std::string settings =
      std::string(
          "<scan:ScanSettings xmlns:pwg=\"http://www.pwg.org/schemas/2010/12/sm\" "
          "xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\">"
          "<pwg:InputSource>Feeder</pwg:InputSource>"
          "<scan:ColorMode>Grayscale8</scan:ColorMode><scan:XResolution>100</scan:XResolution>"
          "<scan:YResolution>100</scan:YResolution><scan:DocumentFormatExt>image/png</scan:DocumentFormatExt>"
          "<scan:Duplex>") +
      (duplex ? "true" : "false") + "</scan:Duplex>" + extra + "</scan:ScanSettings>";
  HttpOutcome outcome;
  auto http = rig.Http();
  const auto created = http.Post("/eSCL/ScanJobs", settings, "text/xml");
  if (!created || created->status != 201) return outcome;
  const std::string location = created->get_header_value("Location");
  const std::string job = location.substr(location.find("/eSCL/ScanJobs/"));
  const auto entry = [&] {
    const std::string status = rig.Status();
    const size_t at = status.find(job);
    return at == std::string::npos ? status : status.substr(at, status.find("</scan:JobInfo>", at) - at);
  };
  outcome.documents = 0;
  bool promised = false;
  for (;;) {
    const auto next = http.Get(job + "/NextDocument");
    if (!next) return outcome;
    if (next->status == 503) continue;
    if (next->status != 200) {
      outcome.lost += promised;
      break;
    }
    EXPECT_EQ(next->body.rfind("\x89PNG", 0), 0u);
    ++outcome.documents;
    promised = entry().find("<pwg:JobState>Processing</pwg:JobState>") != std::string::npos;
  }
  outcome.job = entry();
  return outcome;
}

constexpr const char* kBlankRemoval =
    "<scan:BlankPageDetectionAndRemoval>true</scan:BlankPageDetectionAndRemoval>";

}  // namespace

// Switched on for the service, blank rears are left out of a duplex job, the last side of the
// feeder among them: sane-airscan gets the fronts, then the end of the feeder. A job that says
// no keeps them.
TEST(ScandSteps, TheServiceDefaultLeavesOutBlankRearsUnlessAJobSaysNo) {
  TempDir pictures;
  Rig rig({"--model", "2", "--paper", "2", "--paper-image-rear", WhitePicture(pictures)});
  rig.Dir().Write("scand.conf", "drop-blank = yes\n");
  ASSERT_GT(rig.StartService(), 0);
  const auto scanned =
      rig.Scanimage("kept-", {"--source", "ADF Duplex", "--mode", "Gray", "--resolution", "100"});
  EXPECT_EQ(scanned.status, 0) << scanned.out;
  EXPECT_NE(scanned.out.find("Document feeder out of documents"), std::string::npos) << scanned.out;
  EXPECT_EQ(Files(rig.Dir().path(), "kept-").size(), 2u) << scanned.out;
  EXPECT_NE(rig.Service()
                .WaitForLine(
                    [](const std::string& l) { return l.find("2 blank pages dropped") != std::string::npos; })
                .find("dropped"),
            std::string::npos);

  // The last side is blank: the job ends with the second front, no 404 after a running job.
  ASSERT_EQ(rig.Control({"paper", "1", "2"}).status, 0);
  auto http = HttpJob(rig, true, "");
  EXPECT_EQ(http.documents, 2) << http.job;
  EXPECT_EQ(http.lost, 0);
  EXPECT_NE(http.job.find("<pwg:JobState>Completed</pwg:JobState>"), std::string::npos) << http.job;
  ASSERT_EQ(rig.Control({"paper", "1", "2"}).status, 0);
  http = HttpJob(rig, true, "<scan:BlankPageDetectionAndRemoval>false</scan:BlankPageDetectionAndRemoval>");
  EXPECT_EQ(http.documents, 4) << http.job;
}

// With the service's default off, a job that asks for blank removal gets it; a job whose every
// page is blank ends as completed with no document: its first NextDocument is the 404 of the
// end, as for a feeder that ran out.
TEST(ScandSteps, AJobAsksForBlankRemovalAndAnAllBlankJobEndsWithNoDocument) {
  TempDir pictures;
  Rig rig({"--model", "2", "--paper", "2", "--paper-image", WhitePicture(pictures)});
  ASSERT_GT(rig.StartService(), 0);
  const struct {
    bool duplex;
    const char* extra;
    int documents;
  } jobs[] = {{true, "", 4}, {true, kBlankRemoval, 2}, {false, kBlankRemoval, 0}};
  for (const auto& j : jobs) {
    SCOPED_TRACE(std::string(j.duplex ? "duplex" : "simplex") + (*j.extra ? " removing blank pages" : ""));
    ASSERT_EQ(rig.Control({"paper", "1", "2"}).status, 0);
    const auto http = HttpJob(rig, j.duplex, j.extra);
    EXPECT_EQ(http.documents, j.documents);
    EXPECT_EQ(http.lost, 0);
    EXPECT_NE(http.job.find("<pwg:JobState>Completed</pwg:JobState>"), std::string::npos) << http.job;
    EXPECT_NE(http.job.find("<pwg:ImagesCompleted>" + std::to_string(j.documents) + "<"), std::string::npos)
        << http.job;
  }
  EXPECT_NE(rig.Status().find("<scan:AdfState>ScannerAdfEmpty</scan:AdfState>"), std::string::npos);
}

// A text layer in a language that is not installed is refused before the service takes the
// scanner, with the package that brings it.
TEST(ScandSteps, AMissingLanguageIsRefusedAtStart) {
  const auto refused = RunCommand({TRX9_SCAND, "--listen", "127.0.0.1:0", "--no-dnssd", "--ocr", "eng+qqq"});
  EXPECT_EQ(refused.status, 2) << refused.out;
  EXPECT_NE(refused.out.find("'qqq' is not installed (Debian package tesseract-ocr-qqq)"), std::string::npos)
      << refused.out;
}
