#include "diag/log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/sysinfo.h"
#include "temp_dir.h"

namespace trx9 {
namespace {

class LogTest : public ::testing::Test {
 protected:
  ~LogTest() override { LoggerStop(); }
  std::string Start(int32_t level, bool buffered) {
    std::string path = dir_.File("TRX9Dbg.txt");
    EXPECT_EQ(LoggerStart(path, 1, level, buffered), 0u);
    return path;
  }
  std::string Log() { return dir_.Read("TRX9Dbg.txt"); }
  test::TempDir dir_;
};

TEST_F(LogTest, LevelsDecideWhatIsWritten) {
  struct Case {
    int32_t level;
    bool one, two, nine;
  } cases[] = {
      {0, false, false, false}, {1, true, false, false}, {2, true, true, false}, {-1, true, true, true}};
  for (const Case& c : cases) {
    unlink(dir_.File("TRX9Dbg.txt").c_str());
    Start(c.level, false);
    DebugPrint(1, "level one");
    DebugPrint(2, "level two");
    DebugPrint(9, "level nine");
    LoggerStop();
    std::string log = Log();
    EXPECT_EQ(log.find("level one") != std::string::npos, c.one) << c.level;
    EXPECT_EQ(log.find("level two") != std::string::npos, c.two) << c.level;
    EXPECT_EQ(log.find("level nine") != std::string::npos, c.nine) << c.level;
    if (c.level == 0) {
      EXPECT_FALSE(platform::files::FileExists(dir_.File("TRX9Dbg.txt")));
    }
  }
}

TEST_F(LogTest, BufferedLinesAllReachTheFileByStop) {
  Start(3, true);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 2000; ++i)
        DebugPrintf(3, "thread %d line %05d %s", t, i, std::string(100, 'x').c_str());
    });
  }
  for (auto& thread : threads) thread.join();
  LoggerStop();
  std::string log = Log();
  for (int t = 0; t < 3; ++t) {
    for (int i : {0, 999, 1999}) {
      char needle[64];
      snprintf(needle, sizeof needle, "thread %d line %05d ", t, i);
      EXPECT_NE(log.find(needle), std::string::npos) << needle;
    }
  }
  // 6000 lines of about 130 bytes crossed every 64 KB buffer several times; none was lost.
  size_t lines = 0;
  for (size_t at = log.find("\r\n"); at != std::string::npos; at = log.find("\r\n", at + 2)) ++lines;
  EXPECT_EQ(lines, 6000u);
}

TEST_F(LogTest, RegisteredThreadsAreIndentedByTheirSlot) {
  Start(3, false);
  std::thread([&] {
    uint64_t self = platform::sysinfo::CurrentThreadId();
    ASSERT_TRUE(RegisterLogThread(1234567));  // slot 1
    ASSERT_TRUE(RegisterLogThread(self));     // slot 2
    DebugPrint(1, "from the pipeline");
    EXPECT_TRUE(UnregisterLogThread(self));
    EXPECT_FALSE(UnregisterLogThread(self));
    EXPECT_TRUE(UnregisterLogThread(1234567));
  }).join();
  LoggerStop();
  EXPECT_NE(Log().find(" : " + std::string(8, ' ') + "from the pipeline\r\n"), std::string::npos) << Log();
}

TEST_F(LogTest, LongLinesAreCutNotOverflowed) {
  for (bool buffered : {false, true}) {
    unlink(dir_.File("TRX9Dbg.txt").c_str());
    Start(1, buffered);
    DebugPrint(1, std::string(5000, 'a').c_str());
    DebugPrint(1, "after");
    LoggerStop();
    std::string log = Log();
    size_t first = log.find("\r\n");
    ASSERT_NE(first, std::string::npos);
    EXPECT_LE(first + 2, buffered ? 512u : 500u);
    EXPECT_NE(log.find("after\r\n"), std::string::npos);
  }
}

TEST_F(LogTest, DumpAppendReplaceDelete) {
  std::string file = dir_.File("dump.raw");
  DumpToFile(file, "abc", 3, kDumpAppend);
  DumpToFile(file, "def", 3, kDumpAppend);
  EXPECT_EQ(dir_.Read("dump.raw"), "abcdef");
  DumpToFile(file, "xy", 2, kDumpReplace);
  EXPECT_EQ(dir_.Read("dump.raw"), "xy");
  DumpToFile(file, nullptr, 0, kDumpReplace);
  EXPECT_FALSE(platform::files::FileExists(file));
}

// A manual clock whose sleeps run an action first: what another process does meanwhile.
class EventfulClock : public platform::ManualClock {
 public:
  std::function<void(int sleep)> onSleep;
  void Sleep(Duration d) override {
    if (onSleep) onSleep(count_++);
    ManualClock::Sleep(d);
  }

 private:
  int count_ = 0;
};

TEST_F(LogTest, DumpWaitsForAConflictingOpenThenGivesUp) {
  struct Case {
    int releasedDuringSleep;  // -1: never
    std::vector<platform::Clock::Duration> sleeps;
    std::string content;
  } cases[] = {
      {0, {std::chrono::seconds(1)}, "late"},
      {1, {std::chrono::seconds(1), std::chrono::seconds(1)}, "late"},
      {-1, {std::chrono::seconds(1), std::chrono::seconds(1)}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.releasedDuringSleep);
    std::string file = dir_.Write("dump.raw", "");
    int holder = open(file.c_str(), O_WRONLY);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    EventfulClock clock;
    clock.onSleep = [&](int sleep) {
      if (sleep == c.releasedDuringSleep) close(std::exchange(holder, -1));
    };
    {
      platform::ScopedClock scoped(clock);
      DumpToFile(file, "late", 4, kDumpAppend);
    }
    if (holder >= 0) close(holder);
    EXPECT_EQ(clock.Sleeps(), c.sleeps);
    EXPECT_EQ(dir_.Read("dump.raw"), c.content);
  }
}

TEST(DebugValues, ReadOnceThenCached) {
  ResetDebugValueCache();
  std::string self = platform::files::ModuleFileName(reinterpret_cast<const void*>(&QueryDebugValue));
  std::string ini = self.substr(0, self.rfind('/')) + "/TRX9Dbg.ini";
  {
    int fd = open(ini.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    std::string text = "[Debug]\r\nBuffer=64\r\n";
    ASSERT_TRUE(platform::files::WriteAll(fd, text.data(), text.size()));
    close(fd);
  }
  EXPECT_EQ(QueryDebugValue("Buffer"), 64);
  EXPECT_EQ(QueryDebugValue("q7eop"), 0);
  {
    int fd = open(ini.c_str(), O_WRONLY | O_TRUNC);
    std::string text = "[Debug]\r\nBuffer=1\r\nq7eop=5\r\n";
    ASSERT_TRUE(platform::files::WriteAll(fd, text.data(), text.size()));
    close(fd);
  }
  EXPECT_EQ(QueryDebugValue("Buffer"), 64);  // cached
  EXPECT_EQ(QueryDebugValue("q7eop"), 0);    // an absent key is cached too
  unlink(ini.c_str());
  ResetDebugValueCache();
}

}  // namespace
}  // namespace trx9
