// Path arguments from outside: a NUL character inside a path is refused at
// the router, before any body stores or opens anything; files that are not
// regular files are refused before any open, so a named pipe cannot hold an
// import (or the workers that serve other images).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include <nlohmann/json.hpp>

#include "develop/decoding.hpp"
#include "shell/router_fixture.hpp"

namespace {

using nlohmann::json;

TEST(PathArguments, ANulCharacterIsRefusedBeforeAnythingIsStored) {
  test_support::AppFixture fx;
  ASSERT_TRUE(fx.setup_result()) << fx.setup_result().error();
  const std::string nul_path = (fx.home() / "neg.tif").string() + std::string(1, '\0') + ".jpg";
  struct Case {
    const char* name;
    json args;
    const char* key;
  };
  const Case cases[] = {
      {"import_image", {{"path", nul_path}}, "path"},
      {"paths_exist", {{"paths", json::array({"/tmp", nul_path})}}, "paths"},
      {"library_follow_moves", {{"moves", json::array({json::array({"/a", nul_path})})}}, "moves"},
      {"unique_path", {{"path", nul_path}}, "path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = fx.router().invoke(c.name, c.args);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.text, std::string("invalid args `") + c.key + "` for command `" + c.name +
                          "`: a path may not contain a NUL character");
  }
  const auto snap = fx.router().invoke("load_catalog");
  ASSERT_TRUE(snap.ok()) << snap.text;
  EXPECT_TRUE(json::parse(snap.text).at("images").empty()) << snap.text;
}

TEST(PathArguments, FilesThatAreNotRegularAreRefusedWithoutOpening) {
  test_support::AppFixture fx;
  ASSERT_TRUE(fx.setup_result()) << fx.setup_result().error();
  const std::string fifo = (fx.home() / "pipe.tif").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = (fx.home() / "folder.jpg").string();
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  for (const std::string& p : {fifo, folder}) {
    SCOPED_TRACE(p);
    // Enough of them to take every task worker if one could hang.
    for (int i = 0; i < 24; ++i) {
      const auto a = fx.router().invoke("import_image", {{"path", p}});
      ASSERT_EQ(a.status, 500);
      ASSERT_EQ(a.text, "not a regular file: " + p);
    }
    const auto decoded = app_lib::develop::decode_any(p);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), "not a regular file: " + p);
  }
  const auto snap = fx.router().invoke("load_catalog");
  ASSERT_TRUE(snap.ok()) << snap.text;
  EXPECT_TRUE(json::parse(snap.text).at("images").empty()) << snap.text;
}

}  // namespace
