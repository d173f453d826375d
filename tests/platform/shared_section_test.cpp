#include "platform/shared_section.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/event.h"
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

class SharedSectionTest : public ::testing::Test {
 protected:
  SharedSectionTest() : instance_("TRX9_INSTANCE", "t" + std::to_string(getpid())) {}
  ~SharedSectionTest() override {
    std::string base = "/trx9-platform-test" + std::string("t") + std::to_string(getpid());
    shm_unlink(base.c_str());
    shm_unlink((base + ".attach").c_str());
    shm_unlink((base + ".alive").c_str());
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
  std::string base = "/dev/shm/trx9-platform-testt" + std::to_string(getpid());
  ASSERT_EQ(stat(base.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  first.reset();
  second.reset();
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
    platform::ManualClock clock;
    platform::ScopedClock scoped(clock);
    EXPECT_FALSE(whileAlive->WaitEvent(200));  // the child holds it
    EXPECT_EQ(clock.TotalSlept(), std::chrono::milliseconds(200));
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
