// What the page may hand to other applications.
#include <gtest/gtest.h>

#include "platform/opener.hpp"

namespace {

// Runs a table of addresses through url_allowed: https in either letter case, mailto and tel pass,
// while a bare scheme, a space or a newline is refused. The last check hands a refused address to
// open_url itself, which must return false.
TEST(Opener, OnlySecureWebMailAndTelephoneAddressesLeave) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://example.com/page", true},
      {"HTTPS://EXAMPLE.COM", true},
      {"mailto:someone@example.com", true},
      {"tel:+4912345", true},
      {"http://example.com/", false},
      {"file:///etc/passwd", false},
      {"vantrel://localhost/index.html", false},
      {"javascript:alert(1)", false},
      {"https:", false},
      {"https://exa mple.com", false},
      {"https://example.com/\n", false},
      {"mailto:", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(app_lib::platform::url_allowed(c.url), c.allowed);
  }
  EXPECT_FALSE(app_lib::platform::open_url("file:///etc/passwd"));
}

}  // namespace
