// SPDX-License-Identifier: MIT
#include "platform/shared_section.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/event.h"
#include "platform/folders.h"
#include "temp_dir.h"

namespace {

struct Data {
  int32_t counter;
  int32_t initialisedBy;
};

std::unique_ptr<platform::SharedSection> AttachTest() {
  auto section = platform::SharedSection::Attach("trx9-platform-test", sizeof(Data), [](void* p) {
    auto* d = static_cast<Data*>(p);
    d->counter = 999;
    d->initialisedBy = getpid();
  });
  if (section) section->EndAttach();
  return section;
}

std::string Base() {
  return platform::folders::Join(platform::folders::PrivateRuntimeDir(),
                                 "trx9-platform-testt" + std::to_string(getpid()));
}

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

class SharedSectionTest : public ::testing::Test {
 protected:
  SharedSectionTest() : instance_("TRX9_INSTANCE", "t" + std::to_string(getpid())) {}
  ~SharedSectionTest() override {
    for (const char* suffix : {"", ".attach", ".alive"}) unlink((Base() + suffix).c_str());
  }
  trx9::test::ScopedEnv instance_;
};

TEST_F(SharedSectionTest, StartsFromTheInitialImageOnlyWhenNoAttachedProcessIsAlive) {
  auto first = AttachTest();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->WasReset());
  static_cast<Data*>(first->Data())->counter = 5;

  auto second = AttachTest();  // the first one is still attached
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->WasReset());
  EXPECT_EQ(static_cast<Data*>(second->Data())->counter, 5);

  struct stat st {};
  ASSERT_EQ(stat(Base().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());

  first.reset();
  EXPECT_TRUE(Exists(Base()));  // the second one is still attached
  second.reset();
  for (const char* suffix : {"", ".attach", ".alive"}) EXPECT_FALSE(Exists(Base() + suffix)) << suffix;
  auto third = AttachTest();
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->WasReset());
  EXPECT_EQ(static_cast<Data*>(third->Data())->counter, 999);
}

TEST_F(SharedSectionTest, AProcessKilledWhileAttachedDoesNotKeepTheSectionAlive) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    auto section = AttachTest();
    static_cast<Data*>(section->Data())->counter = 77;
    section->CreateEvent(true);
    section->WaitEvent(0);  // dies holding the event
    char c = 1;
    (void)!write(ready[1], &c, 1);
    pause();
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  {
    auto whileAlive = AttachTest();
    EXPECT_FALSE(whileAlive->WasReset());
    EXPECT_TRUE(whileAlive->OpenEvent());
    EXPECT_FALSE(whileAlive->WaitEvent(20));  // the child holds it
    platform::ManualClock clock;
    platform::ScopedClock installed(clock);
    EXPECT_FALSE(whileAlive->WaitEvent(6000));
    EXPECT_EQ(clock.TotalSlept(), std::chrono::milliseconds(6000));  // the whole bound, on the test's clock
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  auto after = AttachTest();
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->WasReset());
  EXPECT_EQ(static_cast<Data*>(after->Data())->counter, 999);
  EXPECT_FALSE(after->OpenEvent());  // the event went with the last process
}

TEST_F(SharedSectionTest, EventIsAutoResetAcrossProcesses) {
  auto section = AttachTest();
  ASSERT_TRUE(section->CreateEvent(true));
  ASSERT_TRUE(section->WaitEvent(0));
  EXPECT_FALSE(section->WaitEvent(0));  // taken: auto-reset
  pid_t child = fork();
  if (child == 0) {
    auto mine = AttachTest();
    mine->SetEvent();
    mine->SetEvent();  // setting a set event changes nothing
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(section->WaitEvent(5000));
  EXPECT_FALSE(section->WaitEvent(0));
}

// A process stopped half-way through attaching holds the attach lock: others give up
// after the bound instead of hanging in the library's load hook.
TEST_F(SharedSectionTest, AttachGivesUpOnAStuckAttacherAfterItsBound) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    auto section = platform::SharedSection::Attach("trx9-platform-test", sizeof(Data), [](void*) {});
    char c = section ? 1 : 0;
    (void)!write(ready[1], &c, 1);  // still holding the attach lock
    pause();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 1);
  {
    platform::ManualClock clock;
    platform::ScopedClock installed(clock);
    EXPECT_EQ(platform::SharedSection::Attach("trx9-platform-test", sizeof(Data), [](void*) {}), nullptr);
    EXPECT_GE(clock.TotalSlept(), std::chrono::milliseconds(6000));
    EXPECT_LT(clock.TotalSlept(), std::chrono::milliseconds(6100));
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(AttachTest());  // the lock went with the process
}

// Another local user can neither open this user's section nor make this user adopt a
// folder it prepared.
TEST_F(SharedSectionTest, AnotherUserCannotReachOrPlantTheSection) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  auto mine = AttachTest();
  ASSERT_TRUE(mine);
  ASSERT_TRUE(mine->CreateEvent(true));
  static_cast<Data*>(mine->Data())->counter = 42;
  const std::string base = Base();
  const bool hadTheirFolder = Exists("/dev/shm/trx9-65534");
  trx9::test::TempDir planted;
  ASSERT_EQ(chown(planted.path().c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(planted.path().c_str(), 0700), 0);
  pid_t child = fork();
  if (child == 0) {
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(10);
    for (const char* suffix : {"", ".attach", ".alive"}) {
      if (open((base + suffix).c_str(), O_RDONLY) >= 0) _exit(11);
      if (open((base + suffix).c_str(), O_RDWR | O_CREAT, 0666) >= 0) _exit(12);
    }
    setenv("XDG_RUNTIME_DIR", "/nonexistent", 1);
    auto theirs = AttachTest();  // lands in the second user's own folder, apart from ours
    if (theirs && !theirs->WasReset()) _exit(13);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(static_cast<Data*>(mine->Data())->counter, 42);
  EXPECT_TRUE(mine->WaitEvent(0));  // nobody took our event
  // A runtime folder that belongs to someone else is passed over.
  trx9::test::ScopedEnv xdg("XDG_RUNTIME_DIR", planted.path());
  EXPECT_FALSE(platform::folders::IsPrivateDir(planted.path()));
  EXPECT_NE(platform::folders::PrivateRuntimeDir(), planted.path());
  // Remove what the second user left in its own folder.
  for (const char* suffix : {"", ".attach", ".alive"}) {
    unlink(("/dev/shm/trx9-65534/trx9-platform-testt" + std::to_string(getpid()) + suffix).c_str());
  }
  if (!hadTheirFolder) rmdir("/dev/shm/trx9-65534");
}

// Without a runtime folder (cron, services), another user who creates this user's
// /dev/shm folder first neither blocks the section nor receives it: it goes to a folder in
// the user's home that only the user can create, where every process of the user finds it,
// and what was refused is told.
TEST_F(SharedSectionTest, ASquattedShmFolderIsRefusedForOneInTheHome) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as two other users";
  constexpr uid_t kVictim = 65532, kSquatter = 65533;
  const std::string squatted = "/dev/shm/trx9-" + std::to_string(kVictim);
  if (Exists(squatted)) GTEST_SKIP() << squatted << " is there already";
  ASSERT_EQ(mkdir(squatted.c_str(), 0700), 0);
  ASSERT_EQ(chown(squatted.c_str(), kSquatter, kSquatter), 0);
  trx9::test::TempDir home;
  ASSERT_EQ(chown(home.path().c_str(), kVictim, kVictim), 0);
  ASSERT_EQ(chmod(home.path().c_str(), 0700), 0);
  const std::string expected = home.path() + "/.cache/trx9";
  int attached[2], release[2];
  ASSERT_EQ(pipe(attached), 0);
  ASSERT_EQ(pipe(release), 0);
  // Each child is a process of the victim without a runtime folder.
  auto asVictim = [&](const std::function<int()>& body) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      if (setresgid(kVictim, kVictim, kVictim) != 0 || setresuid(kVictim, kVictim, kVictim) != 0) _exit(10);
      unsetenv("XDG_RUNTIME_DIR");
      setenv("HOME", home.path().c_str(), 1);
      _exit(body());
    }
    return pid;
  };
  const pid_t first = asVictim([&] {
    auto section = AttachTest();
    if (!section || !section->WasReset()) return 1;
    const std::string notice = platform::folders::RuntimeDirNotice();
    if (notice != squatted + " belongs to another user (uid " + std::to_string(kSquatter) +
                      ") and is not used; using " + expected)
      return 3;
    if (platform::folders::PrivateRuntimeDir() != expected) return 2;
    static_cast<Data*>(section->Data())->counter = 7;
    char c;
    if (write(attached[1], "a", 1) != 1 || read(release[0], &c, 1) != 1) return 4;
    return 0;
  });
  close(attached[1]);  // a first child that fails ends the read
  char c = 0;
  if (read(attached[0], &c, 1) != 1) {
    int status = 0;
    waitpid(first, &status, 0);
    rmdir(squatted.c_str());
    FAIL() << "the first process failed: " << status;
  }
  // A second process of the user meets the first one's section, even once the squatter's
  // folder is gone.
  ASSERT_EQ(rmdir(squatted.c_str()), 0);
  const pid_t second = asVictim([&] {
    auto section = AttachTest();
    if (!section || section->WasReset() || static_cast<Data*>(section->Data())->counter != 7) return 1;
    return 0;
  });
  int status = 0;
  waitpid(second, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_EQ(write(release[1], "r", 1), 1);
  waitpid(first, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(Exists(squatted)) << "the user's processes never created the /dev/shm folder";
  rmdir(squatted.c_str());
}

TEST(Event, AutoAndManualReset) {
  platform::Event autoEvent(false, true);
  EXPECT_TRUE(autoEvent.Wait(std::chrono::milliseconds(0)));
  EXPECT_FALSE(autoEvent.Wait(std::chrono::milliseconds(10)));
  platform::Event manual(true, false);
  EXPECT_FALSE(manual.Wait(std::chrono::milliseconds(0)));
  manual.Set();
  EXPECT_TRUE(manual.Wait(std::chrono::milliseconds(0)));
  EXPECT_TRUE(manual.Wait(std::chrono::milliseconds(0)));
  manual.Reset();
  EXPECT_FALSE(manual.IsSet());
}

}  // namespace
