// The private saned: configuration, credentials, start, stale daemons and
// every way of stopping, with real daemons and small stand-in scripts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "film_scanner/helper.hpp"
#include "film_scanner/net.hpp"
#include "sane_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace net = film_scanner::net;
using film_scanner::helper::HelperProcess;
using film_scanner::types::ScanError;
using sane_test::TempDir;

// Uses lstat so that a symlink reports its own mode and not its target's. The zeroed struct makes
// a failed call give 0.
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Advances by one character after a match, so overlapping matches count: "aa" occurs twice in
// "aaa".
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

// The 200 draws give 4800 characters, so with even odds the chance of missing one of the 62 is
// negligible and the test does not depend on luck.
TEST(Helper, CredentialsAreFreshAndUseTheWholeAlphabet) {
  std::set<char> seen;
  std::set<std::string> drawn;
  for (int i = 0; i < 200; ++i) {
    auto c = film_scanner::helper::random_credential();
    ASSERT_TRUE(c.has_value());
    ASSERT_EQ(c->size(), 24U);
    for (char ch : *c) {
      ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(ch))) << ch;
      seen.insert(ch);
    }
    drawn.insert(*c);
  }
  // 26 upper-case letters, 26 lower-case letters and 10 digits.
  EXPECT_EQ(seen.size(), 62U);
  EXPECT_EQ(drawn.size(), 200U);
}

TEST(Helper, StartsWithAFreshConfigurationAndStops) {
  TempDir dir;
  const fs::path root = sane_test::make_helper_root(dir.path() / "root");
  sane_test::write_file(root / "sane.d" / "saned.conf",
                        "192.168.0.5\n# allowed hosts\ndata_portrange = 10000 - 10100\n\n+\n");
  // One plain, one indented and one commented-out backend. The users file checked below must have
  // a line for the first two, with the padding trimmed, and none for the third.
  sane_test::write_file(root / "sane.d" / "dll.conf", "test\n  nosuchbackend  \n#pixma\n");
  // A link in the source folder must not be carried into the daemon's configuration.
  fs::create_symlink("/etc/passwd", root / "sane.d" / "linked.conf");
  const fs::path state = dir.path() / "state";
  fs::create_directories(state / "sane.d");
  // Simulates the remains of an earlier run, which the start has to clear away.
  sane_test::write_file(state / "sane.d" / "leftover", "old");

  auto h = HelperProcess::start(root, state);
  ASSERT_TRUE(h.has_value()) << h.error().to_string();
  // Saved now because pid() returns 0 after stop(), and the later checks need the real number.
  const pid_t pid = h->pid();
  const fs::path config = state / "sane.d";
  EXPECT_FALSE(fs::exists(config / "leftover"));
  EXPECT_FALSE(fs::exists(config / "linked.conf"));
  EXPECT_TRUE(fs::exists(config / "dll.conf"));
  EXPECT_EQ(sane_test::read_file(config / "saned.conf"),
            "# allowed hosts\ndata_portrange = 10000 - 10100\n\n127.0.0.1\n");
  const std::string& u = h->user();
  const std::string& p = h->password();
  EXPECT_EQ(u.size(), 24U);
  EXPECT_NE(u, p);
  EXPECT_EQ(sane_test::read_file(config / "saned.users"), u + ":" + p + ":test\n" + u + ":" + p + ":nosuchbackend\n");
  // The file holds the password in plain text, so only its owner may read it.
  EXPECT_EQ(mode_of(config / "saned.users"), 0600U);
  EXPECT_EQ(mode_of(config), 0700U);
  EXPECT_EQ(sane_test::read_file(state / "helper.pid"), std::to_string(pid));
  EXPECT_EQ(h->addr().ip, (std::array<std::uint8_t, 4>{127, 0, 0, 1}));
  // Nothing of the credentials on the daemon's command line or in its
  // environment, where other processes could read them.
  for (const char* what : {"cmdline", "environ"}) {
    SCOPED_TRACE(what);
    const std::string text = sane_test::read_file(fs::path("/proc") / std::to_string(pid) / what);
    // An empty read would let both searches below pass without checking anything.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.find(u), std::string::npos);
    EXPECT_EQ(text.find(p), std::string::npos);
  }

  // The daemon serves with these credentials and asks for them.
  {
    // The inner scope destroys the client, and with it the connection, before the daemon is
    // stopped.
    auto c = net::NetClient::connect(h->addr(), u, p);
    ASSERT_TRUE(c.has_value()) << c.error().to_string();
    auto opened = c->open("test:0");
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    // Opening would also succeed if no password were asked for; this flag tells the two apart.
    EXPECT_TRUE(opened->authorized);
  }
  EXPECT_TRUE(h->running());

  h->stop();
  EXPECT_FALSE(h->running());
  EXPECT_EQ(h->pid(), 0);
  EXPECT_TRUE(sane_test::reaped(pid));
  EXPECT_TRUE(sane_test::group_gone(pid));
  EXPECT_FALSE(fs::exists(state / "helper.pid"));
  h->stop();  // a second stop does nothing

  // saned names the user it admits; the log never holds the credentials.
  const std::string log = sane_test::read_file(state / "helper.log");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(log.rfind("--- starting saned on " + h->addr().to_string() + "\n", 0), 0U);
  EXPECT_EQ(log.find(u), std::string::npos);
  EXPECT_EQ(log.find(p), std::string::npos);
  // Shows that the log did receive credentials and had them replaced; without this, the two
  // searches above would also pass on a log that never mentioned them.
  EXPECT_NE(log.find("[redacted]"), std::string::npos);
}

// A process that is killed outright leaves no daemon listening with its
// credentials; one started from a thread that has ended keeps serving.
TEST(Helper, TheDaemonDiesWithItsProcessNotWithTheStartingThread) {
  TempDir dir;
  const fs::path root = sane_test::make_helper_root(dir.path() / "root");
  // A process of its own starts the daemon, reports its id and waits.
  int report[2];
  // Created before the fork so that both processes share it.
  ASSERT_EQ(::pipe(report), 0);
  const pid_t starter = ::fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    ::close(report[0]);
    auto h = HelperProcess::start(root, dir.path() / "killed");
    // A failed start is reported as 0, which the parent's check turns into a test failure instead
    // of an endless wait for a report.
    const pid_t pid = h ? h->pid() : 0;
    (void)!::write(report[1], &pid, sizeof pid);
    // The child must not return into the test runner, and it keeps the helper alive so that no
    // destructor stops the daemon before the SIGKILL.
    for (;;) {
      ::pause();
    }
  }
  ::close(report[1]);
  pid_t daemon = 0;
  // Blocks until the child has finished its start, so the kill below cannot come too early.
  ASSERT_EQ(::read(report[0], &daemon, sizeof daemon), static_cast<ssize_t>(sizeof daemon));
  ::close(report[0]);
  ASSERT_GT(daemon, 0);
  ::kill(starter, SIGKILL);
  int status = 0;
  ::waitpid(starter, &status, 0);
  // No cleanup code could run in the killed process, so the daemon's end must come from something
  // other than the destructor.
  EXPECT_TRUE(sane_test::group_gone(daemon));

  // Declared outside the thread so that the helper outlives it; the join guarantees that the
  // thread has ended before the checks.
  std::optional<HelperProcess> h;
  std::thread([&] {
    auto started = HelperProcess::start(root, dir.path() / "threaded");
    if (started) {
      h.emplace(std::move(*started));
    }
  }).join();
  ASSERT_TRUE(h);
  // On Linux a parent-death signal follows the thread that created the child, not the whole
  // process. The pause gives such a signal time to arrive if the start was tied to this thread.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(h->running());
  auto c = net::NetClient::connect(h->addr(), h->user(), h->password());
  EXPECT_TRUE(c.has_value()) << c.error().to_string();
}

TEST(Helper, MissingDaemonIsNotRetried) {
  TempDir dir;
  const fs::path root = sane_test::make_helper_root(dir.path() / "root");
  fs::remove(root / "bin" / "saned");
  auto h = HelperProcess::start(root, dir.path() / "state");
  ASSERT_FALSE(h.has_value());
  // The exact text matters: it names the missing path and differs from the errors that follow an
  // attempted launch.
  EXPECT_EQ(h.error(), ScanError::helper_unavailable("scanner helper is missing at " + (root / "bin" / "saned").string()));
  // A folder in its place does not count either.
  fs::create_directories(root / "bin" / "saned");
  EXPECT_EQ(HelperProcess::start(root, dir.path() / "state").error().kind,
            film_scanner::types::ScanErrorKind::HelperUnavailable);
  // Other tests find a header in this log for each attempt, so its absence shows that no launch
  // was tried.
  EXPECT_FALSE(fs::exists(dir.path() / "state" / "helper.log"));
  // An empty root fails earlier, while the path is made absolute, and so gives an I/O error and
  // not a missing helper.
  EXPECT_EQ(HelperProcess::start("", dir.path()).error().to_string(), "I/O error: cannot make an empty path absolute");
}

TEST(Helper, DaemonDyingAtStartIsTriedThreeTimes) {
  TempDir dir;
  // The script prints its fifth argument to stderr and exits at once. Finding that text in the log
  // also proves that the daemon's stderr goes there.
  const fs::path root = sane_test::make_helper_root(dir.path() / "root", "echo \"cannot bind $5\" >&2; exit 3");
  const fs::path state = dir.path() / "state";
  fs::create_directories(state);
  // An old log longer than the tail.
  sane_test::write_file(state / "helper.log", std::string(5000, 'x') + "\n");
  auto h = HelperProcess::start(root, state);
  ASSERT_FALSE(h.has_value());
  const std::string log = sane_test::read_file(state / "helper.log");
  EXPECT_EQ(count(log, "--- starting saned on 127.0.0.1:"), 3U);
  EXPECT_EQ(count(log, "cannot bind "), 3U);
  const std::string prefix = "saned exited during startup: ";
  // The message carries the last 2000 bytes of the log. Three short attempts alone would not fill
  // that, so the old text must have been kept; otherwise substr would throw here.
  EXPECT_EQ(h.error(), ScanError::helper_unavailable(prefix + log.substr(log.size() - 2000)));
  EXPECT_FALSE(fs::exists(state / "helper.pid"));
}

// Covers the two other ways to fail: a daemon that cannot be executed, and one that runs but never
// opens its port.
TEST(Helper, FailedStartsAreTriedThreeTimesAndLeaveNothingBehind) {
  struct Case {
    const char* label;
    std::string script;
    mode_t mode;
    std::string error;
    bool ran;  // the script ran and noted its process id in the state folder
  };
  // In the second script exec keeps the shell's process id, so the number written by echo is that
  // of the sleeping process the helper must stop. Three waits of 5 seconds make this case slow.
  const std::vector<Case> cases = {
      {"not executable", "exec /usr/sbin/saned \"$@\"", 0644,
       "scanner helper is unavailable: cannot start saned: Permission denied (os error 13)", false},
      {"never listens", "echo $$ >> \"$SANE_CONFIG_DIR/../started\"\nexec sleep 30", 0755,
       "scanner helper is unavailable: saned did not start listening within 5 seconds", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const fs::path root = sane_test::make_helper_root(dir.path() / "root", c.script);
    // Applied after the root is built, so that the case's mode is the one in force at the start.
    fs::permissions(root / "bin" / "saned", static_cast<fs::perms>(c.mode));
    const fs::path state = dir.path() / "state";
    auto h = HelperProcess::start(root, state);
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error().to_string(), c.error);
    EXPECT_EQ(count(sane_test::read_file(state / "helper.log"), "--- starting saned on 127.0.0.1:"), 3U);
    EXPECT_FALSE(fs::exists(state / "helper.pid"));
    // Stops here on a mismatch, because the block below reads this file.
    ASSERT_EQ(fs::exists(state / "started"), c.ran);
    if (c.ran) {
      const std::string started = sane_test::read_file(state / "started");
      EXPECT_EQ(count(started, "\n"), 3U);
      // Reads one process id per line; at moves past each newline, and each attempt's process must
      // be gone, not just the last one's.
      for (std::size_t at = 0; at < started.size();) {
        const std::size_t nl = started.find('\n', at);
        const pid_t pid = std::stoi(started.substr(at, nl - at));
        EXPECT_TRUE(sane_test::reaped(pid)) << pid;
        EXPECT_TRUE(sane_test::group_gone(pid)) << pid;
        at = nl + 1;
      }
    }
  }
}

// The script's shell leads the group and runs saned in the background. Killing only the shell
// would leave saned serving, which the group check would reveal.
TEST(Helper, StopWaitsForAStubbornDaemonThenKillsItsGroup) {
  TempDir dir;
  // The group leader ignores SIGTERM and keeps a real daemon serving.
  const fs::path root = sane_test::make_helper_root(
      dir.path() / "root", "trap '' TERM\n/usr/sbin/saned \"$@\" &\nwhile :; do sleep 0.2; done");
  auto h = HelperProcess::start(root, dir.path() / "state");
  ASSERT_TRUE(h.has_value()) << h.error().to_string();
  const pid_t pid = h->pid();
  // Taken after the start so that only stop() is timed, on a clock that system time changes cannot
  // move.
  const auto begin = std::chrono::steady_clock::now();
  h->stop();
  const auto spent = std::chrono::steady_clock::now() - begin;
  // The grace period was given, then nothing of the group survived.
  EXPECT_GE(spent, std::chrono::milliseconds(1900));
  EXPECT_TRUE(sane_test::reaped(pid));
  EXPECT_TRUE(sane_test::group_gone(pid));
  EXPECT_FALSE(fs::exists(dir.path() / "state" / "helper.pid"));
}

// The daemon is killed from outside, and the helper must still clean up when it is destroyed
// without a call to stop().
TEST(Helper, StopAfterTheDaemonDiedAndOnDrop) {
  TempDir dir;
  const fs::path root = sane_test::make_helper_root(dir.path() / "root");
  pid_t pid = 0;
  {
    auto h = HelperProcess::start(root, dir.path() / "state");
    ASSERT_TRUE(h.has_value()) << h.error().to_string();
    pid = h->pid();
    ::kill(-pid, SIGKILL);
    // The signal takes effect asynchronously, so this polls for up to about a second (100 times 10
    // ms).
    for (int i = 0; i < 100 && h->running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(h->running());
    // Not reaped by the liveness check: the group is still ours.
    EXPECT_FALSE(sane_test::reaped(pid));
  }
  // The helper was destroyed at the closing brace, so its destructor did the reaping and removed
  // the pid file.
  EXPECT_TRUE(sane_test::reaped(pid));
  EXPECT_FALSE(fs::exists(dir.path() / "state" / "helper.pid"));
}

TEST(Helper, StoppingLeavesThePidFileOfALaterStart) {
  TempDir dir;
  const fs::path root = sane_test::make_helper_root(dir.path() / "root");
  const fs::path state = dir.path() / "state";
  auto first = HelperProcess::start(root, state);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  // Starting again on the same state folder replaces the pid file. Whether the first daemon is
  // still alive at this point is not tested.
  auto second = HelperProcess::start(root, state);
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  const std::string owner = std::to_string(second->pid());
  ASSERT_EQ(sane_test::read_file(state / "helper.pid"), owner);
  first->stop();
  // The file names the second daemon: the first helper leaves it.
  EXPECT_EQ(sane_test::read_file(state / "helper.pid"), owner);
  EXPECT_TRUE(second->running());
  second->stop();
  EXPECT_FALSE(fs::exists(state / "helper.pid"));
}

// A process that stands in for a stale daemon: its process id goes into
// the pid file the next start reads.
struct StaleCase {
  const char* label;
  std::string pid_text;  // "{pid}" is replaced with the stand-in's pid
  // Whether the stale daemon must have been ended by SIGTERM.
  bool signalled;
  // Whether the pid file must still be there, unchanged, after the start.
  bool file_kept;
};

// Padding and a plus sign are accepted as part of a number. The values 1, 0 and negatives must
// never be signalled, as kill() treats 0 and negatives as process groups, but their file is
// removed. Text that is no number leaves the file alone.
TEST(Helper, StaleDaemonCheck) {
  const std::vector<StaleCase> cases = {
      {"our own helper's saned", "  {pid} \n", true, false},
      {"plus sign", "+{pid}", true, false},
      {"pid 1", "1", false, false},
      {"pid 0", "0", false, false},
      {"negative", "-{pid}", false, false},
      {"letters", "12ab", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A saned started with the state folder's configuration, as an earlier
    // run's helper would have been.
    sane_test::Saned stale;
    // The pid file belongs beside the configuration folder, the same layout that a real start
    // creates.
    const fs::path state = stale.config().parent_path();
    std::string text = c.pid_text;
    if (auto at = text.find("{pid}"); at != std::string::npos) {
      // The 5 is the length of "{pid}".
      text.replace(at, 5, std::to_string(stale.pid()));
    }
    sane_test::write_file(state / "helper.pid", text);
    TempDir other;
    (void)HelperProcess::start(other.path() / "no-helper", state);  // fails after the check
    // Gives a signal time to act, and in the other cases gives an unwanted one time to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // Must be read before stop(), which ends the daemon itself.
    EXPECT_EQ(stale.ended(), c.signalled);
    const int status = stale.stop();
    if (c.signalled) {
      EXPECT_TRUE(WIFSIGNALED(status));
      // The daemon must have been asked to end with SIGTERM, not killed outright.
      EXPECT_EQ(WTERMSIG(status), SIGTERM);
    }
    EXPECT_EQ(fs::exists(state / "helper.pid"), c.file_kept);
    if (c.file_kept) {
      EXPECT_EQ(sane_test::read_file(state / "helper.pid"), text);
    }
  }
}

// A matching process id is not enough, since ids are reused: the process must be a saned running
// with this state folder's configuration. The outdated file is removed in both rounds.
TEST(Helper, StaleCheckLeavesOtherProcessesAlone) {
  // A saned of another configuration, and a non-saned process of ours.
  sane_test::Saned foreign;
  TempDir state;
  // In the second round the file names the test process itself, so a wrong signal would end the
  // test run.
  for (pid_t pid : {foreign.pid(), ::getpid()}) {
    SCOPED_TRACE(pid);
    sane_test::write_file(state.path() / "helper.pid", std::to_string(pid));
    TempDir other;
    (void)HelperProcess::start(other.path() / "no-helper", state.path());
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_FALSE(foreign.ended());
    EXPECT_FALSE(fs::exists(state.path() / "helper.pid"));
  }
}

}  // namespace
