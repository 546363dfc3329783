#pragma once
/// ONNX Runtime, loaded at run time from the application data folder through
/// its C interface. No header of the runtime ships with the library, so the
/// few entry points used here are declared in ort.cpp by their place in the
/// runtime's function table.
///
/// The library is loaded once per process, by its explicit path and under a
/// lock, and only after its SHA-256 matched the digest this build trusts: it
/// is native code from outside the program. A failed load is tried again on
/// the next call (the file may have been put in place meanwhile).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::models::ort {

/// The version of the runtime's C interface asked for: the library must be
/// ONNX Runtime 1.24 or newer.
inline constexpr std::uint32_t API_VERSION = 24;

/// Element types of the tensors the models exchange (the runtime's numbering).
enum class Element : int { float32 = 1, uint8 = 2 };

/// Makes sure the runtime library at `library` is loaded (the first
/// successful call loads it; later calls return at once, whatever path they
/// name). Errors name the problem: a missing file, a digest that does not
/// match `digest`, a library that cannot be loaded, lacks its entry point or
/// does not offer the interface version.
[[nodiscard]] std::expected<void, std::string> load(const std::filesystem::path& library, std::string_view digest);

/// True once a runtime library is loaded in this process.
[[nodiscard]] bool loaded() noexcept;

/// Total time spent inside the runtime's run calls by this process, in
/// nanoseconds: what the benchmarks set against the work around them.
[[nodiscard]] std::uint64_t run_nanoseconds() noexcept;
/// The same for creating sessions (loading and optimising model files).
[[nodiscard]] std::uint64_t create_nanoseconds() noexcept;

/// An input bound to a run: the caller's buffer, not copied.
struct Input {
  std::string name;
  Element element = Element::float32;
  const void* data = nullptr;
  std::size_t bytes = 0;
  std::vector<std::int64_t> shape;
};

/// One output of a run, owning the runtime's value.
class Output {
 public:
  Output() = default;
  Output(Output&&) noexcept;
  Output& operator=(Output&&) noexcept;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output();

  [[nodiscard]] Element element() const noexcept { return m_element; }
  [[nodiscard]] const std::vector<std::int64_t>& shape() const noexcept { return m_shape; }
  /// Number of elements (the product of the dimensions).
  [[nodiscard]] std::size_t count() const noexcept { return m_count; }
  [[nodiscard]] const void* data() const noexcept { return m_data; }
  template <class T>
  [[nodiscard]] std::span<const T> values() const noexcept {
    return {static_cast<const T*>(m_data), m_count};
  }

 private:
  friend class Session;
  void* m_value = nullptr;
  Element m_element = Element::float32;
  std::vector<std::int64_t> m_shape;
  std::size_t m_count = 0;
  const void* m_data = nullptr;
};

/// An inference session for one model file, used by the thread that made it.
class Session {
 public:
  /// Creates session options with graph optimisation level 3 and a session
  /// for `model`. The runtime must be loaded. Errors are the runtime's own
  /// texts; the caller adds its prefix for the model step.
  struct Failure {
    enum class Step : std::uint8_t { options, model } step;
    std::string text;
  };
  [[nodiscard]] static std::expected<Session, Failure> create(const std::filesystem::path& model);

  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  [[nodiscard]] const std::vector<std::string>& input_names() const noexcept { return m_inputs; }
  [[nodiscard]] const std::vector<std::string>& output_names() const noexcept { return m_outputs; }

  /// Runs the model on `inputs` and returns the outputs named in `outputs`,
  /// in that order. Errors: the runtime's text.
  [[nodiscard]] std::expected<std::vector<Output>, std::string> run(std::span<const Input> inputs,
                                                                    std::span<const std::string> outputs);

 private:
  Session() = default;
  void* m_session = nullptr;
  std::vector<std::string> m_inputs;
  std::vector<std::string> m_outputs;
};

}  // namespace app_lib::models::ort
