#pragma once
/// The develop session as the library and persistence commands see it,
/// registered as a managed state beside the session.

#include <memory>

#include "commands/library_session.hpp"
#include "session.hpp"

namespace app_lib::commands {

class SessionLibrary final : public LibrarySession {
 public:
  explicit SessionLibrary(std::shared_ptr<session::Session> session) : m_session(std::move(session)) {}

  /// Runs `import_compute` on the blocking pool and waits for it.
  [[nodiscard]] std::expected<ImportedFile, std::string> import_compute(const std::string& path) override;
  [[nodiscard]] std::string insert_imported(const std::string& id, const std::string& path,
                                            const ImportedFile& file) override;
  void replace_images(std::vector<catalog::CatalogImage> images) override;
  std::optional<std::string> remove_image(const std::string& id) override;
  void rename_image(const std::string& id, const std::string& path, const std::string& file_name) override;
  void set_thumbnail(const std::string& id, const std::string& thumbnail) override;
  /// Empty for an id that names no cache file (not one file-name component).
  [[nodiscard]] std::string cache_path(const std::string& id) override;
  std::uint64_t clear_qxcache() override;
  void drop_developed() override;
  void clear_auto_dust() override;

 private:
  std::shared_ptr<session::Session> m_session;
};

}  // namespace app_lib::commands
