#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace
