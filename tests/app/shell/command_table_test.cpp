// The native command table: the page client's table generated from it, the
// router's look-up, and the reads a body may make of its row's arguments.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "geometry/arg_records.hpp"
#include "shell/app.hpp"
#include "shell/command_table.hpp"
#include "shell/page_table.hpp"
#include "shell/router.hpp"
#include "shell/router_args.hpp"

namespace {

using app_lib::shell::BodyResult;
using app_lib::shell::Call;
using app_lib::shell::command_table;

// The checked-in file is compared byte for byte with text generated in memory, so a change to the
// native table fails here until the page's file is generated again.
TEST(CommandTable, ThePageClientsTableIsTheGeneratedOne) {
  const auto generated = app_lib::shell::page_command_table();
  ASSERT_TRUE(generated) << generated.error();
  // Without the variable the path is relative to the working directory, so the test then has to
  // run from the source root.
  const char* src = std::getenv("VANTREL_SOURCE_DIR");
  const std::string root = src != nullptr ? src : ".";
  // Binary mode keeps line endings as they are on disk; a translated ending would hide or invent a
  // difference.
  std::ifstream in(root + "/web/src/lib/client/command_table.ts", std::ios::binary);
  ASSERT_TRUE(in) << "web/src/lib/client/command_table.ts not found";
  std::stringstream ss;
  ss << in.rdbuf();
  // Comparing inside EXPECT_TRUE prints only the message below on failure, not both whole files.
  EXPECT_TRUE(ss.str() == *generated)
      << "web/src/lib/client/command_table.ts differs from the native table: run "
         "`cmake --build build --target page_command_table`";
}

TEST(CommandTable, NamesAreUniqueAndFindable) {
  std::set<std::string_view> seen;
  // The loop must bind by reference: the look-up is compared by address, so `find_command` has to
  // return the table's own row, not a copy.
  for (const auto& c : command_table()) {
    // `insert` reports false in `second` for a name already seen, which is how a duplicate shows.
    EXPECT_TRUE(seen.insert(c.name).second) << c.name;
    EXPECT_EQ(app_lib::shell::find_command(c.name), &c);
  }
  // The look-up does not trim: a trailing space makes `analyze` unknown, and an empty name finds
  // nothing.
  EXPECT_EQ(app_lib::shell::find_command("analyze "), nullptr);
  EXPECT_EQ(app_lib::shell::find_command(""), nullptr);
}

TEST(CommandTable, ABodyReadingAnUndeclaredArgumentFails) {
  app_lib::shell::AppHandle app;
  app_lib::shell::Router router(app);
  ASSERT_TRUE(router.add("tether_start", [](app_lib::shell::Call& call) -> app_lib::shell::BodyResult {
    // This read is declared and supplied, so it passes and the failure can only come from the next
    // one.
    auto dir = call.arg<std::string>("dir");
    if (!dir) {
      return std::unexpected(dir.error());
    }
    // The payload has no `folder` either. An optional read of a missing value could pass as empty,
    // so the error shows that the row is consulted as well as the payload.
    auto other = call.opt_arg<std::string>("folder");
    if (!other) {
      return std::unexpected(other.error());
    }
    return app_lib::shell::Reply::null();
  }));
  const auto a = router.invoke("tether_start", {{"dir", "/x"}});
  EXPECT_FALSE(a.ok());
  // The error returned by the body reaches the caller as the answer's text, unchanged.
  EXPECT_EQ(a.text, "tether_start reads the argument `folder`, which its table row does not declare");
}

// Each body makes one read that disagrees with its row in type, in optionality or in being
// declared at all. Payloads may lack other required arguments, as `upscale_image` does with `id`,
// because the body never reads those.
TEST(CommandTable, ABodyReadingAnArgumentOtherwiseThanItsRowFails) {
  struct Case {
    const char* command;
    nlohmann::json args;
    std::function<BodyResult(Call&)> body;
    const char* sentence;
  };
  // Turns the result of any typed read into a body result. A read that wrongly succeeds becomes a
  // null reply, which the `ok()` check in the loop then catches.
  const auto null_or = [](const auto& r) -> BodyResult {
    if (!r) {
      return std::unexpected(r.error());
    }
    return app_lib::shell::Reply::null();
  };
  // The row check comes before the value is looked at: `props` is missing from its payload, yet
  // the sentence is about optional against required, not about a missing key. The lambdas hold
  // `null_or` by reference, so it must outlive this array.
  const Case cases[] = {
      {"tether_start", {{"dir", "/x"}}, [&](Call& c) { return null_or(c.arg<std::uint32_t>("dir")); },
       "tether_start reads the argument `dir` as a type its table row's text does not give"},
      {"remove_frame", {{"roll", "r"}, {"frame", 1}}, [&](Call& c) { return null_or(c.arg<std::string>("frame")); },
       "remove_frame reads the argument `frame` as a type its table row's u32 does not give"},
      {"hdr_surface_set_rect", {{"rect", nlohmann::json::object()}},
       [&](Call& c) { return null_or(c.arg<bool>("rect")); },
       "hdr_surface_set_rect reads the argument `rect` as a type its table row's ViewportRect does not give"},
      {"tether_start", {{"dir", "/x"}}, [&](Call& c) { return null_or(c.opt_arg<std::string>("dir")); },
       "tether_start reads the argument `dir` as optional, which its table row declares required"},
      {"telemetry_event", {{"name", "n"}}, [&](Call& c) { return null_or(c.arg<nlohmann::json>("props")); },
       "telemetry_event reads the argument `props` as required, which its table row declares optional"},
      {"analyze", {{"id", "i"}}, [&](Call& c) { return null_or(c.opt_arg<bool>("rot90")); },
       "analyze reads the argument `rot90` as a type its table row's u8 does not give"},
      // A record is read as the record its row names, a list as a list of it.
      {"thumbnail", {{"id", "i"}, {"view", nlohmann::json::object()}},
       [&](Call& c) { return null_or(c.arg<app_lib::geometry::ViewSpec>("view")); },
       "thumbnail reads the argument `view` as a type its table row's ThumbView does not give"},
      {"upscale_image", {{"dust", nlohmann::json::array()}},
       [&](Call& c) { return null_or(c.arg<app_lib::geometry::DustStroke>("dust")); },
       "upscale_image reads the argument `dust` as a type its table row's DustStroke[] does not give"},
      {"sample_base_at", {{"id", "i"}, {"rect", {0, 0, 1, 1}}},
       [&](Call& c) { return null_or(c.arg<std::array<float, 3>>("rect")); },
       "sample_base_at reads the argument `rect` as a type its table row's Rect does not give"},
      // Request headers are declared in the row like arguments.
      {"export_finish", nlohmann::json::object(), [&](Call& c) { return null_or(c.header("x-other")); },
       "export_finish reads the header `x-other`, which its table row does not declare"},
      {"tether_start", {{"dir", "/x"}}, [&](Call& c) { return null_or(c.header("dir")); },
       "tether_start reads the header `dir` as a type its table row's text does not give"},
      {"export_finish", nlohmann::json::object(), [&](Call& c) { return null_or(c.arg<std::string>("x-meta")); },
       "export_finish reads the argument `x-meta` as a type its table row's header does not give"},
  };
  // Every case gets its own app and router, since a router refuses a second body for one name and
  // `tether_start` and `export_finish` occur more than once.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sentence);
    app_lib::shell::AppHandle app;
    app_lib::shell::Router router(app);
    ASSERT_TRUE(router.add(c.command, c.body));
    const auto a = router.invoke(c.command, c.args);
    EXPECT_FALSE(a.ok());
    EXPECT_EQ(a.text, c.sentence);
  }
}

}  // namespace
