// SPDX-License-Identifier: MIT
// The SCSI pass-through and ASPI-style transports against the simulator's firmware behind the
// emulated sg host: discovery, what each command asks of the sg driver, the status and sense
// rules, and transfers that come up short, hang or lose their device.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "diag/log.h"
#include "diag/process_state.h"
#include "diag/settings.h"
#include "diag/status.h"
#include "firmware.h"
#include "platform/clock.h"
#include "platform/scsi_generic.h"
#include "protocol/commands.h"
#include "protocol/sense.h"
#include "protocol/window_description.h"
#include "sg_host.h"
#include "temp_dir.h"
#include "transport/aspi_io.h"
#include "transport/device_table.h"
#include "transport/scsi_io.h"

namespace trx9 {
namespace {

namespace sg = platform::sg;
using protocol::MakeSense;
using protocol::Sense;
using sim::Fault;
using sim::FaultKind;
using sim::Firmware;
using sim::SgHost;
using Bytes = std::vector<uint8_t>;

enum class Bus { kPassThrough, kAspi };
constexpr Bus kBuses[] = {Bus::kPassThrough, Bus::kAspi};
const char* Name(Bus bus) {
  return bus == Bus::kPassThrough ? "pass-through" : "ASPI";
}

// Cuts a fixed-width text out of the INQUIRY answer and drops the blanks that pad it. A field of
// blanks alone gives an empty string; `at + width` must stay within the answer.
std::string Text(const sim::InquiryData& q, size_t at, size_t width) {
  std::string s(reinterpret_cast<const char*>(&q[at]), width);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The three shapes of command, each on a command every model knows.
enum class Shape { kNoData, kIn, kOut };
constexpr Shape kShapes[] = {Shape::kNoData, Shape::kIn, Shape::kOut};

// Sends one command of the given shape and returns the transport's code, 0 for success. The two
// data shapes move a single byte, so a transfer that is one byte short has delivered nothing. The
// SEND carries a 1, which leaves the simulated lamp on.
uint32_t Issue(CIOInterface& io, Shape shape) {
  uint8_t byte = 1;
  uint32_t delivered = 0;
  switch (shape) {
    case Shape::kNoData: {
      const auto block = protocol::TestUnitReadyBlock();
      return io.ExecuteNoData(block.data(), block.size());
    }
    case Shape::kIn: {
      const auto block = protocol::ReadBlock(protocol::dtc::kLamp, 0, 1);
      return io.ExecuteIn(block.data(), block.size(), &byte, 1, &delivered);
    }
    case Shape::kOut: {
      const auto block = protocol::SendBlock(protocol::dtc::kLamp, 0, 1);
      return io.ExecuteOut(block.data(), block.size(), &byte, 1);
    }
  }
  return 0;
}
// Must name the same opcodes that Issue sends. A fault aimed at another opcode would stay pending
// and strike a later command.
uint8_t OpcodeOf(Shape shape) {
  return shape == Shape::kNoData ? protocol::opcode::kTestUnitReady
         : shape == Shape::kIn   ? protocol::opcode::kRead
                                 : protocol::opcode::kSend;
}

class ScsiTransportTest : public ::testing::Test {
 protected:
  // Installs the emulated host for code that asks for the current system. The shared device name
  // gets a marker text, so a test can tell a search that wrote the name from one that left it
  // alone.
  ScsiTransportTest() : registry_("TRX9_REGISTRY", dir_.File("registry.reg")), system_(host_) {
    WriteRegistry("");
    LoggerStart(dir_.File("TRX9Dbg.txt"), 0, 3, false);
    SetLastStatus(0);
    std::strcpy(Shared().SharedDeviceName, "untouched");
  }
  // The shared name and the current row belong to the process and would otherwise carry over into
  // the next test.
  ~ScsiTransportTest() override {
    LoggerStop();
    SetCurrentDeviceConfig(nullptr);
    Shared().SharedDeviceName[0] = '\0';
  }
  // The order matters: the settings are loaded first because the device table is rebuilt from
  // them, and the current row is dropped before the rebuild so that it does not point into the old
  // table.
  void WriteRegistry(const std::string& values) {
    dir_.Write("registry.reg", "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\Software\\Norwenta\\TWAIN]\r\n" + values);
    LoadSettings();
    SetCurrentDeviceConfig(nullptr);
    ReloadDeviceTable();
  }
  std::string Log() { return dir_.Read("TRX9Dbg.txt"); }

  // A device of the simulator's model `product`; `edit` changes its INQUIRY answer first.
  Firmware& Add(uint16_t product, const std::function<void(sim::InquiryData&)>& edit = nullptr) {
    // Works on a copy of the model, so `edit` changes this device alone. Models and firmware are
    // held through unique_ptr, which keeps the references handed out valid when the vectors grow.
    models_.push_back(std::make_unique<sim::ScannerModel>(*sim::FindModel(product)));
    if (edit) edit(models_.back()->inquiry);
    firmware_.push_back(std::make_unique<Firmware>(*models_.back(), "SG" + std::to_string(firmware_.size())));
    // Without a warm-up time the lamp is ready at once, and no test has to wait for it.
    firmware_.back()->SetLampWarmUp(std::chrono::milliseconds(0));
    return *firmware_.back();
  }
  // Puts `fw` on the bus at host:0:id:0; sysfs shows its INQUIRY type unless told otherwise.
  std::string Attach(Firmware& fw, int host = 0, int id = 0, std::optional<int> sysfsType = std::nullopt) {
    // The low five bits of the first INQUIRY byte are the device type. Vendor and model are taken
    // from bytes 8 to 15 and 16 to 31, so sysfs agrees with the INQUIRY unless a test passes
    // another type.
    const auto q = fw.Inquiry();
    return host_.Attach(fw, host, id, sysfsType.value_or(q[0] & 0x1F), Text(q, 8, 8), Text(q, 16, 16));
  }
  // The constructors do the searching: on success the current row is set and the transport is
  // ready, and on failure a DriverError leaves this function.
  std::unique_ptr<CIOInterface> Open(Bus bus) {
    const DeviceConfig* table = DefaultDeviceTable();
    const ScsiIdentity* identities = DefaultScsiIdentityTable();
    if (bus == Bus::kPassThrough) return std::make_unique<CScsiIO>(table, identities, host_);
    return std::make_unique<AspiIO>(table, identities, host_);
  }
  // The code the search throws, or 0 when it finds a device.
  uint32_t SearchCode(Bus bus) {
    // A transport that was found is destroyed at once, but the row it selected stays current.
    try {
      Open(bus);
      return 0;
    } catch (const DriverError& e) {
      return e.code;
    }
  }

  test::TempDir dir_;
  test::ScopedEnv registry_;
  std::vector<std::unique_ptr<sim::ScannerModel>> models_;
  std::vector<std::unique_ptr<Firmware>> firmware_;
  SgHost host_;  // after the firmware: it goes first
  // Declared after host_, so the host is uninstalled as the current system before it is destroyed.
  sg::ScopedSystem system_;
};

void Type(sim::InquiryData& q, uint8_t type) {
  q[0] = type;
}
void Vendor(sim::InquiryData& q, const char* vendor) {
  // Pads with blanks first, so a short name leaves nothing of the old vendor behind. The name may
  // have at most 8 characters.
  std::memset(&q[8], ' ', 8);
  std::memcpy(&q[8], vendor, std::strlen(vendor));
}

TEST_F(ScsiTransportTest, PassThroughTakesTheScannerNodesSysfsListsThenTheLegacyNames) {
  Attach(Add(0x0001, [](auto& q) { Type(q, 3); }));  // a processor, not a scanner
  const std::string scanner = Attach(Add(0x0002), 0, 1);
  {
    auto io = Open(Bus::kPassThrough);
    EXPECT_EQ(io->GetInterfaceType(), 4u);
    EXPECT_STREQ(io->InterfaceName, "SCSI");
    EXPECT_STREQ(io->PortName, "SCSI");
    ASSERT_NE(CurrentDeviceConfig(), nullptr);
    EXPECT_EQ(CurrentDeviceConfig()->VendorId, kScsiRowVendor);
    EXPECT_EQ(CurrentDeviceConfig()->ProductId, 1);
    EXPECT_STREQ(Shared().SharedDeviceName, scanner.c_str());
  }
  // Only the scanner's node was opened: sysfs said what the other one is.
  EXPECT_TRUE(host_.Requests("/dev/sg0").empty());
  std::string log = Log();
  size_t pos = 0;
  // The position moves forward from line to line, so the log must show the opening, the
  // identification, the match and the row's settings in this order.
  for (std::string line :
       {"CScsiIO trying to open " + scanner, std::string("Find Scsi Device Vendor=VELMORA"),
        std::string("Find Scsi Device Model=TQ-2000D"),
        std::string("Match--> Scanner Vendor=VELMORA Product=TQ-2000D "),
        std::string("Configure VID=FFFE PID=0001 default buffer size=256K"),
        std::string("Option SPLIT_64XBYTE_PACKET =NO")}) {
    size_t at = log.find(line, pos);
    ASSERT_NE(at, std::string::npos) << line << "\n" << log;
    pos = at;
  }

  // A scanner that sysfs does not show as one is still found by the node names, which do
  // not name the shared device.
  SetCurrentDeviceConfig(nullptr);
  std::strcpy(Shared().SharedDeviceName, "untouched");
  // The last argument makes sysfs report type 0 while the INQUIRY still says 6. With the other
  // scanner unplugged below, this one can be reached only through the node names.
  const std::string hidden = Attach(Add(0x0003), 0, 2, 0);
  host_.Unplug(scanner);
  auto io = Open(Bus::kPassThrough);
  ASSERT_NE(CurrentDeviceConfig(), nullptr);
  EXPECT_EQ(CurrentDeviceConfig()->ProductId, 2);
  EXPECT_STREQ(Shared().SharedDeviceName, "untouched");
  EXPECT_FALSE(host_.Requests(hidden).empty());
  // The search by node names does not announce its attempts, in contrast to the one through sysfs.
  EXPECT_EQ(Log().find("CScsiIO trying to open " + hidden), std::string::npos);
}

TEST_F(ScsiTransportTest, AspiWalksAdaptersAndTargetsFromSevenDown) {
  // The nodes are numbered in the order of attaching: the processor at ID 7 is sg0, then come ID 2
  // as sg1, ID 5 as sg2 and host 1 as sg3. The walk asks ID 7 first, passes it over as no scanner
  // and stops at ID 5 before it gets to ID 2.
  Attach(Add(0x0001, [](auto& q) { Type(q, 3); }), 0, 7);
  Attach(Add(0x0001), 0, 2);
  const std::string chosen = Attach(Add(0x0002), 0, 5);
  Attach(Add(0x0003), 1, 6);
  auto io = Open(Bus::kAspi);
  auto& aspi = static_cast<AspiIO&>(*io);
  EXPECT_EQ(aspi.GetInterfaceType(), 3u);
  EXPECT_EQ(aspi.AdapterId, 0);
  EXPECT_EQ(aspi.TargetId, 5);
  EXPECT_STREQ(aspi.InterfaceName, "SCSI");
  EXPECT_STREQ(aspi.PortName, "ID=5");
  EXPECT_EQ(CurrentDeviceConfig()->ProductId, 1);
  EXPECT_STREQ(Shared().SharedDeviceName, "untouched");
  // Discovery asks with 22 bytes of sense room, commands with 14, both through the
  // asynchronous interface with the 120-second bound.
  EXPECT_EQ(Issue(*io, Shape::kNoData), 0u);
  auto requests = host_.Requests(chosen);
  // One INQUIRY from the search and the command just issued: nothing else was sent to the chosen
  // device.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].cdb, (Bytes{0x12, 0, 0, 0, 0x60, 0}));
  EXPECT_EQ(requests[0].senseCapacity, 22);
  EXPECT_EQ(requests[1].senseCapacity, 14);
  for (const auto& r : requests) {
    EXPECT_TRUE(r.asynchronous);
    EXPECT_EQ(r.timeoutMs, 120000u);
  }
  EXPECT_TRUE(host_.Requests("/dev/sg3").empty()) << "host 1 is never reached";
  std::string log = Log();
  EXPECT_NE(log.find("ASPI dll=simulated sg host"), std::string::npos);
  EXPECT_NE(log.find("AspiIO Find Scsi Device Vendor=VELMORA"), std::string::npos);
  EXPECT_NE(log.find("AspiIO Match--> Scanner Vendor=VELMORA Product=TQ-2000D "), std::string::npos);
  EXPECT_NE(log.find("Aspi Found device @ Adaptor 0 SCSI ID 5"), std::string::npos);
}

TEST_F(ScsiTransportTest, IdentityRowsGenericRowAndRegistryRows) {
  // An unknown scanner matches the generic row, through either transport.
  Attach(Add(0x0001, [](auto& q) { Vendor(q, "Acme"); }), 0, 4);
  for (Bus bus : kBuses) {
    SCOPED_TRACE(Name(bus));
    SetCurrentDeviceConfig(nullptr);
    auto io = Open(bus);
    EXPECT_EQ(CurrentDeviceConfig()->ProductId, kGenericScsiEntry);
  }
  EXPECT_NE(Log().find("Matching Generic Scanner"), std::string::npos);
  EXPECT_NE(Log().find("AspiIO Matching Generic Scanner"), std::string::npos);

  // A registry row names it; rows that do not parse are skipped and take no identity entry.
  WriteRegistry(
      "\"ScsiDevice0\"=\"Acme:TQ 1000S:64:1\"\r\n"
      "\"ScsiDevice1\"=\"ACME:tq-1000s:128:00000020\"\r\n"
      "\"ScsiDevice2\"=\"Acme:TQ-1000S:0:0\"\r\n");
  // Row 0 has a blank where the device has a hyphen and does not match. Row 1 matches although its
  // letters differ in case, so 128 KB and option 0x20 are expected. Row 2 is rejected for its
  // buffer of 0.
  for (Bus bus : kBuses) {
    SCOPED_TRACE(Name(bus));
    SetCurrentDeviceConfig(nullptr);
    auto io = Open(bus);
    const DeviceConfig* row = CurrentDeviceConfig();
    EXPECT_EQ(row->VendorId, kScsiRowVendor);
    EXPECT_EQ(row->BufferSizeKB, 128u);
    EXPECT_EQ(row->Options, 0x20u);
    // A SCSI row carries no names of its own. Its ProductId is the index under which the identity
    // table holds the vendor and product.
    const ScsiIdentity* identity = FindScsiIdentity(DefaultScsiIdentityTable(), row->ProductId);
    ASSERT_NE(identity, nullptr);
    EXPECT_STREQ(identity->Vendor, "ACME");
    EXPECT_EQ(identity->Index, row->ProductId);
  }
  // The log shows the spelling of the registry row, not that of the device.
  EXPECT_NE(Log().find("Match--> Scanner Vendor=ACME Product=tq-1000s "), std::string::npos);
  EXPECT_NE(Log().find("Registry value ScsiDevice2=\"Acme:TQ-1000S:0:0\" is not VENDOR:PRODUCT:KB:OOOOOOOO, "
                       "row skipped"),
            std::string::npos);
}

TEST_F(ScsiTransportTest, ScsiRegistryRowsParseStrictly) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"VELMORA:TQ-1000S:256:00000021", true},
      {"HP:ScanJet 4c:64:0", true},  // blanks inside a text
      {"ABCDEFGH:0123456789ABCDEF:16383:FFFFFFFF", true},
      {"ABCDEFGHI:X:64:0", false},          // vendor of 9
      {"A:0123456789ABCDEFG:64:0", false},  // product of 17
      {":X:64:0", false},                   // empty vendor
      {"A::64:0", false},                   // empty product
      {" A:X:64:0", false},                 // blank at an end
      {"A:X :64:0", false},                 //
      {"A:X\t:64:0", false},                // not printable
      {"A:X:0:0", false},                   // no buffer
      {"A:X:16384:0", false},               // beyond a READ's length
      {"A:X:+64:0", false},                 // digits only
      {"A:X:64:0x1", false},                // hex digits only
      {"A:X:64:123456789", false},          // nine digits
      {"A:X:64", false},                    // three fields
      {"A:X:64:0:1", false},                // five
  };
  // The buffer limit follows from the three length bytes of a READ, which reach 16777215. 16383 KB
  // are 16776192 bytes and fit; 16384 KB are 16777216, one too many.
  for (const Case& c : cases) {
    DeviceConfig row{};
    ScsiIdentity identity{};
    EXPECT_EQ(ParseScsiDeviceRow(c.text, row, identity), c.ok) << c.text;
  }
  DeviceConfig row{};
  ScsiIdentity identity{};
  ASSERT_TRUE(ParseScsiDeviceRow("ABCDEFGH:0123456789ABCDEF:16383:FFFFFFFF", row, identity));
  // Both texts fill their fields to the last character, so they are compared by width without
  // relying on a terminator.
  EXPECT_EQ(std::string(identity.Vendor, 8), "ABCDEFGH");
  EXPECT_EQ(std::string(identity.Product, 16), "0123456789ABCDEF");
  EXPECT_EQ(row.BufferSizeKB, 16383u);
  EXPECT_EQ(row.Options, 0xFFFFFFFFu);
}

TEST_F(ScsiTransportTest, NothingToFind) {
  Attach(Add(0x0001, [](auto& q) { Type(q, 3); }), 0, 3, 6);  // sysfs may say scanner; INQUIRY decides
  EXPECT_EQ(SearchCode(Bus::kPassThrough), 129u);
  EXPECT_EQ(SearchCode(Bus::kAspi), 123u);
  // A failed search must not leave a row selected, although both transports found a node to ask.
  EXPECT_EQ(CurrentDeviceConfig(), nullptr);
  // Without sg support the ASPI-style search has no manager to ask.
  Attach(Add(0x0001), 0, 1);
  // A real scanner is attached by now, so the same two codes show that it is the missing sg
  // support that ends both searches.
  host_.SetAvailable(false);
  EXPECT_EQ(SearchCode(Bus::kPassThrough), 129u);
  EXPECT_EQ(SearchCode(Bus::kAspi), 123u);
}

TEST_F(ScsiTransportTest, PassThroughRequestsCarryTheirDirectionLengthAndSenseRoom) {
  const std::string node = Attach(Add(0x0001));
  auto io = Open(Bus::kPassThrough);
  auto& scsi = static_cast<CScsiIO&>(*io);
  struct Case {
    Shape shape;
    uint32_t flags;
    sg::DataDirection direction;
    uint32_t length;
    uint8_t cdbLength;
  };
  // The flags share 0x08; a transfer from the device adds 0x40 and one to the device adds 0x80.
  // The lengths follow the blocks: 6 bytes for TEST UNIT READY, 10 for READ and SEND.
  const Case cases[] = {{Shape::kNoData, 0x08, sg::DataDirection::kNone, 0, 6},
                        {Shape::kIn, 0x48, sg::DataDirection::kIn, 1, 10},
                        {Shape::kOut, 0x88, sg::DataDirection::kOut, 1, 10}};
  for (const Case& c : cases) {
    EXPECT_EQ(Issue(*io, c.shape), 0u);
    EXPECT_EQ(scsi.ScsiCommand.Size, 44u);
    EXPECT_EQ(scsi.ScsiCommand.Flags, c.flags);
    EXPECT_EQ(scsi.ScsiCommand.CdbLength, c.cdbLength);
    EXPECT_EQ(scsi.ScsiCommand.SenseLength, 22);
    EXPECT_EQ(scsi.ScsiCommand.TransferLength, c.length);
    EXPECT_EQ(scsi.ScsiCommand.Status, &scsi.RequestStatus);
    // The mask keeps the low six bits, where 1 means success. The bits above can be set beside it,
    // as the scripted outcomes show with 0x81.
    EXPECT_EQ(scsi.RequestStatus & 0x3F, 1);
    // The newest request at the node is the one just issued, so the command structure and what
    // reached the sg driver are compared for the same command.
    const auto r = host_.Requests(node).back();
    EXPECT_EQ(r.direction, c.direction);
    EXPECT_EQ(r.cdb.size(), c.cdbLength);
    EXPECT_EQ(r.length, c.length);
    EXPECT_EQ(r.senseCapacity, 22);
    EXPECT_FALSE(r.asynchronous);
  }
  // The INQUIRY of the match went out as its 6 bytes.
  EXPECT_EQ(host_.Requests(node).front().cdb, (Bytes{0x12, 0, 0, 0, 0x60, 0}));
  EXPECT_EQ(std::memcmp(scsi.InquiryData, firmware_[0]->Inquiry().data(), 96), 0);
}

TEST_F(ScsiTransportTest, SenseRulesThroughBothTransports) {
  Firmware& fw = Add(0x0001);
  Attach(fw);
  struct Case {
    const char* name;
    Sense sense;
    uint32_t passThrough;
    uint32_t aspi;
  };
  // Two senses whose response code marks a deferred error. They are expected to give 113 instead
  // of the meaning of their key; the one with neither key nor code differs by transport.
  Sense deferred = MakeSense(2, 0);
  deferred.responseCode = protocol::kResponseDeferred;
  Sense deferredEmpty = MakeSense(0, 0);
  deferredEmpty.responseCode = protocol::kResponseDeferred;
  const Case cases[] = {
      {"not ready", MakeSense(2, 0x0000), 164, 164},
      {"lamp failure", MakeSense(4, 0x6000), 178, 178},
      {"unit attention", MakeSense(6, 0x2900), 154, 154},
      {"invalid field", MakeSense(5, 0x2600), 116, 116},
      {"unknown code", MakeSense(4, 0x5500), 123, 123},
      {"recovered", MakeSense(1, 0x0000), 0, 0},
      {"raw response code", deferred, 113, 113},
      // No key and no code: the pass-through reads that as no sense at all.
      {"empty", MakeSense(0, 0x0000), 129, 123},
      {"empty, raw response code", deferredEmpty, 129, 113},
  };
  for (Bus bus : kBuses) {
    SetCurrentDeviceConfig(nullptr);
    auto io = Open(bus);
    for (const Case& c : cases) {
      for (Shape shape : kShapes) {
        SCOPED_TRACE(std::string(Name(bus)) + ", " + c.name + ", shape " + std::to_string(int(shape)));
        // The fault is tied to the opcode of this shape and strikes once. The second command must
        // then succeed, which shows that neither the sense nor a leftover answer affects what
        // follows.
        fw.InjectFault(Fault{.kind = FaultKind::kSense, .opcode = OpcodeOf(shape), .sense = c.sense});
        EXPECT_EQ(Issue(*io, shape), bus == Bus::kPassThrough ? c.passThrough : c.aspi);
        EXPECT_EQ(Issue(*io, shape), 0u) << "the fault fired once";
      }
    }
    // End of page leaves its information field, in host order.
    fw.InjectFault(Fault{.kind = FaultKind::kSense,
                         .opcode = protocol::opcode::kRead,
                         .sense = protocol::EndOfPageSense(0x01020304)});
    // The four bytes of the information field differ from one another, so a wrong byte order would
    // show in the value.
    EXPECT_EQ(Issue(*io, Shape::kIn), 184u) << Name(bus);
    EXPECT_EQ(io->SenseInformation, 0x01020304u);
  }
}

TEST_F(ScsiTransportTest, TransfersThatFailWithoutSense) {
  struct Case {
    const char* name;
    Fault fault;
    Shape shape;
  };
  const Case cases[] = {
      {"short data", Fault{.kind = FaultKind::kShortData, .opcode = protocol::opcode::kRead, .bytes = 0},
       Shape::kIn},
      {"stalled data", Fault{.kind = FaultKind::kStall, .phase = sim::FaultPhase::kData}, Shape::kIn},
      {"stalled status", Fault{.kind = FaultKind::kStall, .phase = sim::FaultPhase::kStatus}, Shape::kNoData},
      {"failed command", Fault{.kind = FaultKind::kError, .phase = sim::FaultPhase::kCommand}, Shape::kOut},
  };
  Firmware& fw = Add(0x0001);
  Attach(fw);
  for (Bus bus : kBuses) {
    SetCurrentDeviceConfig(nullptr);
    auto io = Open(bus);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(Name(bus)) + ", " + c.name);
      // The sense of an earlier command is not taken for this one's.
      fw.InjectFault(Fault{.kind = FaultKind::kSense, .sense = MakeSense(4, 0x6000)});
      // Leaves a lamp failure in the transport's sense buffer. If the next command, which brings
      // no sense, looked at that buffer, it would report 178 instead of its general code.
      EXPECT_EQ(Issue(*io, Shape::kNoData), 178u);
      fw.InjectFault(c.fault);
      // Without sense there is nothing to translate, so each transport answers with its general
      // failure code: 129 for the pass-through, 123 for ASPI.
      EXPECT_EQ(Issue(*io, c.shape), bus == Bus::kPassThrough ? 129u : 123u);
      EXPECT_EQ(Issue(*io, c.shape), 0u) << "the device is still there";
    }
  }
}

TEST_F(ScsiTransportTest, AFullSpeedPartsEmptyPacketIsNotTakenForItsStatus) {
  // Its data phases of whole 64-byte packets end with an empty packet ahead of the status byte.
  Firmware& fw = Add(0x0004);
  Attach(fw);
  for (Bus bus : kBuses) {
    SCOPED_TRACE(Name(bus));
    SetCurrentDeviceConfig(nullptr);
    auto io = Open(bus);
    EXPECT_EQ(CurrentDeviceConfig()->Options, uint32_t{option::kSplit64xBytePacket});
    // 128 bytes are exactly two packets of 64, the case in which this model adds the empty packet.
    Bytes nvm(128, 0xEE);
    uint32_t delivered = 0;
    const auto block = protocol::ReadBlock(protocol::dtc::kNvmRead, 0, 128);
    EXPECT_EQ(io->ExecuteIn(block.data(), block.size(), nvm.data(), 128, &delivered), 0u);
    EXPECT_EQ(Issue(*io, Shape::kNoData), 0u);
    fw.InjectFault(Fault{.kind = FaultKind::kSense, .sense = MakeSense(2, 0)});
    // The same read with a sense behind it: the empty packet must not hide a failure either, and
    // 164 has to come through.
    EXPECT_EQ(io->ExecuteIn(block.data(), block.size(), nvm.data(), 128, &delivered), 164u);
  }
}

TEST_F(ScsiTransportTest, ADeviceThatDisappears) {
  for (Bus bus : kBuses) {
    for (bool unplugged : {false, true}) {
      SCOPED_TRACE(std::string(Name(bus)) + (unplugged ? ", unplugged" : ", dropped off in a data phase"));
      // Each round uses a new device, and the old node is unplugged at the end, so the next search
      // finds just the device of its own round.
      Firmware& fw = Add(0x0001);
      const std::string node = Attach(fw);
      SetCurrentDeviceConfig(nullptr);
      auto io = Open(bus);
      if (unplugged) {
        host_.Unplug(node);
      } else {
        // The device accepts the READ and vanishes while the data is moving. The commands after it
        // must fail with the same code rather than hang or report success.
        fw.InjectFault(Fault{.kind = FaultKind::kDisconnect,
                             .opcode = protocol::opcode::kRead,
                             .phase = sim::FaultPhase::kData});
      }
      const uint32_t gone = bus == Bus::kPassThrough ? 129u : 123u;
      EXPECT_EQ(Issue(*io, Shape::kIn), gone);
      for (Shape shape : kShapes) EXPECT_EQ(Issue(*io, shape), gone);
      host_.Unplug(node);
    }
  }
}

TEST_F(ScsiTransportTest, ARequestThatNeverCompletesEndsAtTheBound) {
  // The manual clock lets the 120 seconds pass without real waiting, and makes the exact
  // comparison of the elapsed time possible.
  platform::ManualClock clock;
  platform::ScopedClock scoped(clock);
  const std::string node = Attach(Add(0x0001));
  for (Bus bus : kBuses) {
    SCOPED_TRACE(Name(bus));
    SetCurrentDeviceConfig(nullptr);
    auto io = Open(bus);
    // The node is held after the search, since the search's own INQUIRY would otherwise be the
    // request that hangs.
    host_.Hold(node);
    const auto before = clock.Now();
    // ASPI: its own 120-second wait; pass-through: the kernel aborts the command after the
    // same time.
    EXPECT_EQ(Issue(*io, Shape::kIn), bus == Bus::kPassThrough ? 129u : 131u);
    EXPECT_EQ(clock.Now() - before, std::chrono::seconds(120));
    host_.Release(node);
    // The abandoned request's late answer is not taken for the next command's.
    uint8_t lamp = 0xEE;
    uint32_t delivered = 0;
    const auto block = protocol::ReadBlock(protocol::dtc::kLamp, 0, 1);
    EXPECT_EQ(io->ExecuteIn(block.data(), block.size(), &lamp, 1, &delivered), 0u);
    EXPECT_EQ(lamp, 1) << "the lamp is on";
    EXPECT_EQ(Issue(*io, Shape::kNoData), 0u);
  }

  // An INQUIRY of the ASPI walk that never ends ends the search.
  SetCurrentDeviceConfig(nullptr);
  host_.Hold(node);
  const auto before = clock.Now();
  // The search gives up with the time-out's 131. It does not go on to the next target, which would
  // end in 123 after nothing was found.
  EXPECT_EQ(SearchCode(Bus::kAspi), 131u);
  EXPECT_EQ(clock.Now() - before, std::chrono::seconds(120));
  host_.Release(node);
}

// A window of the letter sheet's width at 100 dpi grey, 14 inches long: the letter sheet ends
// the page at line 1100 of 1400, 935000 bytes in.
protocol::WindowDescription LegalWindow() {
  protocol::WindowDescription w;
  w.XRes = w.YRes = 100;
  // Window sizes count 1200 to the inch: 10200 is 8.5 inches, which gives 850 pixels at 100 dpi,
  // one byte each in grey. A letter sheet of 11 inches ends after 1100 lines, and 1100 × 850 =
  // 935000.
  w.Width = 10200;
  w.Length = 14 * 1200;
  w.ImageComp = protocol::image_comp::kGrey;
  w.BitsPerChannel = 8;
  w.Color = protocol::window_color::kGreen;
  w.SetLineBytes(850);
  w.LineNum = 1400;
  w.ADF = true;
  w.ADFMode = protocol::adf_mode::kSimplex;
  return w;
}

struct Page {
  // The image holds the valid bytes of the page; the information field is kept as the device sent
  // it, because its meaning depends on the model.
  Bytes image;
  uint32_t information = 0;
};

// Starts a page and reads it in blocks of `block` bytes up to the end of the page.
Page ScanPage(CIOInterface& io, uint32_t block, bool residue) {
  // The order is fixed: the window describes the page, SCAN starts it, and the READs then fetch it
  // block by block.
  const auto data = protocol::EncodeSetWindowData(LegalWindow());
  const auto window = protocol::SetWindowBlock();
  EXPECT_EQ(io.ExecuteOut(window.data(), window.size(), data.data(), data.size()), 0u);
  const auto scan = protocol::ScanBlock(protocol::kScanControl);
  EXPECT_EQ(io.ExecuteNoData(scan.data(), scan.size()), 0u);
  Page page;
  const auto read = protocol::ReadBlock(protocol::dtc::kImage, 0, block);
  Bytes buffer(block);
  // Bounds the loop in case the end of the page is never reported. The cases used here need 8
  // reads of 120000 bytes or 7 of 150000.
  for (int i = 0; i < 20; ++i) {
    uint32_t delivered = 0;
    const uint32_t error = io.ExecuteIn(read.data(), read.size(), buffer.data(), block, &delivered);
    if (error == 0) {
      page.image.insert(page.image.end(), buffer.begin(), buffer.end());
      continue;
    }
    EXPECT_EQ(error, 184u);
    page.information = io.SenseInformation;
    // The information field is turned into a count of valid bytes. With blocks of 120000, seven
    // full ones give 840000 and the eighth holds 95000: one kind of model reports 95000, the other
    // the missing 25000.
    const uint32_t valid = protocol::EndOfPageValidBytes(io.SenseInformation, block, residue);
    page.image.insert(page.image.end(), buffer.begin(), buffer.begin() + valid);
    break;
  }
  return page;
}

TEST_F(ScsiTransportTest, AspiSplitsLongReadsAndAnEndOfPageSpeaksForTheWholeBlock) {
  struct Case {
    uint16_t product;
    bool residue;
    uint32_t block;
    uint32_t pagePieces;  // pieces sent of the block that ends the page, the last one failing
  };
  const Case cases[] = {
      {0x0001, false, 120000, 2},  // 95000 valid bytes: the end is in the second piece
      {0x0009, true, 120000, 2},   // the same, counted as the 25000 missing
      {0x0008, false, 150000, 1},  // 35000: the first piece ends the page; the next page is not read into
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.product);
    // The same device twice: one read whole through the pass-through, one through ASPI.
    Firmware& whole = Add(c.product);
    Firmware& split = Add(c.product);
    // With a second sheet loaded, a read that goes on after the end of the page would fetch data
    // of the next one, and the images would differ.
    whole.LoadPaper(2);
    split.LoadPaper(2);
    // The IDs decide who finds what: the pass-through takes the first node and ASPI starts at ID
    // 7. The two assertions below make sure that the comparison involves both devices.
    const std::string wholeNode = Attach(whole, 0, 0);
    const std::string splitNode = Attach(split, 0, 7);

    SetCurrentDeviceConfig(nullptr);
    auto passThrough = Open(Bus::kPassThrough);
    ASSERT_STREQ(Shared().SharedDeviceName, wholeNode.c_str());
    const Page expected = ScanPage(*passThrough, c.block, c.residue);
    ASSERT_EQ(expected.image.size(), 935000u);

    SetCurrentDeviceConfig(nullptr);
    auto aspi = Open(Bus::kAspi);
    ASSERT_EQ(static_cast<AspiIO&>(*aspi).TargetId, 7);
    const Page got = ScanPage(*aspi, c.block, c.residue);
    EXPECT_EQ(got.information, expected.information);
    EXPECT_TRUE(got.image == expected.image);

    // Each piece is a READ of its own length, 65535 at most.
    std::vector<uint32_t> lengths;
    for (const auto& r : host_.Requests(splitNode)) {
      // Skips the search's INQUIRY and the commands that set up the scan, leaving the image READs
      // in the order they were sent.
      if (r.cdb[0] != protocol::opcode::kRead || r.cdb[2] != protocol::dtc::kImage) continue;
      EXPECT_EQ(r.length, uint32_t(r.cdb[6] << 16 | r.cdb[7] << 8 | r.cdb[8]));
      lengths.push_back(r.length);
    }
    std::vector<uint32_t> expectedLengths;
    for (uint32_t at = 0; at < 935000; at += c.block) {
      // Splits a block the way the transport is expected to: 120000 becomes 65535 + 54465, and
      // 150000 becomes 65535 + 65535 + 18930.
      for (uint32_t piece = 0; piece < c.block; piece += 65535) {
        expectedLengths.push_back(std::min(c.block - piece, 65535u));
      }
    }
    // The loop above counted the last block in full, so its pieces are replaced by those really
    // sent. With 150000 there are 7 × 3 = 21 pieces; the last block takes off 3 and adds 1, which
    // leaves 19.
    expectedLengths.resize(expectedLengths.size() - (c.block + 65534) / 65535 + c.pagePieces);
    EXPECT_EQ(lengths, expectedLengths);
    // Both devices go, so that the next case cannot find them in place of its own.
    host_.Unplug(wholeNode);
    host_.Unplug(splitNode);
  }
}

// Outcomes the simulator cannot produce, scripted at the sg level: the request status rule
// with its mask, host adapter verdicts, and calls that fail.
class ScriptedDevice final : public sg::Device {
 public:
  using Script = std::function<sg::Result(const sg::Command&, sg::Outcome&)>;
  ScriptedDevice(std::string path, Script script) : path_(std::move(path)), script_(std::move(script)) {}
  const std::string& Path() const override { return path_; }
  sg::Result Execute(const sg::Command& command, sg::Outcome& outcome) override {
    return Answer(command, outcome);
  }
  // Keeps a copy of the command until Collect. The copy still points to the caller's data and
  // sense buffers, which must live until then.
  sg::Result Submit(const sg::Command& command) override {
    submitted_ = command;
    return sg::Result::kOk;
  }
  // Reports an answer at once, so the asynchronous path runs without waiting and a time-out cannot
  // arise here.
  bool WaitForAnswer(std::chrono::nanoseconds) override { return true; }
  sg::Result Collect(sg::Outcome& outcome) override { return Answer(submitted_, outcome); }

 private:
  sg::Result Answer(const sg::Command& command, sg::Outcome& outcome) {
    outcome = {};
    // The INQUIRY is answered here, as a scanner with blank names, and does not reach the script.
    // This lets a transport be opened before a script has been set.
    if (command.cdb[0] == protocol::opcode::kInquiry) {
      std::memset(command.data, ' ', command.length);
      command.data[0] = 6;
      return sg::Result::kOk;
    }
    return script_(command, outcome);
  }
  std::string path_;
  Script script_;
  sg::Command submitted_;
};

class ScriptedSystem final : public sg::System {
 public:
  // May be exchanged between commands while a transport is open.
  ScriptedDevice::Script script;
  std::string Location() const override { return "scripted"; }
  bool Available() override { return true; }
  std::vector<sg::Node> Nodes() override { return {sg::Node{.path = "/dev/sg0", .type = 6}}; }
  std::vector<int> Hosts() override { return {0}; }
  std::unique_ptr<sg::Device> Open(const std::string& path) override {
    if (path != "/dev/sg0") return nullptr;
    // The device calls back through the system instead of copying the script, so it follows every
    // exchange. The system must therefore outlive the devices it opened.
    return std::make_unique<ScriptedDevice>(
        path, [this](const sg::Command& c, sg::Outcome& o) { return script(c, o); });
  }
};

TEST_F(ScsiTransportTest, StatusRulesOverScriptedOutcomes) {
  // Writes at most `room` bytes and no more than the caller has space for: 18 bytes fit the
  // pass-through's 22, but are cut to 14 for ASPI. The length reported is the number of bytes
  // written.
  auto withSense = [](uint8_t key, uint16_t code, uint8_t room, sg::Outcome& o, const sg::Command& c) {
    const auto bytes = protocol::EncodeSense(MakeSense(key, code));
    std::memcpy(c.sense, bytes.data(), std::min<size_t>(room, c.senseCapacity));
    o.senseLength = static_cast<uint8_t>(std::min<size_t>(room, c.senseCapacity));
    o.driverStatus = sg::kDriverSense;
  };
  struct Case {
    const char* name;
    std::function<sg::Result(const sg::Command&, sg::Outcome&)> script;
    uint32_t passThrough;
    uint32_t aspi;
  };
  const Case cases[] = {
      {"good", [](auto&, auto&) { return sg::Result::kOk; }, 0, 0},
      // Good status with sense attached: the request status carries the sense flag beside
      // success, which the mask leaves out; the target status alone decides for ASPI.
      {"good with sense",
       [&](auto& c, auto& o) {
         withSense(1, 0x1700, 14, o, c);
         return sg::Result::kOk;
       },
       0, 0},
      {"busy, no sense",
       [](auto&, auto& o) {
         // This is the SCSI status BUSY. Since no sense comes with it, both transports fall back
         // to their general codes.
         o.status = 0x08;
         return sg::Result::kOk;
       },
       129, 123},
      {"bus reset with unit attention",
       [&](auto& c, auto& o) {
         // The host adapter reports a reset and the device explains it. The sense takes precedence
         // over the host status, so the result is 154 rather than a general code.
         o.hostStatus = sg::kDidReset;
         withSense(6, 0x2900, 18, o, c);
         return sg::Result::kOk;
       },
       154, 154},
      {"host busy",
       [](auto&, auto& o) {
         o.hostStatus = sg::kDidBusBusy;
         return sg::Result::kOk;
       },
       129, 123},
      {"midlayer timeout",
       [](auto&, auto& o) {
         o.driverStatus = sg::kDriverTimeout;
         return sg::Result::kOk;
       },
       129, 123},
      {"call failed", [](auto&, auto&) { return sg::Result::kError; }, 129, 123},
      {"device gone", [](auto&, auto&) { return sg::Result::kNoDevice; }, 129, 123},
      {"short by 1",
       [](auto& c, auto& o) {
         // The READ asks for one byte, so a residue of 1 means that no data arrived although the
         // status is good.
         o.residual = c.direction == sg::DataDirection::kIn ? 1 : 0;
         return sg::Result::kOk;
       },
       129, 123},
  };
  ScriptedSystem scripted;
  sg::ScopedSystem use(scripted);
  for (Bus bus : kBuses) {
    SetCurrentDeviceConfig(nullptr);
    // Built by hand because the fixture's Open would hand over the simulator's host instead of the
    // scripted system.
    auto io = bus == Bus::kPassThrough ? std::unique_ptr<CIOInterface>(new CScsiIO(
                                             DefaultDeviceTable(), DefaultScsiIdentityTable(), scripted))
                                       : std::unique_ptr<CIOInterface>(new AspiIO(
                                             DefaultDeviceTable(), DefaultScsiIdentityTable(), scripted));
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(Name(bus)) + ", " + c.name);
      scripted.script = c.script;
      // A short data phase only fails a command that reads.
      const bool onlyIn = std::string(c.name) == "short by 1";
      EXPECT_EQ(Issue(*io, Shape::kIn), bus == Bus::kPassThrough ? c.passThrough : c.aspi);
      if (!onlyIn) {
        EXPECT_EQ(Issue(*io, Shape::kNoData), bus == Bus::kPassThrough ? c.passThrough : c.aspi);
      }
    }
    if (bus == Bus::kPassThrough) {
      // Repeats the good status with sense to look at the raw value: 0x81 is success (1) with the
      // sense flag 0x80 beside it. Masked with 0x3F it is 1 again, which is why the command
      // returns 0.
      scripted.script = [&](auto& c, auto& o) {
        withSense(1, 0x1700, 14, o, c);
        return sg::Result::kOk;
      };
      EXPECT_EQ(Issue(*io, Shape::kNoData), 0u);
      EXPECT_EQ(static_cast<CScsiIO&>(*io).RequestStatus, 0x81);
    }
  }
}

}  // namespace
}  // namespace trx9
