#pragma once
/// The files of the learned models in the application data folder: the ONNX
/// Runtime library and the upscaler model in "upscaler/", the dust detector
/// and the inpainter in "autodust/". A feature counts as installed only when
/// its files are exactly the ones this build was made for (whole-file
/// SHA-256, 64 lower-case hexadecimal digits).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace app_lib::models::assets {

/// One file of a feature: its name inside its folder, the digest of the file
/// as distributed, and its size in bytes (the status commands add them up).
struct Asset {
  std::string_view folder;
  std::string_view file;
  std::string_view digest;
  std::uint64_t size = 0;
  /// The size of the trusted file the digest is of, 0 when not known (the
  /// distributed size above may be another platform's file).
  std::uint64_t trusted_bytes = 0;
};

inline constexpr std::string_view UPSCALER_DIR = "upscaler";
inline constexpr std::string_view AUTODUST_DIR = "autodust";
/// The runtime library (used by all three features) sits in the upscaler's
/// folder.
inline constexpr std::string_view RUNTIME_FILE = "libonnxruntime.so.1";
inline constexpr std::string_view UPSCALER_FILE = "realesr-general-x4v3.onnx";
inline constexpr std::string_view DETECTOR_FILE = "detector.onnx";
inline constexpr std::string_view MIGAN_FILE = "migan.onnx";

/// The digests a caller accepts for the four files. The built-in set is
/// `expected_digests()`; tests hand in their own.
struct ModelDigests {
  std::string_view detector;
  std::string_view migan;
  std::string_view upscaler;
  std::string_view runtime;
  /// The sizes in bytes of the files those digests are of; 0 when not
  /// known (the size is then not compared).
  std::uint64_t detector_bytes = 0;
  std::uint64_t migan_bytes = 0;
  std::uint64_t upscaler_bytes = 0;
  std::uint64_t runtime_bytes = 0;
};

/// The digests of the files this build accepts (configuration constants of
/// the build; a digest left empty matches no file).
[[nodiscard]] const ModelDigests& expected_digests() noexcept;

/// The four files with the built-in digests and their distributed sizes.
[[nodiscard]] const Asset& runtime_asset() noexcept;
[[nodiscard]] const Asset& upscaler_asset() noexcept;
[[nodiscard]] const Asset& detector_asset() noexcept;
[[nodiscard]] const Asset& migan_asset() noexcept;

/// Where an asset lives under the data folder.
[[nodiscard]] std::filesystem::path path_of(const std::filesystem::path& data_dir, const Asset& asset);

/// SHA-256 of the bytes: 64 lower-case hexadecimal digits.
[[nodiscard]] std::string sha256_hex(std::span<const std::uint8_t> bytes);
/// The SHA-256 digest of a whole file in lower-case hexadecimal; none when
/// it cannot be read.
[[nodiscard]] std::optional<std::string> file_sha256(const std::filesystem::path& path);
/// True when the whole file could be read and its digest equals `expected`
/// exactly (same length, same characters: an upper-case text never matches).
/// A file is only read when a digest is given and, with `expected_bytes`
/// other than 0, its size is that; a digest once computed is remembered for
/// the file's (device, inode, size, modification time), so a file that has
/// not changed is not read again.
[[nodiscard]] bool file_ok(const std::filesystem::path& path, std::string_view expected,
                           std::uint64_t expected_bytes = 0);
/// `file_ok` of an asset under the data folder with its trusted digest and size.
[[nodiscard]] bool asset_ok(const std::filesystem::path& data_dir, const Asset& asset);

/// True when the runtime library file exists; it is neither read nor checked.
[[nodiscard]] bool runtime_present(const std::filesystem::path& data_dir);

/// True when the dust features can run: the runtime is present, then the
/// detector, then the inpainter match their digests (stopping at the first
/// false), through `file_ok`. Never fails.
[[nodiscard]] bool installed(const std::filesystem::path& data_dir);
/// The same against given digests.
[[nodiscard]] bool installed(const std::filesystem::path& data_dir, const ModelDigests& digests);

}  // namespace app_lib::models::assets
