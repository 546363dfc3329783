// The scan event log: line format, the trim at 256 KiB, and appends from
// many threads at once, a trim among them.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "scan/event_log.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using app_lib::scan::record_at;
using app_lib::scan::trimmed_part;

std::string read(const fs::path& p) {
  const auto bytes = test_support::read_file(p);
  return {bytes.begin(), bytes.end()};
}

TEST(EventLog, OneLinePerEvent) {
  test_support::TempDir tmp;
  const fs::path log = tmp.path() / "scan-events.log";
  record_at(log, "a\nb");
  record_at(log, "scan: ok");
  const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ a / b\n\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ scan: ok\n)");
  EXPECT_TRUE(std::regex_match(read(log), line)) << read(log);
}

TEST(EventLog, TrimKeepsTheNewerHalfFromALineStart) {
  struct Case {
    const char* name;
    std::string content;
    std::string kept;
  };
  const std::string dash = "\xE2\x80\x94";  // three bytes
  const Case cases[] = {
      {"line feed at the middle", "aaaaaa\nbb\ncc", "bb\ncc"},
      // The middle byte falls inside the dash: the text after the next line
      // feed is kept, never half a character.
      {"middle inside a character", "x" + dash + dash + "\nnext\n", "next\n"},
      {"no line feed in the second half", "ab\ncdefghij", "efghij"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trimmed_part(c.content), c.kept);
  }
}

TEST(EventLog, TrimmedOnlyAboveTheLimit) {
  test_support::TempDir tmp;
  const fs::path log = tmp.path() / "scan-events.log";
  for (const std::size_t size : {std::size_t{262'144}, std::size_t{262'145}}) {
    SCOPED_TRACE(size);
    std::string content(size, 'x');
    content[size / 2 + 10] = '\n';
    test_support::write_file(log, content);
    record_at(log, "new");
    const std::string after = read(log);
    if (size == 262'144) {
      EXPECT_EQ(after.size(), size + 25);  // untouched, one line added
      EXPECT_EQ(after.substr(0, size), content);
    } else {
      EXPECT_EQ(after.substr(0, size - (size / 2 + 11)), content.substr(size / 2 + 11));
      EXPECT_TRUE(after.ends_with(" new\n"));
    }
  }
  // No temporary is left beside the log.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp.path())) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"scan-events.log"});
}

TEST(EventLog, ALineTheDiskTakesOnlyInPartIsTakenBack) {
  test_support::TempDir tmp;
  const fs::path log = tmp.path() / "scan-events.log";
  const std::string before = "2024-05-01T09:30:00Z scan: ok\n";
  test_support::write_file(log, before);
  // A file-size limit a few bytes past the log stands in for a full disk:
  // the write takes what fits and reports the short count.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit tight = saved;
  tight.rlim_cur = before.size() + 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  record_at(log, "import: FAILED — a text longer than the room left");
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(read(log), before);
  // The next line starts a line of its own.
  record_at(log, "scan: ok again");
  const std::string after = read(log);
  ASSERT_TRUE(after.starts_with(before)) << after;
  const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ scan: ok again\n)");
  EXPECT_TRUE(std::regex_match(after.substr(before.size()), line)) << after;
}

TEST(EventLog, ConcurrentAppendsAcrossTrimsLoseNothing) {
  test_support::TempDir tmp;
  const fs::path log = tmp.path() / "scan-events.log";
  // Just under the limit: the first appends trigger a trim while others run.
  std::string filler;
  while (filler.size() < 262'000) {
    filler += "2024-05-01T09:30:00Z old line of the log\n";
  }
  test_support::write_file(log, filler);
  constexpr int threads = 8;
  constexpr int per_thread = 200;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&log, t] {
      for (int i = 0; i < per_thread; ++i) {
        record_at(log, "event " + std::to_string(t) + "-" + std::to_string(i));
      }
    });
  }
  for (auto& th : pool) {
    th.join();
  }
  // Every new line is there exactly once and whole (a trim only ever drops
  // the older half, which here is old filler).
  const std::string after = read(log);
  for (int t = 0; t < threads; ++t) {
    for (int i = 0; i < per_thread; ++i) {
      const std::string needle = "Z event " + std::to_string(t) + "-" + std::to_string(i) + "\n";
      ASSERT_NE(after.find(needle), std::string::npos) << needle;
    }
  }
  EXPECT_LE(after.size(), 262'144U + 64U * threads * per_thread);
}

}  // namespace
