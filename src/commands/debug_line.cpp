#include "commands/debug_line.hpp"

#include "json/json.hpp"

namespace app_lib::commands {

std::expected<DebugLine, json::Error> json_read(json::Source& s, json::Tag<DebugLine>) {
  const auto kind = s.peek();
  if (!kind) {
    return std::unexpected(kind.error());
  }
  DebugLine line;
  if (*kind == json::Kind::array) {
    if (auto r = s.begin_array(); !r) {
      return std::unexpected(r.error());
    }
    std::string* fields[] = {&line.level, &line.msg};
    for (std::size_t i = 0; i < 2; ++i) {
      auto more = s.next_element();
      if (!more) {
        return std::unexpected(more.error());
      }
      if (!*more) {
        return std::unexpected(s.locate(json::errors::invalid_length(i, "struct DebugLine with 2 elements")));
      }
      auto v = json::read_value<std::string>(s);
      if (!v) {
        return std::unexpected(v.error());
      }
      *fields[i] = std::move(*v);
    }
    if (auto r = s.end_array(); !r) {
      return std::unexpected(r.error());
    }
    return line;
  }
  if (*kind != json::Kind::object) {
    return std::unexpected(s.invalid_type("struct DebugLine"));
  }
  if (auto r = s.begin_object(); !r) {
    return std::unexpected(r.error());
  }
  bool have_level = false;
  bool have_msg = false;
  for (;;) {
    auto key = s.next_key();
    if (!key) {
      return std::unexpected(key.error());
    }
    if (!*key) {
      break;
    }
    const bool is_level = **key == "level";
    const bool is_msg = **key == "msg";
    if (!is_level && !is_msg) {
      if (auto r = s.skip_value(); !r) {
        return std::unexpected(r.error());
      }
      continue;
    }
    bool& seen = is_level ? have_level : have_msg;
    if (seen) {
      return std::unexpected(s.locate(json::errors::duplicate_field(**key)));
    }
    auto v = json::read_value<std::string>(s);
    if (!v) {
      return std::unexpected(v.error());
    }
    (is_level ? line.level : line.msg) = std::move(*v);
    seen = true;
  }
  if (auto r = s.end_object(); !r) {
    return std::unexpected(r.error());
  }
  if (!have_level) {
    return std::unexpected(s.locate(json::errors::missing_field("level")));
  }
  if (!have_msg) {
    return std::unexpected(s.locate(json::errors::missing_field("msg")));
  }
  return line;
}

void json_write(json::Writer& w, const DebugLine& line) {
  w.begin_object();
  w.key("level");
  w.string(line.level);
  w.key("msg");
  w.string(line.msg);
  w.end_object();
}

}  // namespace app_lib::commands
