#pragma once
/// The arguments of one command invocation, as its body reads them: each
/// argument is found by its exact key among the members of the payload
/// object and read with the record layer. Every failure is the complete
/// sentence the page receives:
///   "invalid args `{key}` for command `{name}`: {message}"
/// where message is the reader's sentence, "command {name} missing required
/// key {key}", or, for a raw byte payload, "command {name} expected a value
/// for key {key} but the IPC call used a bytes payload".

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "record/json.hpp"

namespace app_lib::record {

class Args {
 public:
  /// A JSON payload. It must outlive the Args.
  Args(std::string command, const nlohmann::json& payload) : m_command(std::move(command)), m_payload(&payload) {}

  /// A raw byte payload: every argument fails with the bytes-payload sentence.
  [[nodiscard]] static Args raw_bytes(std::string command) { return Args(std::move(command)); }

  [[nodiscard]] const std::string& command() const { return m_command; }
  [[nodiscard]] bool is_bytes() const { return m_payload == nullptr; }

  /// A required argument: absent fails; null is read as T reads null.
  template <class T>
  [[nodiscard]] std::expected<T, std::string> required(std::string_view key) const {
    if (m_payload == nullptr) {
      return std::unexpected(bytes_payload(key));
    }
    const nlohmann::json* v = find(key);
    if (v == nullptr) {
      return std::unexpected(missing(key));
    }
    auto r = record::read<T>(*v);
    if (!r) {
      return std::unexpected(wrap(key, r.error()));
    }
    return r;
  }

  /// An optional argument: absent and null both give none.
  template <class T>
  [[nodiscard]] std::expected<std::optional<T>, std::string> optional(std::string_view key) const {
    if (m_payload == nullptr) {
      return std::unexpected(bytes_payload(key));
    }
    const nlohmann::json* v = find(key);
    if (v == nullptr) {
      return std::optional<T>{};
    }
    auto r = record::read<std::optional<T>>(*v);
    if (!r) {
      return std::unexpected(wrap(key, r.error()));
    }
    return r;
  }

  /// "invalid args `{key}` for command `{name}`: {message}"
  [[nodiscard]] std::string wrap(std::string_view key, std::string_view message) const;

 private:
  explicit Args(std::string command) : m_command(std::move(command)) {}

  [[nodiscard]] const nlohmann::json* find(std::string_view key) const;
  [[nodiscard]] std::string missing(std::string_view key) const;
  [[nodiscard]] std::string bytes_payload(std::string_view key) const;

  std::string m_command;
  const nlohmann::json* m_payload = nullptr;
};

}  // namespace app_lib::record
