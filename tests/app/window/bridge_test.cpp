// The test bridge: `vantrel --serve` driven over HTTP as a browser or a test
// would, and the event stream of an in-process bridge.
#include <glib.h>
#include <gtest/gtest.h>
#include <chrono>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "shell/app.hpp"
#include "window/bridge.hpp"
#include "platform/main_loop.hpp"
#include "util/base64.hpp"
#include "shell/router.hpp"
#include "startup/register_all.hpp"
#include "startup/startup.hpp"
#include "support/http_client.hpp"
#include "support/memory.hpp"
#include "support/process.hpp"
#include "support/scan_helper.hpp"
#include "support/temp_dir.hpp"

namespace {

using test_support::HttpClient;

// Runs one child process per test and talks to it over real HTTP. SetUp takes the port and token
// from the line the child prints, and cmd() puts both into its requests. A fatal failure in SetUp
// makes GoogleTest skip the test body, so the tests may rely on m_http and m_token being set.
class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The three variables point into the temporary home, so tests can look for what the child
    // writes below it, as DataFolderFollowsXdgDataHome does with "data".
    m_proc = std::make_unique<test_support::ChildProcess>(
        std::vector<std::string>{test_support::vantrel_executable(), "--serve"},
        std::vector<std::string>{"XDG_DATA_HOME=" + (m_home.path() / "data").string(),
                                 "XDG_CACHE_HOME=" + (m_home.path() / "cache").string(),
                                 "HOME=" + m_home.path().string()});
    auto line = m_proc->read_line(std::chrono::seconds(20));
    ASSERT_TRUE(line) << "no serving line";
    m_line = *line;
    std::smatch m;
    // regex_match must cover the whole line, so extra text around the address fails the test. The
    // match keeps iterators into m_line, which therefore must not change until both groups have
    // been copied out below.
    ASSERT_TRUE(std::regex_match(m_line, m, std::regex(R"(serving http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{32}))")))
        << m_line;
    m_port = static_cast<std::uint16_t>(std::stoi(m[1].str()));
    m_token = m[2].str();
    m_http = std::make_unique<HttpClient>(m_port);
  }

  // Takes `extra` by value because it appends to it. The JSON content type is added only when no
  // header starts with exactly "Content-Type"; the comparison is case-sensitive, so a caller that
  // spells it in lower case would send two.
  test_support::HttpResponse cmd(const std::string& name, const std::string& body,
                                 std::vector<std::string> extra = {}) {
    extra.push_back("x-vantrel-token: " + m_token);
    if (std::none_of(extra.begin(), extra.end(), [](const std::string& h) { return h.starts_with("Content-Type"); })) {
      extra.push_back("Content-Type: application/json");
    }
    auto r = m_http->request("POST", "/__cmd/" + name, body, extra);
    // An ASSERT cannot be used in a function that returns a value. Without a response the failure
    // is recorded here and the caller goes on with a default-constructed one.
    EXPECT_TRUE(r);
    return r.value_or(test_support::HttpResponse{});
  }

  // Declared before m_proc, so it is destroyed after it: the process object goes first and the
  // folder it was given second.
  test_support::TempDir m_home;
  std::unique_ptr<test_support::ChildProcess> m_proc;
  std::unique_ptr<HttpClient> m_http;
  std::string m_line;
  std::string m_token;
  std::uint16_t m_port = 0;
};

TEST_F(ServeTest, AnswersCommandsInEveryForm) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string answer;  // JSON text of the body
  };
  // The table separates the kinds of failure: an unknown name or bad arguments give 400, while
  // download_upscaler accepts "{}" and fails with its own message, which gives 500. "Debug_set"
  // differs from a known command only in case, so names must match exactly.
  const Case cases[] = {
      {"telemetry_event", R"({"name":"x","props":{"a":1}})", 200, "null"},
      {"debug_set", "{}", 400,
       R"("invalid args `enabled` for command `debug_set`: command debug_set missing required key enabled")"},
      {"debug_set", R"({"enabled":"yes"})", 400,
       R"("invalid args `enabled` for command `debug_set`: invalid type: string \"yes\", expected a boolean")"},
      {"Debug_set", "{}", 400, R"("Command Debug_set not found")"},
      {"hdr_surface_set_rect", "{}", 400,
       R"("invalid args `rect` for command `hdr_surface_set_rect`: command hdr_surface_set_rect missing required key rect")"},
      {"download_upscaler", "{}", 500, R"("This feature isn't available in Vantrel yet.")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.body);
    const auto r = cmd(c.name, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
    // Both sides are compared as parsed JSON, so spacing and escapes do not matter. Parsing the
    // response with exceptions off turns a body that is not JSON into a discarded value, which
    // fails the comparison instead of throwing.
    EXPECT_EQ(nlohmann::json::parse(r.body, nullptr, false), nlohmann::json::parse(c.answer));
  }
}

TEST_F(ServeTest, RawBodiesKeepTheirHeadersAndAreRefusedWhereJsonIsExpected) {
  // The length 5 (two control bytes and "raw") has to be given: built from the bare literal, the
  // string would end at the leading zero byte and be empty.
  const auto r = cmd("debug_set", std::string("\x00\x01raw", 5), {"Content-Type: application/octet-stream"});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(nlohmann::json::parse(r.body),
            "invalid args `enabled` for command `debug_set`: command debug_set expected a value for key enabled but "
            "the IPC call used a bytes payload");
  // A command without arguments runs whatever the payload is.
  const auto clear = cmd("debug_clear", "bytes", {"Content-Type: application/octet-stream", "x-meta: e30="});
  EXPECT_EQ(clear.status, 200);
  EXPECT_EQ(clear.body, "null");
}

TEST_F(ServeTest, DataFolderFollowsXdgDataHome) {
  ASSERT_EQ(cmd("debug_set", R"({"enabled":true})").status, 200);
  ASSERT_EQ(cmd("debug_log_append", R"({"lines":[["WARN","from the bridge"]]})").status, 200);
  const auto report = m_home.path() / "report.txt";
  ASSERT_EQ(cmd("save_log", nlohmann::json{{"outPath", report.string()}}.dump()).status, 200);
  // The report is opened straight after the answer, without waiting, so save_log must have written
  // it before it replies.
  std::ifstream in(report);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_NE(text.find("warnings: 1"), std::string::npos) << text;
  const auto log = m_home.path() / "data" / "com.vantrel.app" / "debug.log";
  EXPECT_TRUE(std::filesystem::exists(log));
  // This cache folder lies inside the data folder. It is not the one SetUp names in
  // XDG_CACHE_HOME, which is a sibling of "data".
  EXPECT_TRUE(std::filesystem::is_directory(m_home.path() / "data" / "com.vantrel.app" / "cache"));
}

TEST_F(ServeTest, RefusesRequestsWithoutTheTokenOrFromAnotherOrigin) {
  const std::string port = std::to_string(m_port);
  struct Case {
    const char* what;
    std::vector<std::string> headers;
    std::optional<std::string> host;
    int status;
  };
  // The origin and host cases carry the valid token, so their 403 can come only from the header
  // that differs. The last case is the control: the same command and body pass when the origin is
  // the bridge's own address and port.
  const Case cases[] = {
      {"no token", {}, std::nullopt, 403},
      {"wrong token", {"x-vantrel-token: " + std::string(32, '0')}, std::nullopt, 403},
      {"foreign origin", {"x-vantrel-token: " + m_token, "Origin: http://evil.example"}, std::nullopt, 403},
      {"foreign port", {"x-vantrel-token: " + m_token, "Origin: http://127.0.0.1:1"}, std::nullopt, 403},
      {"foreign host name", {"x-vantrel-token: " + m_token}, "evil.example:" + port, 403},
      {"own origin", {"x-vantrel-token: " + m_token, "Origin: http://127.0.0.1:" + port}, std::nullopt, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto headers = c.headers;
    headers.push_back("Content-Type: application/json");
    // Sent through m_http directly because cmd() would add the valid token to the cases that must
    // lack it.
    const auto r = m_http->request("POST", "/__cmd/telemetry_event", R"({"name":"x"})", headers, c.host);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
  }
  // The token is valid here, so the 405 is about the method: commands are not answered to GET.
  const auto get = m_http->request("GET", "/__cmd/telemetry_event", "", {"x-vantrel-token: " + m_token});
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
  const auto events = m_http->request("GET", "/__events?token=wrong");
  ASSERT_TRUE(events);
  EXPECT_EQ(events->status, 403);
}

// Sends `head` (request line and headers) and no body; answers the status
// line the bridge sends back (empty when it closes the connection first)
// and the seconds that took.
std::pair<std::string, double> head_only(std::uint16_t port, const std::string& head) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Bounds a single recv. A peer that neither answers nor closes makes it fail after 30 seconds,
  // and the result is then an empty status with about 30 seconds on the clock.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const auto start = std::chrono::steady_clock::now();
  // MSG_NOSIGNAL turns a send to a closed connection into an error return; without it SIGPIPE
  // would end the whole test program.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) {
    ::close(fd);
    // The text must differ from the empty string, which the stalled-body check accepts as a closed
    // connection; a failed connect must not pass for one.
    return {"no connection", 0.0};
  }
  std::string got;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      break;
    }
    got.append(buf, static_cast<std::size_t>(n));
    // The status line may arrive in pieces, so the search runs over everything received so far,
    // and reading stops at the first line end.
    if (got.find("\r\n") != std::string::npos) {
      break;
    }
  }
  ::close(fd);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Without a line end, find() gives npos and substr() returns whatever did arrive, so the status
  // is empty only when nothing came.
  return {got.substr(0, got.find("\r\n")), secs};
}

TEST_F(ServeTest, RefusesBeforeReadingTheBodyAndGivesUpOnStalledBodies) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(m_port) + "\r\n";
  const std::string token = "x-vantrel-token: " + m_token + "\r\n";
  const std::string json = "Content-Type: application/json\r\n";
  // A body of 1 GiB is declared and never sent: the refusal comes at once.
  const auto no_token = head_only(m_port, "POST /__cmd/telemetry_event HTTP/1.1\r\n" + host + json +
                                              "Content-Length: 1073741824\r\n\r\n");
  EXPECT_EQ(no_token.first, "HTTP/1.1 403 Forbidden");
  EXPECT_LT(no_token.second, 5.0);
  // This request has the token, so it gets as far as the length check. 9000000000 does not fit in
  // 32 bits: cut down to them it would read as 410065408, so the length has to be handled in a
  // wider type.
  const auto too_large = head_only(m_port, "POST /__cmd/export_finish HTTP/1.1\r\n" + host + token +
                                               "Content-Type: application/octet-stream\r\n"
                                               "Content-Length: 9000000000\r\n\r\n");
  EXPECT_EQ(too_large.first, "HTTP/1.1 413 Request Entity Too Large");
  EXPECT_LT(too_large.second, 5.0);
  // A chunked request states no length, so there is nothing to check before reading; it is refused
  // for that with 411.
  const auto unstated = head_only(m_port, "POST /__cmd/telemetry_event HTTP/1.1\r\n" + host + token + json +
                                              "Transfer-Encoding: chunked\r\n\r\n");
  EXPECT_EQ(unstated.first, "HTTP/1.1 411 Length Required");
  // A body that stops arriving is given up: the connection closes.
  const auto stalled = head_only(m_port, "POST /__cmd/telemetry_event HTTP/1.1\r\n" + host + token + json +
                                             "Content-Length: 1000\r\n\r\n");
  EXPECT_EQ(stalled.first, "");
  // The bound lies below the 30-second receive time-out in head_only, so an empty status in less
  // than 25 seconds means that the bridge closed the connection, not that the client stopped
  // waiting.
  EXPECT_LT(stalled.second, 25.0);
  // And the bridge still answers.
  EXPECT_EQ(cmd("telemetry_event", R"({"name":"x"})").status, 200);
}

TEST_F(ServeTest, ServesThePageFilesAndListensOnLoopbackOnly) {
  const auto index = m_http->request("GET", "/?token=" + m_token);
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_EQ(index->header("content-type").value_or(""), "text/html");
  EXPECT_NE(index->body.find("<html"), std::string::npos);
  // Fetched without a token, yet with the same body as "/": the page files themselves are open,
  // unlike the commands and the event stream.
  const auto same = m_http->request("GET", "/index.html");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->body, index->body);
  const auto missing = m_http->request("GET", "/no/such/file.js");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  // The listening socket is bound to 127.0.0.1 (0100007F), not to any address.
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  bool found = false;
  char want[16];
  // The kernel's table shows ports as four upper-case hex digits, so port 8080 becomes ":1F90" and
  // port 80 ":0050".
  std::snprintf(want, sizeof want, ":%04X", m_port);
  while (std::getline(tcp, line)) {
    // The state column "0A" means listening. Without that check an established connection on the
    // same address and port would count as the listener.
    if (line.find(std::string("0100007F") + want) != std::string::npos && line.find(" 0A ") != std::string::npos) {
      found = true;
    }
    // Checked on each line, whatever its state. The remote column of a listening socket reads
    // 00000000:0000, which cannot match because the bridge's port is not zero.
    EXPECT_EQ(line.find(std::string("00000000") + want), std::string::npos) << line;
  }
  EXPECT_TRUE(found);
}

// For "/proc/self" the count includes the descriptor that the directory iterator itself holds
// open. It is there in each such count, so comparing two of them still works; a count for another
// process does not contain it.
int open_descriptors(const std::string& proc) {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(proc + "/fd")) {
    ++n;
  }
  return n;
}

// A loopback connection to `port`; -1 when none can be made.
int connect_to(std::uint16_t port) {
  // Close-on-exec keeps the connection from leaking into a program started meanwhile, which would
  // hold it open after the close here.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends a GET of the page and answers the status line (empty when the
// connection ends first).
std::string get_status(int fd, std::uint16_t port) {
  const std::string req = "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  // Also covers a failed connect_to: sending on -1 fails, and the caller gets an empty status.
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    return {};
  }
  std::string got;
  char buf[4096];
  // Stops at the first line end, so headers and body may be left unread in the socket;
  // seconds_until_closed() drains them before it sees the end.
  while (got.find("\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      break;
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got.substr(0, got.find("\r\n"));
}

// Seconds until the peer ends the connection (reading whatever comes),
// or -1 when it stays open for `limit` seconds.
double seconds_until_closed(int fd, int limit) {
  // Replaces the 10 seconds set by connect_to. The limit applies to one recv at a time, so data
  // that arrives starts the wait afresh.
  timeval tv{limit, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const auto start = std::chrono::steady_clock::now();
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) {
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    if (n < 0) {
      // A reset counts as closed but reports 0.0 rather than the time taken. That satisfies a
      // lower bound of 0.0 but not one of 0.5, so the kept-alive check below does not accept a
      // reset.
      return errno == ECONNRESET ? 0.0 : -1.0;
    }
  }
}

// Clients that close their connections (one-shot requests of every kind)
// and clients that go quiet must not keep a descriptor of the bridge each.
TEST(Bridge, ClosedAndIdleConnectionsGiveTheirDescriptorsBack) {
  test_support::TempDir home;
  ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
  app_lib::platform::mark_main_thread();
  app_lib::shell::AppHandle app;
  app_lib::startup::register_states(app);
  app_lib::shell::Router router(app);
  app_lib::startup::register_all_commands(router);
  // The 1000 ms is the idle time-out that the checks below depend on; the other in-process tests
  // leave it at its default. The bridge is declared after the router and the app it is given, so
  // it is destroyed before them.
  app_lib::window::Bridge bridge(router, app, std::chrono::milliseconds(1000));
  // Port 0 lets the kernel pick a free port; the value returned is the one that clients must use.
  auto port = bridge.listen(0);
  ASSERT_TRUE(port) << port.error();
  // The bridge does its work on this thread's main loop, so clients get answers only while this
  // runs. Iterations do not block, hence the short sleep. It also returns once `limit` has passed,
  // so callers must check the result for themselves.
  const auto pump_while = [](const std::function<bool()>& busy, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (busy() && std::chrono::steady_clock::now() < deadline) {
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  // Counted after listen(), so the listening socket is part of the baseline, and before the first
  // client connects.
  const int before = open_descriptors("/proc/self");

  std::atomic<bool> done{false};
  // Plain variables suffice for the results: the client thread writes them and this thread reads
  // them only after join().
  int answered = 0;
  double kept_alive_closed = -1.0;
  double silent_closed = -1.0;
  std::thread clients([&] {
    // A new client per round, so 300 separate connections: 100 for the page, 100 for a command and
    // 100 for a missing file. The 404 is an expected answer and counts too.
    for (int i = 0; i < 300; ++i) {
      HttpClient c(*port);
      const auto r = i % 3 == 0   ? c.request("GET", "/index.html")
                     : i % 3 == 1 ? c.request("POST", "/__cmd/telemetry_event", R"({"name":"x"})",
                                              {"x-vantrel-token: " + bridge.token(), "Content-Type: application/json"})
                                  : c.request("GET", "/no/such/file.js");
      answered += r && (r->status == 200 || r->status == 404) ? 1 : 0;
    }
    // One connection kept alive after its answer and one that never sends
    // a byte: both are closed by the bridge after the idle time-out.
    const int kept = connect_to(*port);
    const int silent = connect_to(*port);
    // If the page is not served, the time stays at -1 and the lower bound of 0.5 fails the test.
    if (get_status(kept, *port) == "HTTP/1.1 200 OK") {
      kept_alive_closed = seconds_until_closed(kept, 10);
    }
    // Measured only after the wait on `kept`, though both connections were opened together. The
    // bridge may have closed this one by then, and the time read here is then close to 0; that is
    // why its lower bound is 0.0 and not 0.5.
    silent_closed = seconds_until_closed(silent, 10);
    ::close(kept);
    ::close(silent);
    done = true;
  });
  pump_while([&] { return !done; }, std::chrono::seconds(60));
  clients.join();
  EXPECT_EQ(answered, 300);
  EXPECT_GE(kept_alive_closed, 0.5);
  EXPECT_LT(kept_alive_closed, 5.0);
  EXPECT_GE(silent_closed, 0.0);
  EXPECT_LT(silent_closed, 5.0);
  // The bridge notices a client's close only when its loop runs, so the loop is pumped until the
  // count is back at the baseline, for at most 5 seconds.
  pump_while([&] { return open_descriptors("/proc/self") > before; }, std::chrono::seconds(5));
  EXPECT_EQ(open_descriptors("/proc/self"), before);
}

// At the descriptor limit the bridge says why it answers nothing, and it
// answers again once descriptors are free.
TEST(Bridge, AnAcceptFailureIsLoggedAndAcceptingResumes) {
  test_support::TempDir home;
  // "$0" is the executable passed after the script. exec replaces the shell, so proc.pid() is the
  // bridge itself and the limit of 64 applies to it; 2>&1 brings its error lines into the stream
  // that read_line() reads.
  test_support::ChildProcess proc({"/bin/sh", "-c", "ulimit -n 64 && exec \"$0\" --serve 2>&1",
                                   test_support::vantrel_executable()},
                                  {"XDG_DATA_HOME=" + (home.path() / "data").string(),
                                   "XDG_CACHE_HOME=" + (home.path() / "cache").string(),
                                   "HOME=" + home.path().string()});
  std::optional<std::string> line;
  std::smatch m;
  // Error output shares this stream, so other lines may come before the serving line and are
  // skipped. The loop also ends when no line comes in time, which the ASSERT below catches.
  do {
    line = proc.read_line(std::chrono::seconds(20));
  } while (line && !std::regex_search(*line, m, std::regex(R"(serving http://127\.0\.0\.1:(\d+)/)")));
  ASSERT_TRUE(line) << "no serving line";
  const auto port = static_cast<std::uint16_t>(std::stoi(m[1].str()));
  const std::string proc_dir = "/proc/" + std::to_string(proc.pid());

  // Connections that send nothing take every descriptor the bridge has left.
  std::vector<int> held;
  // Opens four connections more than fit. With 20 descriptors in use, 48 are made for 44 free
  // places; the kernel completes the surplus connects by itself, and they wait to be accepted.
  for (int i = open_descriptors(proc_dir); i < 64 + 4; ++i) {
    held.push_back(connect_to(port));
  }
  // Joins the same queue, so connecting and sending succeed although the bridge cannot accept yet;
  // the request waits in the socket's buffer.
  const int waiting = connect_to(port);
  const std::string req = "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  ASSERT_EQ(::send(waiting, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::optional<std::string> failure;
  // Skips lines from other sources. It stops at the first "[bridge]" line, or with an empty
  // `failure` when none arrives within 10 seconds.
  while ((failure = proc.read_line(std::chrono::seconds(10))) && failure->find("[bridge]") == std::string::npos) {
  }
  ASSERT_TRUE(failure) << "no line about the failed accept";
  EXPECT_EQ(*failure, "[bridge] cannot accept a connection: Too many open files (os error 24)");

  for (const int fd : held) {
    if (fd >= 0) {
      ::close(fd);
    }
  }
  // The request that waited is answered, and so is a new one.
  char buf[64] = {};
  // One byte fewer than the buffer holds, so the zero from its initialiser stays at the end and
  // `buf` can be read as a C string.
  EXPECT_GT(::recv(waiting, buf, sizeof buf - 1, 0), 0);
  EXPECT_TRUE(std::string_view(buf).starts_with("HTTP/1.1 200 OK")) << buf;
  ::close(waiting);
  const int fresh = connect_to(port);
  EXPECT_EQ(get_status(fresh, port), "HTTP/1.1 200 OK");
  ::close(fresh);
}

// A large raw body is held once while it arrives: no list of its chunks,
// no flattened copy, no second copy for the command. The client sends it
// from one small block, so the growth is the bridge's own.
TEST(Bridge, ARawBodyIsHeldOnceWhileItArrives) {
  test_support::TempDir home;
  ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
  app_lib::platform::mark_main_thread();
  app_lib::shell::AppHandle app;
  app_lib::startup::register_states(app);
  app_lib::shell::Router router(app);
  app_lib::startup::register_all_commands(router);
  app_lib::window::Bridge bridge(router, app);
  auto port = bridge.listen(0);
  ASSERT_TRUE(port) << port.error();

  constexpr std::size_t kBlock = std::size_t{1} << 20;
  constexpr std::size_t kBody = 128 * kBlock;
  // A readback far larger than the body: the command answers with the body
  // length it was given, which shows the body arrived whole.
  const std::string meta = app_lib::util::base64::encode(
      nlohmann::json{{"id", "none"},
                     {"outPath", (home.path() / "x.jpg").string()},
                     {"readback", {{"w", 16384}, {"h", 16384}, {"bit16", false}}},
                     {"format", {{"kind", "jpeg"}}},
                     {"metaOverride", nullptr}}
          .dump());
  const auto send_body = [&](std::string& answer) {
    const int fd = connect_to(*port);
    const std::string head = "POST /__cmd/export_finish HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(*port) +
                             "\r\nx-vantrel-token: " + bridge.token() +
                             "\r\nContent-Type: application/octet-stream\r\nx-meta: " + meta +
                             "\r\nConnection: close\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
    const std::vector<char> block(kBlock, 7);
    // One short or failed send clears `sent`, which skips the rest of the body and the reading, so
    // the answer stays empty and the check on its text fails.
    bool sent = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
    for (std::size_t done = 0; sent && done < kBody; done += kBlock) {
      sent = ::send(fd, block.data(), kBlock, MSG_NOSIGNAL) == static_cast<ssize_t>(kBlock);
    }
    char buf[4096];
    ssize_t n = 0;
    // Reads until the bridge closes, which "Connection: close" asks for; on a kept-alive
    // connection the loop would go on waiting after the answer.
    while (sent && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
      answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
  };
  // The client blocks in its own thread while this one pumps the loop that serves it. `answer` is
  // returned only after join(), when the client no longer writes to it.
  const auto run = [&] {
    std::string answer;
    std::atomic<bool> done{false};
    std::thread client([&] {
      send_body(answer);
      done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done && std::chrono::steady_clock::now() < deadline) {
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    client.join();
    return answer;
  };
  run();  // the first run sets up what every later request shares
  // The peak is reset after the warm-up run and just before the baseline is read, so VmHWM later
  // reflects the second run and not the first.
  test_support::reset_peak();
  const long before = test_support::status_kb("VmRSS");
  ASSERT_GT(before, 0);
  const std::string answer = run();
  const long peak = test_support::status_kb("VmHWM");
  // The readback needs 16384 x 16384 x 4 = 1073741824 bytes and the body has 128 x 1048576 =
  // 134217728. Finding both numbers in the refusal shows that the command got the full body.
  EXPECT_NE(answer.find("export_finish: truncated rgba8 readback (134217728 < 1073741824 bytes)"), std::string::npos)
      << answer.substr(0, 300);
  // The limit is 192 MiB for a body of 128 MiB: one copy and some overhead fit, while a second
  // full copy would need 256 MiB and fail.
  EXPECT_LE(static_cast<double>(peak - before) * 1024.0, 1.5 * static_cast<double>(kBody))
      << "grew by " << (peak - before) / 1024 << " MiB for a body of " << kBody / kBlock << " MiB";
}

// A hang-up (the terminal or the session went away) ends the bridge as
// termination does: the exit releases the scanner and stops its helper.
TEST(ServeSignals, AHangUpEndsTheProcessCleanlyAndStopsTheHelper) {
  test_support::TempDir home;
#ifdef VANTREL_SANE_PRELOAD
  const std::string preload = VANTREL_SANE_PRELOAD;
#else
  const std::string preload;
#endif
  const auto helper = test_support::make_scan_helper(home.path() / "helper", preload);
  test_support::ChildProcess proc({test_support::vantrel_executable(), "--serve"},
                                  {"XDG_DATA_HOME=" + (home.path() / "data").string(),
                                   "XDG_CACHE_HOME=" + (home.path() / "cache").string(),
                                   "HOME=" + home.path().string(), "KESTROVA_HELPER=" + helper.string()});
  const auto line = proc.read_line(std::chrono::seconds(20));
  ASSERT_TRUE(line) << "no serving line";
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*line, m, std::regex(R"(127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{32}))"))) << *line;
  HttpClient http(static_cast<std::uint16_t>(std::stoi(m[1].str())));
  const auto status = http.request("POST", "/__cmd/scanner_status", "{}",
                                   {"x-vantrel-token: " + m[2].str(), "Content-Type: application/json"});
  ASSERT_TRUE(status);
  ASSERT_EQ(status->status, 200) << status->body;
  ASSERT_TRUE(nlohmann::json::parse(status->body)["connected"]) << status->body;
  // Stays 0 when no helper.pid turns up below the cache folder, which the ASSERT after the search
  // rejects.
  pid_t daemon = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(home.path() / "cache")) {
    if (e.path().filename() == "helper.pid") {
      std::ifstream in(e.path());
      in >> daemon;
    }
  }
  ASSERT_GT(daemon, 0);
  // The helper must be seen running before the signal; otherwise its absence at the end would
  // prove nothing.
  ASSERT_TRUE(std::filesystem::exists("/proc/" + std::to_string(daemon)));

  ::kill(proc.pid(), SIGHUP);
  EXPECT_EQ(proc.wait(std::chrono::seconds(10)), 0);
  // Checked without a further wait, so the helper must be gone by the time the bridge has exited.
  // An ended process that nobody has reaped still has its /proc entry and would fail this.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(daemon)));
}

TEST(Bridge, StreamsEventsToEveryOpenStream) {
  test_support::TempDir home;
  ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
  app_lib::platform::mark_main_thread();
  app_lib::shell::AppHandle app;
  app_lib::startup::register_states(app);
  app_lib::shell::Router router(app);
  app_lib::startup::register_all_commands(router);
  app_lib::window::Bridge bridge(router, app);
  auto port = bridge.listen(0);
  ASSERT_TRUE(port) << port.error();

  // 0 while the streams are opening, 1 once both have been greeted, -1 when one was refused. A
  // refusal thus ends the wait below at once instead of at the deadline.
  std::atomic<int> connected{0};
  std::string seen[2];
  std::thread clients([&] {
    HttpClient a(*port);
    HttpClient b(*port);
    auto ra = a.open_stream("/__events?token=" + bridge.token());
    auto rb = b.open_stream("/__events?token=" + bridge.token());
    if (!ra || !rb || ra->status != 200 || ra->header("content-type") != "text/event-stream") {
      connected = -1;
      return;
    }
    // A line that starts with a colon is a comment in an event stream, so this greeting tells the
    // client that the stream is open without delivering an event.
    a.read_stream_until(seen[0], ": connected");
    b.read_stream_until(seen[1], ": connected");
    connected = 1;
    // "done" is in the data of the second event emitted below, so each reader goes on past the
    // first event before it stops.
    a.read_stream_until(seen[0], "\"done\"");
    b.read_stream_until(seen[1], "\"done\"");
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (connected == 0 && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
  }
  ASSERT_EQ(connected, 1);
  // Let the server register both streams before the events go out.
  for (int i = 0; i < 50; ++i) {
    g_main_context_iteration(nullptr, FALSE);
  }
  // Emits from a thread other than the loop's. This thread does not pump until emitter.join()
  // returns, so emit() has to hand the events over without waiting for the loop.
  std::thread emitter([&] {
    app.events().emit("scan://progress", nlohmann::json{{"fraction", 0.25}});
    app.events().emit("tether://new-file", nlohmann::json{{"path", "done"}});
  });
  emitter.join();
  bool finished = false;
  // The clients can finish only while the loop delivers their events. Joining them on this thread
  // would stop the loop, so a second thread waits for them.
  std::thread waiter([&] {
    clients.join();
    finished = true;
  });
  while (!finished && std::chrono::steady_clock::now() < deadline + std::chrono::seconds(10)) {
    g_main_context_iteration(nullptr, FALSE);
  }
  waiter.join();
  for (const auto& s : seen) {
    EXPECT_NE(s.find("event: scan://progress\ndata: {\"fraction\":0.25}\n\n"), std::string::npos) << s;
    EXPECT_NE(s.find("event: tether://new-file\ndata: {\"path\":\"done\"}\n\n"), std::string::npos) << s;
    // Both streams must keep the order in which the events were emitted.
    EXPECT_LT(s.find("scan://progress"), s.find("tether://new-file"));
  }
}

}  // namespace
