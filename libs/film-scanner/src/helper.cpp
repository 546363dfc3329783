#include "film_scanner/helper.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "fd_io/loops.hpp"
#include "film_core/try.hpp"
#include "film_scanner/wire.hpp"
#include "socket.hpp"

namespace film_scanner::helper {

namespace fs = std::filesystem;
using types::IoError;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

ScanError io(const IoError& e) { return ScanError::io_error(e); }
ScanError io_errno(int err) { return ScanError::io_error(IoError::from_errno(err)); }
ScanError io_code(const std::error_code& ec) { return ScanError::io_error(IoError::from_errno(ec.value())); }

std::expected<fs::path, ScanError> make_absolute(const fs::path& p) {
  if (p.empty()) {
    return std::unexpected(io(IoError{types::IoKind::InvalidInput, "cannot make an empty path absolute", 0}));
  }
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) {
    return std::unexpected(io_code(ec));
  }
  return abs;
}

bool is_regular_file_followed(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A whole file, or the errno of the failure.
std::expected<std::string, int> read_file(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(errno);
  }
  detail::Fd owned(fd);
  return fd_io::read_all(fd);
}

std::optional<std::string> read_text(const fs::path& p) {
  auto r = read_file(p);
  return r ? std::optional<std::string>(std::move(*r)) : std::nullopt;
}

std::string_view trim(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) {
    s.remove_prefix(1);
  }
  while (!s.empty() && ws(s.back())) {
    s.remove_suffix(1);
  }
  return s;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    out.push_back(line);
    if (nl == std::string_view::npos) {
      break;
    }
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Writes a whole file, creating it with `mode` (before the umask).
std::expected<void, ScanError> write_new_file(const fs::path& p, std::string_view text, mode_t mode) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    return std::unexpected(io_errno(errno));
  }
  detail::Fd owned(fd);
  if (const fd_io::Written w = fd_io::write_all(fd, text.data(), text.size()); !w) {
    return std::unexpected(io_errno(w.error == -1 ? EIO : w.error));
  }
  if (::fchmod(fd, mode) != 0) {
    return std::unexpected(io_errno(errno));
  }
  return {};
}

// Is `pid` a saned started by a helper with this state folder, leading its
// own process group? Only then may an earlier run's daemon be signalled.
bool is_our_stale_daemon(pid_t pid, const fs::path& state) {
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  auto stat = read_text(proc / "stat");
  if (!stat) {
    return false;
  }
  const std::size_t open = stat->find('(');
  const std::size_t close = stat->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) {
    return false;
  }
  const std::string_view comm = trim(std::string_view(*stat).substr(open + 1, close - open - 1));
  if (!comm.ends_with("saned")) {
    return false;
  }
  // After the command name: state, parent id, process group.
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  std::vector<std::string_view> fields;
  while (!rest.empty() && fields.size() < 3) {
    rest = trim(rest);
    const std::size_t sp = rest.find(' ');
    fields.push_back(rest.substr(0, sp));
    rest = sp == std::string_view::npos ? std::string_view{} : rest.substr(sp);
  }
  std::int64_t pgrp = -1;
  if (fields.size() < 3 ||
      std::from_chars(fields[2].data(), fields[2].data() + fields[2].size(), pgrp).ec != std::errc{} ||
      pgrp != pid) {
    return false;
  }
  auto environ = read_text(proc / "environ");
  if (!environ) {
    return false;
  }
  const std::string wanted = "SANE_CONFIG_DIR=" + (state / "sane.d").string();
  std::string_view env(*environ);
  while (!env.empty()) {
    const std::size_t nul = env.find('\0');
    if (env.substr(0, nul) == wanted) {
      return true;
    }
    if (nul == std::string_view::npos) {
      break;
    }
    env.remove_prefix(nul + 1);
  }
  return false;
}

void remove_stale_daemon(const fs::path& state) {
  const fs::path pid_file = state / "helper.pid";
  auto text = read_text(pid_file);
  if (!text) {
    return;
  }
  std::string_view t = trim(*text);
  if (!t.empty() && t.front() == '+') {
    t.remove_prefix(1);
    if (!t.empty() && t.front() == '-') {
      return;
    }
  }
  std::int32_t pid = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), pid);
  if (ec != std::errc{} || end != t.data() + t.size()) {
    return;
  }
  std::error_code ignored;
  fs::remove(pid_file, ignored);
  if (pid >= 2 && is_our_stale_daemon(pid, state)) {
    ::kill(-pid, SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::kill(-pid, SIGKILL);
  }
}

// Copies the daemon's output into the log, with the credentials blanked out:
// saned names the user it admits.
class LogPump {
 public:
  LogPump(detail::Fd in, detail::Fd log, std::vector<std::string> secrets)
      : m_in(std::move(in)), m_log(std::move(log)), m_secrets(std::move(secrets)) {
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) == 0) {
      m_wake_read = detail::Fd(wake[0]);
      m_wake_write = detail::Fd(wake[1]);
    }
    for (const auto& s : m_secrets) {
      m_keep = std::max(m_keep, s.size());
    }
    m_thread = std::thread([this] { run(); });
  }
  LogPump(const LogPump&) = delete;
  LogPump& operator=(const LogPump&) = delete;
  ~LogPump() { finish(); }

  /// Copies what is left and ends the thread.
  void finish() {
    if (m_thread.joinable()) {
      const char b = 1;
      if (m_wake_write.valid()) {
        (void)!::write(m_wake_write.get(), &b, 1);
      }
      m_thread.join();
    }
  }

 private:
  void flush(bool all) {
    for (const auto& s : m_secrets) {
      if (s.empty()) {
        continue;
      }
      std::size_t at = 0;
      while ((at = m_pending.find(s, at)) != std::string::npos) {
        m_pending.replace(at, s.size(), "[redacted]");
        at += 10;
      }
    }
    // Hold back a tail that might be the start of a secret.
    const std::size_t hold = all ? 0 : std::min(m_pending.size(), m_keep > 0 ? m_keep - 1 : 0);
    const std::size_t n = m_pending.size() - hold;
    // A log that takes no more loses the rest; the helper goes on.
    (void)fd_io::write_all(m_log.get(), m_pending.data(), n);
    m_pending.erase(0, n);
  }

  void run() {
    char buf[16384];
    bool stopping = false;
    for (;;) {
      pollfd fds[2] = {{m_in.get(), POLLIN, 0}, {m_wake_read.get(), POLLIN, 0}};
      const int rc = ::poll(fds, stopping ? 1 : 2, stopping ? 0 : -1);
      if (rc < 0 && errno == EINTR) {
        continue;
      }
      if (rc <= 0) {
        break;  // nothing more once stopping
      }
      if (!stopping && (fds[1].revents & POLLIN) != 0) {
        stopping = true;
      }
      if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const ssize_t n = fd_io::read_some(m_in.get(), buf, sizeof buf);
        if (n <= 0) {
          break;
        }
        m_pending.append(buf, static_cast<std::size_t>(n));
        flush(false);
      }
    }
    flush(true);
  }

  detail::Fd m_in;
  detail::Fd m_log;
  detail::Fd m_wake_read;
  detail::Fd m_wake_write;
  std::vector<std::string> m_secrets;
  std::size_t m_keep = 0;
  std::string m_pending;
  std::thread m_thread;
};

// The kernel sends a child its parent-death signal when the *thread* that
// forked it ends, not the process: the threads that start the daemon (a
// runtime's workers) may end while the process goes on. Every daemon is
// therefore forked by this one thread, which lives as long as the process.
class Spawner {
 public:
  /// The spawner of this process (a forked copy of the process makes its own).
  static Spawner& get() {
    static std::mutex guard;
    static Spawner* current = nullptr;
    const std::lock_guard lock(guard);
    if (current == nullptr || current->m_owner != ::getpid()) {
      current = new Spawner();  // lives until the process ends
    }
    return *current;
  }

  /// Runs `job` on the spawner thread and answers its result.
  template <class F>
  auto run(F job) {
    std::packaged_task<std::invoke_result_t<F&>()> task(std::move(job));
    auto result = task.get_future();
    {
      const std::lock_guard lock(m_mutex);
      m_jobs.emplace_back([&task] { task(); });
    }
    m_wake.notify_one();
    return result.get();
  }

 private:
  Spawner() : m_owner(::getpid()) { std::thread([this] { serve(); }).detach(); }

  void serve() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(m_mutex);
        m_wake.wait(lock, [this] { return !m_jobs.empty(); });
        job = std::move(m_jobs.front());
        m_jobs.pop_front();
      }
      job();
    }
  }

  pid_t m_owner;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<std::function<void()>> m_jobs;
};

/// Starts `argv` with `envp`: standard input from the null device, output
/// and errors to `out`, a process group of its own, default signal
/// dispositions and an empty mask, and no other descriptor of this process.
/// The daemon is killed when this process ends, however it ends. Answers
/// its process id or the error number of the failed start.
std::expected<pid_t, int> spawn_daemon(char* const* argv, char* const* envp, int out) {
  const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devnull < 0) {
    return std::unexpected(errno);
  }
  detail::Fd null_fd(devnull);
  // The child reports a failed exec through this pipe; a successful exec
  // closes it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    return std::unexpected(errno);
  }
  detail::Fd report_read(report[0]);
  detail::Fd report_write(report[1]);
  struct rlimit files {};
  const int max_fd = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                         ? static_cast<int>(std::min<rlim_t>(files.rlim_cur, 65536))
                         : 65536;
  const pid_t parent = ::getpid();
  // Everything the child needs is prepared above: between fork and exec it
  // only makes system calls.
  const pid_t pid = ::fork();
  if (pid < 0) {
    return std::unexpected(errno);
  }
  if (pid == 0) {
    const int w = report_write.get();
    const auto fail = [w] {
      const int err = errno;
      (void)!::write(w, &err, sizeof err);
      ::_exit(127);
    };
    ::setpgid(0, 0);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
      fail();
    }
    // The parent may have ended before the line above took effect.
    if (::getppid() != parent) {
      ::_exit(127);
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (const int sig : {SIGTERM, SIGPIPE, SIGCHLD, SIGHUP, SIGINT}) {
      ::sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::dup2(null_fd.get(), 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) {
      fail();
    }
    // Nothing else of this process leaks into the daemon.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      for (int fd = 3; fd < max_fd; ++fd) {
        if (fd != w) {
          ::close(fd);
        }
      }
    }
    ::execve(argv[0], argv, envp);
    fail();
  }
  report_write.reset();
  int err = 0;
  const ssize_t got = fd_io::read_some(report_read.get(), &err, sizeof err);
  if (got == static_cast<ssize_t>(sizeof err)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(err);
  }
  return pid;
}

}  // namespace

std::expected<std::string, ScanError> random_credential() {
  std::string out;
  out.reserve(24);
  while (out.size() < 24) {
    std::uint32_t n = 0;
    const ssize_t got = ::getrandom(&n, sizeof n, 0);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(io_errno(errno));
    }
    if (got != sizeof n) {
      continue;
    }
    // Redraw the top of the range so that every character is equally likely.
    if (n >= 62U * (1U << 26)) {
      continue;
    }
    out.push_back(kAlphabet[n >> 26]);
  }
  return out;
}

namespace {

// The inodes of the loopback sockets listening on `port` (/proc/net/tcp);
// none when the table cannot be read.
std::optional<std::vector<std::string>> listening_inodes(std::uint16_t port) {
  std::vector<std::string> inodes;
  std::ifstream tcp("/proc/net/tcp");
  if (!tcp) {
    return std::nullopt;
  }
  std::string line;
  std::getline(tcp, line);  // the header
  const std::string want = fmt::format(":{:04X}", port);
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (state == "0A" && local.size() > want.size() && local.ends_with(want)) {
      inodes.push_back(inode);
    }
  }
  return inodes;
}

// The process group of `pid` (field 5 of /proc/<pid>/stat), or -1.
pid_t process_group(const std::string& pid) {
  std::ifstream stat(fs::path("/proc") / pid / "stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) {
    return -1;
  }
  std::istringstream fields(text.substr(close + 1));
  std::string state;
  long ppid = 0;
  long pgrp = -1;
  fields >> state >> ppid >> pgrp;
  return fields ? static_cast<pid_t>(pgrp) : -1;
}

// True when a process of the group that `leader` leads holds a socket
// listening on `port`, or when that cannot be told (no /proc): then the
// connection alone decides.
bool listens_here(pid_t leader, std::uint16_t port) {
  const auto inodes = listening_inodes(port);
  std::error_code ec;
  fs::directory_iterator procs("/proc", ec);
  if (!inodes || ec) {
    return true;
  }
  for (const auto& proc : procs) {
    const std::string name = proc.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos ||
        process_group(name) != leader) {
      continue;
    }
    fs::directory_iterator fds(proc.path() / "fd", ec);
    if (ec) {
      continue;
    }
    for (const auto& entry : fds) {
      const auto target = fs::read_symlink(entry.path(), ec);
      if (ec) {
        continue;
      }
      for (const auto& inode : *inodes) {
        if (target.string() == "socket:[" + inode + "]") {
          return true;
        }
      }
    }
  }
  return false;
}

}  // namespace

struct HelperProcess::Impl {
  std::string user;
  std::string password;
  fs::path log;
  fs::path pid_file;
  pid_t child = 0;
  net::SocketAddr addr;
  std::uint16_t port = 0;
  std::unique_ptr<LogPump> pump;

  ~Impl() {
    stop();
    OPENSSL_cleanse(password.data(), password.size());
  }

  bool running() const {
    if (child <= 0) {
      return false;
    }
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      return false;
    }
    return info.si_pid == 0;
  }

  void stop() {
    const pid_t pid = child;
    if (pid == 0) {
      return;
    }
    child = 0;
    if (pid > 0) {
      ::kill(-pid, SIGTERM);
    }
    // The daemon is never reaped before the SIGKILL below: while it is an
    // unreaped child its process id, and so its group, cannot be reused.
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    for (;;) {
      siginfo_t info{};
      const int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
      if (rc != 0 || info.si_pid == pid || Clock::now() >= deadline) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Children of the daemon that survived SIGTERM go with the group.
    ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (pump) {
      pump->finish();
      pump.reset();
    }
    // A later start on the same state folder may have written its own
    // daemon's pid there meanwhile: that file is not ours to remove.
    if (const auto text = read_text(pid_file); text && trim(*text) == std::to_string(pid)) {
      std::error_code ignored;
      fs::remove(pid_file, ignored);
    }
  }

  std::string log_tail() const {
    const int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return {};
    }
    detail::Fd owned(fd);
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
      return {};
    }
    const off_t start = st.st_size > 2000 ? st.st_size - 2000 : 0;
    if (::lseek(fd, start, SEEK_SET) < 0) {
      return {};
    }
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = fd_io::read_some(fd, buf, sizeof buf);
      if (n <= 0) {
        break;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
    if (!wire::check_utf8(out)) {
      return {};
    }
    return out;
  }

  std::expected<void, ScanError> wait_ready() {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    for (;;) {
      if (!running()) {
        // Stop first so that everything the daemon wrote is in the log.
        stop();
        return std::unexpected(ScanError::helper_unavailable("saned exited during startup: " + log_tail()));
      }
      // Ready only when the listener on our port is our own daemon's: the
      // port was free when it was chosen, but another program may have
      // taken it before saned bound it.
      if (auto probe = detail::connect_tcp(addr, std::chrono::milliseconds(200)); probe && listens_here(child, port)) {
        return {};
      }
      if (Clock::now() >= deadline) {
        stop();
        return std::unexpected(ScanError::helper_unavailable("saned did not start listening within 5 seconds"));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
};

namespace {

std::expected<void, ScanError> write_config(const fs::path& root, const fs::path& config, const std::string& user,
                                            const std::string& password) {
  std::error_code ec;
  if (fs::exists(config, ec)) {
    fs::remove_all(config, ec);
    if (ec) {
      return std::unexpected(io_code(ec));
    }
  }
  fs::create_directories(config.parent_path(), ec);
  // The folder holds the credentials: owner only.
  if (::mkdir(config.c_str(), 0700) != 0) {
    return std::unexpected(io_errno(errno));
  }
  const fs::path shipped = root / "sane.d";
  fs::directory_iterator it(shipped, ec);
  if (ec) {
    return std::unexpected(io_code(ec));
  }
  for (const auto& entry : it) {
    const auto st = entry.symlink_status(ec);
    if (ec || !fs::is_regular_file(st)) {
      continue;
    }
    fs::copy_file(entry.path(), config / entry.path().filename(), fs::copy_options::overwrite_existing, ec);
    if (ec) {
      return std::unexpected(io_code(ec));
    }
  }

  std::string conf;
  const std::string shipped_conf = read_text(shipped / "saned.conf").value_or(std::string{});
  for (std::string_view line : lines_of(shipped_conf)) {
    const std::string_view t = trim(line);
    if (t.empty() || t.starts_with("#") || t.starts_with("data_portrange")) {
      conf.append(line);
      conf.push_back('\n');
    }
  }
  conf.append("127.0.0.1\n");
  fs::remove(config / "saned.conf", ec);
  if (auto ok = write_new_file(config / "saned.conf", conf, 0644); !ok) {
    return ok;
  }

  auto dll = read_file(shipped / "dll.conf");
  if (!dll) {
    return std::unexpected(io_errno(dll.error()));
  }
  std::string users;
  for (std::string_view line : lines_of(*dll)) {
    const std::string_view t = trim(line);
    if (t.empty() || t.starts_with("#")) {
      continue;
    }
    users += fmt::format("{}:{}:{}\n", user, password, t);
  }
  // Created owner-only before its first byte; a shipped copy is replaced.
  fs::remove(config / "saned.users", ec);
  auto written = write_new_file(config / "saned.users", users, 0600);
  OPENSSL_cleanse(users.data(), users.size());
  return written;
}

}  // namespace

HelperProcess::HelperProcess(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
HelperProcess::HelperProcess(HelperProcess&&) noexcept = default;
HelperProcess& HelperProcess::operator=(HelperProcess&&) noexcept = default;
HelperProcess::~HelperProcess() = default;

void HelperProcess::stop() {
  if (m_impl) {
    m_impl->stop();
  }
}
bool HelperProcess::running() const { return m_impl && m_impl->running(); }
std::string HelperProcess::log_tail() const { return m_impl ? m_impl->log_tail() : std::string{}; }
const std::string& HelperProcess::user() const { return m_impl->user; }
const std::string& HelperProcess::password() const { return m_impl->password; }
const net::SocketAddr& HelperProcess::addr() const { return m_impl->addr; }
pid_t HelperProcess::pid() const { return m_impl ? m_impl->child : 0; }
const fs::path& HelperProcess::log_path() const { return m_impl->log; }
const fs::path& HelperProcess::pid_file() const { return m_impl->pid_file; }

std::expected<HelperProcess, ScanError> HelperProcess::start(const fs::path& helper_root, const fs::path& state_dir) {
  FILM_TRY(root, make_absolute(helper_root));
  FILM_TRY(state, make_absolute(state_dir));
  remove_stale_daemon(*state);
  std::optional<ScanError> last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto started = HelperProcess::start_once(*root, *state);
    if (started) {
      return started;
    }
    last = started.error();
    if (last->kind != types::ScanErrorKind::HelperUnavailable || !is_regular_file_followed(*root / "bin" / "saned")) {
      break;
    }
  }
  return std::unexpected(*last);
}

std::expected<HelperProcess, ScanError> HelperProcess::start_once(const fs::path& root, const fs::path& state) {
  const fs::path saned = root / "bin" / "saned";
  if (!is_regular_file_followed(saned)) {
    return std::unexpected(ScanError::helper_unavailable("scanner helper is missing at " + saned.string()));
  }
  auto impl = std::make_unique<Impl>();
  FILM_TRY(user, random_credential());
  FILM_TRY(password, random_credential());
  impl->user = std::move(*user);
  impl->password = std::move(*password);
  impl->log = state / "helper.log";
  impl->pid_file = state / "helper.pid";

  const fs::path config = state / "sane.d";
  FILM_TRY_VOID(write_config(root, config, impl->user, impl->password));
  auto port = detail::free_loopback_port();
  if (!port) {
    return std::unexpected(io(port.error()));
  }
  impl->addr = net::SocketAddr::loopback(*port);
  impl->port = *port;

  const int log_fd = ::open(impl->log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (log_fd < 0) {
    return std::unexpected(io_errno(errno));
  }
  detail::Fd log(log_fd);
  const std::string header = fmt::format("--- starting saned on {}\n", impl->addr.to_string());
  (void)fd_io::write_all(log.get(), header.data(), header.size());

  // The daemon's output goes through a pipe so that the credentials it
  // prints never reach the log.
  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    return std::unexpected(io_errno(errno));
  }
  detail::Fd pipe_read(out_pipe[0]);
  detail::Fd pipe_write(out_pipe[1]);

  const std::string port_text = std::to_string(*port);
  std::vector<std::string> args = {saned.string(), "-l", "-b", "127.0.0.1", "-p", port_text, "-e"};
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "SANE_CONFIG_DIR=" + config.string(),
                                  "LD_LIBRARY_PATH=" + (root / "lib" / "sane").string()};
  if (const char* home = std::getenv("HOME"); home != nullptr) {
    env.push_back(std::string("HOME=") + home);
  }
  std::vector<char*> argv;
  for (auto& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);

  const auto spawned =
      Spawner::get().run([&] { return spawn_daemon(argv.data(), envp.data(), pipe_write.get()); });
  if (!spawned) {
    return std::unexpected(
        ScanError::helper_unavailable("cannot start saned: " + IoError::from_errno(spawned.error()).text));
  }
  const pid_t pid = *spawned;
  impl->child = pid;
  pipe_write.reset();
  impl->pump = std::make_unique<LogPump>(std::move(pipe_read), std::move(log),
                                         std::vector<std::string>{impl->user, impl->password});
  {
    const std::string digits = std::to_string(pid);
    std::ofstream pf(impl->pid_file, std::ios::binary | std::ios::trunc);
    pf.write(digits.data(), static_cast<std::streamsize>(digits.size()));
  }
  FILM_TRY_VOID(impl->wait_ready());
  return HelperProcess(std::move(impl));
}

}  // namespace film_scanner::helper
