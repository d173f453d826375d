// SPDX-License-Identifier: MIT
// The sg nodes as sysfs describes them, read from a tree laid out the way the kernel lays it out.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "platform/scsi_generic.h"
#include "temp_dir.h"

namespace platform::sg {
namespace {

namespace fs = std::filesystem;

// Builds small sysfs trees in temporary folders and checks which SCSI generic nodes and hosts are
// found in them, then opens a plain file in place of a node. Both roots, for sysfs and for the
// device folder, are parameters, so no hardware is needed. Of the six entries made under
// scsi_generic, only those with a numbered name and a valid address behind their device link are
// listed. Results come back in numeric order with the padding of vendor and model removed.
TEST(ScsiGenericTest, NodesAndHostsFromSysfs) {
  trx9::test::TempDir root;
  const fs::path r = root.path();
  auto node = [&](const std::string& name, const std::string& address, const char* type, const char* vendor,
                  const char* model) {
    const fs::path device = r / "devices/pci0000:00/host" / address;
    fs::create_directories(device);
    if (type) root.Write(fs::relative(device / "type", r).string(), type);
    if (vendor) root.Write(fs::relative(device / "vendor", r).string(), vendor);
    if (model) root.Write(fs::relative(device / "model", r).string(), model);
    fs::create_directories(r / "class/scsi_generic" / name);
    // The target is relative to the folder holding the link: three steps up from
    // class/scsi_generic/<name> is the root of the tree.
    fs::create_directory_symlink("../../../devices/pci0000:00/host/" + address,
                                 r / "class/scsi_generic" / name / "device");
  };
  // The nodes are created out of order on purpose: sorting by name would put sg10 before sg2,
  // sorting by number puts it last.
  node("sg10", "2:0:5:1", "0\n", "ATA     \n", "Disk            \n");
  node("sg2", "1:0:0:0", nullptr, nullptr, nullptr);
  node("sg0", "0:0:3:0", "6\n", "VELMORA \n", "TQ-1000S        \n");
  fs::create_directories(r / "class/scsi_generic/sg3");  // no device link
  node("sgx", "3:0:0:0", "6\n", "X\n", "Y\n");           // not a node name
  node("sg4", "not-an-address", "6\n", "X\n", "Y\n");    // no SCSI address
  // The name hostile starts with host but has no number after it, so it must not show up in the
  // host list.
  for (const char* host : {"host10", "host0", "host2", "hostile"})
    fs::create_directories(r / "class/scsi_host" / host);

  auto system = CreateLinuxSystem(root.path(), "/devroot");
  EXPECT_TRUE(system->Available());
  EXPECT_EQ(system->Location(), root.path() + "/class/scsi_generic");
  const std::vector<Node> nodes = system->Nodes();
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0].path, "/devroot/sg0");
  EXPECT_EQ(nodes[0].number, 0);
  EXPECT_EQ(nodes[0].host, 0);
  EXPECT_EQ(nodes[0].id, 3);
  EXPECT_EQ(nodes[0].type, 6);
  EXPECT_EQ(nodes[0].vendor, "VELMORA");
  EXPECT_EQ(nodes[0].model, "TQ-1000S");
  EXPECT_EQ(nodes[1].path, "/devroot/sg2");
  EXPECT_EQ(nodes[1].type, -1);  // no type file: unknown, never taken for a scanner
  EXPECT_EQ(nodes[2].path, "/devroot/sg10");
  // The address 2:0:5:1 splits into host, channel, id and lun in that order.
  EXPECT_EQ(nodes[2].host, 2);
  EXPECT_EQ(nodes[2].channel, 0);
  EXPECT_EQ(nodes[2].id, 5);
  EXPECT_EQ(nodes[2].lun, 1);
  EXPECT_EQ(nodes[2].type, 0);
  EXPECT_EQ(system->Hosts(), (std::vector<int>{0, 2, 10}));

  trx9::test::TempDir empty;
  auto none = CreateLinuxSystem(empty.path(), "/devroot");
  EXPECT_FALSE(none->Available());
  EXPECT_TRUE(none->Nodes().empty());
  EXPECT_TRUE(none->Hosts().empty());
}

TEST(ScsiGenericTest, OpenAndAFileThatIsNoSgNode) {
  trx9::test::TempDir dev;
  dev.Write("sg0", "");
  auto system = CreateLinuxSystem(dev.path(), dev.path());
  EXPECT_EQ(system->Open(dev.File("sg1")), nullptr);
  auto device = system->Open(dev.File("sg0"));
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->Path(), dev.File("sg0"));
  // A six-byte INQUIRY; its length byte 0x60 is 96, the size of the data buffer, and the two must
  // stay equal if either changes.
  uint8_t cdb[6] = {0x12, 0, 0, 0, 0x60, 0};
  uint8_t data[96];
  uint8_t sense[22];
  Command command{DataDirection::kIn, cdb, 6, data, sizeof data, sense, sizeof sense, 1000};
  Outcome outcome;
  EXPECT_EQ(device->Execute(command, outcome), Result::kError);  // SG_IO on a plain file
}

}  // namespace
}  // namespace platform::sg
