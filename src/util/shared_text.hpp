#pragma once
/// An immutable text that copies share instead of duplicating: the library's
/// thumbnails, held by the session's table and by a catalog load at once.

#include <memory>
#include <string>
#include <string_view>

namespace app_lib::util {

class SharedText {
 public:
  SharedText() = default;
  // NOLINTNEXTLINE(google-explicit-constructor): a text stands for itself.
  SharedText(std::string text) : m_text(std::make_shared<const std::string>(std::move(text))) {}
  // NOLINTNEXTLINE(google-explicit-constructor)
  SharedText(const char* text) : SharedText(std::string(text)) {}

  [[nodiscard]] const std::string& str() const noexcept { return m_text ? *m_text : empty(); }
  // NOLINTNEXTLINE(google-explicit-constructor)
  operator const std::string&() const noexcept { return str(); }

  /// Both hold the same storage (not merely equal texts).
  [[nodiscard]] bool shares(const SharedText& other) const noexcept { return m_text == other.m_text; }

  friend bool operator==(const SharedText& a, const SharedText& b) noexcept { return a.str() == b.str(); }
  friend bool operator==(const SharedText& a, std::string_view b) noexcept { return a.str() == b; }
  friend bool operator==(const SharedText& a, const std::string& b) noexcept { return a.str() == b; }
  friend bool operator==(const SharedText& a, const char* b) noexcept { return a.str() == b; }

 private:
  static const std::string& empty() noexcept {
    static const std::string none;
    return none;
  }
  std::shared_ptr<const std::string> m_text;
};

}  // namespace app_lib::util
