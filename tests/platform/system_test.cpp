// SPDX-License-Identifier: MIT
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>

#include "platform/clock.h"
#include "platform/disk_fault.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/sysinfo.h"
#include "temp_dir.h"

namespace {

// Checks the platform layer on the host it runs on: folder lookup, temporary and replaced files,
// system figures and a simulated full disk. Environment overrides are local ScopedEnv objects and
// file tests work in a TempDir, so a lookup has to happen while its object is in scope. The
// full-disk test ties modules together: the space set through disk_fault has to show in both
// FreeDiskBytes and WriteAt.
TEST(Folders, EnvironmentRelocatesEachFolder) {
  trx9::test::ScopedEnv win("TRX9_WINDIR", "/opt/win/");
  trx9::test::ScopedEnv sys("TRX9_SYSDIR", "/opt/sys");
  trx9::test::ScopedEnv reg("TRX9_REGISTRY", "/opt/r.reg");
  trx9::test::ScopedEnv tmp("TMPDIR", "/var/tmp/");
  trx9::test::ScopedEnv instance("TRX9_INSTANCE", "a/b c");
  // The trailing slash given in the variable is dropped, here and for TMPDIR.
  EXPECT_EQ(platform::folders::WindowsDir(), "/opt/win");
  EXPECT_EQ(platform::folders::SystemDir(), "/opt/sys");
  EXPECT_EQ(platform::folders::RegistryPath(), "/opt/r.reg");
  EXPECT_EQ(platform::folders::TempDir(), "/var/tmp");
  EXPECT_EQ(platform::folders::InstanceSuffix(), "a_b_c");  // safe in an object name
  // Slashes on both sides of the seam become one.
  EXPECT_EQ(platform::folders::Join("/a/", "/b"), "/a/b");
}

TEST(Folders, AnInstalledCopyMovesTheFoldersUnderItsPrefix) {
  struct PrefixCase {
    const char* dir;
    const char* subdir;
    const char* prefix;
  };
  // PrefixOf cuts subdir off the end of dir by whole path components and ignores a trailing slash
  // on dir. An empty result means no prefix, and /lib without lib gives the same.
  const PrefixCase prefixes[] = {
      {"/tmp/x/bin", "bin", "/tmp/x"},
      {"/usr/lib/x86_64-linux-gnu", "lib/x86_64-linux-gnu", "/usr"},
      {"/opt/q/lib/", "lib", "/opt/q"},
      {"/work/build/tools", "bin", ""},  // a build tree
      {"/work/cabin", "bin", ""},        // a name that only ends like it
      {"/lib", "lib", ""},
  };
  for (const PrefixCase& c : prefixes) {
    EXPECT_EQ(platform::folders::PrefixOf(c.dir, c.subdir), c.prefix) << c.dir;
  }
  struct RelocateCase {
    const char* path;
    const char* from;
    const char* to;
    const char* result;
  };
  // A path under from has that part replaced by to, and a path outside it gets to put in front.
  // The path stays as it is when to is empty or equals from apart from a trailing slash.
  const RelocateCase moves[] = {
      {"/usr/local/etc/trx9/registry.reg", "/usr/local", "/tmp/x", "/tmp/x/etc/trx9/registry.reg"},
      {"/etc/trx9/registry.reg", "/usr", "/tmp/x", "/tmp/x/etc/trx9/registry.reg"},  // outside the prefix
      {"/etc/trx9/registry.reg", "/usr", "/usr/", "/etc/trx9/registry.reg"},         // the configured place
      {"/usr/localx/lib", "/usr/local", "/tmp/x", "/tmp/x/usr/localx/lib"},
      {"/usr/local/lib/trx9/windows", "/usr/local", "", "/usr/local/lib/trx9/windows"},  // not installed
      {"/usr/local/lib", "/usr/local/", "/", "/lib"},
  };
  for (const RelocateCase& c : moves) {
    EXPECT_EQ(platform::folders::Relocate(c.path, c.from, c.to), c.result) << c.path;
  }
  // This test program runs from the build tree: the configured folders stand.
  EXPECT_EQ(platform::folders::InstallPrefix(), "");
}

TEST(Files, TempFilesAreExclusiveAndPrivate) {
  trx9::test::TempDir dir;
  trx9::test::ScopedEnv tmp("TMPDIR", dir.path());
  auto a = platform::files::CreateTempFile("RPBuf");
  auto b = platform::files::CreateTempFile("RPBuf");
  ASSERT_TRUE(a && b);
  // Both files exist at this point, so the same stem has to give two names.
  EXPECT_NE(a->path, b->path);
  // Searching backwards from position 0 can only match at the start, which makes this a prefix
  // test.
  EXPECT_EQ(a->path.rfind(dir.path() + "/RPBuf", 0), 0u);
  struct stat st {};
  ASSERT_EQ(fstat(a->fd, &st), 0);
  // st_mode also carries the file type, so the mask keeps just the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  close(a->fd);
  close(b->fd);
}

TEST(Files, AtomicReplaceKeepsThePermissionsOfThePrivateFile) {
  trx9::test::TempDir dir;
  std::string file = dir.Write("p.ini", "old");
  // Under the common umask 022 a new file would get 0644, so a replacement that lost the old mode
  // shows below.
  chmod(file.c_str(), 0600);
  ASSERT_TRUE(platform::files::ReplaceFileAtomically(file, "new"));
  EXPECT_EQ(dir.Read("p.ini"), "new");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(platform::files::ReplaceFileAtomically(dir.File("missing/x.ini"), "x"));
}

TEST(SystemInformation, SaneValues) {
  // The bound is 64 MiB.
  EXPECT_GT(platform::sysinfo::PhysicalMemoryBytes(), 64ull << 20);
  EXPECT_LE(platform::sysinfo::AvailableMemoryBytes(), platform::sysinfo::PhysicalMemoryBytes());
  EXPECT_TRUE(platform::sysinfo::FreeDiskBytes("/").has_value());
  EXPECT_FALSE(platform::sysinfo::FreeDiskBytes("/nonexistent/path").has_value());
  EXPECT_GE(platform::sysinfo::ProcessorCount(), 1);
  uint64_t t0 = platform::sysinfo::TimeStampCounter();
  EXPECT_GT(platform::sysinfo::TimeStampCounter(), t0);
  std::array<uint32_t, 4> regs{};
#if defined(__x86_64__)
  // Leaf 0 reports the highest basic leaf the processor supports.
  EXPECT_TRUE(platform::sysinfo::Cpuid(0, 0, regs));
  EXPECT_GE(regs[0], 1u);
#endif
  // This stands outside the conditional, so an unsupported leaf has to be reported as false on
  // other processors too.
  EXPECT_FALSE(platform::sysinfo::Cpuid(0x7FFFFFFF, 0, regs));
}

TEST(Files, AFullDiskFailsWritesAndShowsInTheFreeSpace) {
  trx9::test::TempDir dir;
  const int fd = platform::files::CreateUnnamedFile(dir.path());
  ASSERT_GE(fd, 0);
  const char data[100] = {};
  {
    // Of the 150 bytes the first write takes 100 and leaves 50.
    platform::disk_fault::ScopedSpaceLeft disk(150);
    EXPECT_EQ(platform::sysinfo::FreeDiskBytes(dir.path()), std::optional<uint64_t>(150));
    EXPECT_TRUE(platform::files::WriteAt(fd, data, 100, 0));
    EXPECT_EQ(platform::sysinfo::FreeDiskBytes(dir.path()), std::optional<uint64_t>(50));
    // Cleared first, so that ENOSPC can only come from the write that follows.
    errno = 0;
    // A refused write must use up none of the 50 bytes left, because the next write needs them
    // all.
    EXPECT_FALSE(platform::files::WriteAt(fd, data, 100, 100));
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_TRUE(platform::files::WriteAt(fd, data, 50, 100));  // what fits still goes
  }
  // The limit ended with the block, so 100 bytes go through although the simulated space was
  // spent.
  EXPECT_TRUE(platform::files::WriteAt(fd, data, 100, 150));
  EXPECT_GT(*platform::sysinfo::FreeDiskBytes(dir.path()), 150u);
  platform::files::CloseFile(fd);
}

TEST(Files, ModuleFileNameOfThisProgram) {
  // The module is found from an address inside it. FileExists therefore has to be linked into the
  // test program itself, not loaded from a shared library.
  std::string self =
      platform::files::ModuleFileName(reinterpret_cast<const void*>(&platform::files::FileExists));
  EXPECT_NE(self.find("platform_tests"), std::string::npos) << self;
}

}  // namespace
