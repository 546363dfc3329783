#pragma once
// Running SANE programs from the benchmarks: a program timed to its end, and
// scanimage through a saned of its own, for like-for-like comparisons.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../libs/film-scanner/tests/sane_support.hpp"

namespace sane_runs {

using Clock = std::chrono::steady_clock;

inline std::vector<char*> c_strings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (const auto& a : v) {
    out.push_back(const_cast<char*>(a.c_str()));
  }
  out.push_back(nullptr);
  return out;
}

// Starts a program with its output thrown away; 0 when it could not start.
inline pid_t spawn_quiet(const std::vector<std::string>& args, const std::vector<std::string>& env, bool own_group) {
  auto argv = c_strings(args);
  auto envp = c_strings(env);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (own_group) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : 0;
}

inline int wait_exit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Wall time of a program run to its end, in seconds; negative on failure.
inline double time_run(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  const auto t0 = Clock::now();
  const pid_t pid = spawn_quiet(args, env, false);
  if (pid == 0) {
    return -1.0;
  }
  const int code = wait_exit(pid);
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  return code == 0 ? s : -1.0;
}

// scanimage through a saned of its own, for the like-for-like comparison.
// scanimage reaches saned only on the standard port, so that daemon runs in
// a private network namespace where the port is free. Unavailable when the
// namespace can't be made (no privilege).
class NamespacedScanimage {
 public:
  /// `scan_args` follow the device option of scanimage.
  NamespacedScanimage(const sane_test::Saned& daemon, const std::vector<std::string>& scan_args) {
    m_holder = spawn_quiet({"/usr/bin/unshare", "-n", "--", "/bin/sleep", "3600"}, {"PATH=/usr/bin:/bin"}, true);
    if (m_holder == 0) {
      return;
    }
    const std::string own = sane_test::fs::read_symlink("/proc/self/ns/net").string();
    for (int i = 0; i < 100; ++i) {
      std::error_code ec;
      const auto ns = sane_test::fs::read_symlink("/proc/" + std::to_string(m_holder) + "/ns/net", ec);
      if (!ec && ns.string() != own) {
        m_ready = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!m_ready) {
      return;
    }
    m_ready = false;
    const std::string target = std::to_string(m_holder);
    const std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    if (time_run({"/usr/bin/nsenter", "-t", target, "-n", "--", "/bin/ip", "link", "set", "lo", "up"}, env) < 0) {
      return;
    }
    m_saned = spawn_quiet({"/usr/bin/nsenter", "-t", target, "-n", "--", "/usr/sbin/saned", "-l", "-b", "127.0.0.1",
                           "-p", "6566", "-e"},
                          {"PATH=/usr/bin:/bin", "SANE_CONFIG_DIR=" + daemon.config().string()}, true);
    if (m_saned == 0) {
      return;
    }
    const auto net_config = m_dir.path() / "net.d";
    sane_test::fs::create_directories(net_config);
    sane_test::write_file(net_config / "dll.conf", "net\n");
    sane_test::write_file(net_config / "net.conf", "127.0.0.1\n");
    sane_test::fs::create_directories(m_dir.path() / ".sane");
    sane_test::write_file(m_dir.path() / ".sane" / "pass",
                          daemon.user() + ":" + daemon.password() + ":net:127.0.0.1:test\n", 0600);
    m_args = {"/usr/bin/nsenter", "-t", target, "-n", "--", "/usr/bin/scanimage", "-d", "net:127.0.0.1:test:0"};
    m_args.insert(m_args.end(), scan_args.begin(), scan_args.end());
    m_env = {"PATH=/usr/bin:/bin", "HOME=" + m_dir.path().string(), "SANE_CONFIG_DIR=" + net_config.string()};
    for (int i = 0; i < 100 && !m_ready; ++i) {
      m_ready = saned_listening(target);
      if (!m_ready) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }
  NamespacedScanimage(const NamespacedScanimage&) = delete;
  NamespacedScanimage& operator=(const NamespacedScanimage&) = delete;
  ~NamespacedScanimage() {
    for (pid_t* pid : {&m_saned, &m_holder}) {
      if (*pid > 0) {
        ::kill(-*pid, SIGKILL);
        wait_exit(*pid);
        *pid = 0;
      }
    }
  }
  [[nodiscard]] bool ready() const { return m_ready; }
  [[nodiscard]] double time_scan() const { return time_run(m_args, m_env); }

 private:
  static bool saned_listening(const std::string& target) {
    return time_run({"/usr/bin/nsenter", "-t", target, "-n", "--", "/usr/bin/bash", "-c",
                     "exec 3<>/dev/tcp/127.0.0.1/6566"},
                    {"PATH=/usr/bin:/bin"}) >= 0;
  }
  sane_test::TempDir m_dir;
  pid_t m_holder = 0;
  pid_t m_saned = 0;
  bool m_ready = false;
  std::vector<std::string> m_args;
  std::vector<std::string> m_env;
};

}  // namespace sane_runs
