#pragma once
/// The develop session as the library and persistence commands see it,
/// registered as a managed state beside the session.

#include <memory>

#include "catalog/session_interface.hpp"
#include "develop/session.hpp"

namespace app_lib::develop {

class SessionLibrary final : public catalog::LibrarySession {
 public:
  explicit SessionLibrary(std::shared_ptr<develop::Session> session) : m_session(std::move(session)) {}

  /// Runs `import_compute` on the blocking pool and waits for it.
  [[nodiscard]] std::expected<catalog::ImportedFile, std::string> import_compute(const std::string& path) override;
  [[nodiscard]] std::string insert_imported(const std::string& id, const std::string& path,
                                            const catalog::ImportedFile& file) override;
  void replace_images(std::vector<catalog::CatalogImage> images) override;
  [[nodiscard]] std::unordered_map<std::string, util::SharedText> held_thumbnails() override;
  std::optional<std::string> remove_image(const std::string& id) override;
  void rename_image(const std::string& id, const std::string& path, const std::string& file_name) override;
  void set_thumbnail(const std::string& id, const std::string& thumbnail) override;
  /// Empty for an id that names no cache file (not one file-name component).
  [[nodiscard]] std::string cache_path(const std::string& id) override;
  std::uint64_t clear_qxcache() override;
  void settle_cache_writes() override;
  void drop_developed() override;
  void clear_auto_dust() override;

 private:
  std::shared_ptr<develop::Session> m_session;
};

}  // namespace app_lib::develop
