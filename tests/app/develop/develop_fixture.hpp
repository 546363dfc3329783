#pragma once
// The application as start-up assembles it, without a window, on a given
// home folder, with a real catalog file in its data folder. Two of them made
// one after the other on the same home are a restart.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "catalog/catalog.hpp"
#include "shell/router.hpp"
#include "develop/session.hpp"
#include "startup/register_all.hpp"
#include "startup/startup.hpp"
#include "support/temp_dir.hpp"

namespace develop_test {

class DevelopApp {
 public:
  explicit DevelopApp(const std::filesystem::path& home) : m_home(home) {
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);
    app_lib::startup::register_states(m_app);
    m_router.emplace(m_app);
    app_lib::startup::register_all_commands(*m_router);
    auto setup = app_lib::startup::setup(m_app, nullptr);
    EXPECT_TRUE(setup) << setup.error();
    // Start-up may already open the catalog; otherwise open it here.
    if (!m_app.states().get<app_lib::catalog::Catalog>()) {
      auto opened = app_lib::catalog::Catalog::open(data_dir() / "catalog.db");
      EXPECT_TRUE(opened) << (opened ? "" : opened.error().message);
      if (opened) {
        m_app.states().manage(std::make_shared<app_lib::catalog::Catalog>(std::move(*opened)));
      }
    }
  }

  /// Calls a command; a failure is returned as the error sentence.
  app_lib::shell::Answer call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    return m_router->invoke(name, std::move(args));
  }

  /// Calls a command that must succeed and returns its JSON answer.
  nlohmann::ordered_json ok(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    auto a = call(name, std::move(args));
    EXPECT_TRUE(a.ok()) << name << ": " << a.text;
    return a.ok() ? nlohmann::ordered_json::parse(a.text) : nlohmann::ordered_json();
  }

  [[nodiscard]] app_lib::develop::Session& session() { return *m_app.states().get<app_lib::develop::Session>(); }
  [[nodiscard]] app_lib::catalog::Catalog& catalog() { return *m_app.states().get<app_lib::catalog::Catalog>(); }
  [[nodiscard]] app_lib::shell::AppHandle& handle() { return m_app; }
  [[nodiscard]] app_lib::shell::Router& router() { return *m_router; }
  [[nodiscard]] std::filesystem::path data_dir() const { return m_home / "data" / "com.vantrel.app"; }
  [[nodiscard]] std::filesystem::path cache_dir() const { return data_dir() / "cache"; }
  /// The cache file as the develops that have answered leave it.
  [[nodiscard]] std::filesystem::path cache_file(const std::string& id) {
    session().cache_writes->settle(id);
    return cache_dir() / (id + ".qxcache");
  }

  /// Whether the image's developed state is in memory.
  bool resident(const std::string& id) {
    auto map = session().images.lock();
    const auto it = map->find(id);
    return it != map->end() && it->second.developed.has_value();
  }

 private:
  std::filesystem::path m_home;
  app_lib::shell::AppHandle m_app;
  std::optional<app_lib::shell::Router> m_router;
};

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace develop_test
