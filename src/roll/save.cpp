#include "roll/save.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "util/os_error.hpp"
#include "roll/files.hpp"
#include "util/durable.hpp"

namespace app_lib::roll {

namespace {

bool path_exists(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

/// The text after the last dot of a file name, or "tif" when it has none.
std::string scan_extension(const fs::path& scan) {
  const std::string name = scan.filename().native();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || util::path_text(fs::path(name)) != name) {
    return "tif";
  }
  return name.substr(dot + 1);
}

/// The file name without its last extension.
std::string stem_of(const fs::path& p) {
  const std::string name = util::path_text(p.filename());
  const std::size_t dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

struct Journal {
  std::vector<std::pair<fs::path, fs::path>> moves;
  /// Files the save wrote into the new roll (rewritten sidecars); their
  /// originals are still in the working roll.
  std::vector<fs::path> written;

  /// Removes the files written, puts every moved file back, newest first,
  /// then removes the new folders when they are empty.
  void undo(const std::vector<fs::path>& folders) {
    for (const fs::path& p : written) {
      (void)::unlink(p.c_str());
    }
    for (auto it = moves.rbegin(); it != moves.rend(); ++it) {
      (void)util::move_file(it->second, it->first);
    }
    for (const fs::path& dir : folders) {
      (void)::rmdir(dir.c_str());
    }
  }
};

/// Puts the frame's sidecar into the saved roll at `dest`, naming the scan
/// and the photo where the save put them. The rewritten copy is written new
/// (complete and synced before it appears) and the working roll's sidecar
/// stays until the whole save has succeeded, so an undo or a crash finds it
/// untouched. A sidecar that cannot be read is moved as it is.
util::Done save_sidecar(const fs::path& sidecar, const std::optional<std::string>& text, const fs::path& dest,
                        const std::string& scan, const std::array<std::string, 2>& photos, Journal& journal,
                        std::vector<fs::path>& leave) {
  if (!text) {
    if (auto moved = util::move_file(sidecar, dest); !moved) {
      return moved;
    }
    journal.moves.emplace_back(sidecar, dest);
    return {};
  }
  if (auto made = util::write_new(dest, saved_sidecar_text(*text, scan, photos)); !made) {
    return made;
  }
  journal.written.push_back(dest);
  leave.push_back(sidecar);
  return {};
}

}  // namespace

std::expected<SavedRoll, std::string> save_roll(const Roll& roll, const fs::path& parent, const std::string& roll_name,
                                                const std::vector<PhotoRequest>& photos, PhotoFormat format,
                                                bool keep_originals) {
  if (photos.empty()) {
    return std::unexpected(std::string("There are no photos to save."));
  }
  const bool jpeg = format == PhotoFormat::Jpeg;
  auto photo_of = [&](std::uint32_t frame) { return jpeg ? roll.photo_jpeg(frame) : roll.photo_tiff(frame); };
  for (const auto& [frame, title] : photos) {
    if (!path_exists(photo_of(frame)) || (keep_originals && !path_exists(roll.original_scan(frame)))) {
      return std::unexpected(fmt::format("Photo {} is missing from the scans.", frame));
    }
  }
  {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) {
      return std::unexpected(fmt::format("{}: {}", util::path_text(parent), util::os_error::text(ec.value())));
    }
  }
  const fs::path folder = free_path(parent, safe_name(roll_name), "");
  if (::mkdir(folder.c_str(), 0777) != 0) {
    return std::unexpected(util::path_error(folder, errno));
  }
  const fs::path negatives = folder / "Negatives";
  const fs::path sidecars = folder / ".vantrel";
  const std::vector<fs::path> made = {sidecars, negatives, folder};
  SavedRoll result;
  result.folder = folder;
  Journal journal;
  std::vector<fs::path> sidecars_left;
  auto fail = [&](std::string text) -> std::expected<SavedRoll, std::string> {
    journal.undo(made);
    return std::unexpected(std::move(text));
  };
  if (keep_originals) {
    for (const fs::path& dir : {negatives, sidecars}) {
      if (::mkdir(dir.c_str(), 0777) != 0) {
        return fail(util::path_error(dir, errno));
      }
    }
  }
  const std::string_view ext = jpeg ? "jpg" : "tif";
  for (const auto& [frame, title] : photos) {
    const fs::path source = photo_of(frame);
    const fs::path dest = free_path(folder, safe_name(title), ext);
    const std::string base = stem_of(dest);
    if (auto moved = util::move_file(source, dest); !moved) {
      return fail(moved.error());
    }
    journal.moves.emplace_back(source, dest);
    result.photos.push_back(dest);
    if (!keep_originals) {
      continue;
    }
    const fs::path scan = roll.original_scan(frame);
    const fs::path scan_dest = negatives / fmt::format("{}.{}", base, scan_extension(scan));
    if (auto moved = util::move_file(scan, scan_dest); !moved) {
      return fail(moved.error());
    }
    journal.moves.emplace_back(scan, scan_dest);
    result.originals.push_back(scan_dest);
    const fs::path sidecar = roll.sidecar(frame);
    if (path_exists(sidecar)) {
      std::array<std::string, 2> photos_now;  // TIFF, JPEG; only the saved one is in the new roll
      photos_now[jpeg ? 1 : 0] = rel(folder, dest);
      if (auto saved = save_sidecar(sidecar, read_sidecar_text(roll, frame), sidecars / (base + ".json"),
                                    rel(folder, scan_dest), photos_now, journal, sidecars_left);
          !saved) {
        return fail(saved.error());
      }
    }
  }
  // Nothing can fail any more: the working roll's copies of the rewritten
  // sidecars go now.
  for (const fs::path& p : sidecars_left) {
    (void)::unlink(p.c_str());
  }
  if (!sidecars_left.empty()) {
    (void)util::sync_dir(roll.sidecar_dir());
  }
  return result;
}

}  // namespace app_lib::roll
