#pragma once
// An application on temporary folders whose scanner helper is Debian's saned
// with the test backend (KESTROVA_HELPER names a helper folder made here).

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sane_support.hpp"
#include "shell/router_fixture.hpp"

namespace scan_test {

namespace fs = std::filesystem;

/// Reads a whole text file; empty when missing.
inline std::string read_text(const fs::path& p) { return sane_test::read_file(p); }

/// Sets an environment variable for the life of the object.
class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : m_name(name) {
    if (const char* old = std::getenv(name); old != nullptr) {
      m_old = old;
    }
    ::setenv(name, value.c_str(), 1);
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;
  ~EnvVar() {
    if (m_old) {
      ::setenv(m_name, m_old->c_str(), 1);
    } else {
      ::unsetenv(m_name);
    }
  }

 private:
  const char* m_name;
  std::optional<std::string> m_old;
};

/// The application with a test-backend helper. `script`, when given, is the
/// body of bin/saned (a shell script); by default Debian's daemon runs with
/// the preload the scanner tests use.
class ScanApp {
 public:
  explicit ScanApp(const std::string& script = sane_test::saned_script())
      : m_root(sane_test::make_helper_root(m_dir.path() / "helper", script)),
        m_env("KESTROVA_HELPER", m_root.string()) {}

  [[nodiscard]] app_lib::shell::Router& router() { return m_fx.router(); }
  [[nodiscard]] app_lib::shell::AppHandle& app() { return m_fx.app(); }
  [[nodiscard]] fs::path home() const { return m_fx.home(); }
  [[nodiscard]] fs::path data_dir() const { return m_fx.data_dir(); }
  [[nodiscard]] fs::path events_log() const { return m_fx.data_dir() / "scan-events.log"; }
  [[nodiscard]] fs::path helper_state() const { return m_fx.home() / "cache" / "com.vantrel.app" / "scanner-helper"; }
  [[nodiscard]] const fs::path& helper_root() const { return m_root; }
  [[nodiscard]] const fs::path& scratch() const { return m_dir.path(); }

  /// Changes settings of the test backend's configuration (read at the
  /// helper's next start): each "key value" line replaces the line of that key.
  void test_conf(const std::vector<std::string>& lines) {
    const fs::path conf = m_root / "sane.d" / "test.conf";
    std::string text = sane_test::read_file(conf);
    for (const std::string& line : lines) {
      const std::string key = line.substr(0, line.find(' '));
      std::string out;
      std::size_t at = 0;
      while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string cur = text.substr(at, end - at);
        if (cur.rfind(key + " ", 0) != 0) {
          out += cur;
        }
        at = end;
      }
      text = out + line + "\n";
    }
    sane_test::write_file(conf, text);
  }

  /// A command's JSON answer; fails the test on an error answer.
  nlohmann::json ok(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    const auto a = router().invoke(name, args);
    EXPECT_TRUE(a.ok()) << name << ": " << a.text;
    return a.ok() ? nlohmann::json::parse(a.text) : nlohmann::json();
  }
  /// A command's error sentence; fails the test on success.
  std::string error(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    const auto a = router().invoke(name, args);
    EXPECT_FALSE(a.ok()) << name << " answered " << a.text;
    return a.ok() ? std::string() : a.text;
  }

 private:
  sane_test::TempDir m_dir;
  fs::path m_root;
  EnvVar m_env;
  test_support::AppFixture m_fx;
};

}  // namespace scan_test
