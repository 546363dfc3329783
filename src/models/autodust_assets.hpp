#pragma once
/// The files of the learned dust models in the application data folder:
/// the ONNX Runtime library in "upscaler/", the detector and the inpainter
/// in "autodust/". Models count as installed only when their contents are
/// exactly the files the program was built for.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace app_lib::models::assets {

/// The runtime library, inside the data folder's "upscaler" folder.
inline constexpr std::string_view RUNTIME_FILE = "libonnxruntime.so";
inline constexpr std::string_view DETECTOR_FILE = "detector.onnx";
inline constexpr std::string_view MIGAN_FILE = "migan.onnx";

/// The whole-file SHA-256 digests (64 lower-case hexadecimal digits) the
/// two model files must have.
struct ModelDigests {
  std::string_view detector;
  std::string_view migan;
};

/// The digests of the models this build accepts. No model files have been
/// chosen for this build yet, so no file matches them.
[[nodiscard]] const ModelDigests& expected_digests() noexcept;

/// The SHA-256 digest of a whole file in lower-case hexadecimal; none when
/// it cannot be read.
[[nodiscard]] std::optional<std::string> file_sha256(const std::filesystem::path& path);

/// True when the runtime library exists and both model files exist with the
/// expected digests. Reads and hashes both model files on every call; any
/// missing or unreadable file gives false.
[[nodiscard]] bool installed(const std::filesystem::path& data_dir);
/// The same against given digests.
[[nodiscard]] bool installed(const std::filesystem::path& data_dir, const ModelDigests& digests);

}  // namespace app_lib::models::assets
