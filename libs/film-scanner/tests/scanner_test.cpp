// The scanner session end to end: helper, device, settings, scans, cancel
// and the recovery from a lost daemon, against Debian's saned.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "film_scanner/scanner.hpp"
#include "sane_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace net = film_scanner::net;
namespace types = film_scanner::types;
using film_scanner::scanner::Device;
using film_scanner::scanner::Scanner;
using film_scanner::scanner::Setting;
using types::ScanError;
using types::ScanErrorKind;

// Test fixture in which every path lies under one temporary folder. Each start() builds a helper
// root of its own, but the sessions of one test share the state folder, so a later session finds
// what an earlier one left there.
class ScannerTest : public ::testing::Test {
 protected:
  // Failure throws instead of using ASSERT_*, which only compiles in functions returning void;
  // gtest reports the exception as a failure of the running test.
  Scanner start(const std::string& script = sane_test::saned_script()) {
    const fs::path root =
        sane_test::make_helper_root(m_dir.path() / ("root-" + std::to_string(m_roots++)), script);
    auto s = Scanner::start(root, m_dir.path() / "cache" / "scanner-helper");
    if (!s) {
      throw std::runtime_error(s.error().to_string());
    }
    // *s is an lvalue, so without the move the return would ask for a copy of the session.
    return std::move(*s);
  }
  static Device open(Scanner& s) {
    auto d = s.open("test:0");
    if (!d) {
      throw std::runtime_error(d.error().to_string());
    }
    return std::move(*d);
  }
  // Asks the daemon through the session's client with the device's handle, which gives the tests
  // figures to hold an image against that do not come from the scan itself.
  static net::ScanParameters params(Scanner& s, const Device& d) {
    auto c = s.client();
    // A failed client() is passed on as p's error, so the one check below covers both steps.
    auto p = c ? (*c)->get_parameters(d.handle()) : std::unexpected(c.error());
    if (!p) {
      throw std::runtime_error(p.error().to_string());
    }
    return *p;
  }
  // Slows the test backend down to many small, delayed records.
  static void slow_down(Device& d) {
    // Each switch comes before its value, because the test backend keeps read-limit-size and
    // read-delay-duration inactive until their switches are on, and an inactive option is refused.
    // A failed ASSERT here leaves only this helper; the test that called it goes on.
    ASSERT_TRUE(d.set_checked("read-limit", "yes", types::BoolValue{true}));
    ASSERT_TRUE(d.set_checked("read-limit-size", "4096", types::IntValue{{4096}}));
    ASSERT_TRUE(d.set_checked("read-delay", "yes", types::BoolValue{true}));
    ASSERT_TRUE(d.set_checked("read-delay-duration", "20000", types::IntValue{{20000}}));
  }
  fs::path state() const { return m_dir.path() / "cache" / "scanner-helper"; }

  // A fixture member, so it outlives the Scanner and Device locals of the test body.
  sane_test::TempDir m_dir;
  // Numbers the roots: a second start() in the same test gets root-1 instead of writing into
  // root-0.
  int m_roots = 0;
};

TEST_F(ScannerTest, ScansAFrameEndToEnd) {
  Scanner s = start();
  auto devices = s.devices();
  // The streamed text is only evaluated when the check fails, so error() is not called on a result
  // that holds a value.
  ASSERT_TRUE(devices.has_value()) << devices.error().to_string();
  ASSERT_FALSE(devices->empty());
  EXPECT_EQ((*devices)[0].name, "test:0");
  Device d = open(s);

  const types::Capabilities caps = d.capabilities();
  // With resolution_range set, the two numbers are the ends of a range, not the only choices: 100
  // and 75 dpi are accepted further down.
  EXPECT_EQ(caps.resolutions, (std::vector<std::uint32_t>{1, 1200}));
  EXPECT_TRUE(caps.resolution_range);
  EXPECT_EQ(caps.depths, (std::vector<std::uint32_t>{1, 8, 16}));
  EXPECT_EQ(caps.modes, (std::vector<std::string>{"Gray", "Color"}));
  EXPECT_EQ(caps.sources, (std::vector<std::string>{"Flatbed", "Automatic Document Feeder"}));
  EXPECT_EQ(caps.max_x, 200.0);
  EXPECT_EQ(caps.max_y, 200.0);

  // The fields are source, resolution, depth and gray. An empty source leaves that option alone,
  // which is why the list below has no source entry.
  ASSERT_TRUE(d.apply(types::ScanSettings{std::nullopt, 100, 16, false}));
  ASSERT_TRUE(d.set_checked("test-picture", "Color pattern", types::StringValue{"Color pattern"}));
  // An integer for the fixed-point geometry options.
  ASSERT_TRUE(d.set_checked("br-x", "40", types::IntValue{{40}}));
  ASSERT_TRUE(d.set_checked("br-y", "30", types::IntValue{{30}}));
  std::vector<std::string> names;
  for (const Setting& st : d.settings()) {
    names.push_back(st.name + "=" + st.value_text);
  }
  // Settings are listed in the order they were made, and apply makes mode, depth and resolution in
  // that order. Recovery replays this list, so the order matters.
  EXPECT_EQ(names, (std::vector<std::string>{"mode=Color", "depth=16", "resolution=100",
                                             "test-picture=Color pattern", "br-x=40", "br-y=30"}));

  // Asked after the last setting, since mode, depth, resolution and the corners all change the
  // parameters.
  const net::ScanParameters p = params(s, d);
  std::vector<float> progress;
  auto img = d.scan(types::CancelToken{}, [&](float f) { progress.push_back(f); });
  ASSERT_TRUE(img.has_value()) << img.error().to_string();
  EXPECT_EQ(img->width, static_cast<std::uint32_t>(p.pixels_per_line));
  EXPECT_EQ(img->height, static_cast<std::uint32_t>(p.lines));
  EXPECT_EQ(img->channels, 3);
  EXPECT_EQ(img->depth, 16);
  EXPECT_EQ(img->dpi, 100U);
  EXPECT_EQ(img->samples.size(), std::size_t{img->width} * img->height * 3);
  ASSERT_GE(progress.size(), 3U);
  // Progress starts at 0, stays at or below 0.99 while data comes in, and reaches 1 only once the
  // image is complete.
  EXPECT_EQ(progress.front(), 0.0F);
  EXPECT_EQ(progress.back(), 1.0F);
  EXPECT_LE(progress[progress.size() - 2], 0.99F);

  // Gray 8-bit on the same device.
  ASSERT_TRUE(d.apply(types::ScanSettings{"Flatbed", 75, 8, true}));
  // An empty callback is accepted; progress is optional.
  auto gray = d.scan(types::CancelToken{}, {});
  ASSERT_TRUE(gray.has_value()) << gray.error().to_string();
  EXPECT_EQ(gray->channels, 1);
  EXPECT_EQ(gray->depth, 8);
  EXPECT_EQ(gray->dpi, 75U);
  // Samples are held in 16 bits whatever the depth, so an 8-bit scan has to stay within 255.
  EXPECT_LE(*std::max_element(gray->samples.begin(), gray->samples.end()), 255);

  // A hand scanner does not know the height in advance: the image is as
  // tall as the lines that came, and progress creeps up without reaching
  // 0.99 before the end.
  ASSERT_TRUE(d.set_checked("hand-scanner", "yes", types::BoolValue{true}));
  // The parameters from before are stale once hand-scanner is on. SANE gives a line count of -1
  // when the height is not known.
  const net::ScanParameters hand = params(s, d);
  ASSERT_LE(hand.lines, 0);
  progress.clear();
  auto tall = d.scan(types::CancelToken{}, [&](float f) { progress.push_back(f); });
  ASSERT_TRUE(tall.has_value()) << tall.error().to_string();
  EXPECT_GT(tall->height, 0U);
  EXPECT_EQ(tall->width, static_cast<std::uint32_t>(hand.pixels_per_line));
  // No channel factor here, because the gray mode applied above still holds.
  EXPECT_EQ(tall->samples.size(), std::size_t{tall->width} * tall->height);
  ASSERT_GE(progress.size(), 3U);
  EXPECT_EQ(progress.back(), 1.0F);
  EXPECT_LT(progress[progress.size() - 2], 0.99F);
}

// A SANE status is an answer from a daemon that is alive, so the error goes to the caller and no
// restart follows, unlike a lost connection.
TEST_F(ScannerTest, JammedScanIsCancelledWithoutRecovery) {
  Scanner s = start();
  Device d = open(s);
  ASSERT_TRUE(d.apply(types::ScanSettings{std::nullopt, 50, 8, true}));
  ASSERT_TRUE(d.set_checked("read-return-value", "SANE_STATUS_JAMMED", types::StringValue{"SANE_STATUS_JAMMED"}));
  // Noted before the scan; a recovery would show as a new pid.
  const pid_t pid = s.helper().pid();
  const std::int32_t handle = d.handle();
  auto r = d.scan(types::CancelToken{}, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ScanError::sane(types::SaneStatus::Jammed, "reading scan data"));
  // Same daemon, same handle: nothing was recovered.
  EXPECT_EQ(s.helper().pid(), pid);
  EXPECT_EQ(d.handle(), handle);
  // The CANCEL ended the scan cycle, so the device scans again.
  ASSERT_TRUE(d.set_checked("read-return-value", "Default", types::StringValue{"Default"}));
  EXPECT_TRUE(d.scan(types::CancelToken{}, {}).has_value());
}

TEST_F(ScannerTest, RefusedSettings) {
  Scanner s = start();
  Device d = open(s);
  // The closures all act on the one device and run in table order, so what one case leaves set is
  // still there for the next.
  struct Case {
    std::function<std::expected<void, ScanError>()> set;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[&] { return d.apply(types::ScanSettings{std::nullopt, 4800, 16, false}); },
       "requested scanner setting resolution=4800 is unsupported; supported: [\"1-1200\"]"},
      {[&] { return d.apply(types::ScanSettings{std::nullopt, 300, 12, false}); },
       "requested scanner setting depth=12 is unsupported; supported: [\"1\", \"8\", \"16\"]"},
      {[&] { return d.apply(types::ScanSettings{"Slide", 300, 16, false}); },
       "requested scanner setting source=Slide is unsupported; supported: [\"Flatbed\", \"Automatic Document "
       "Feeder\"]"},
      {[&] { return d.set_checked("no-such-option", "1", types::IntValue{{1}}); },
       "requested scanner setting no-such-option=1 is unsupported; supported: []"},
      // Inactive in gray mode, allowed value or not.
      {[&] {
         // If the switch to gray itself fails, that error is returned and the text comparison
         // shows it, rather than blaming three-pass.
         auto gray = d.set_checked("mode", "Gray", types::StringValue{"Gray"});
         return gray ? d.set_checked("three-pass", "yes", types::BoolValue{true}) : gray;
       },
       "requested scanner setting three-pass=yes is unsupported; supported: []"},
      {[&] { return d.set_checked("mode", "7", types::IntValue{{7}}); },
       "requested scanner setting mode=7 is unsupported; supported: [\"Gray\", \"Color\"]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = c.set();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  // A device that changes the value it was given answers with the inexact
  // bit: refused as well. The option appears once the test options are on.
  ASSERT_TRUE(d.set_checked("enable-test-options", "yes", types::BoolValue{true}));
  auto inexact = d.set_checked("int-inexact", "5", types::IntValue{{5}});
  ASSERT_FALSE(inexact.has_value());
  EXPECT_EQ(inexact.error().kind, ScanErrorKind::Unsupported);
  // Nothing refused was recorded, and the device still scans.
  std::vector<std::string> names;
  for (const Setting& st : d.settings()) {
    names.push_back(st.name + "=" + st.value_text);
  }
  // apply is not all or nothing. The first case sets mode=Color and depth=16 before
  // resolution=4800 is refused, and both stay. The later switch to gray replaces the mode entry in
  // its place, so it still comes first. No resolution is listed, because the cases asking for 300
  // failed on depth or source before reaching it.
  EXPECT_EQ(names, (std::vector<std::string>{"mode=Gray", "depth=16", "enable-test-options=yes"}));
  EXPECT_TRUE(d.scan(types::CancelToken{}, {}).has_value());
}

TEST_F(ScannerTest, CancelInTheMiddleOfAScan) {
  Scanner s = start();
  Device d = open(s);
  ASSERT_TRUE(d.apply(types::ScanSettings{std::nullopt, 100, 16, false}));
  // Many small, slow records make sure that progress is reported while data is still outstanding.
  slow_down(d);
  types::CancelToken token;
  auto r = d.scan(token, [&](float f) {
    // Leaves out the report at the start and the one at the end, so the cancel falls between two
    // records.
    if (f > 0.0F && f < 1.0F) {
      token.cancel();
    }
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ScanError::cancelled());
  // A token set beforehand stops the scan before anything is asked.
  EXPECT_EQ(d.scan(token, {}).error(), ScanError::cancelled());
  // The device scans again with a new token.
  ASSERT_TRUE(d.set_checked("read-delay", "no", types::BoolValue{false}));
  EXPECT_TRUE(d.scan(types::CancelToken{}, {}).has_value());
}

TEST_F(ScannerTest, DaemonLostBetweenOperationsIsRestartedOnce) {
  Scanner s = start();
  // The helper leads its own process group, so kill(-first) takes down the daemon together with
  // its children.
  const pid_t first = s.helper().pid();
  {
    // Scoped so that the device is dropped while its daemon is dead.
    Device d = open(s);
    ASSERT_TRUE(d.apply(types::ScanSettings{std::nullopt, 50, 8, true}));
    ::kill(-first, SIGKILL);
    // Waits until the death is noticed; otherwise the scan could still reach a dying daemon and
    // fail with another error.
    while (s.helper().running()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Nothing is written to a dead daemon; no recovery before the data.
    auto r = d.scan(types::CancelToken{}, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), ScanError::helper_unavailable("scanner helper is not running"));
  }  // dropping the device sends nothing and does not fail
  // Listing devices is what brings up the new daemon; the failed scan above did not.
  auto devices = s.devices();
  ASSERT_TRUE(devices.has_value()) << devices.error().to_string();
  const pid_t second = s.helper().pid();
  EXPECT_NE(second, first);
  EXPECT_TRUE(sane_test::reaped(first));
  // The pid file must name the new daemon, not the one that was killed.
  EXPECT_EQ(sane_test::read_file(state() / "helper.pid"), std::to_string(second));
  // The earlier handle belonged to the dead daemon, so the device is opened anew.
  Device again = open(s);
  EXPECT_TRUE(again.scan(types::CancelToken{}, {}).has_value());
}

TEST_F(ScannerTest, DaemonLostDuringTheDataIsRecovered) {
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled meanwhile" : "not cancelled");
    Scanner s = start();
    Device d = open(s);
    ASSERT_TRUE(d.apply(types::ScanSettings{std::nullopt, 100, 16, false}));
    // Made outside apply, so the comparison after recovery also covers a setting from set_checked.
    ASSERT_TRUE(d.set_checked("br-x", "30", types::IntValue{{30}}));
    slow_down(d);
    // Taken before the loss, as the reference for what the recovery must restore.
    const std::vector<Setting> before = d.settings();
    const net::ScanParameters expected = params(s, d);
    const pid_t first = s.helper().pid();
    types::CancelToken token;
    bool killed = false;
    auto r = d.scan(token, [&](float f) {
      // The flag keeps a later report from signalling the group a second time, when the pid may no
      // longer be the daemon's.
      if (f > 0.0F && !killed) {
        killed = true;
        ::kill(-first, SIGKILL);
        // Let it die first: a daemon still dying would be retried for the
        // client's whole connect window before the restart.
        while (s.helper().running()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // Cancelled only after the daemon is gone, so both causes hold at once; the caller must
        // then see the cancel and not the lost helper.
        if (cancel) {
          token.cancel();
        }
      }
    });
    ASSERT_FALSE(r.has_value());
    if (cancel) {
      EXPECT_EQ(r.error(), ScanError::cancelled());
    } else {
      EXPECT_EQ(r.error().kind, ScanErrorKind::HelperUnavailable);
      // Which text comes depends on how the socket ends: a plain end of file in the middle of a
      // record, or a reset.
      EXPECT_TRUE(r.error().text == "failed to fill whole buffer" ||
                  r.error().text == "Connection reset by peer (os error 104)")
          << r.error().text;
    }
    // A new daemon with the device open again and every setting re-made,
    // in the same order.
    EXPECT_NE(s.helper().pid(), first);
    EXPECT_TRUE(sane_test::reaped(first));
    EXPECT_EQ(d.settings(), before);
    EXPECT_EQ(params(s, d), expected);
    // The same Device object is used on, which shows that it now carries a handle of the new
    // daemon.
    ASSERT_TRUE(d.set_checked("read-delay", "no", types::BoolValue{false}));
    auto img = d.scan(types::CancelToken{}, {});
    ASSERT_TRUE(img.has_value()) << img.error().to_string();
    EXPECT_EQ(img->width, static_cast<std::uint32_t>(expected.pixels_per_line));
  }
}

// The script removes the user file and then execs saned, so the daemon keeps the pid the helper
// was started with. The restarted daemon runs the same script, so the second attempt is refused as
// well.
TEST_F(ScannerTest, DaemonThatNeverAsksForThePasswordIsRefused) {
  // saned lets anyone in when saned.users is missing.
  Scanner s = start("rm -f \"$SANE_CONFIG_DIR/saned.users\"\nexec /usr/sbin/saned \"$@\"");
  const pid_t first = s.helper().pid();
  auto d = s.open("test:0");
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error(), ScanError::helper_unavailable("saned opened the scanner without asking for the credentials"));
  EXPECT_NE(s.helper().pid(), first);  // one restart was tried
}

TEST_F(ScannerTest, DroppingTheScannerStopsTheHelper) {
  pid_t pid = 0;
  {
    Scanner s = start();
    pid = s.helper().pid();
    // Declared after the scanner and therefore destroyed before it, so the device goes while the
    // daemon still runs.
    Device d = open(s);
    // Without this check the last one would also pass if no pid file had ever been written.
    EXPECT_TRUE(fs::exists(state() / "helper.pid"));
  }
  EXPECT_TRUE(sane_test::reaped(pid));
  EXPECT_TRUE(sane_test::group_gone(pid));
  EXPECT_FALSE(fs::exists(state() / "helper.pid"));
}

TEST_F(ScannerTest, ShippedHelperFolderStarts) {
  // The folder the build lays out in the application's resources.
  auto s = Scanner::start(VANTREL_HELPER_DIR, state());
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  auto devices = s->devices();
  // Only the call has to succeed; which devices turn up depends on the machine.
  EXPECT_TRUE(devices.has_value()) << devices.error().to_string();
}

}  // namespace
