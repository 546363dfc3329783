#pragma once
/// The command surface: the table of every command name the page may send,
/// how each runs (at once on the main thread, or as a task), the bodies
/// registered by name, and the answers.
///
/// A group of commands lives in its area (src/<area>/) and registers its
/// bodies with `router.add("name", body)` from its
/// `register_<group>_commands(Router&)`. A name of the table without a body
/// answers "{name} is not available in this build yet.".

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include "shell/app.hpp"
#include "shell/command_error.hpp"
#include "shell/command_table.hpp"
#include "shell/state_field.hpp"

namespace app_lib::shell {

using Bytes = std::vector<std::uint8_t>;
/// Request headers sent with a raw body; names in lower case.
using Headers = std::vector<std::pair<std::string, std::string>>;

/// One invocation as a transport hands it over (shell/request.hpp).
struct Request;

/// A body's successful answer: compact JSON text or raw bytes.
class Reply {
 public:
  /// The answer `null`.
  static Reply null() { return Reply("null"); }
  /// A JSON value, written compactly (invalid UTF-8 replaced).
  static Reply json(const nlohmann::json& value);
  /// JSON text the body wrote itself (records written by the record layer).
  static Reply json_text(std::string compact) { return Reply(std::move(compact)); }
  /// Raw bytes, handed to the page unchanged.
  static Reply raw(Bytes bytes) {
    Reply r("");
    r.m_raw = true;
    r.m_bytes = std::move(bytes);
    return r;
  }

  [[nodiscard]] bool is_raw() const noexcept { return m_raw; }
  [[nodiscard]] const std::string& text() const noexcept { return m_text; }
  [[nodiscard]] Bytes& bytes() noexcept { return m_bytes; }

 private:
  explicit Reply(std::string text) : m_text(std::move(text)) {}
  bool m_raw = false;
  std::string m_text;
  Bytes m_bytes;
};

/// The one answer of an invocation.
struct Answer {
  enum class Kind : std::uint8_t { json, raw, error };
  Kind kind = Kind::json;
  /// 200 for an answer, 400 for a name or argument error, 500 for a body's
  /// error.
  int status = 200;
  /// Compact JSON text (json) or the error sentence (error).
  std::string text;
  /// The bytes of a raw answer.
  Bytes bytes;

  [[nodiscard]] bool ok() const noexcept { return kind != Kind::error; }
  /// The sentence of an error as the JSON string the page receives.
  [[nodiscard]] std::string error_json() const;

  static Answer routing_error(std::string sentence) { return {Kind::error, 400, std::move(sentence), {}}; }
  static Answer body_error(std::string sentence) { return {Kind::error, 500, std::move(sentence), {}}; }
};

using Resolver = std::function<void(Answer)>;

class Call;
/// A body's answer, or its error. Bodies may return a plain sentence
/// (`std::unexpected(std::string)`): it is the body's error.
using BodyResult = Result<Reply>;
using Body = std::function<BodyResult(Call&)>;

class Router {
 public:
  explicit Router(AppHandle& app);

  /// Registers the body of a command of the table. A name outside the table
  /// or a second body for a name is a programming error: it is printed and
  /// refused. Register every body before the first dispatch.
  bool add(std::string_view name, Body body);
  [[nodiscard]] bool has_body(std::string_view name) const;

  /// Handles one invocation. Exactly one answer goes to `resolve`: on the
  /// calling thread for main commands and routing errors, on a task thread
  /// for task commands. False only for a name of no command.
  bool dispatch(Request request, Resolver resolve);

  /// For tests and tools: dispatches and waits for the answer, running the
  /// main loop meanwhile when no other thread runs it.
  Answer invoke(Request request);
  /// With no arguments (an empty object).
  Answer invoke(std::string name);
  Answer invoke(std::string name, nlohmann::json args);
  Answer invoke_raw(std::string name, Bytes body, Headers headers = {});

  [[nodiscard]] AppHandle& app() noexcept { return m_app; }

 private:
  Answer run(const CommandInfo& info, const Body& body, const Request& request);

  AppHandle& m_app;
  /// One slot per row of the command table.
  std::vector<Body> m_bodies;
};

/// What a body works with: its arguments, raw body and headers, the managed
/// states and the application handle.
class Call {
 public:
  Call(const Request& request, AppHandle& app, const CommandInfo* info = nullptr)
      : m_request(request), m_app(app), m_info(info) {}

  [[nodiscard]] std::string_view name() const noexcept;

  /// The JSON arguments, or null for a raw payload.
  [[nodiscard]] const nlohmann::json* args_json() const noexcept;
  /// The raw body, or null for a JSON payload.
  [[nodiscard]] const Bytes* raw_body() const noexcept;
  /// A request header by its lower-case name, none when the request has
  /// none; a name the row does not declare as a header is refused.
  [[nodiscard]] Result<std::optional<std::string_view>> header(std::string_view lower_name) const;

  /// Reads a required argument with the record layer's exact errors, as an
  /// argument error. (Defined in router_args.hpp, which group files
  /// include.)
  template <class T>
  Result<T> arg(std::string_view key);
  /// Reads an optional argument (missing and null both give nullopt).
  template <class T>
  Result<std::optional<T>> opt_arg(std::string_view key);

  /// The managed state of type S (its field name is `StateField<S>::name`,
  /// declared beside S), or the router's sentence naming that field when it
  /// is not (yet) registered.
  template <class S>
  Result<std::shared_ptr<S>> state() const {
    if (auto s = m_app.states().get<S>()) {
      return s;
    }
    return std::unexpected(not_managed(StateField<S>::name));
  }

  [[nodiscard]] AppHandle& app() const noexcept { return m_app; }

 private:
  /// The sentence for a read of `key` (an argument or a header, as `what`
  /// says) that the command's row does not declare, or declares with a type
  /// `reads` refuses or as required when read as optional (or the reverse):
  /// a programming error. Empty when the read matches its row.
  [[nodiscard]] std::string misread(std::string_view what, std::string_view key, bool (*reads)(const ArgInfo&),
                                    bool optional) const;
  /// The argument error for a path argument that holds a NUL character, or
  /// empty.
  [[nodiscard]] std::string nul_in_path(std::string_view key) const;
  /// The sentence for a state of the field `field` that is not managed.
  [[nodiscard]] std::string not_managed(std::string_view field) const;

  const Request& m_request;
  AppHandle& m_app;
  const CommandInfo* m_info;
};

}  // namespace app_lib::shell

