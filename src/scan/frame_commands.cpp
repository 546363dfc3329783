// Importing, editing, removing and adopting frames, and saving a roll.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "shell/app.hpp"
#include "record/json.hpp"
#include "record/record.hpp"
#include "platform/opener.hpp"
#include "roll/produce.hpp"
#include "roll/save.hpp"
#include "scan/event_log.hpp"
#include "scan/frames.hpp"
#include "scan/friendly.hpp"
#include "scan/text.hpp"
#include "util/utf8.hpp"
#include "util/try.hpp"

namespace app_lib::scan {

namespace fs = std::filesystem;
namespace j = record;

namespace {

// Both keys are required, so an entry without a frame or a name is refused while the arguments are
// read, before a save starts.
constexpr auto photo_name_table =
    j::record<PhotoName>("PhotoName", j::required("frame", &PhotoName::frame), j::required("name", &PhotoName::name));

std::expected<roll::Roll, std::string> open_roll(std::string_view text) {
  APP_TRY(folder, folder_arg(text));
  return roll::Roll::open_or_create(*folder);
}

// "{path}: {reason}" unless the path names a regular file.
std::expected<fs::path, std::string> regular_file(std::string_view text) {
  auto file = regular_file_arg(text);
  if (!file) {
    return std::unexpected(fmt::format("{}: {}", lossy_utf8(text), file.error()));
  }
  return file;
}

// Stops at the first failure; files before it are already in the trash and stay there.
std::expected<void, std::string> trash_all(const std::vector<fs::path>& paths) {
  for (const auto& p : paths) {
    APP_TRY_VOID(platform::move_to_trash(p));
  }
  return {};
}

// realpath follows symbolic links and removes dot parts, so two spellings of one folder compare
// equal. It needs the path to exist; otherwise the answer is none.
std::optional<fs::path> resolved(const fs::path& p) {
  // With a null buffer realpath allocates the text with malloc, so it has to be released with
  // free, not delete.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(p.c_str(), nullptr), &std::free);
  if (!resolved) {
    return std::nullopt;
  }
  return fs::path(resolved.get());
}

// Compares whole components, not characters: /a/roll2 doesn't start with /a/roll, while /a/roll/x
// does, and a path starts with itself.
bool starts_with_path(const fs::path& whole, const fs::path& prefix) {
  auto w = whole.begin();
  for (auto p = prefix.begin(); p != prefix.end(); ++p, ++w) {
    if (w == whole.end() || *w != *p) {
      return false;
    }
  }
  return true;
}

std::expected<ScannedFrame, std::string> import_blocking(std::string_view roll_arg, std::string_view path_arg) {
  auto roll = open_roll(roll_arg);
  if (!roll) {
    return std::unexpected(fmt::format("Couldn't use the folder {}: {}", lossy_utf8(roll_arg), roll.error()));
  }
  // Only a regular file is opened: a pipe or a device would block the copy.
  APP_TRY(path, regular_file(path_arg));
  APP_TRY(frame, roll::import_scan(*roll, *path));
  // Frame number and size travel beside the JSON so that import_into_roll can log them without
  // parsing it.
  return ScannedFrame{scan_result(*roll, *frame, roll->orientation()), frame->frame, frame->width, frame->height};
}

// Clears what a successful save left in the working roll. Failures to trash are ignored, since the
// photos are already in their new place.
void tidy_up(const fs::path& unsaved, const roll::Roll& roll, const roll::SavedRoll& saved,
             const std::vector<PhotoName>& names) {
  if (!may_trash_leftovers(unsaved, roll.root(), saved.folder)) {
    return;
  }
  const auto frames = roll::roll_frames(roll).value_or(std::vector<std::uint32_t>{});
  std::set<std::uint32_t> named;
  for (const auto& n : names) {
    named.insert(n.frame);
  }
  // With frames 1, 2 and 3 in the roll and names for 1 and 3, this is false: the roll stays and
  // just the remaining files of 1 and 3 go. Names for all three send the whole folder to the
  // trash.
  const bool all_saved = std::ranges::all_of(frames, [&](std::uint32_t f) { return named.contains(f); });
  if (all_saved) {
    (void)platform::move_to_trash(roll.root());
    return;
  }
  for (const auto& n : names) {
    const auto files = roll::frame_files(roll, n.frame);
    if (!files.empty()) {
      (void)trash_all(files);
    }
  }
}

}  // namespace

APP_LIB_JSON_DEFINE(PhotoName, photo_name_table)

std::expected<ScanResultJson, std::string> import_into_roll(shell::AppHandle& app, std::string_view roll,
                                                            std::string_view path) {
  auto result = import_blocking(roll, path);
  if (!result) {
    // The log gets the raw reason, the caller the wording of friendly_import_error.
    record(app, fmt::format("import: FAILED — {}", result.error()));
    return std::unexpected(friendly_import_error(path, result.error()));
  }
  record(app, fmt::format("import: ok frame {}, {}x{}", result->frame, result->width, result->height));
  return std::move(result->json);
}

std::expected<ScanResultJson, std::string> edit_blocking(std::string_view roll_arg, std::uint32_t frame,
                                                         const roll::FrameEdits& edits) {
  auto roll = open_roll(roll_arg);
  if (!roll) {
    return std::unexpected(fmt::format("Couldn't use the folder {}: {}", lossy_utf8(roll_arg), roll.error()));
  }
  // Comes first: if the roll can't take the orientation, the frame isn't edited.
  APP_TRY_VOID(roll->set_orientation(edits));
  APP_TRY(result, roll::edit_frame(*roll, frame, edits));
  return scan_result(*roll, *result, roll::frame_edits(*roll, frame));
}

std::expected<void, std::string> remove_frame(std::string_view roll_arg, std::uint32_t frame) {
  APP_TRY(roll, open_roll(roll_arg));
  const auto files = roll::frame_files(*roll, frame);
  if (files.empty()) {
    return {};
  }
  if (auto trashed = trash_all(files); !trashed) {
    return std::unexpected(fmt::format("Couldn't remove the scan: {}", trashed.error()));
  }
  return {};
}

std::expected<ScanResultJson, std::string> adopt_advanced_photo(std::string_view roll_arg, std::uint32_t frame,
                                                                std::string_view jpeg, std::string_view tiff,
                                                                const std::string& library_id) {
  APP_TRY(roll, open_roll(roll_arg));
  APP_TRY(jpeg_path, regular_file(jpeg));
  // Both files are checked before adopt_photos runs, so a bad TIFF path can't leave just the JPEG
  // adopted.
  APP_TRY(tiff_path, regular_file(tiff));
  APP_TRY_VOID(roll::adopt_photos(*roll, frame, *jpeg_path, *tiff_path, library_id));
  return photo_result(*roll, frame);
}

// True only for a roll directly inside the unsaved folder that doesn't contain the target. For
// unsaved /u and roll /u/r, target /p/t gives true, but /u/r/t gives false, as the new photos
// would go to the trash with the roll. A roll at /p/r is kept whatever the target. A path that
// doesn't resolve also gives false.
bool may_trash_leftovers(const fs::path& unsaved, const fs::path& roll, const fs::path& target) {
  const auto roll_c = resolved(roll);
  const auto target_c = resolved(target);
  if (!roll_c || !target_c) {
    return false;
  }
  const bool inside = starts_with_path(*target_c, *roll_c);
  const auto unsaved_c = resolved(unsaved);
  if (!unsaved_c) {
    return false;
  }
  return roll_c->parent_path() == *unsaved_c && !inside;
}

std::expected<std::string, std::string> save_roll_blocking(shell::AppHandle& app, const fs::path& unsaved,
                                                           std::string_view roll_arg, std::string_view parent,
                                                           const std::string& roll_name,
                                                           const std::vector<PhotoName>& names,
                                                           roll::PhotoFormat format, bool keep_originals) {
  APP_TRY(roll, open_roll(roll_arg));
  auto failed = [&app](const std::string& raw) -> std::unexpected<std::string> {
    record(app, fmt::format("save: FAILED — {}", raw));
    return std::unexpected(friendly_save_error(raw));
  };
  auto parent_dir = folder_arg(parent);
  if (!parent_dir) {
    return failed(fmt::format("{}: {}", lossy_utf8(parent), parent_dir.error()));
  }
  std::vector<roll::PhotoRequest> requests;
  requests.reserve(names.size());
  for (const auto& n : names) {
    requests.emplace_back(n.frame, n.name);
  }
  auto saved = roll::save_roll(*roll, *parent_dir, roll_name, requests, format, keep_originals);
  if (!saved) {
    return failed(saved.error());
  }
  // Runs only after save_roll has succeeded: on failure save_roll moves the files back and needs
  // the working roll in place. The saved folder exists by now, which may_trash_leftovers needs to
  // resolve it.
  tidy_up(unsaved, *roll, *saved, names);
  // JSON text has to be UTF-8, but file names needn't be, so the folder and both lists are tested
  // before to_text; one bad path is enough to refuse.
  bool valid = util::utf8::valid(saved->folder.native());
  for (const auto* list : {&saved->photos, &saved->originals}) {
    for (const auto& p : *list) {
      valid = valid && util::utf8::valid(p.native());
    }
  }
  if (!valid) {
    return std::unexpected(std::string("path contains invalid UTF-8 characters"));
  }
  return j::to_text(*saved);
}

}  // namespace app_lib::scan
