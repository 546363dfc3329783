// The debug log: line format, trimming, on/off/clear, panic hooks and the
// memory sampler, on real files.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include "shell/debug_log.hpp"
#include "support/temp_dir.hpp"

namespace {

using app_lib::shell::debug_log::DebugLog;
using app_lib::shell::debug_log::format_line;
using app_lib::shell::debug_log::kKeepAfterTrim;
using app_lib::shell::debug_log::kTrimAbove;

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << s;
}

TEST(DebugLogFormat, LinesFollowTheFixedLayout) {
  struct Case {
    std::uint64_t ms;
    std::string src, level, msg, want;
  };
  const Case cases[] = {
      {12345, "BE", "INFO", "debug mode enabled", "[+00012345ms] BE INFO debug mode enabled\n"},
      {0, "FE", "WARN", "", "[+00000000ms] FE WARN \n"},
      {123456789, "BE", "PERF", "x 1ms", "[+123456789ms] BE PERF x 1ms\n"},
      // Line breaks become spaces, one each; level and source are kept as sent.
      {5, "fe", "lower case", "a\nb\r\nc", "[+00000005ms] fe lower case a b  c\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    EXPECT_EQ(format_line(c.ms, c.src, c.level, c.msg), c.want);
  }
}

TEST(DebugLogFile, WriteOnlyWhileOnAndEnableCreatesTheFile) {
  test_support::TempDir dir;
  const auto path = dir.path() / "debug.log";
  DebugLog log(path);
  log.write("BE", "INFO", "dropped");
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(log.is_on());

  log.enable();
  ASSERT_TRUE(log.is_on());
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(std::filesystem::file_size(path), 0U);

  DebugLog copy = log;  // copies share the one log
  copy.write("BE", "INFO", "kept");
  log.disable();
  EXPECT_FALSE(copy.is_on());
  copy.write("BE", "INFO", "dropped again");
  const std::string text = read(path);
  EXPECT_NE(text.find("BE INFO kept\n"), std::string::npos);
  EXPECT_EQ(text.find("dropped"), std::string::npos);
}

TEST(DebugLogFile, TimeStampsCountFromStart) {
  test_support::TempDir dir;
  DebugLog log(dir.path() / "debug.log", DebugLog::Clock::now() - std::chrono::milliseconds(123456789));
  log.enable();
  log.write("BE", "INFO", "late");
  EXPECT_TRUE(read(log.path()).starts_with("[+1234567"));
}

TEST(DebugLogFile, ClearKeepsTheOnOffState) {
  test_support::TempDir dir;
  const auto path = dir.path() / "debug.log";
  write_file(path, "old line\n");
  DebugLog log(path);
  log.clear();
  EXPECT_FALSE(log.is_on());
  EXPECT_EQ(std::filesystem::file_size(path), 0U);

  log.enable();
  log.write("BE", "INFO", "one");
  log.clear();
  EXPECT_TRUE(log.is_on());
  EXPECT_EQ(std::filesystem::file_size(path), 0U);
  log.write("BE", "INFO", "two");
  EXPECT_TRUE(read(path).starts_with("[+"));
  EXPECT_EQ(read(path).find("one"), std::string::npos);
}

TEST(DebugLogFile, CannotOpenLeavesTheLogOff) {
  test_support::TempDir dir;
  DebugLog log(dir.path() / "missing-folder" / "debug.log");
  log.enable();
  EXPECT_FALSE(log.is_on());
  log.write("BE", "INFO", "nowhere");  // never fails
}

// A log whose file already holds `before` bytes, then one line whose length
// brings it to `before + line` bytes.
struct TrimCase {
  const char* name;
  std::string content;       // the file before the write
  std::size_t line_length;   // bytes of the line to append
  std::string want_prefix;   // what the file must start with afterwards
  std::size_t want_size;     // its size afterwards
};

std::string line_of_length(std::size_t n) {
  const std::string head = format_line(0, "BE", "INFO", "");
  std::string msg(n - head.size(), 'm');
  return msg;
}

TEST(DebugLogTrim, CutsBackBeforeALineWouldPassTenMiB) {
  const std::size_t line_len = 100;
  std::vector<TrimCase> cases;
  {
    // Exactly 10 MiB after the write: no trim.
    std::string c(kTrimAbove - line_len, 'a');
    cases.push_back({"exactly at the limit", c, line_len, "aaaa", kTrimAbove});
  }
  {
    // One byte more: trim to what follows the first line feed in the last 5 MiB.
    std::string c(kTrimAbove - line_len + 1, 'a');
    const std::size_t cut = c.size() - kKeepAfterTrim + 10;
    c[cut] = '\n';
    cases.push_back({"one byte over", c, line_len, "aaaa", c.size() - cut - 1 + line_len});
  }
  {
    // No line feed in the last 5 MiB: keep exactly those bytes.
    std::string c(kTrimAbove, 'b');
    c[100] = '\n';
    cases.push_back({"no line feed in the tail", c, line_len, "bbbb", kKeepAfterTrim + line_len});
  }
  {
    // The only line feed of the tail is the last byte: the file empties.
    std::string c(kTrimAbove, 'c');
    c.back() = '\n';
    cases.push_back({"line feed at the very end", c, line_len, "[+", line_len});
  }
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    test_support::TempDir dir;
    const auto path = dir.path() / "debug.log";
    write_file(path, tc.content);
    DebugLog log(path);
    log.enable();
    log.write("BE", "INFO", line_of_length(tc.line_length));
    const std::string after = read(path);
    EXPECT_EQ(after.size(), tc.want_size);
    EXPECT_TRUE(after.starts_with(tc.want_prefix)) << after.substr(0, 16);
    EXPECT_TRUE(after.ends_with("m\n"));
    // The trim goes through a temporary file: none is left behind.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) {
      ++files;
    }
    EXPECT_EQ(files, 1U);
  }
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) {
    ++n;
  }
  return n;
}

TEST(DebugLogPanic, OneLinePerPanicHoweverOftenTheHookIsInstalled) {
  test_support::TempDir dir;
  DebugLog log(dir.path() / "debug.log");
  log.enable();
  app_lib::shell::debug_log::install_panic_hook(log);
  app_lib::shell::debug_log::report_panic("src/x.cpp", 12, std::string("index out of range"));
  app_lib::shell::debug_log::report_panic("src/y.cpp", 3, std::nullopt);
  // Debug mode switched off and on again installs the hook once more.
  app_lib::shell::debug_log::install_panic_hook(DebugLog(log));
  app_lib::shell::debug_log::report_panic("src/z.cpp", 7, std::string("once"));
  const std::string text = read(log.path());
  EXPECT_EQ(count(text, "BE PANIC src/x.cpp:12 index out of range\n"), 1U);
  EXPECT_EQ(count(text, "BE PANIC src/y.cpp:3 <non-string panic>\n"), 1U);
  EXPECT_EQ(count(text, "BE PANIC src/z.cpp:7 once\n"), 1U);
}

/// Waits up to `limit` for `done`.
template <class Pred>
bool wait_for(Pred done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(DebugLogSampler, WritesTheFirstSampleAtOnce) {
  test_support::TempDir dir;
  DebugLog log(dir.path() / "debug.log");
  log.enable();
  std::atomic<int> calls{0};
  app_lib::shell::debug_log::start_mem_sampler(log, [&calls] {
    ++calls;
    return std::uint64_t{1610612736};
  });
  ASSERT_TRUE(wait_for([&] { return read(log.path()).find(" MEM ") != std::string::npos; }, std::chrono::seconds(2)));
  const std::string text = read(log.path());
  const auto at = text.find("BE MEM rss=");
  ASSERT_NE(at, std::string::npos);
  EXPECT_NE(text.find(" cache=1610612736\n", at), std::string::npos);
  EXPECT_GE(calls.load(), 1);
  log.disable();
}

TEST(DebugLogSampler, OneAtATimeAndNoneOnceTheLogIsOff) {
  test_support::TempDir dir;
  DebugLog log(dir.path() / "debug.log");
  log.enable();
  // A sampler's thread owns its cache function: the token expires when the
  // thread has ended.
  auto sampler = [&log](std::uint64_t cache) {
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> alive = token;
    app_lib::shell::debug_log::start_mem_sampler(log, [token, cache] { return cache; });
    return alive;
  };
  const auto first = sampler(1);
  ASSERT_TRUE(wait_for([&] { return read(log.path()).find("cache=1\n") != std::string::npos; }, std::chrono::seconds(2)));
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_FALSE(first.expired()) << "a sampler keeps running while the log is on";

  // Off and on again within a second: the new sampler takes over.
  log.disable();
  log.enable();
  const auto second = sampler(2);
  EXPECT_TRUE(wait_for([&] { return first.expired(); }, std::chrono::seconds(3)));
  EXPECT_TRUE(wait_for([&] { return read(log.path()).find("cache=2\n") != std::string::npos; }, std::chrono::seconds(2)));
  EXPECT_FALSE(second.expired());
  EXPECT_EQ(count(read(log.path()), "cache=1\n"), 1U);

  log.disable();
  EXPECT_TRUE(wait_for([&] { return second.expired(); }, std::chrono::seconds(3)));
}

}  // namespace
