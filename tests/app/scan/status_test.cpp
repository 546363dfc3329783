// The scanner status: the offered resolutions, the device choice, and the
// status of the test backend's scanner through the command.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scan/status.hpp"
#include "scan_fixture.hpp"

namespace {

namespace types = film_scanner::types;
using app_lib::scan::offered_dpis;
using app_lib::scan::pick_device;

// Archive aims at 3600 dpi and quick at 1800. From a list the nearest entry is taken; in a range
// each aim is moved to the closest value inside it.
TEST(OfferedDpis, ListsAndRanges) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> resolutions;
    bool range;
    std::optional<std::uint32_t> quick;
    std::optional<std::uint32_t> archive;
  };
  // In the first case 2400 and 1200 are both 600 away from 1800, and the larger wins. In `{2400,
  // 1200, 600}` the same tie gives 1200, because 2400 is already the archive choice. A single
  // resolution therefore leaves quick empty. A range has no such rule: `{1, 1200}` lowers both
  // aims to 1200, and `{4000, 9600}` raises both to 4000.
  const Case cases[] = {
      {"equally near quick: larger", {4800, 3600, 2400, 1200}, false, 2400, 3600},
      {"equally near archive: larger", {4800, 2400}, false, 2400, 4800},
      {"below 3600", {2400, 1200, 600}, false, 1200, 2400},
      {"one resolution", {600}, false, std::nullopt, 600},
      {"unsorted", {1200, 4800, 2400}, false, 2400, 4800},
      {"nothing", {}, false, std::nullopt, std::nullopt},
      {"wide range", {50, 7200}, true, 1800, 3600},
      // A range never offers more than its maximum.
      {"range up to 2400", {50, 2400}, true, 1800, 2400},
      {"the test device", {1, 1200}, true, 1200, 1200},
      {"range above both", {4000, 9600}, true, 4000, 4000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    types::Capabilities caps;
    // With `resolution_range` set, the two values are the lowest and highest resolution, not a
    // list of two.
    caps.resolutions = c.resolutions;
    caps.resolution_range = c.range;
    const auto offered = offered_dpis(caps);
    EXPECT_EQ(offered.quick, c.quick);
    EXPECT_EQ(offered.archive, c.archive);
  }
}

// The Plustek is placed second, so taking the first device would fail. Without one, the first
// device is the answer, and an empty list gives none.
TEST(PickDevice, PlustekFirstInAnyCase) {
  const types::DeviceInfo other{"a:0", "Epson", "V600", "flatbed"};
  const types::DeviceInfo caps{"b:0", "PLUSTEK", "OpticFilm", "film"};
  const types::DeviceInfo third{"c:0", "Canon", "Lide", "flatbed"};
  EXPECT_EQ(pick_device({other, caps}), caps);
  EXPECT_EQ(pick_device({other, third}), other);
  EXPECT_EQ(pick_device({}), std::nullopt);
}

// Compared as text, because parsed JSON objects are equal whatever the order of their keys.
// Missing resolutions and messages are `null`, while a missing vendor or model is an empty string.
TEST(ScannerStatusJson, KeysInOrder) {
  app_lib::scan::ScannerStatus s;
  s.connected = true;
  s.vendor = "Plustek";
  s.model = "OpticFilm 8200i";
  s.resolutions = {7200, 3600};
  s.archive_dpi = 3600;
  EXPECT_EQ(app_lib::scan::status_json(s),
            R"({"connected":true,"vendor":"Plustek","model":"OpticFilm 8200i","resolutions":[7200,3600],)"
            R"("quick_dpi":null,"archive_dpi":3600,"message":null})");
  EXPECT_EQ(app_lib::scan::status_json(app_lib::scan::ScannerStatus::not_connected("No scanner.")),
            R"({"connected":false,"vendor":"","model":"","resolutions":[],"quick_dpi":null,"archive_dpi":null,)"
            R"("message":"No scanner."})");
}

TEST(ScannerStatusCommand, FindsTheTestScannerAndKeepsTheHelper) {
  scan_test::ScanApp app;
  const auto first = app.ok("scanner_status");
  EXPECT_EQ(first, nlohmann::json::parse(R"({"connected":true,"vendor":"Noname","model":"frontend-tester",
      "resolutions":[1200,1],"quick_dpi":1200,"archive_dpi":1200,"message":null})"));
  const std::string pid = scan_test::read_text(app.helper_state() / "helper.pid");
  // Without this, two missing files would compare as equal below and pass for the same helper.
  ASSERT_FALSE(pid.empty());
  // The second check talks to the same helper.
  EXPECT_EQ(app.ok("scanner_status"), first);
  EXPECT_EQ(scan_test::read_text(app.helper_state() / "helper.pid"), pid);

  const std::string log = scan_test::read_text(app.events_log());
  const std::string line = " check: found Noname frontend-tester [1200, 1]\n";
  // Each of the two checks logs one line: a 20-character time such as `2024-05-01T09:30:00Z`, then
  // the text, which begins with a space. The exact size shows that nothing else was logged.
  ASSERT_EQ(log.size(), 2 * (20 + line.size())) << log;
  EXPECT_EQ(log.substr(20, line.size()), line);
}

TEST(ScannerStatusCommand, NoDeviceIsAnsweredAndLogged) {
  scan_test::ScanApp app;
  // A backend that finds nothing here: the network backend with no hosts.
  sane_test::write_file(app.helper_root() / "sane.d" / "dll.conf", "net\n");
  // The configuration is read when the helper starts, so both files have to be changed before the
  // first command.
  sane_test::write_file(app.helper_root() / "sane.d" / "net.conf", "connect_timeout = 1\n");
  const auto status = app.ok("scanner_status");
  EXPECT_EQ(status["connected"], false);
  EXPECT_EQ(status["message"], "No scanner found. Plug it in, switch it on, and try again.") << scan_test::read_text(app.helper_state() / "helper.log");
  EXPECT_EQ(status["resolutions"], nlohmann::json::array());
  // The helper stays started for the next call.
  EXPECT_FALSE(scan_test::read_text(app.helper_state() / "helper.pid").empty());
  const std::string log = scan_test::read_text(app.events_log());
  EXPECT_NE(log.find(" check: no scanner — No scanner found. Plug it in, switch it on, and try again.\n"),
            std::string::npos)
      << log;
}

TEST(ScannerStatusCommand, HelperThatCannotStart) {
  // The script ends at once, so no daemon ever answers. The command still succeeds, and the
  // failure is told in the status message; that is why `ok` is used here and not `error`.
  scan_test::ScanApp app("exit 3");
  const auto status = app.ok("scanner_status");
  EXPECT_EQ(status["connected"], false);
  EXPECT_EQ(status["message"], "Vantrel couldn't start its scanner component. Try again, or restart Vantrel.");
}

}  // namespace
