#pragma once
/// Crash-safe file operations of the roll code, and the small naming helpers
/// its callers share. Every file a roll gets goes through these, so that a
/// crash, a full disk or a second writer never leaves a partial file under a
/// final name and never overwrites anything by accident:
///
/// - `write_new` writes an unnamed (or hidden) temporary in the target's
///   folder, syncs it, links it to the final name only if that name is free,
///   and syncs the folder;
/// - `replace_file` has a writer produce a complete hidden temporary
///   ".NAME.tmp" beside the target and renames it over the target;
/// - `move_file` never replaces a destination, and across file systems
///   copies into a synced temporary that is linked into place before the
///   source is removed.
///
/// Errors are texts; an operating-system failure reads "{path}: {error}"
/// where {error} is "No such file or directory (os error 2)" and the like.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace app_lib::roll {

namespace fs = std::filesystem;

using Done = std::expected<void, std::string>;

/// A writer makes a complete file at the path it is given (exclusively,
/// never replacing anything) and reports success or an error text.
using Writer = std::function<Done(const fs::path&)>;

/// An open file descriptor, closed on destruction.
class File {
 public:
  File() = default;
  explicit File(int fd) : m_fd(fd) {}
  File(File&& o) noexcept : m_fd(o.m_fd) { o.m_fd = -1; }
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();
  [[nodiscard]] int fd() const noexcept { return m_fd; }
  [[nodiscard]] bool is_open() const noexcept { return m_fd >= 0; }
  /// Closes now; the error is the operating system's text.
  Done close();

 private:
  int m_fd = -1;
};

/// Opens `path` for writing, created exclusively (nothing may exist there,
/// not even a link), mode 0666 before the umask, close-on-exec.
/// Error: "{path}: {error}".
[[nodiscard]] std::expected<File, std::string> create_new(const fs::path& path);

/// Writes `bytes` to a new file at `path` that appears only once complete and
/// synced; an existing file is never touched ("{path}: File exists (os error
/// 17)"). Errors: "{path}: {error}", with "failed to write whole buffer"
/// for a write that made no progress.
[[nodiscard]] Done write_new(const fs::path& path, std::span<const std::uint8_t> bytes);
[[nodiscard]] Done write_new(const fs::path& path, std::string_view bytes);

/// The hidden temporary `replace_file` uses beside `target`: ".NAME.tmp".
[[nodiscard]] fs::path replace_temp(const fs::path& target);

/// Replaces `target` with what `writer` makes: a stale temporary is removed,
/// the writer fills the temporary, and a rename puts it over the target.
/// Until that rename the old target is untouched. Errors: the writer's text,
/// or "{target}: {error}" for the rename.
[[nodiscard]] Done replace_file(const fs::path& target, const Writer& writer);

/// Moves `from` to `to` without ever replacing a file at `to` ("{to}
/// already exists; refusing to overwrite"). Across file systems the bytes
/// are copied into a synced temporary in the destination folder, linked into
/// place, and the source is removed last. Errors: "{from}: {error}" or
/// "{to}: {error}".
[[nodiscard]] Done move_file(const fs::path& from, const fs::path& to);

/// Copies the file at `from` to a new file at `to` that appears only once
/// complete and synced, never replacing anything. Errors: "{from}: {error}"
/// when the source cannot be opened or read, "{to}: {error}" otherwise
/// ("{to}: File exists (os error 17)" for a taken name).
[[nodiscard]] Done copy_new(const fs::path& from, const fs::path& to);

/// Puts the complete file at `temp` (in the same folder) under the name
/// `dest` only if that name is free, removing `temp` afterwards, and syncs
/// the folder. Error: "{dest} already exists; refusing to overwrite", or
/// "{dest}: {error}".
[[nodiscard]] Done link_into_place(const fs::path& temp, const fs::path& dest);

/// Syncs a folder so that names created or removed in it persist.
[[nodiscard]] Done sync_dir(const fs::path& dir);

/// The first of folder/stem.ext, folder/"stem 2".ext, "stem 3", ... that does
/// not exist (ext empty: no extension). Only a candidate.
[[nodiscard]] fs::path free_path(const fs::path& folder, std::string_view stem, std::string_view ext);

/// A user's title made usable as a file or folder name: "/", ":", "\" and
/// control characters become "-", white space trimmed, leading dots dropped,
/// at most 120 characters; "Photo" when nothing is left.
[[nodiscard]] std::string safe_name(std::string_view title);

/// Whether `text` holds a control character (U+0000 to U+001F, U+007F to
/// U+009F), which no name the user sees should carry.
[[nodiscard]] bool has_control_character(std::string_view text);

/// `text` without Unicode white space at either end.
[[nodiscard]] std::string trim_space(std::string_view text);

/// The SHA-256 of a file's bytes as 64 lower-case hex digits.
[[nodiscard]] std::expected<std::string, std::string> sha256_file(const fs::path& path);

/// The current UTC time as "YYYY-MM-DDTHH:MM:SSZ".
[[nodiscard]] std::string utc_now();
/// The same text for a number of seconds since 1970 (negative counts as 0).
[[nodiscard]] std::string utc_text(std::int64_t seconds);

/// `path` relative to `root` with "/" between components when `root` leads
/// it, else the whole path; invalid UTF-8 replaced.
[[nodiscard]] std::string rel(const fs::path& root, const fs::path& path);

/// A path as text, invalid UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string path_text(const fs::path& path);

/// "{path}: {error}" for an error number.
[[nodiscard]] std::string path_error(const fs::path& path, int errnum);

/// Time the process has spent in the file and folder syncs of this module,
/// in nanoseconds (for the benchmarks).
[[nodiscard]] std::uint64_t sync_nanoseconds();

/// Test seam: the steps of the writes and moves above, in the order they
/// happen. A hook set here runs before each step and may fail it with an
/// error number (as a full disk or a crash would), or kill the process.
enum class Step : std::uint8_t {
  create,     ///< creating a temporary or a new file
  write,      ///< each write of file bytes
  sync_file,  ///< syncing a file
  link,       ///< linking or renaming into place
  unlink,     ///< removing a temporary or a moved source
  sync_dir,   ///< syncing a folder
};
/// Returns 0 to go on, or an error number that the step fails with.
using FaultHook = std::function<int(Step, const fs::path&)>;
/// Installs a hook for the whole process (none to remove it). For tests.
void set_fault_hook(FaultHook hook);

}  // namespace app_lib::roll
