// The diagnostics commands through the router: debug mode, the console
// lines, clearing, the saved report and the usage commands.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "shell/debug_log.hpp"
#include "shell/router_fixture.hpp"
#include "shell/telemetry.hpp"

namespace {

using J = nlohmann::json;

// Opens in binary so that carriage returns and stray bytes reach the comparison unchanged. A
// missing file gives an empty string, not a failure.
std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The whole report for a log without entries. Its last line is blank because the log's own text
// follows there, and in this case there is none. The version and the platform are part of the
// compared text.
const std::string kEmptyReport =
    "=== Vantrel debug log ===\n"
    "app: 1.0.0   os: linux\n"
    "(no entries \xE2\x80\x94 debug mode may have just been enabled)\n"
    "errors: 0   warnings: 0   panics: 0\n"
    "peak rss: 0 MB   final cache: 0.00 GB\n"
    "operation                 count   avg ms   max ms\n"
    "=============================\n"
    "\n";

class Diagnostics : public ::testing::Test {
 protected:
  // Puts `log_text` on disk as the debug log and has the router report on it. Truncating replaces
  // what an earlier call in the same test left, so the entries do not add up. The inner block
  // closes the stream, which flushes the text before the command reads the file.
  std::string save_report(const std::string& log_text) {
    {
      std::ofstream out(log_path(), std::ios::binary | std::ios::trunc);
      out << log_text;
    }
    return save_existing();
  }
  // Reports on whatever log lies on disk, including none at all, and returns the bytes of the
  // written file. The checks are EXPECT because gtest's ASSERT needs a function returning void.
  std::string save_existing() {
    const auto report = fx.home() / "report.txt";
    const auto a = fx.router().invoke("save_log", {{"outPath", report.string()}});
    EXPECT_TRUE(a.ok()) << a.text;
    EXPECT_EQ(a.text, "null");
    return read(report);
  }
  std::filesystem::path log_path() const { return fx.data_dir() / "debug.log"; }

  test_support::AppFixture fx;
};

TEST_F(Diagnostics, ReportOfAMissingOrEmptyLog) {
  // Has to come first: the calls below create debug.log, and this one covers the case where it
  // does not exist.
  EXPECT_EQ(save_existing(), kEmptyReport);
  EXPECT_EQ(save_report(""), kEmptyReport);
  // Not UTF-8: read as an empty log.
  EXPECT_EQ(save_report("[+00000001ms] BE ERROR \xFF\xFE\n"), kEmptyReport);
}

TEST_F(Diagnostics, ReportSumsUpTheLog) {
  // render_view takes 120 + 80 + 81 = 281 ms over 3 runs, and 93.67 is cut to 93. A repeated unit
  // still gives 12, a leading plus is accepted, and the twenty-digit value gets no row. The peak
  // is the larger rss, 812. The unreadable cache value leaves the earlier one standing, and
  // 1610612736 / 2^30 = 1.50 GB.
  const std::string log =
      "[+00000001ms] BE PERF render_view 120ms\n"
      "[+00000002ms] BE PERF render_view 80ms\n"
      "[+00000003ms] BE PERF render_view 81ms\r\n"
      "[+00000004ms] BE PERF export_image 12msms\n"
      "[+00000005ms] BE PERF load_catalog ms\n"          // unit alone: ignored
      "[+00000006ms] BE PERF load_catalog 1.5s\n"        // seconds: ignored
      "[+00000007ms] BE PERF two words 7ms\n"            // operation with a space
      "[+00000008ms] BE PERF Upper +3ms\n"
      "[+00000009ms] BE MEM rss=812 cache=1610612736\n"
      "[+00000010ms] BE MEM rss=640 cache=lots\n"
      "[+00000011ms] FE WARN careful\n"
      "[+00000012ms] FE warn not counted\n"
      "[+00000013ms] FE ERROR bad\n"
      "[+00000014ms] BE PANIC src/x.cpp:1 boom\n"
      "no marker here\n"
      "[+00000015ms] BE PERF overflow 99999999999999999999ms\n"
      "[+00000016ms]";  // last line without a line feed; no "] " either
  // Rows are in byte order of the operation, so "Upper" comes before the lower-case names.
  const std::string want_head =
      "=== Vantrel debug log ===\n"
      "app: 1.0.0   os: linux\n"
      "errors: 1   warnings: 1   panics: 1\n"
      "peak rss: 812 MB   final cache: 1.50 GB\n"
      "operation                 count   avg ms   max ms\n"
      "Upper                         1        3        3\n"
      "export_image                  1       12       12\n"
      "render_view                   3       93      120\n"
      "two words                     1        7        7\n"
      "=============================\n"
      "\n";
  // The log follows the summary byte for byte, with its carriage return and its unfinished last
  // line.
  EXPECT_EQ(save_report(log), want_head + log);
}

TEST_F(Diagnostics, AnEntryWithoutLevelLeavesOutTheNoEntriesLine) {
  // The "] " marker alone makes this line an entry, although no counter rises.
  const std::string report = save_report("x] y\n");
  EXPECT_EQ(report.find("(no entries"), std::string::npos);
  EXPECT_NE(report.find("errors: 0   warnings: 0   panics: 0\n"), std::string::npos);
}

TEST_F(Diagnostics, WideValuesPushTheRowRight) {
  // The name column is 24 wide, the count 7 and the times 9 each. Thirty letters and ten digits
  // overflow theirs, so nothing is cut and the two times touch.
  const std::string op(30, 'o');
  const std::string report = save_report("[+1ms] BE PERF " + op + " 1234567890ms\n");
  EXPECT_NE(report.find(op + "      1" + "1234567890" + "1234567890\n"), std::string::npos) << report;
}

TEST_F(Diagnostics, SaveLogAnswersTheFileError) {
  // The parent folders do not exist and the command does not make them. A failure while running
  // answers 500, whereas bad arguments answer 400.
  const auto a = fx.router().invoke("save_log", {{"outPath", (fx.home() / "no" / "such" / "r.txt").string()}});
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.text, "No such file or directory");
}

TEST_F(Diagnostics, DebugModeSwitchesTheLogAndConsoleLinesFollowIt) {
  auto& r = fx.router();
  // While debug mode is off the command still answers success, but the line is dropped and no file
  // appears.
  EXPECT_EQ(r.invoke("debug_log_append", {{"lines", J::array({J::array({"INFO", "before"})})}}).text, "null");
  EXPECT_FALSE(std::filesystem::exists(log_path()));

  EXPECT_EQ(r.invoke("debug_set", {{"enabled", true}}).text, "null");
  // Switching on again is not ignored: it writes a second "enabled" line, which the list below
  // expects.
  EXPECT_EQ(r.invoke("debug_set", {{"enabled", true}}).text, "null");
  EXPECT_EQ(r.invoke("debug_log_append", {{"lines", nlohmann::json::array()}}).text, "null");
  // A line may be a pair or an object, and an unknown key such as `x` is ignored. The line feed
  // inside "a\nb" becomes a space, which keeps one entry per line.
  EXPECT_EQ(
      r.invoke("debug_log_append", {{"lines", J::array({J::array({"INFO", "a\nb"}), {{"level", "ERROR"}, {"msg", "c"}, {"x", 1}}})}})
          .text,
      "null");
  EXPECT_EQ(r.invoke("debug_set", {{"enabled", false}}).text, "null");
  r.invoke("debug_log_append", {{"lines", J::array({J::array({"INFO", "after"})})}});

  const std::string text = read(log_path());
  std::vector<std::string> lines;
  // Drops MEM entries, so their number does not matter, and cuts the elapsed time up to "] ",
  // which differs from run to run.
  for (std::size_t p = 0, n; (n = text.find('\n', p)) != std::string::npos; p = n + 1) {
    const std::string line = text.substr(p, n - p);
    if (line.find(" MEM ") == std::string::npos) {
      lines.push_back(line.substr(line.find("] ") + 2));
    }
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"BE INFO debug mode enabled", "BE INFO debug mode enabled",
                                             "FE INFO a b", "FE ERROR c", "BE INFO debug mode disabled"}));

  EXPECT_EQ(r.invoke("debug_clear").text, "null");
  // Clearing works with debug mode off, and empties the file without removing it: file_size would
  // throw on a missing one.
  EXPECT_EQ(std::filesystem::file_size(log_path()), 0U);
}

TEST_F(Diagnostics, DebugLinesAreCheckedLikeRecords) {
  struct Case {
    nlohmann::json lines;
    std::string message;
  };
  // Each message is the part after the common prefix that the loop puts in front. Debug mode is
  // still off here, so the arguments are checked even when nothing would be logged.
  const Case cases[] = {
      {J::array({J::array({"INFO"})}), "invalid length 1, expected struct DebugLine with 2 elements"},
      {J::array({J::array({"INFO", "a", "b"})}), "invalid length 3, expected fewer elements in array"},
      {J::array({{{"level", "INFO"}}}), "missing field `msg`"},
      {J::array({5}), "invalid type: integer `5`, expected struct DebugLine"},
      {J::array({J::array({"INFO", 5})}), "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines.dump());
    const auto a = fx.router().invoke("debug_log_append", {{"lines", c.lines}});
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.text, "invalid args `lines` for command `debug_log_append`: " + c.message);
  }
}

TEST_F(Diagnostics, UsageCommandsRecordNothing) {
  auto& r = fx.router();
  EXPECT_EQ(r.invoke("telemetry_event", {{"name", "opened"}}).text, "null");
  EXPECT_EQ(r.invoke("telemetry_event", {{"name", "opened"}, {"props", {{"a", {1, 2}}}}}).text, "null");
  // `name` is required, while `props` may be left out or hold nested values.
  EXPECT_EQ(r.invoke("telemetry_event", {{"props", 1}}).status, 400);
  EXPECT_EQ(r.invoke("set_telemetry", {{"enabled", true}}).text, "null");
  // Asking for telemetry answers success, yet the flag stays off.
  EXPECT_FALSE(fx.app().states().get<app_lib::shell::telemetry::TelemetryState>()->enabled.load());
}

}  // namespace
