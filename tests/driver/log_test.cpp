// SPDX-License-Identifier: MIT
#include "diag/log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/sysinfo.h"
#include "temp_dir.h"

namespace trx9 {
namespace {

// Exercises the logger, the dump writer and the debug value cache against real files in a
// temporary folder. A logger test starts the logger through Start, prints from one or more
// threads, calls LoggerStop and then reads the file back, since buffered lines are only expected
// there after the stop. The logger is shared by the whole process, so each start is paired with a
// stop before the next one. Tests about waiting install a manual clock, which records the sleeps
// instead of spending the time.
class LogTest : public ::testing::Test {
 protected:
  // Stops the logger even when an assertion left the test early, and does so while dir_ still
  // exists. After a normal test this is a second stop in a row, which LoggerStop has to accept.
  ~LogTest() override { LoggerStop(); }
  std::string Start(int32_t level, bool buffered) {
    std::string path = dir_.File("TRX9Dbg.txt");
    EXPECT_EQ(LoggerStart(path, 1, level, buffered), 0u);
    return path;
  }
  std::string Log() { return dir_.Read("TRX9Dbg.txt"); }
  test::TempDir dir_;
};

// A line is written when its level does not exceed the configured one: level 2 lets lines one and
// two through but not nine. Level -1 lets all three through, and level 0 does not even create the
// file.
TEST_F(LogTest, LevelsDecideWhatIsWritten) {
  struct Case {
    int32_t level;
    bool one, two, nine;
  } cases[] = {
      {0, false, false, false}, {1, true, false, false}, {2, true, true, false}, {-1, true, true, true}};
  for (const Case& c : cases) {
    // Without this, lines from the previous case would still be found, and the check that level 0
    // creates no file would fail.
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
  // All producers must have finished before the stop, otherwise the exact count of 3 x 2000 lines
  // could not be expected.
  for (auto& thread : threads) thread.join();
  LoggerStop();
  std::string log = Log();
  for (int t = 0; t < 3; ++t) {
    // The first, a middle and the last line of each thread are looked up by content; the count
    // below covers the rest.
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
  // A fresh thread is used so that its id is not already registered. An ASSERT that fails inside
  // the lambda leaves only the lambda.
  std::thread([&] {
    uint64_t self = platform::sysinfo::CurrentThreadId();
    // A made-up id takes slot 1, which pushes the real thread to slot 2, where eight spaces of
    // indentation are expected.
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

// The limit includes the closing \r\n: 512 bytes for a buffered line and 500 for a direct one. The
// short line that follows must come out intact, so the cut must not disturb the next write.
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
  // Replacing with no data deletes the file instead of leaving an empty one.
  DumpToFile(file, nullptr, 0, kDumpReplace);
  EXPECT_FALSE(platform::files::FileExists(file));
}

// A clock whose first sleep lets go of a lock another holder took: the dump writer's
// retry after a sharing violation, without waiting a real second.
class ReleasingClock : public platform::ManualClock {
 public:
  explicit ReleasingClock(int holder) : holder_(holder) {}
  void Sleep(Duration d) override {
    ManualClock::Sleep(d);
    // Closing the descriptor drops the flock. The exchange to -1 makes this happen once, so a
    // later sleep cannot close an unrelated file that was given the same number.
    if (holder_ >= 0) close(std::exchange(holder_, -1));
  }

 private:
  int holder_;
};

TEST_F(LogTest, DumpRetriesAConflictingOpenTwiceASecondApartThenGivesUp) {
  std::string file = dir_.Write("dump.raw", "");
  int holder = open(file.c_str(), O_WRONLY);
  // flock belongs to the open file description, not to the process, so this second open conflicts
  // with the dump writer's own even though both are in one process.
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  {
    ReleasingClock clock(holder);  // released during the first wait
    platform::ScopedClock installed(clock);
    DumpToFile(file, "late", 4, kDumpAppend);
    EXPECT_EQ(clock.Sleeps(), std::vector<platform::Clock::Duration>{std::chrono::seconds(1)});
  }
  EXPECT_EQ(dir_.Read("dump.raw"), "late");
  holder = open(file.c_str(), O_WRONLY);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  {
    platform::ManualClock clock;  // never released
    platform::ScopedClock installed(clock);
    DumpToFile(file, "lost", 4, kDumpAppend);
    // Three attempts with a one-second wait between them make two seconds; after the third the
    // data is dropped and the file keeps its old content.
    EXPECT_EQ(clock.TotalSlept(), std::chrono::seconds(2));
  }
  close(holder);
  EXPECT_EQ(dir_.Read("dump.raw"), "late");
}

// Dumps land in a shared folder: never through a link, never into someone else's file,
// and a new one is private.
TEST_F(LogTest, DumpWritesOnlyARegularFileOfItsOwn) {
  std::string target = dir_.Write("target", "keep");
  ASSERT_EQ(symlink(target.c_str(), dir_.File("link.raw").c_str()), 0);
  DumpToFile(dir_.File("link.raw"), "xx", 2, kDumpAppend);
  DumpToFile(dir_.File("link.raw"), "xx", 2, kDumpReplace);
  EXPECT_EQ(dir_.Read("target"), "keep");
  // A hard link is a regular file, so refusing to follow symbolic links is not enough to protect
  // the target here.
  ASSERT_EQ(link(target.c_str(), dir_.File("hard.raw").c_str()), 0);
  DumpToFile(dir_.File("hard.raw"), "xx", 2, kDumpReplace);
  EXPECT_EQ(dir_.Read("target"), "keep");
  DumpToFile(dir_.File("new.raw"), "xx", 2, kDumpAppend);
  struct stat st {};
  ASSERT_EQ(stat(dir_.File("new.raw").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Giving a file to another user needs root, so this part is skipped for ordinary users.
  if (geteuid() == 0) {
    std::string theirs = dir_.Write("theirs.raw", "theirs");
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    DumpToFile(theirs, "xx", 2, kDumpAppend);
    EXPECT_EQ(dir_.Read("theirs.raw"), "theirs");
  }
}

// Lines logged while the logger stops (the library unloading) are either written whole
// or not at all; nothing touches freed buffers.
TEST_F(LogTest, StoppingWhileOtherThreadsLogIsSafe) {
  for (bool buffered : {true, false}) {
    unlink(dir_.File("TRX9Dbg.txt").c_str());
    Start(3, buffered);
    std::atomic<bool> done{false};
    std::atomic<int> written{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; !done; ++i) {
          // A positive return is a promise that the line reaches the file, and written counts
          // those promises. The total is compared with the lines found after the stop.
          if (DebugPrintf(3, "thread %d line %d", t, i) > 0) ++written;
        }
      });
    }
    while (written < 200) std::this_thread::yield();
    // The threads are still printing here and go on until done is set, so calls made during and
    // after the stop are both covered. Those that come too late must not return a positive value.
    LoggerStop();
    done = true;
    for (auto& thread : threads) thread.join();
    std::string log = Log();
    size_t lines = 0;
    for (size_t at = log.find("\r\n"); at != std::string::npos; at = log.find("\r\n", at + 2)) ++lines;
    EXPECT_EQ(lines, static_cast<size_t>(written.load())) << buffered;
    // The file must end in a complete line, so a line cut off by the stop would show up here.
    EXPECT_TRUE(log.size() >= 2 && log.compare(log.size() - 2, 2, "\r\n") == 0);
  }
}

// Threads of one process writing directly take turns in memory: no line is lost and
// nobody waits for the file lock.
TEST_F(LogTest, DirectLinesFromSeveralThreadsAreAllWrittenWithoutWaiting) {
  platform::ManualClock clock;
  platform::ScopedClock installed(clock);
  Start(1, false);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 1000; ++i) DebugPrintf(1, "thread %d line %04d", t, i);
    });
  }
  for (auto& thread : threads) thread.join();
  LoggerStop();
  std::string log = Log();
  for (int t = 0; t < 2; ++t) {
    for (int i = 0; i < 1000; ++i) {
      char needle[64];
      // The needle includes the \r\n, so a line with another one mixed into its end is not
      // accepted.
      snprintf(needle, sizeof needle, "thread %d line %04d\r\n", t, i);
      ASSERT_NE(log.find(needle), std::string::npos) << needle;
    }
  }
  // Any wait for the file lock would go through the installed clock and leave a non-zero total.
  EXPECT_EQ(clock.TotalSlept(), platform::Clock::Duration::zero());
}

TEST(DebugValues, ReadOnceThenCached) {
  ResetDebugValueCache();
  // The ini file is looked up beside the module that contains QueryDebugValue, so the folder is
  // derived from that function's address.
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
    // Both keys now have new values in the file. Getting 64 and 0 again proves that the answers
    // come from the cache.
    int fd = open(ini.c_str(), O_WRONLY | O_TRUNC);
    std::string text = "[Debug]\r\nBuffer=1\r\nq7eop=5\r\n";
    ASSERT_TRUE(platform::files::WriteAll(fd, text.data(), text.size()));
    close(fd);
  }
  EXPECT_EQ(QueryDebugValue("Buffer"), 64);  // cached
  EXPECT_EQ(QueryDebugValue("q7eop"), 0);    // an absent key is cached too
  // The cache outlives the test, so both the file and the cached values are removed for whatever
  // runs next.
  unlink(ini.c_str());
  ResetDebugValueCache();
}

}  // namespace
}  // namespace trx9
