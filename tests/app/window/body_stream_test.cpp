// A body of unstated length read from a stream (the window's custom scheme
// gives its bodies so): it costs its own size once while it is read.
#include <gtest/gtest.h>
#include <gio/gunixinputstream.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "window/body_stream.hpp"
#include "support/memory.hpp"

namespace {

constexpr std::size_t kBlock = std::size_t{1} << 20;
constexpr std::size_t kBody = 128 * kBlock + 12345;  // not a whole number of pieces

TEST(BodyStream, ABodyOfUnstatedLengthIsHeldOnce) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The writer sends the body from one small block, so the growth measured
  // is the reader's own.
  std::thread writer([fd = fds[1]] {
    std::vector<std::uint8_t> block(kBlock);
    for (std::size_t i = 0; i < kBlock; ++i) {
      block[i] = static_cast<std::uint8_t>(i % 251);
    }
    for (std::size_t done = 0; done < kBody; done += kBlock) {
      const std::size_t n = std::min(kBlock, kBody - done);
      for (std::size_t sent = 0; sent < n;) {
        const ssize_t w = ::write(fd, block.data() + sent, n - sent);
        if (w <= 0) {
          ::close(fd);
          return;
        }
        sent += static_cast<std::size_t>(w);
      }
    }
    ::close(fd);
  });
  GInputStream* in = g_unix_input_stream_new(fds[0], TRUE);
  test_support::reset_peak();
  const long before = test_support::status_kb("VmRSS");
  auto body = app_lib::window::read_body_stream(in);
  const long peak = test_support::status_kb("VmHWM");
  writer.join();
  g_object_unref(in);
  ASSERT_TRUE(body);
  ASSERT_EQ(body->size(), kBody);
  for (const std::size_t at : {std::size_t{0}, kBlock - 1, kBlock, 77 * kBlock + 5, kBody - 1}) {
    EXPECT_EQ((*body)[at], static_cast<std::uint8_t>((at % kBlock) % 251)) << at;
  }
  ASSERT_GT(before, 0);
  EXPECT_LE(static_cast<double>(peak - before) * 1024.0, 1.5 * static_cast<double>(kBody))
      << "grew by " << (peak - before) / 1024 << " MiB for a body of " << kBody / kBlock << " MiB";
}

}  // namespace
