/*
 * Implements LibrarySession in memory, so library commands can be tested without decoding an
 * image. Rows enter the map under their id through insert_imported or replace_images;
 * import_compute only builds the data and stores nothing, so its result has to be passed on to
 * insert_imported. Changes to an unknown id are silently ignored. Tests read the public map, the
 * log of clearing calls and the import counter directly, and nothing here locks, so calls must not
 * overlap.
 */
#pragma once
// A develop session reduced to what the library commands touch: a table of
// entries, a real cache folder and two auto-dust tables. It stands in until
// the develop session itself implements the interface.

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "catalog/session_interface.hpp"
#include "util/path_parts.hpp"

namespace catalog_test {

// Given to every successful import, so a thumbnail says nothing about the file that was read.
inline constexpr const char* PLACEHOLDER_THUMBNAIL =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

class MemorySession final : public app_lib::catalog::LibrarySession {
 public:
  struct Entry {
    std::string path;
    std::string file_name;
    std::string thumbnail;
    std::string metadata;  // JSON text
    // Starts false on insertion and on replacement. drop_developed only clears it, so a test that
    // needs true sets it on the entry.
    bool developed = false;
  };

  explicit MemorySession(std::filesystem::path cache_dir) : m_cache_dir(std::move(cache_dir)) {}

  // Counts the attempt before looking at import_error, so a forced failure still raises the
  // counter. A file whose size cannot be read is no failure: the size becomes 0.
  std::expected<app_lib::catalog::ImportedFile, std::string> import_compute(const std::string& path) override {
    ++imports;
    if (!import_error.empty()) {
      return std::unexpected(import_error);
    }
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    app_lib::catalog::ImportedFile file;
    file.thumbnail = PLACEHOLDER_THUMBNAIL;
    file.file_name = std::string(app_lib::util::path_parts::file_name(path).value_or("image"));
    // Doubled braces are how fmt writes a literal brace; the single pair takes the size.
    file.metadata_json = fmt::format(
        R"({{"camera":null,"lens":null,"iso":null,"shutter":null,"aperture":null,"width":0,"height":0,"file_size":{},"date":null,"note":null}})",
        ec ? 0 : size);
    return file;
  }

  std::string insert_imported(const std::string& id, const std::string& path,
                              const app_lib::catalog::ImportedFile& file) override {
    entries[id] = Entry{path, file.file_name, file.thumbnail, file.metadata_json, false};
    nlohmann::ordered_json entry{{"id", id},
                                 {"path", path},
                                 {"file_name", file.file_name},
                                 {"thumbnail", file.thumbnail},
                                 {"developed", false},
                                 {"auto_crop", nullptr}};
    return entry.dump();
  }

  void replace_images(std::vector<app_lib::catalog::CatalogImage> images) override {
    entries.clear();
    for (auto& image : images) {
      entries[image.id] = Entry{std::move(image.path), std::move(image.file_name), std::move(image.thumbnail),
                                std::move(image.metadata.text), false};
    }
  }

  std::optional<std::string> remove_image(const std::string& id) override {
    auto it = entries.find(id);
    if (it == entries.end()) {
      return std::nullopt;
    }
    // The copy has to come before erase, which destroys the string.
    std::string path = it->second.path;
    entries.erase(it);
    return path;
  }

  void rename_image(const std::string& id, const std::string& path, const std::string& file_name) override {
    if (auto it = entries.find(id); it != entries.end()) {
      it->second.path = path;
      it->second.file_name = file_name;
    }
  }

  void set_thumbnail(const std::string& id, const std::string& thumbnail) override {
    if (auto it = entries.find(id); it != entries.end()) {
      it->second.thumbnail = thumbnail;
    }
  }

  std::string cache_path(const std::string& id) override { return (m_cache_dir / (id + ".qxcache")).string(); }

  std::uint64_t clear_qxcache() override {
    calls.emplace_back("clear_qxcache");
    std::uint64_t freed = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(m_cache_dir, ec)) {
      if (entry.path().extension() == ".qxcache") {
        // The size is read before the removal and added only once remove reports success, so the
        // total covers files that are really gone. A missing folder ends the loop at once and
        // gives 0.
        const auto size = entry.file_size(ec);
        if (std::filesystem::remove(entry.path(), ec)) {
          freed += size;
        }
      }
    }
    return freed;
  }

  void drop_developed() override {
    calls.emplace_back("drop_developed");
    for (auto& [id, entry] : entries) {
      entry.developed = false;
    }
  }

  void clear_auto_dust() override { calls.emplace_back("clear_auto_dust"); }

  std::map<std::string, Entry> entries;
  std::vector<std::string> calls;
  std::string import_error;
  int imports = 0;

 private:
  std::filesystem::path m_cache_dir;
};

}  // namespace catalog_test
