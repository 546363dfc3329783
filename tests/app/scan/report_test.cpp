// The scan report: its layout, the event lines it quotes, where it may be
// written, and that no credential of the scanner helper ever reaches it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "scan/report.hpp"
#include "scan_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using app_lib::scan::report_text;
using app_lib::scan::ScannerStatus;

// Compares the whole text, so a changed blank line or label fails too. `quick_dpi` is left unset
// and appears as `None`, while the set archive value appears as `Some(3600)`.
TEST(ScanReport, Layout) {
  ScannerStatus s;
  s.connected = true;
  s.vendor = "Plustek";
  s.model = "OpticFilm 8100";
  s.resolutions = {7200, 3600};
  s.archive_dpi = 3600;
  // The log mixes in a carriage return: `one\r\ntwo` must come out as `two`, then `one`, with no
  // `\r` left and a line feed after each.
  const std::string text = report_text(s, "2024-05-01T09:30:00Z", "Debian GNU/Linux 12 (bookworm)", "one\r\ntwo");
#if defined(__x86_64__)
  const std::string arch = "x86_64";
#else
  const std::string arch = "aarch64";
#endif
  EXPECT_EQ(text, "Vantrel scan report\nMade: 2024-05-01T09:30:00Z\nApp: 1.0.0 (linux, " + arch +
                      ")\nLinux: Debian GNU/Linux 12 (bookworm)\n\nScanner: Plustek OpticFilm 8100 (connected)\n"
                      "Resolutions: [7200, 3600]\nQuick: None  Archive: Some(3600)\n\n"
                      "Recent scan events (newest first):\ntwo\none\n");
  // Not connected, and no log: the report ends with the heading.
  EXPECT_TRUE(report_text(ScannerStatus::not_connected("No scanner found."), "t", "x", "")
                  .ends_with("\nScanner: not connected — No scanner found.\n\nRecent scan events (newest first):\n"));
}

TEST(ScanReport, NewestThreeHundredLines) {
  std::string log;
  for (int i = 1; i <= 301; ++i) {
    log += "line " + std::to_string(i) + "\n";
  }
  const std::string text = report_text(ScannerStatus::not_connected("x"), "t", "x", log);
  // The marker is 16 characters long with its line feed, so this starts at the first event.
  const std::string events = text.substr(text.find("(newest first):\n") + 16);
  EXPECT_TRUE(events.starts_with("line 301\nline 300\n"));
  EXPECT_TRUE(events.ends_with("\nline 2\n"));
  EXPECT_EQ(std::ranges::count(events, '\n'), 300);
}

TEST(ScanReport, SystemVersion) {
  // `PRETTY_NAME` is used when present. Without it, the name and version are joined, with either
  // kind of quote removed: `Foo` and `'2 (x)'` give `Foo 2 (x)`.
  EXPECT_EQ(app_lib::scan::system_version("NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"),
            "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(app_lib::scan::system_version("NAME=Foo\nVERSION='2 (x)'\n"), "Foo 2 (x)");
  EXPECT_EQ(app_lib::scan::system_version(""), "unknown");
}

TEST(ScanReport, WrittenOnlyToARegularFileOrANewName) {
  sane_test::TempDir tmp;
  const auto dir = tmp.path();
  ASSERT_TRUE(app_lib::scan::write_report_file((dir / "new.txt").string(), "abc"));
  EXPECT_EQ(sane_test::read_file(dir / "new.txt"), "abc");
  // The old text is longer than the new one, so a write that didn't truncate would leave its tail
  // behind.
  sane_test::write_file(dir / "old.txt", "a much longer old text");
  ASSERT_TRUE(app_lib::scan::write_report_file((dir / "old.txt").string(), "short"));
  EXPECT_EQ(sane_test::read_file(dir / "old.txt"), "short");
  // A pipe nobody reads would block a plain open for ever.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  EXPECT_FALSE(app_lib::scan::write_report_file((dir / "pipe").string(), "x"));
  EXPECT_EQ(app_lib::scan::write_report_file(dir.string(), "x").error(), "Is a directory (os error 21)");
  // The explicit length of 3 keeps the NUL inside the string; a plain literal would end at `a`.
  // The system calls would likewise stop there and name another file.
  EXPECT_EQ(app_lib::scan::write_report_file(std::string("a\0b", 3), "x").error(), "the path contains a NUL character");
}

TEST(ScanReport, NeverHoldsTheHelpersCredentials) {
  // A daemon that copies its users file where the test can read it, and
  // prints it into the helper's log, then scans normally.
  sane_test::TempDir spy;
  const fs::path copy = spy.path() / "users";
  // The copy is taken and printed before the normal daemon script runs, so the text is in the
  // helper's output by the time the scanner answers.
  scan_test::ScanApp app("cp \"$SANE_CONFIG_DIR/saned.users\" '" + copy.string() +
                         "'\ncat \"$SANE_CONFIG_DIR/saned.users\"\n" + sane_test::saned_script());
  // This call starts the helper, so it has to come before the copy is read. It also logs the check
  // that the report quotes further down.
  EXPECT_TRUE(app.ok("scanner_status")["connected"]);
  const std::string users = sane_test::read_file(copy);
  // Two colons mean a single line of three fields, with the user first and the password second.
  ASSERT_EQ(std::ranges::count(users, ':'), 2) << users;
  const std::string user = users.substr(0, users.find(':'));
  const std::string password = users.substr(users.find(':') + 1, 24);
  // The lengths are asserted because the searches below prove nothing if the fields were cut
  // wrongly: a text picked from the wrong place would be absent from the report anyway.
  ASSERT_EQ(user.size(), 24U);
  ASSERT_EQ(password.size(), 24U);

  const fs::path report = spy.path() / "report.txt";
  ASSERT_TRUE(app.router().invoke("save_scan_report", {{"path", report.string()}}).ok());
  const std::string text = sane_test::read_file(report);
  EXPECT_NE(text.find("Scanner: Noname frontend-tester (connected)\nResolutions: [1200, 1]\n"
                      "Quick: Some(1200)  Archive: Some(1200)\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" check: found Noname frontend-tester [1200, 1]\n"), std::string::npos);
  EXPECT_EQ(text.find(user), std::string::npos);
  EXPECT_EQ(text.find(password), std::string::npos);
  // The helper's log saw the file's text and kept it redacted.
  const std::string helper_log = sane_test::read_file(app.helper_state() / "helper.log");
  EXPECT_EQ(helper_log.find(password), std::string::npos);

  // The command puts its own opening before the same system text that `write_report_file` returns
  // for a folder.
  EXPECT_EQ(app.error("save_scan_report", {{"path", spy.path().string()}}),
            "Couldn't save the report: Is a directory (os error 21)");
}

}  // namespace
