/*
 * Carries out library requests by steering three places that hold an image: the catalog's stored
 * rows, the session's entries in memory, and files on disk. Import and moves write the catalog
 * first and touch the session only once that succeeded, because the catalog supplies the id the
 * session needs. Deletion starts with the session, which hands back the path needed later for the
 * Trash. Moves and deletion log a catalog failure and carry on, while the other catalog writes
 * return it as the answer.
 */
#include "catalog/library.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include "util/files.hpp"
#include "record/json.hpp"
#include "record/writer.hpp"
#include "util/os_error.hpp"
#include "util/path_parts.hpp"
#include "platform/opener.hpp"
#include "util/utf8.hpp"
#include "shell/command_error.hpp"
#include "util/try.hpp"

namespace app_lib::catalog {

namespace {


std::int64_t seconds_since_epoch() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  // A clock set before 1970 gives a negative count, which is stored as 0.
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

// The absolute path with every link and "." or ".." resolved.
std::expected<std::string, std::string> canonical_path(const std::string& path) {
  // Given a null buffer, realpath allocates the result with malloc, so it has to be released with
  // free, not delete.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) {
    return std::unexpected(util::os_error::text(errno));
  }
  return std::string(resolved.get());
}

}  // namespace

shell::JsonAnswer import_image(catalog::Catalog& catalog, LibrarySession& session, const shell::PerfLog& perf,
                        const std::string& path) {
  const auto start = std::chrono::steady_clock::now();
  // An empty sentence means the path passed; a refusal returns before any decoding starts.
  if (std::string refused = util::not_regular_file(path); !refused.empty()) {
    return std::unexpected(std::move(refused));
  }
  // Turns an exception from the import into an error value, so that a file that fails to decode
  // yields an answer and leaves catalog and session unchanged.
  const auto compute = [&]() -> std::expected<ImportedFile, std::string> {
    try {
      return session.import_compute(path);
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  };
  APP_TRY(computed, compute());
  auto id = catalog.upsert_image(path, computed->file_name, computed->metadata_json, computed->thumbnail,
                                 seconds_since_epoch());
  if (!id) {
    return std::unexpected(std::move(id.error().message));
  }
  // Filed under the id the catalog returned, so both sides name the image alike.
  std::string entry = session.insert_imported(*id, path, *computed);
  if (perf) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    perf(fmt::format("import_image {}ms", ms.count()));
  }
  return entry;
}

shell::JsonAnswer library_follow_moves(catalog::Catalog& catalog, LibrarySession& session,
                                const std::vector<std::pair<std::string, std::string>>& moves) {
  record::Writer answer(false);
  answer.begin_array();
  for (const auto& [old_path, new_path] : moves) {
    // The name is the last part of the new path, "b.tif" for "/a/b.tif"; a path without one is
    // used whole.
    const std::string file_name(util::path_parts::file_name(new_path).value_or(new_path));
    auto id = catalog.move_image(old_path, new_path, file_name);
    if (!id) {
      std::fprintf(stderr, "[catalog] move_image failed for %s: %s\n", old_path.c_str(), id.error().message.c_str());
      continue;
    }
    // Success with an empty id means no image was moved, so the session stays as it is and the
    // pair is left out of the answer.
    if (!*id) {
      continue;
    }
    session.rename_image(**id, new_path, file_name);
    answer.begin_object();
    answer.key("id");
    answer.string(**id);
    answer.key("path");
    answer.string(new_path);
    answer.key("file_name");
    answer.string(file_name);
    answer.end_object();
  }
  answer.end_array();
  return answer.take();
}

shell::JsonAnswer delete_image(catalog::Catalog& catalog, LibrarySession& session, const std::string& id,
                        bool delete_file) {
  // The path has to be taken here: once the entry is gone, nothing below could look it up.
  const std::optional<std::string> path = session.remove_image(id);
  if (auto ok = catalog.delete_image(id); !ok) {
    std::fprintf(stderr, "[catalog] delete_image failed for %s: %s\n", id.c_str(), ok.error().message.c_str());
  }
  // A cache file that was never written is no failure.
  (void)::unlink(session.cache_path(id).c_str());
  if (!delete_file) {
    return shell::NULL_ANSWER;
  }
  // Tested only now, so an id unknown to the session still has its row and cache file removed, and
  // is an error only when the file itself was to go.
  if (!path) {
    return std::unexpected(std::string("unknown image"));
  }
  // Fails when the file no longer exists; the image has left the library by then, and only the
  // error is answered.
  APP_TRY(absolute, canonical_path(*path));
  APP_TRY_VOID(platform::move_to_trash(*absolute));
  return shell::NULL_ANSWER;
}

shell::JsonAnswer save_thumbnail(catalog::Catalog& catalog, LibrarySession& session, const std::string& id,
                          const std::string& thumbnail) {
  session.set_thumbnail(id, thumbnail);
  if (auto ok = catalog.update_thumbnail(id, thumbnail); !ok) {
    return std::unexpected(std::move(ok.error().message));
  }
  return shell::NULL_ANSWER;
}

shell::JsonAnswer invalidate_thumbnails(catalog::Catalog& catalog, const std::vector<std::string>& ids) {
  if (auto ok = catalog.invalidate_thumbnails(ids); !ok) {
    return std::unexpected(std::move(ok.error().message));
  }
  return shell::NULL_ANSWER;
}

shell::JsonAnswer reset_all_data(catalog::Catalog& catalog, LibrarySession& session) {
  // The catalog goes first: if it fails, the cache files are still in place.
  if (auto ok = catalog.reset_content(); !ok) {
    return std::unexpected(std::move(ok.error().message));
  }
  (void)session.clear_qxcache();
  return shell::NULL_ANSWER;
}

shell::JsonAnswer clear_image_cache(LibrarySession& session) {
  const std::uint64_t freed = session.clear_qxcache();
  session.drop_developed();
  session.clear_auto_dust();
  // A bare decimal number is already valid JSON, so it needs no writer.
  return std::to_string(freed);
}

std::expected<void, int> collect_files(const std::string& dir, std::vector<std::string>& files) {
  // Each stream stays open while its subfolders are walked, so a walk four folders deep holds four
  // at once.
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) {
    return std::unexpected(errno);
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      break;  // the end, or an entry the listing failed to deliver
    }
    const std::string_view name(entry->d_name);
    // Following these would walk the same folder, or its parent, without end.
    if (name == "." || name == "..") {
      continue;
    }
    unsigned char type = entry->d_type;
    std::string path = util::path_parts::join(dir, name);
    // Some file systems do not report the type in the listing. Then lstat is asked, not stat, so
    // that a link counts as a link and not as its target.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) {
        continue;
      }
      // DT_LNK stands here for everything that is neither file nor folder; it only has to match
      // neither branch below.
      type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_LNK;
    }
    if (type == DT_REG) {
      // The whole path is tested, so a folder with an invalid name rules out every file beneath it
      // too.
      if (util::utf8::valid(path)) {
        files.push_back(std::move(path));
      }
    } else if (type == DT_DIR) {
      (void)collect_files(path, files);
    }
    // Links, devices, pipes and sockets are not followed or listed.
  }
  ::closedir(stream);
  return {};
}

shell::JsonAnswer list_dir_files(const std::string& dir) {
  std::vector<std::string> files;
  if (auto ok = collect_files(dir, files); !ok) {
    return std::unexpected(util::os_error::text(ok.error()));
  }
  // The listing comes in no set order. Capitals sort before small letters: "B.tif" precedes
  // "a.tif".
  std::stable_sort(files.begin(), files.end());
  return record::to_text(files);
}

shell::JsonAnswer paths_exist(const std::vector<std::string>& paths) {
  std::vector<bool> answer;
  answer.reserve(paths.size());
  for (const std::string& path : paths) {
    // Answers keep the order of the paths, which is how the caller matches them up.
    answer.push_back(util::path_exists(path));
  }
  return record::to_text(answer);
}

shell::JsonAnswer unique_path(const std::string& path) {
  if (!util::path_exists(path)) {
    return record::to_text(path);
  }
  const std::optional<std::string_view> name = util::path_parts::file_name(path);
  const util::path_parts::StemAndExtension parts =
      name ? util::path_parts::split_extension(*name) : util::path_parts::StemAndExtension{};
  const std::optional<std::string_view> dir = util::path_parts::parent(path);
  constexpr int MAX_SUFFIX = 9999;
  for (int n = 1; n <= MAX_SUFFIX; ++n) {
    // With "scan.tif" and "scan (1).tif" taken, n = 2 gives "scan (2).tif"; a name without
    // extension gives "scan (1)".
    const std::string candidate_name = parts.extension ? fmt::format("{} ({}).{}", parts.stem, n, *parts.extension)
                                                       : fmt::format("{} ({})", parts.stem, n);
    std::string candidate = dir ? util::path_parts::join(*dir, candidate_name) : candidate_name;
    // Nothing is created, so the name is free only as of this test and is not reserved for the
    // caller.
    if (!util::path_exists(candidate)) {
      return record::to_text(candidate);
    }
  }
  // Reached when all 9999 suffixes are taken; the answer is then the original path, which exists.
  return record::to_text(path);
}

}  // namespace app_lib::catalog
