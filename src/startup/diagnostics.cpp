/*
 * Answers the page's debug and usage-reporting commands and turns the debug log into a readable
 * report. The log commands share one managed DebugLog: switching, appending and clearing act on
 * it, and saving reads its file back, passes the text through debug_report and writes the result
 * where the page asked. The report relies on the line layout "...] source LEVEL message", so a
 * change to how lines are written has to be matched in its parser. The usage commands check their
 * arguments and keep nothing.
 */
#include "startup/diagnostics.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "shell/debug_log.hpp"
#include "shell/debug_line.hpp"
#include "shell/router.hpp"
#include "shell/router_args.hpp"
#include "startup/startup.hpp"
#include "shell/telemetry.hpp"
#include "util/durable.hpp"
#include "util/utf8.hpp"
#include "shell/command_error.hpp"

namespace app_lib::startup {

namespace {

using shell::BodyResult;
using shell::Call;
using shell::Reply;

/// An unsigned 64-bit decimal: an optional "+", then one or more digits and
/// nothing else, without overflow.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
  }
  if (s.empty()) {
    return std::nullopt;
  }
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, because unsigned overflow would wrap silently. With v at
    // 1844674407370955161, the digit 5 gives exactly UINT64_MAX and passes; for the digit 6 the
    // limit drops to 1844674407370955160 and the number is refused.
    if (v > (UINT64_MAX - d) / 10) {
      return std::nullopt;
    }
    v = v * 10 + d;
  }
  return v;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Timings of one operation in milliseconds, gathered from its PERF lines.
struct OpStats {
  std::uint64_t count = 0;
  std::uint64_t total = 0;
  std::uint64_t max = 0;
};

// A file that is missing, unreadable or not valid UTF-8 gives empty text, so save_log still writes
// a report, one that says there are no entries.
std::string read_log_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    return {};
  }
  std::string s{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad() || !util::utf8::valid(s)) {
    return {};
  }
  return s;
}

/// Replaces or creates the file with `content`; the error is the system's.
std::expected<void, std::string> write_file(const std::filesystem::path& p, std::string_view content) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return std::unexpected(std::string(std::strerror(errno)));
  }
  if (const util::Written w = util::write_all(fd, content); !w) {
    const std::string err = std::strerror(w.error);
    ::close(fd);
    return std::unexpected(err);
  }
  // The result of close counts too, since some file systems report a failed write only here.
  if (::close(fd) != 0) {
    return std::unexpected(std::string(std::strerror(errno)));
  }
  return {};
}

BodyResult debug_set(Call& call) {
  APP_TRY(enabled, call.arg<bool>("enabled"));
  APP_TRY(log, call.state<shell::debug_log::DebugLog>());
  const shell::debug_log::DebugLog& l = **log;
  if (*enabled) {
    // Read before enable() so that the panic hook and the memory sampler are started only on a
    // change from off to on, not when the page repeats the request.
    const bool was_on = l.is_on();
    l.enable();
    if (!was_on) {
      shell::debug_log::install_panic_hook(l);
      shell::debug_log::start_mem_sampler(l, startup::cache_bytes_of(call.app()));
    }
    l.write("BE", "INFO", "debug mode enabled");
  } else {
    // Written before disable(), so that a log that was on still gets this line.
    l.write("BE", "INFO", "debug mode disabled");
    l.disable();
  }
  return Reply::null();
}

BodyResult debug_clear(Call& call) {
  APP_TRY(log, call.state<shell::debug_log::DebugLog>());
  (*log)->clear();
  return Reply::null();
}

BodyResult debug_log_append(Call& call) {
  APP_TRY(lines, call.arg<std::vector<shell::DebugLine>>("lines"));
  APP_TRY(log, call.state<shell::debug_log::DebugLog>());
  // Lines from the page carry the source "FE", where debug_set writes "BE". Their level is passed
  // on as given, so an "ERROR" from the page adds to the report's error count.
  for (const auto& line : *lines) {
    (*log)->write("FE", line.level, line.msg);
  }
  return Reply::null();
}

BodyResult save_log(Call& call) {
  APP_TRY(out_path, call.arg<std::string>("outPath"));
  APP_TRY(log, call.state<shell::debug_log::DebugLog>());
  // No lock: every accepted line is already in the file.
  const std::string text = read_log_text((*log)->path());
  // The whole report is in memory before write_file truncates the target, so even saving onto the
  // log's own path loses no text already read.
  const std::string report = debug_report(text, call.app().context().version, "linux");
  APP_TRY_VOID(write_file(*out_path, report));
  return Reply::null();
}

BodyResult telemetry_event(Call& call) {
  // Both arguments are still read, so a missing name or a wrong type is answered with an error.
  APP_TRY_VOID(call.arg<std::string>("name"));
  APP_TRY_VOID(call.opt_arg<nlohmann::json>("props"));
  // Usage events are accepted and go nowhere.
  return Reply::null();
}

BodyResult set_telemetry(Call& call) {
  // The value is checked for its type and then dropped: true and false both end in store_off().
  APP_TRY_VOID(call.arg<bool>("enabled"));
  APP_TRY(state, call.state<shell::telemetry::TelemetryState>());
  (*state)->store_off();
  return Reply::null();
}

}  // namespace

std::string debug_report(std::string_view log_text, std::string_view app_version, std::string_view os_name) {
  std::uint32_t errors = 0;
  std::uint32_t warnings = 0;
  std::uint32_t panics = 0;
  std::uint64_t peak_rss = 0;
  std::uint64_t last_cache = 0;
  std::uint64_t entries = 0;
  std::map<std::string, OpStats> ops;

  std::size_t pos = 0;
  while (pos < log_text.size()) {
    auto end = log_text.find('\n', pos);
    std::string_view line =
        end == std::string_view::npos ? log_text.substr(pos) : log_text.substr(pos, end - pos);
    // Advanced before the line is examined, because the continues below skip straight to the next
    // line.
    pos = end == std::string_view::npos ? log_text.size() : end + 1;
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    // A line without this mark, such as the second line of a longer message, is no entry and adds
    // to no count, though it stays in the text appended at the end.
    const auto mark = line.find("] ");
    if (mark == std::string_view::npos) {
      continue;
    }
    ++entries;
    // From "] BE PERF load image 12ms" this leaves "BE PERF load image 12ms": the source is BE,
    // the level PERF and the message "load image 12ms".
    const std::string_view rest = line.substr(mark + 2);
    const auto sp1 = rest.find(' ');
    if (sp1 == std::string_view::npos) {
      continue;
    }
    const auto sp2 = rest.find(' ', sp1 + 1);
    const std::string_view level =
        sp2 == std::string_view::npos ? rest.substr(sp1 + 1) : rest.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view msg = sp2 == std::string_view::npos ? std::string_view() : rest.substr(sp2 + 1);

    if (level == "ERROR") {
      ++errors;
    } else if (level == "WARN") {
      ++warnings;
    } else if (level == "PANIC") {
      ++panics;
    } else if (level == "MEM") {
      // Splits the message into words and picks two: rss keeps the highest value seen, cache the
      // latest one. Other words and values that do not parse are passed over.
      std::size_t i = 0;
      while (i < msg.size()) {
        while (i < msg.size() && is_space(msg[i])) {
          ++i;
        }
        std::size_t j = i;
        while (j < msg.size() && !is_space(msg[j])) {
          ++j;
        }
        const std::string_view word = msg.substr(i, j - i);
        i = j;
        if (word.starts_with("rss=")) {
          if (auto v = parse_u64(word.substr(4))) {
            peak_rss = std::max(peak_rss, *v);
            continue;
          }
        }
        if (word.starts_with("cache=")) {
          if (auto v = parse_u64(word.substr(6))) {
            last_cache = *v;
          }
        }
      }
    } else if (level == "PERF") {
      // The last space divides name from time, since a name may hold spaces: "load image 12ms"
      // gives "load image" and 12.
      const auto last = msg.rfind(' ');
      if (last == std::string_view::npos) {
        continue;
      }
      const std::string_view op = msg.substr(0, last);
      std::string_view tail = msg.substr(last + 1);
      while (tail.ends_with("ms")) {
        tail.remove_suffix(2);
      }
      const auto ms = parse_u64(tail);
      if (!ms) {
        continue;
      }
      // The entry is created only once the time has parsed, so every operation in the map has a
      // count of at least 1 and the average below never divides by zero.
      auto& s = ops[std::string(op)];
      s.count += 1;
      s.total += *ms;
      s.max = std::max(s.max, *ms);
    }
  }

  std::string out;
  out += "=== Vantrel debug log ===\n";
  out += fmt::format("app: {}   os: {}\n", app_version, os_name);
  if (entries == 0) {
    out += "(no entries \xE2\x80\x94 debug mode may have just been enabled)\n";
  }
  out += fmt::format("errors: {}   warnings: {}   panics: {}\n", errors, warnings, panics);
  // The rss value is printed as it was logged, while cache is taken as bytes and divided by 2^30:
  // cache=1610612736 shows as 1.50 GB.
  out += fmt::format("peak rss: {} MB   final cache: {:.2f} GB\n", peak_rss,
                     static_cast<double>(last_cache) / 1073741824.0);
  out += fmt::format("{:<24}{:>7}{:>9}{:>9}\n", "operation", "count", "avg ms", "max ms");
  for (const auto& [name, s] : ops) {
    // The average is a whole-number division that drops the rest: times of 3 and 4 ms show as 3.
    // Rows come out in name order, as the map keeps them.
    out += fmt::format("{:<24}{:>7}{:>9}{:>9}\n", name, s.count, s.total / s.count, s.max);
  }
  out += std::string(29, '=');
  out += "\n\n";
  out += log_text;
  return out;
}

void register_diagnostics_commands(shell::Router& router) {
  router.add("save_log", save_log);
  router.add("debug_set", debug_set);
  router.add("debug_clear", debug_clear);
  router.add("debug_log_append", debug_log_append);
  router.add("telemetry_event", telemetry_event);
  router.add("set_telemetry", set_telemetry);
}

}  // namespace app_lib::startup
