// The quoting of texts inside error sentences: printable text stays as it
// is, anything that would break the line or hide in it is escaped.
#include <gtest/gtest.h>

#include <string>

#include "film_core/debug_text.hpp"

namespace {

TEST(DebugText, QuotesAndEscapesWhatIsNotPrintable) {
  const struct {
    std::string text;
    const char* quoted;
  } cases[] = {
      {"", R"("")"},
      {"Flatbed", R"("Flatbed")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("a\0b", 3), R"("a\0b")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"x\xc2\x85y", R"("x\u{85}y")"},        // C1 NEL
      {"\xc2\xa0\xc3\xa9", "\"\xc2\xa0\xc3\xa9\""},  // no-break space and an accented letter stay
      {"\xc2", "\"\xc2\""},                   // a lead byte at the end is left as it is
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(film_core::debug_text::quoted(c.text), c.quoted);
  }
}

}  // namespace
