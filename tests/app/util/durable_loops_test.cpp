#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fd_io/loops.hpp"
#include "test_support.hpp"
#include "util/durable.hpp"

namespace {

namespace util = app_lib::util;

struct ReadFullCase {
  const char* name;
  std::size_t want;
  std::string expected;
};

// The pipe holds "ab" when the read starts and gets "cde" and its end only
// later, so the first read comes back short and the loop must go on.
TEST(DurableLoops, ReadFullGoesOnAfterShortReadsAndStopsAtTheEnd) {
  const std::vector<ReadFullCase> cases = {
      {"fewer than the first piece", 1, "a"},
      {"exactly what is written", 5, "abcde"},
      {"more than is written", 8, "abcde"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_TRUE(util::write_all(fds[1], std::string_view("ab")));
    std::thread late([w = fds[1]] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      (void)util::write_all(w, std::string_view("cde"));
      ::close(w);
    });
    std::string got(c.want, '\0');
    const ssize_t n = util::read_full(fds[0], got.data(), got.size());
    late.join();
    ::close(fds[0]);
    ASSERT_EQ(n, static_cast<ssize_t>(c.expected.size()));
    got.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(got, c.expected);
  }
}

TEST(DurableLoops, ReadFullOfAClosedDescriptorFailsWithItsErrorNumber) {
  char byte = 0;
  errno = 0;
  EXPECT_EQ(util::read_full(-1, &byte, 1), -1);
  EXPECT_EQ(errno, EBADF);
}

// The plain and the positioned calls share one loop each way; what tells
// them apart is where the bytes land and whether the file position moves.
TEST(DurableLoops, PositionedWritesAndReadsUseTheirOffsetAndLeaveThePositionAlone) {
  test_support::TempDir dir;
  const std::string path = (dir.path() / "f.bin").string();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  const fd_io::Written head = fd_io::write_all(fd, "head", 4);
  ASSERT_TRUE(head);
  EXPECT_EQ(head.bytes, 4U);
  const fd_io::Written mid = fd_io::pwrite_all(fd, "XY", 2, 1);
  ASSERT_TRUE(mid);
  EXPECT_EQ(mid.bytes, 2U);
  const fd_io::Written past = fd_io::pwrite_all(fd, "!", 1, 6);
  ASSERT_TRUE(past);
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 4);
  ASSERT_TRUE(fd_io::write_all(fd, "+", 1));
  // The positioned read stops short only at the end of the file.
  char got[8] = {};
  EXPECT_EQ(fd_io::pread_full(fd, got, 3, 1), 3);
  EXPECT_EQ(std::string(got, 3), "XYd");
  EXPECT_EQ(fd_io::pread_full(fd, got, 8, 5), 2);
  EXPECT_EQ(std::string(got, 2), std::string("\0!", 2));
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 5);
  ::close(fd);
  EXPECT_EQ(test_support::read_text(path), std::string("hXYd+\0!", 7));
  // A failing write reports its error number and the bytes before it.
  const int read_only = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(read_only, 0);
  for (const fd_io::Written w : {fd_io::write_all(read_only, "a", 1), fd_io::pwrite_all(read_only, "a", 1, 0)}) {
    EXPECT_EQ(w.error, EBADF);
    EXPECT_EQ(w.bytes, 0U);
  }
  ::close(read_only);
}

}  // namespace
