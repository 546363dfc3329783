// A process killed in the middle of a stream of saves loses none that it
// acknowledged, and leaves a file that passes SQLite's integrity check.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <thread>

#include "catalog/catalog.hpp"
#include "catalog/persistence.hpp"
#include "support.hpp"

namespace {

using app_lib::catalog::Catalog;

std::string record_for(std::uint32_t i) {
  // About the size of a real edit record.
  return R"({"exposure":)" + std::to_string(i) + R"(,"pad":")" + std::string(2000, 'p') + R"("})";
}

std::string id_for(std::uint32_t i) { return "image-" + std::to_string(i); }

// Saves records without end; after each save that answered, writes its
// number to `ack_fd`. Never returns.
[[noreturn]] void save_forever(const std::string& path, int ack_fd, std::uint32_t first) {
  auto catalog = Catalog::open(path);
  if (!catalog) {
    ::_exit(2);
  }
  for (std::uint32_t i = first;; ++i) {
    if (!app_lib::catalog::save_edits(*catalog, id_for(i), record_for(i))) {
      ::_exit(3);
    }
    if (::write(ack_fd, &i, sizeof i) != sizeof i) {
      ::_exit(4);
    }
  }
}

TEST(CatalogDurability, AcknowledgedSavesSurviveAKilledProcess) {
  catalog_test::TempDir dir;
  const std::string path = dir / "catalog.db";
  ASSERT_TRUE(Catalog::open(path));
  std::set<std::uint32_t> acknowledged;
  // Several rounds, each killed at another point, each reopening what the
  // previous one left.
  for (std::uint32_t round = 0; round < 4; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      save_forever(path, fds[1], round * 1'000'000);
    }
    ::close(fds[1]);
    const std::size_t wanted = 50 + 40 * round;
    std::size_t got = 0;
    std::uint32_t i = 0;
    while (got < wanted && ::read(fds[0], &i, sizeof i) == sizeof i) {
      acknowledged.insert(i);
      ++got;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(137 * round));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Acknowledgements already in the pipe count as well.
    while (::read(fds[0], &i, sizeof i) == sizeof i) {
      acknowledged.insert(i);
    }
    ::close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own with status " << status;
    ASSERT_EQ(got, wanted);
  }

  auto reopened = Catalog::open(path);
  ASSERT_TRUE(reopened) << reopened.error().message;
  catalog_test::RawDb db(path);
  EXPECT_EQ(*db.value("PRAGMA integrity_check"), "ok");
  std::size_t missing = 0;
  for (std::uint32_t n : acknowledged) {
    const auto stored = db.value("SELECT params_json FROM edits WHERE image_id = ?1", {id_for(n)});
    if (stored != record_for(n)) {
      ++missing;
      ADD_FAILURE() << "save " << n << " was acknowledged but is not stored";
      if (missing > 5) {
        break;
      }
    }
  }
}

}  // namespace
