#include "record/number_text.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

namespace app_lib::record {
namespace {

// Lays out the shortest digits of a finite non-zero value. `digits` are the
// significant digits, `kk` the position of the decimal point counted from the
// first digit (value = 0.d1d2... x 10^kk).
void layout(std::string& out, std::string_view digits, int kk) {
  const int len = static_cast<int>(digits.size());
  const int k = kk - len;  // exponent of the last digit
  if (k >= 0 && kk <= 21) {
    out.append(digits);
    out.append(static_cast<std::size_t>(k), '0');
    out.append(".0");
  } else if (kk > 0 && kk <= 21) {
    out.append(digits.substr(0, static_cast<std::size_t>(kk)));
    out.push_back('.');
    out.append(digits.substr(static_cast<std::size_t>(kk)));
  } else if (kk > -6 && kk <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits);
  } else {
    out.push_back(digits[0]);
    if (len > 1) {
      out.push_back('.');
      out.append(digits.substr(1));
    }
    out.push_back('e');
    char buf[8];
    const auto r = std::to_chars(buf, buf + sizeof buf, kk - 1);
    out.append(buf, r.ptr);
  }
}

template <class F>
void append_float(std::string& out, F v) {
  if (std::isnan(v)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out.append(v < 0 ? "-inf" : "inf");
    return;
  }
  if (std::signbit(v)) {
    out.push_back('-');
    v = -v;
  }
  if (v == 0) {
    out.append("0.0");
    return;
  }
  // to_chars gives the shortest round-trip digits; only the layout is ours.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') {
      digits.push_back(c);
    }
  }
  int exp10 = 0;
  auto exp_text = sci.substr(e_pos + 1);
  if (!exp_text.empty() && exp_text.front() == '+') {
    exp_text.remove_prefix(1);
  }
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  // Trailing zeros are not significant ("1e+30" comes as "1", but be safe).
  while (digits.size() > 1 && digits.back() == '0') {
    digits.pop_back();
  }
  layout(out, digits, exp10 + 1);
}

}  // namespace

void append_f32(std::string& out, float v) { append_float(out, v); }
void append_f64(std::string& out, double v) { append_float(out, v); }

std::string format_f32(float v) {
  std::string s;
  append_f32(s, v);
  return s;
}

std::string format_f64(double v) {
  std::string s;
  append_f64(s, v);
  return s;
}

}  // namespace app_lib::record
