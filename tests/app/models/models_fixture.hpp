#pragma once
// A data folder for the learned models: the pinned ONNX Runtime library that
// scripts/setup fetched, and tiny stand-in models made at test time with
// Debian's python3-onnx (tests/app/models/make_models.py).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "models/autodust_assets.hpp"
#include "support/temp_dir.hpp"

namespace models_test {

inline std::filesystem::path source_dir() {
  const char* s = std::getenv("VANTREL_SOURCE_DIR");
  return s != nullptr ? std::filesystem::path(s) : std::filesystem::path(".");
}

inline std::filesystem::path runtime_library() {
  return source_dir() / ".deps" / "onnxruntime" / "1.30.0" / "libonnxruntime.so.1";
}

/// Writes the stand-in models into `dir` (detector, migan, migan_small,
/// upscaler_x4, upscaler_x2, upscaler_grey, each "<name>.onnx").
inline void make_models(const std::filesystem::path& dir) {
  const std::string cmd = "/usr/bin/python3 '" + (source_dir() / "tests/app/models/make_models.py").string() + "' '" +
                          dir.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

/// Puts the runtime library into `data`/upscaler, and the named stand-ins
/// in the places of the real models.
inline void install(const std::filesystem::path& data, const std::filesystem::path& made,
                    const std::string& upscaler = "upscaler_x4", const std::string& migan = "migan") {
  namespace fs = std::filesystem;
  ASSERT_TRUE(fs::exists(runtime_library())) << "run scripts/setup: " << runtime_library();
  fs::create_directories(data / "upscaler");
  fs::create_directories(data / "autodust");
  fs::copy_file(runtime_library(), data / "upscaler" / app_lib::models::assets::RUNTIME_FILE,
                fs::copy_options::overwrite_existing);
  fs::copy_file(made / (upscaler + ".onnx"), data / "upscaler" / app_lib::models::assets::UPSCALER_FILE,
                fs::copy_options::overwrite_existing);
  fs::copy_file(made / "detector.onnx", data / "autodust" / app_lib::models::assets::DETECTOR_FILE,
                fs::copy_options::overwrite_existing);
  fs::copy_file(made / (migan + ".onnx"), data / "autodust" / app_lib::models::assets::MIGAN_FILE,
                fs::copy_options::overwrite_existing);
}

}  // namespace models_test
