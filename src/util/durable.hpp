#pragma once
/// Durable files: the files a roll gets, exports and saves are written,
/// replaced and moved through here, so that a crash, a full disk or a second
/// writer never leaves a partial file under a final name and never
/// overwrites anything by accident.
///
/// - `write_new` writes an unnamed (or hidden) temporary in the target's
///   folder, syncs it, links it to the final name only if that name is free,
///   and syncs the folder; `copy_new` does the same with another file's bytes;
/// - `replace_file` puts a complete, synced temporary over the target with a
///   rename and syncs the folder. It comes in two forms: with the bytes,
///   whole or in pieces (an export, an encoder's output, a developed-image
///   cache file: a random hidden temporary, permission bits kept, the
///   system's bare error texts) and with a writer (the roll's files:
///   ".NAME.tmp", "{path}: {error}" texts, the fault hook below);
///   `Replacement` is its bytes form for a file written while it is still
///   being made (an export's TIFF, strip by strip);
/// - `move_file` and `link_into_place` never replace a destination;
/// - `sync_dir` makes names created or removed in a folder persist;
/// - `write_all`, `read_some`, `read_full`, `pread_full` and `read_all` are
///   the write and read loops (interrupted and short calls retried) every other file
///   reader and writer shares.
///
/// Errors are texts; an operating-system failure reads "{path}: {error}"
/// where {error} is "No such file or directory (os error 2)" and the like,
/// unless a function says otherwise.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fd_io/loops.hpp"

namespace app_lib::util {

namespace fs = std::filesystem;

using Done = std::expected<void, std::string>;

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
  /// Closes now; the error is the operating system's text (an interrupted
  /// close counts as closed).
  Done close();
  /// Gives up the descriptor without closing it.
  [[nodiscard]] int release() noexcept {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
  }

 private:
  int m_fd = -1;
};

// ---- The loops ----

/// What `write_all` did: the bytes that went out and, when not all did, why
/// (`error` is the error number, or -1 for a write that made no progress).
/// The loops themselves are the shared ones of "fd_io/loops.hpp".
using Written = fd_io::Written;

/// Writes every byte of `bytes` to `fd`, retrying interrupted and short
/// writes. On failure errno is left as the failing write set it.
[[nodiscard]] Written write_all(int fd, std::span<const std::uint8_t> bytes);
[[nodiscard]] Written write_all(int fd, std::string_view bytes);

/// read(2) retried while interrupted: the byte count, 0 at the end of the
/// file, or -1 with errno set.
[[nodiscard]] ssize_t read_some(int fd, void* buffer, std::size_t size);

/// Reads until `size` bytes are in `buffer` or the file ends, retrying
/// interrupted and short reads: the byte count (short only at the end of the
/// file), or -1 with errno set.
[[nodiscard]] ssize_t read_full(int fd, void* buffer, std::size_t size);

/// `read_full` at `offset`, leaving the file position alone.
[[nodiscard]] ssize_t pread_full(int fd, void* buffer, std::size_t size, off_t offset);

/// Everything from `fd` to the end of the file. Error: the error number.
[[nodiscard]] std::expected<std::string, int> read_all(int fd);

// ---- Files that appear whole ----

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

/// Copies the file at `from` to a new file at `to` that appears only once
/// complete and synced, never replacing anything. Errors: "{from}: {error}"
/// when the source cannot be opened or read, "{to}: {error}" otherwise
/// ("{to}: File exists (os error 17)" for a taken name).
[[nodiscard]] Done copy_new(const fs::path& from, const fs::path& to);

// ---- Replacing a file ----

/// The error of a path whose bytes include a NUL.
inline constexpr const char* NUL_IN_PATH = "file name contained an unexpected NUL byte";
/// The error of a target that exists and is not a regular file (a folder
/// answers the system's "Is a directory (os error 21)" instead).
inline constexpr const char* NOT_REGULAR = "not a regular file";

/// The file the bytes will end up in: `path` itself for a new name or a
/// regular file, the file a symbolic link names, or the error above.
[[nodiscard]] std::expected<fs::path, std::string> checked_target(const fs::path& path);

/// Writes `bytes` to `path` through a synced temporary and a rename, never
/// exposing a half-written file: a failed or interrupted write leaves the
/// file that was there before untouched (an interrupted one may leave its
/// hidden temporary behind). Only where the folder takes no new file but the
/// file itself is writable is the file rewritten in place, as nothing else
/// can replace it.
///
/// The target must be a new name or a regular file (a symbolic link is
/// followed to the file it names); a folder, FIFO, device or socket is
/// refused, and so is a path with a NUL byte, which the system would cut
/// short at the NUL. A replaced file keeps its permission bits; a new one
/// gets 0666 less the umask. Errors are the system's texts without the path
/// ("No space left on device (os error 28)").
[[nodiscard]] Done replace_file(const fs::path& path, std::span<const std::uint8_t> bytes);

/// Bytes held in pieces, written in order as one file.
using Pieces = std::span<const std::span<const std::uint8_t>>;

/// `replace_file` of the bytes of `pieces`, one after the other: a file
/// written from several buffers without joining them first.
[[nodiscard]] Done replace_file(const fs::path& path, Pieces pieces);

/// `write_new` of the bytes of `pieces`, one after the other.
[[nodiscard]] Done write_new(const fs::path& path, Pieces pieces);

/// Where a file's bytes go while later ones are still being made: added in
/// order, with bytes already added rewritten where a header has to wait for
/// what follows it.
class ByteSink {
 public:
  ByteSink() = default;
  ByteSink(const ByteSink&) = delete;
  ByteSink& operator=(const ByteSink&) = delete;
  virtual ~ByteSink() = default;
  /// Adds `bytes` at the end of the file.
  [[nodiscard]] virtual Done append(std::span<const std::uint8_t> bytes) = 0;
  /// Writes `bytes` over bytes already appended, from `at` on.
  [[nodiscard]] virtual Done overwrite(std::uint64_t at, std::span<const std::uint8_t> bytes) = 0;

 protected:
  ByteSink(ByteSink&&) = default;
};

/// Makes a file's bytes into a sink; an error text of its own stops the file.
using Producer = std::function<Done(ByteSink&)>;

/// `write_new` of the bytes `make` gives its sink while it makes them: the
/// same unnamed temporary, syncs, link and errors (the fault hook sees each
/// write), and `make`'s own error text as it is.
[[nodiscard]] Done write_new(const fs::path& path, const Producer& make);

/// `replace_file` of bytes that come in order while later ones are still
/// being made: the temporary is created by `start` and takes each piece as
/// it comes, and `finish` syncs it and renames it over the target, syncing
/// the folder after. Until `finish` the target is untouched; a replacement
/// dropped unfinished, or failed, removes its temporary. Where the folder
/// takes no new file (`replace_file`'s in-place case) the bytes are held
/// until `finish` rewrites the file, so that an unfinished replacement still
/// leaves the target as it was. The same targets, permission bits and
/// error texts as `replace_file`; one caller at a time.
class Replacement final : public ByteSink {
 public:
  [[nodiscard]] static std::expected<Replacement, std::string> start(const fs::path& path);
  Replacement(Replacement&& o) noexcept;
  Replacement& operator=(Replacement&&) = delete;
  ~Replacement() override;

  [[nodiscard]] Done append(std::span<const std::uint8_t> bytes) override;
  [[nodiscard]] Done overwrite(std::uint64_t at, std::span<const std::uint8_t> bytes) override;
  /// Puts the file in place; once only, after which nothing is added.
  [[nodiscard]] Done finish();

 private:
  Replacement() = default;
  Done fail(std::string text);

  fs::path m_target;
  fs::path m_dir;
  fs::path m_temp;
  File m_file;
  std::optional<mode_t> m_keep_mode;
  /// The in-place case: the whole file, written by `finish`.
  std::optional<std::vector<std::uint8_t>> m_held;
  std::size_t m_written = 0;
  std::size_t m_writeback_from = 0;
  bool m_failed = false;
};

/// A writer makes a complete file at the path it is given (exclusively,
/// never replacing anything) and reports success or an error text.
using Writer = std::function<Done(const fs::path&)>;

/// The hidden temporary the writer form of `replace_file` uses beside
/// `target`: ".NAME.tmp".
[[nodiscard]] fs::path replace_temp(const fs::path& target);

/// Replaces `target` with what `writer` makes: a stale temporary is removed,
/// the writer fills the temporary, and a rename puts it over the target.
/// Until that rename the old target is untouched. Errors: the writer's text,
/// or "{target}: {error}" for the rename.
[[nodiscard]] Done replace_file(const fs::path& target, const Writer& writer);

// ---- Names and folders ----

/// Moves `from` to `to` without ever replacing a file at `to` ("{to}
/// already exists; refusing to overwrite"). Across file systems the bytes
/// are copied into a synced temporary in the destination folder, linked into
/// place, and the source is removed last. Errors: "{from}: {error}" or
/// "{to}: {error}".
[[nodiscard]] Done move_file(const fs::path& from, const fs::path& to);

/// Puts the complete file at `temp` (in the same folder) under the name
/// `dest` only if that name is free, removing `temp` afterwards, and syncs
/// the folder. Error: "{dest} already exists; refusing to overwrite", or
/// "{dest}: {error}".
[[nodiscard]] Done link_into_place(const fs::path& temp, const fs::path& dest);

/// Syncs a folder so that names created or removed in it persist.
[[nodiscard]] Done sync_dir(const fs::path& dir);

/// A path as text, invalid UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string path_text(const fs::path& path);

/// "{path}: {error}" for an error number.
[[nodiscard]] std::string path_error(const fs::path& path, int errnum);

/// Time the process has spent in the file and folder syncs of `write_new`,
/// `copy_new`, the writer form of `replace_file`, `move_file`,
/// `link_into_place` and `sync_dir`, in nanoseconds (for the benchmarks).
[[nodiscard]] std::uint64_t sync_nanoseconds();

/// Test seam: the steps of the writes and moves named just above, in the
/// order they happen. A hook set here runs before each step and may fail it
/// with an error number (as a full disk or a crash would), or kill the
/// process.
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

}  // namespace app_lib::util
