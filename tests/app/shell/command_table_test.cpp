// The native command table against the page client's table
// (web/src/lib/client/command_table.ts): the same command names, the same
// argument keys and the same raw answers. Also the router's use of the table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/app.hpp"
#include "shell/command_table.hpp"
#include "shell/router.hpp"
#include "shell/router_args.hpp"

namespace {

using app_lib::shell::command_table;

struct ClientRow {
  std::set<std::string> keys;
  bool raw = false;
};

std::set<std::string> quoted_words(const std::string& list) {
  std::set<std::string> out;
  static const std::regex word(R"('([^']*)')");
  for (auto it = std::sregex_iterator(list.begin(), list.end(), word); it != std::sregex_iterator(); ++it) {
    out.insert((*it)[1].str());
  }
  return out;
}

// The rows of COMMAND_TABLE, with the shared key lists (`const A = [...]`)
// it refers to resolved.
std::map<std::string, ClientRow> client_table() {
  const char* src = std::getenv("VANTREL_SOURCE_DIR");
  const std::string root = src != nullptr ? src : ".";
  std::ifstream in(root + "/web/src/lib/client/command_table.ts");
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  std::map<std::string, std::set<std::string>> lists;
  static const std::regex list(R"(const (\w+) = \[([^\]]*)\] as const;)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), list); it != std::sregex_iterator(); ++it) {
    lists[(*it)[1].str()] = quoted_words((*it)[2].str());
  }
  const auto begin = text.find("export const COMMAND_TABLE = {");
  const auto end = text.find("} as const satisfies", begin);
  std::map<std::string, ClientRow> rows;
  if (begin == std::string::npos || end == std::string::npos) {
    return rows;
  }
  const std::string body = text.substr(begin, end - begin);
  static const std::regex row(R"((\w+): \{\s*args: (\w+|\[[^\]]*\]),\s*answer: '(json|raw)'\s*\})");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), row); it != std::sregex_iterator(); ++it) {
    const std::string args = (*it)[2].str();
    ClientRow r;
    r.keys = args.starts_with('[') ? quoted_words(args) : lists[args];
    r.raw = (*it)[3].str() == "raw";
    rows[(*it)[1].str()] = r;
  }
  return rows;
}

TEST(CommandTable, MatchesThePageClientsTable) {
  const auto client = client_table();
  ASSERT_FALSE(client.empty()) << "COMMAND_TABLE not found in web/src/lib/client/command_table.ts";
  std::set<std::string> native_names;
  for (const auto& c : command_table()) {
    const std::string name(c.name);
    native_names.insert(name);
    const auto it = client.find(name);
    if (it == client.end()) {
      ADD_FAILURE() << name << " is missing from the page client's table";
      continue;
    }
    std::set<std::string> keys;
    for (const auto& a : c.args.items()) {
      keys.insert(std::string(a.key));
    }
    EXPECT_EQ(keys, it->second.keys) << name;
    EXPECT_EQ(c.raw_answer(), it->second.raw) << name;
  }
  for (const auto& [name, row] : client) {
    EXPECT_TRUE(native_names.contains(name)) << name << " is in the page client's table only";
  }
}

TEST(CommandTable, NamesAreUniqueAndFindable) {
  std::set<std::string_view> seen;
  for (const auto& c : command_table()) {
    EXPECT_TRUE(seen.insert(c.name).second) << c.name;
    EXPECT_EQ(app_lib::shell::find_command(c.name), &c);
  }
  EXPECT_EQ(app_lib::shell::find_command("analyze "), nullptr);
  EXPECT_EQ(app_lib::shell::find_command(""), nullptr);
}

TEST(CommandTable, ABodyReadingAnUndeclaredArgumentFails) {
  app_lib::shell::AppHandle app;
  app_lib::shell::Router router(app);
  ASSERT_TRUE(router.add("tether_start", [](app_lib::shell::Call& call) -> app_lib::shell::BodyResult {
    auto dir = call.arg<std::string>("dir");
    if (!dir) {
      return std::unexpected(dir.error());
    }
    auto other = call.opt_arg<std::string>("folder");
    if (!other) {
      return std::unexpected(other.error());
    }
    return app_lib::shell::Reply::null();
  }));
  const auto a = router.invoke("tether_start", {{"dir", "/x"}});
  EXPECT_FALSE(a.ok());
  EXPECT_EQ(a.text, "tether_start reads the argument `folder`, which its table row does not declare");
}

}  // namespace
