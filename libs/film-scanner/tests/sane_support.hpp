#pragma once
// Test support: temporary folders, a real saned with the test backend on a
// free port, and a scripted SANE server for what the real daemon can't be
// made to do. Everything started here is stopped by its process id or
// joined in destructors, so a failing test leaves nothing behind.

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "film_scanner/net.hpp"

namespace sane_test {

namespace fs = std::filesystem;

/// A fresh folder under the system's temporary folder, removed with its
/// content at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vantrel-sane-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    m_path = tmpl;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(m_path, ec);
  }
  [[nodiscard]] const fs::path& path() const { return m_path; }

 private:
  fs::path m_path;
};

inline void write_file(const fs::path& p, std::string_view text, mode_t mode = 0644) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    throw std::runtime_error("cannot write " + p.string());
  }
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    ::close(fd);
    throw std::runtime_error("short write " + p.string());
  }
  ::close(fd);
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

/// "LD_PRELOAD=..." with the library that keeps the SANE programs the tests
/// run from hanging when a scan ends on a busy machine (see
/// tests/preload/unwind_warmup.c), or empty where it is not built.
inline std::string sane_preload_env() {
#ifdef VANTREL_SANE_PRELOAD
  return std::string("LD_PRELOAD=") + VANTREL_SANE_PRELOAD;
#else
  return {};
#endif
}

/// The environment for a SANE program run by a test: `env` and the preload.
inline std::vector<std::string> sane_env(std::vector<std::string> env) {
  if (std::string preload = sane_preload_env(); !preload.empty()) {
    env.push_back(std::move(preload));
  }
  return env;
}

/// A bin/saned script that runs Debian's daemon with the preload.
inline std::string saned_script() {
  const std::string preload = sane_preload_env();
  return (preload.empty() ? std::string() : "export '" + preload + "'\n") + "exec /usr/sbin/saned \"$@\"";
}

/// A loopback port that was free a moment ago.
inline std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

/// Whether something accepts connections on 127.0.0.1:port.
inline bool port_open(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

/// Runs a program to its end and returns its standard output; `env` entries
/// are "NAME=value".
inline std::string run_capture(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                               int* exit_code = nullptr) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&fa, pipefd[0]);
  std::vector<char*> args;
  for (const auto& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) {
    envp.push_back(const_cast<char*>(e.c_str()));
  }
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    throw std::runtime_error("cannot run " + argv[0]);
  }
  std::string out;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipefd[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (exit_code != nullptr) {
    *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return out;
}

/// A SANE configuration folder for the test backend: dll.conf, the test
/// backend's own settings and saned.conf.
inline void write_backend_config(const fs::path& dir) {
  fs::create_directories(dir);
  write_file(dir / "dll.conf", "test\n");
  if (fs::exists("/etc/sane.d/test.conf")) {
    fs::copy_file("/etc/sane.d/test.conf", dir / "test.conf", fs::copy_options::overwrite_existing);
  }
  write_file(dir / "saned.conf", "127.0.0.1\n");
}

/// The same with saned.users (mode 0600) for a daemon started by hand.
inline void write_test_backend_config(const fs::path& dir, const std::string& user, const std::string& password) {
  write_backend_config(dir);
  write_file(dir / "saned.users", user + ":" + password + ":test\n", 0600);
}

/// A helper folder for the test backend: bin/saned is Debian's daemon, or
/// the given shell script when there is one.
inline fs::path make_helper_root(const fs::path& dir, const std::string& script = {}) {
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "lib" / "sane");
  write_backend_config(dir / "sane.d");
  if (script.empty()) {
    fs::create_symlink("/usr/sbin/saned", dir / "bin" / "saned");
  } else {
    write_file(dir / "bin" / "saned", "#!/bin/bash\n" + script + "\n", 0755);
  }
  return dir;
}

/// No live process is left in the process group: members killed a moment
/// ago may linger as zombies until whoever inherited them reaps them, so
/// this waits up to a second for them to die.
inline bool group_gone(pid_t pgid) {
  for (int i = 0; i < 100; ++i) {
    bool alive = false;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
        continue;
      }
      const std::string stat = read_file(entry.path() / "stat");
      const std::size_t close = stat.rfind(')');
      if (close == std::string::npos || close + 4 >= stat.size()) {
        continue;
      }
      // After the command name: state, parent, process group.
      const char state = stat[close + 2];
      std::size_t pos = stat.find(' ', close + 4);
      if (pos == std::string::npos) {
        continue;
      }
      const long group = std::strtol(stat.c_str() + pos + 1, nullptr, 10);
      if (group == pgid && state != 'Z') {
        alive = true;
        break;
      }
    }
    if (!alive) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

/// The process is no child of ours any more (reaped by whoever started it).
inline bool reaped(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) < 0 && errno == ECHILD;
}

/// A private saned on a free loopback port with its own configuration
/// folder, in its own process group. The destructor kills the group and
/// reaps the daemon.
class Saned {
 public:
  explicit Saned(std::string user = "tester", std::string password = "secret-pass")
      : m_user(std::move(user)), m_password(std::move(password)) {
    m_config = m_dir.path() / "sane.d";
    write_test_backend_config(m_config, m_user, m_password);
    for (int attempt = 0; attempt < 3 && m_pid <= 0; ++attempt) {
      start_once();
    }
    if (m_pid <= 0) {
      throw std::runtime_error("saned did not start");
    }
  }
  Saned(const Saned&) = delete;
  Saned& operator=(const Saned&) = delete;
  ~Saned() { (void)stop(); }

  /// Kills the group and reaps the daemon; its wait status.
  int stop() {
    int status = 0;
    if (m_pid > 0) {
      ::kill(-m_pid, SIGKILL);
      while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
      }
      m_pid = 0;
    }
    return status;
  }
  /// Whether the daemon has ended (without reaping it).
  [[nodiscard]] bool ended() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == m_pid;
  }

  [[nodiscard]] film_scanner::net::SocketAddr addr() const { return film_scanner::net::SocketAddr::loopback(m_port); }
  [[nodiscard]] const std::string& user() const { return m_user; }
  [[nodiscard]] const std::string& password() const { return m_password; }
  [[nodiscard]] const fs::path& config() const { return m_config; }
  [[nodiscard]] pid_t pid() const { return m_pid; }

 private:
  void start_once() {
    m_port = free_port();
    const std::string port = std::to_string(m_port);
    const std::string env_config = "SANE_CONFIG_DIR=" + m_config.string();
    std::vector<const char*> argv = {"/usr/sbin/saned", "-l", "-b", "127.0.0.1", "-p", port.c_str(), "-e", nullptr};
    const std::string preload = sane_preload_env();
    std::vector<const char*> envp = {"PATH=/usr/bin:/bin", env_config.c_str()};
    if (!preload.empty()) {
      envp.push_back(preload.c_str());
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string log = (m_dir.path() / "saned.log").string();
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &fa, &attr, const_cast<char* const*>(argv.data()),
                               const_cast<char* const*>(envp.data()));
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
      return;
    }
    m_pid = pid;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = 0;  // exited (port taken meanwhile?): try again
        return;
      }
      if (port_open(m_port)) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    (void)stop();
  }

  TempDir m_dir;
  fs::path m_config;
  std::string m_user;
  std::string m_password;
  std::uint16_t m_port = 0;
  pid_t m_pid = 0;
};

// ---------------------------------------------------------------------------
// Scripted server

/// Raised inside a script when the client closed or sent something else.
struct ScriptError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// One accepted connection as the server sees it. Reads fail after 10 s so
/// that a script never outlives its test.
class Peer {
 public:
  explicit Peer(int fd) : m_fd(fd) {
    timeval tv{10, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const int one = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  ~Peer() { close(); }

  void close() {
    if (m_fd >= 0) {
      ::close(m_fd);
      m_fd = -1;
    }
  }

  std::vector<std::uint8_t> bytes(std::size_t n) {
    std::vector<std::uint8_t> out(n);
    std::size_t done = 0;
    while (done < n) {
      const ssize_t got = ::recv(m_fd, out.data() + done, n - done, 0);
      if (got <= 0) {
        throw ScriptError("client closed or timed out");
      }
      done += static_cast<std::size_t>(got);
    }
    return out;
  }
  std::int32_t word() {
    auto b = bytes(4);
    return static_cast<std::int32_t>((std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                                     (std::uint32_t{b[2]} << 8) | b[3]);
  }
  std::optional<std::string> string() {
    const std::int32_t n = word();
    if (n == 0) {
      return std::nullopt;
    }
    auto b = bytes(static_cast<std::size_t>(n));
    return std::string(b.begin(), b.end() - 1);
  }
  /// Reads a request's procedure word and checks it.
  void expect(std::int32_t procedure) {
    const std::int32_t got = word();
    if (got != procedure) {
      throw ScriptError("expected procedure " + std::to_string(procedure) + ", got " + std::to_string(got));
    }
  }
  /// Answers INIT with Good.
  void serve_init() {
    expect(film_scanner::net::PROC_INIT);
    word();
    string();
    put_word(0);
    put_word(film_scanner::net::VERSION_CODE);
  }

  void put_raw(std::span<const std::uint8_t> b) {
    std::size_t done = 0;
    while (done < b.size()) {
      const ssize_t n = ::send(m_fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
      if (n <= 0) {
        throw ScriptError("send failed");
      }
      done += static_cast<std::size_t>(n);
    }
  }
  void put_word(std::int32_t w) {
    const auto u = static_cast<std::uint32_t>(w);
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(u >> 24), static_cast<std::uint8_t>(u >> 16),
                               static_cast<std::uint8_t>(u >> 8), static_cast<std::uint8_t>(u)};
    put_raw(b);
  }
  void put_string(std::optional<std::string_view> s) {
    if (!s) {
      put_word(0);
      return;
    }
    put_word(static_cast<std::int32_t>(s->size() + 1));
    put_raw(std::span(reinterpret_cast<const std::uint8_t*>(s->data()), s->size()));
    const std::uint8_t nul = 0;
    put_raw(std::span(&nul, 1));
  }
  /// One data-channel record.
  void put_record(std::span<const std::uint8_t> data) {
    put_word(static_cast<std::int32_t>(data.size()));
    put_raw(data);
  }
  /// The end marker and its status byte.
  void put_end(std::uint8_t status) {
    put_word(-1);
    put_raw(std::span(&status, 1));
  }

 private:
  int m_fd;
};

/// A listening socket on 127.0.0.1 and a free port.
class Listener {
 public:
  explicit Listener(std::uint16_t port = 0, int backlog = 8) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(m_fd, backlog) != 0) {
      throw std::runtime_error("cannot listen");
    }
    socklen_t len = sizeof sa;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&sa), &len);
    m_port = ntohs(sa.sin_port);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener() { close(); }
  void close() {
    if (m_fd >= 0) {
      ::shutdown(m_fd, SHUT_RDWR);
      ::close(m_fd);
      m_fd = -1;
    }
  }
  [[nodiscard]] std::uint16_t port() const { return m_port; }
  /// Waits up to 10 s for a connection.
  std::unique_ptr<Peer> accept() {
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) {
      throw ScriptError("no connection");
    }
    const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      throw ScriptError("accept failed");
    }
    return std::make_unique<Peer>(fd);
  }

 private:
  int m_fd = -1;
  std::uint16_t m_port = 0;
};

/// Runs `script` on a thread against the first client that connects.
/// The destructor joins the thread; `failure()` holds what went wrong in the
/// script, empty when it ran to its end.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::function<void(Peer&)> script) : m_script(std::move(script)) {
    m_thread = std::thread([this] {
      try {
        auto peer = m_listener.accept();
        m_script(*peer);
      } catch (const std::exception& e) {
        const std::lock_guard lock(m_mutex);
        m_failure = e.what();
      }
      m_done = true;
    });
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;
  ~ScriptedServer() { join(); }

  [[nodiscard]] film_scanner::net::SocketAddr addr() const {
    return film_scanner::net::SocketAddr::loopback(m_listener.port());
  }
  /// Waits for the script to end.
  void join() {
    if (m_thread.joinable()) {
      m_thread.join();
    }
    m_listener.close();
  }
  [[nodiscard]] std::string failure() {
    join();
    const std::lock_guard lock(m_mutex);
    return m_failure;
  }

 private:
  Listener m_listener;
  std::function<void(Peer&)> m_script;
  std::thread m_thread;
  std::mutex m_mutex;
  std::string m_failure;
  std::atomic<bool> m_done{false};
};

}  // namespace sane_test
