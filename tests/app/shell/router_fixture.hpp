/*
 * Points the data, cache and home variables at a temporary folder, registers the states, builds
 * the router, adds the command bodies and runs setup, in that order. A setup failure is stored,
 * not thrown, so tests assert `setup_result()` before using the router. The variables change for
 * the whole process and are not restored.
 */
#pragma once
// An application as start-up assembles it, without a window, on temporary
// folders: the states, the setup hook and every registered body.

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "shell/app.hpp"
#include "shell/request.hpp"
#include "shell/router.hpp"
#include "startup/register_all.hpp"
#include "startup/startup.hpp"
#include "support/temp_dir.hpp"

namespace test_support {

class AppFixture {
 public:
  AppFixture() {
    ::setenv("XDG_DATA_HOME", (m_home.path() / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (m_home.path() / "cache").c_str(), 1);
    ::setenv("HOME", m_home.path().c_str(), 1);
    app_lib::startup::register_states(m_app);
    m_router.emplace(m_app);
    app_lib::startup::register_all_commands(*m_router);
    m_setup = app_lib::startup::setup(m_app, nullptr);
  }

  [[nodiscard]] app_lib::shell::AppHandle& app() { return m_app; }
  [[nodiscard]] app_lib::shell::Router& router() { return *m_router; }
  [[nodiscard]] const std::expected<void, std::string>& setup_result() const { return m_setup; }
  [[nodiscard]] std::filesystem::path data_dir() const { return m_home.path() / "data" / "com.vantrel.app"; }
  [[nodiscard]] const std::filesystem::path& home() const { return m_home.path(); }

 private:
  // Members are destroyed in reverse order: the router goes before the app it was built on, and
  // the folder goes last.
  TempDir m_home;
  app_lib::shell::AppHandle m_app;
  std::optional<app_lib::shell::Router> m_router;
  std::expected<void, std::string> m_setup;
};

}  // namespace test_support
