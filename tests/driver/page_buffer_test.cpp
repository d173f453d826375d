// SPDX-License-Identifier: MIT
// Page buffers in memory and in spill files: bounds and codes, the memory limit, the
// spill file's privacy and lifetime, one writer beside one reader.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <numeric>
#include <thread>
#include <vector>

#include "pages/page_buffer.h"
#include "temp_dir.h"

namespace trx9 {
namespace {

std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), seed);
  return v;
}

// Files in `dir` (spill files must never show up there).
size_t Entries(const std::string& dir) {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

class PageBufferTest : public ::testing::TestWithParam<bool> {
 protected:
  PageBufferTest() : tmp_("TMPDIR", dir_.path()) {}
  // In memory, or forced into a file by a limit below the page.
  uint64_t Limit() const { return GetParam() ? 100 : 1u << 20; }
  test::TempDir dir_;
  test::ScopedEnv tmp_;
};

TEST_P(PageBufferTest, SequentialAndPositionedAccessWithinTheirBounds) {
  PageBuffer b(Limit());
  ASSERT_TRUE(b.Prepare(1000));
  EXPECT_EQ(b.InMemory(), !GetParam());
  EXPECT_EQ(b.HasFile(), GetParam());
  EXPECT_EQ(Entries(dir_.path()), 0u);
  auto data = Bytes(1000, 3);
  ASSERT_TRUE(b.Append(data.data(), 600));
  ASSERT_TRUE(b.Append(data.data() + 600, 400));
  EXPECT_EQ(b.End(), 1000u);
  EXPECT_FALSE(b.Append(data.data(), 1));
  EXPECT_EQ(b.ErrorCode(), 991u);

  ASSERT_TRUE(b.Seek(0));
  std::vector<uint8_t> back(1000);
  ASSERT_TRUE(b.ReadNext(back.data(), 300));
  ASSERT_TRUE(b.ReadNext(back.data() + 300, 700));
  EXPECT_EQ(back, data);
  EXPECT_FALSE(b.ReadNext(back.data(), 1));
  EXPECT_EQ(b.ErrorCode(), 991u);
  EXPECT_FALSE(b.Seek(1001));  // beyond the page: no code
  EXPECT_EQ(b.ErrorCode(), 991u);

  std::vector<uint8_t> piece(10);
  ASSERT_TRUE(b.ReadAt(piece.data(), 10, 990));
  EXPECT_TRUE(std::equal(piece.begin(), piece.end(), data.begin() + 990));
  EXPECT_FALSE(b.ReadAt(piece.data(), 0, 5));
  EXPECT_EQ(b.ErrorCode(), 151u);
  EXPECT_FALSE(b.Append(nullptr, 5));
  EXPECT_EQ(b.ErrorCode(), 991u);  // the page is full: the bound is checked first
  ASSERT_TRUE(b.Seek(0));
  EXPECT_FALSE(b.Append(nullptr, 5));
  EXPECT_EQ(b.ErrorCode(), 151u);
}

TEST_P(PageBufferTest, ReadingWhatIsNotWrittenYetIsRefusedAndChangesNothing) {
  PageBuffer b(Limit());
  ASSERT_TRUE(b.Prepare(1000));
  auto data = Bytes(400, 9);
  ASSERT_TRUE(b.WriteAt(data.data(), 400, 0));
  std::vector<uint8_t> piece(8, 0xAB);
  EXPECT_FALSE(b.ReadAt(piece.data(), 8, 396));
  EXPECT_EQ(b.ErrorCode(), 991u);
  EXPECT_EQ(piece, std::vector<uint8_t>(8, 0xAB));
  EXPECT_EQ(b.Position(), 400u);
  EXPECT_FALSE(b.WriteAt(data.data(), 8, 996));
  EXPECT_EQ(b.End(), 400u);
  ASSERT_TRUE(b.WriteAt(data.data(), 100, 900));  // a gap: End is the highest written byte
  EXPECT_EQ(b.End(), 1000u);
}

TEST_P(PageBufferTest, PreparingAgainKeepsTheBlockOrFileAndRewinds) {
  PageBuffer b(Limit());
  ASSERT_TRUE(b.Prepare(1000));
  auto data = Bytes(1000, 1);
  ASSERT_TRUE(b.Append(data.data(), 1000));
  ASSERT_TRUE(b.Prepare(1000));
  EXPECT_EQ(b.Position(), 0u);
  EXPECT_EQ(b.End(), 0u);
  ScanParameter page{};
  page.BitPerPixel = 24;
  page.PixelNum = 10;
  page.LineNum = 40;  // 1200 bytes
  ASSERT_TRUE(b.Prepare(page));
  EXPECT_EQ(b.Capacity(), 1200u);
  page.LineNum = 0;
  EXPECT_FALSE(b.Prepare(page));
  EXPECT_EQ(b.ErrorCode(), 151u);
  ASSERT_TRUE(b.Release());
  EXPECT_EQ(b.Capacity(), 0u);
  EXPECT_FALSE(b.HasFile());
}

// Writing in place: only a page in memory hands out its bytes, and what is written there is
// seen once it is committed, in order, within the page.
TEST_P(PageBufferTest, InPlaceWritesAreSeenOnceCommitted) {
  PageBuffer b(Limit());
  ASSERT_TRUE(b.Prepare(1000));
  uint8_t* at = b.WritableAt(0, 1000);
  if (GetParam()) {
    EXPECT_EQ(at, nullptr);
    EXPECT_FALSE(b.Commit(10));
    return;
  }
  ASSERT_NE(at, nullptr);
  EXPECT_EQ(b.WritableAt(1, 1000), nullptr);
  EXPECT_EQ(b.WritableAt(1001, 0), nullptr);
  auto data = Bytes(1000, 3);
  std::copy(data.begin(), data.begin() + 600, at);
  std::vector<uint8_t> piece(100);
  EXPECT_FALSE(b.ReadAt(piece.data(), 100, 0));  // not committed yet
  ASSERT_TRUE(b.Commit(600));
  EXPECT_EQ(b.End(), 600u);
  std::copy(data.begin() + 600, data.end(), b.WritableAt(600, 400));
  EXPECT_FALSE(b.Commit(401));
  EXPECT_EQ(b.ErrorCode(), 991u);
  ASSERT_TRUE(b.Commit(400));
  std::vector<uint8_t> all(1000);
  ASSERT_TRUE(b.ReadAt(all.data(), 1000, 0));
  EXPECT_EQ(all, data);
}

INSTANTIATE_TEST_SUITE_P(Store, PageBufferTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "File" : "Memory"; });

TEST(PageBufferLimit, APageOfExactlyTheLimitStaysInMemoryAndOneByteMoreGoesToAFile) {
  test::TempDir dir;
  test::ScopedEnv tmp("TMPDIR", dir.path());
  PageBuffer b(4096);
  ASSERT_TRUE(b.Prepare(4096));
  EXPECT_TRUE(b.InMemory());
  ASSERT_TRUE(b.Prepare(4097));
  EXPECT_FALSE(b.InMemory());
  EXPECT_TRUE(b.HasFile());
  ASSERT_TRUE(b.Prepare(4096));
  EXPECT_TRUE(b.InMemory());
  EXPECT_FALSE(b.HasFile());
  // The default limit is a fifth of physical memory, in 64 bits.
  EXPECT_GT(PageBuffer().MemoryLimit(), 0u);
}

TEST(PageBufferSpill, TheFileIsPrivateNamelessAndGoneWithTheBuffer) {
  test::TempDir dir;
  test::ScopedEnv tmp("TMPDIR", dir.path());
  auto fdsBefore = Entries("/proc/self/fd");
  {
    PageBuffer b(10);
    ASSERT_TRUE(b.Prepare(1 << 16));
    EXPECT_EQ(Entries(dir.path()), 0u);  // no name in the folder, ever
    EXPECT_EQ(Entries("/proc/self/fd"), fdsBefore + 1);
    // The open file is the owner's alone.
    for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      auto target = std::filesystem::read_symlink(e.path(), ec).string();
      if (target.rfind(dir.path(), 0) != 0) continue;
      struct stat st {};
      ASSERT_EQ(stat(e.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_EQ(st.st_uid, geteuid());
      EXPECT_EQ(st.st_nlink, 0u);
    }
  }
  EXPECT_EQ(Entries("/proc/self/fd"), fdsBefore);
}

TEST(PageBufferSpill, TemporaryFolderFailures) {
  {
    test::ScopedEnv tmp("TMPDIR", "/" + std::string(250, 'x'));
    PageBuffer b(10);
    EXPECT_FALSE(b.Prepare(100));
    EXPECT_EQ(b.ErrorCode(), 250u);
    EXPECT_TRUE(b.InMemory());
  }
  test::TempDir dir;
  test::ScopedEnv tmp("TMPDIR", dir.path());
  PageBuffer b(10);
  EXPECT_FALSE(b.Prepare(uint64_t{1} << 60));  // more than any disk holds
  EXPECT_EQ(b.ErrorCode(), 186u);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // their allocators abort instead
  PageBuffer memory(uint64_t{1} << 62);
  EXPECT_FALSE(memory.Prepare(uint64_t{1} << 61));  // more than any memory holds
  EXPECT_EQ(memory.ErrorCode(), 152u);
#endif
}

TEST(PageBufferSpill, OneThreadWritesWhileAnotherReadsWhatIsThere) {
  test::TempDir dir;
  test::ScopedEnv tmp("TMPDIR", dir.path());
  for (uint64_t limit : {uint64_t{1} << 30, uint64_t{16}}) {
    PageBuffer b(limit);
    constexpr size_t kChunk = 4096, kChunks = 64;
    ASSERT_TRUE(b.Prepare(kChunk * kChunks));
    auto data = Bytes(kChunk * kChunks, 5);
    std::thread writer([&] {
      for (size_t i = 0; i < kChunks; ++i)
        ASSERT_TRUE(b.WriteAt(data.data() + i * kChunk, kChunk, i * kChunk));
    });
    std::vector<uint8_t> back(kChunk * kChunks);
    for (size_t i = 0; i < kChunks;) {
      if (b.ReadAt(back.data() + i * kChunk, kChunk, i * kChunk)) {
        ++i;
      } else {
        ASSERT_EQ(b.ErrorCode(), 991u);
        std::this_thread::yield();
      }
    }
    writer.join();
    EXPECT_EQ(back, data);
  }
}

}  // namespace
}  // namespace trx9
