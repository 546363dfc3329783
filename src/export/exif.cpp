/*
 * Turns a picture's metadata texts into EXIF tags and embeds them in an encoded JPEG, PNG or TIFF
 * held in memory. exif_tags parses the texts, leaving out values it cannot read, and embed_exif
 * picks the container by file extension. JPEG and PNG get a standalone block from exif_block in
 * place of their earlier EXIF, while a TIFF keeps its own directories, with the new tags merged in
 * and the result appended. Both ways share ifd_size and write_ifd, which must agree on every byte
 * because offsets are computed before anything is written. A returned error leaves the file's
 * bytes unchanged.
 */
#include "export/exif.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "film_core/numeric.hpp"
#include "util/try.hpp"
#include "util/utf8.hpp"

namespace app_lib::export_ {

namespace {

using Bytes = std::vector<std::uint8_t>;

// ---- texts ----------------------------------------------------------------

// The code point of the well-formed sequence at p, or none.
std::optional<std::pair<char32_t, std::size_t>> decode_at(std::string_view s, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const std::size_t len = util::utf8::sequence_length(p, s.size() - i);
  if (len == 0) {
    return std::nullopt;
  }
  // The lead byte gives its low bits, fewer the longer the sequence, and each continuation byte
  // adds six more. E3 80 80 starts as 3, becomes 0xC0 and then 0x3000, the ideographic space.
  char32_t cp = len == 1 ? p[0] : len == 2 ? (p[0] & 0x1FU) : len == 3 ? (p[0] & 0x0FU) : (p[0] & 0x07U);
  for (std::size_t k = 1; k < len; ++k) {
    cp = (cp << 6) | (p[k] & 0x3FU);
  }
  return std::pair{cp, len};
}

// The characters of Unicode's White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Whether the text ending at `end` ends with a white-space character, and
// its length in bytes.
std::size_t trailing_space_length(std::string_view s, std::size_t end) {
  // A UTF-8 character has at most four bytes, so the search for its lead byte ends after four
  // steps.
  for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
    const std::size_t start = end - len;
    if ((static_cast<unsigned char>(s[start]) & 0xC0U) == 0x80U) {
      continue;  // a continuation byte: look further back
    }
    const auto d = decode_at(s, start);
    // decode_at can see text beyond `end`, so the length has to match for the character to stop
    // exactly there. With E2 80 89 the first two steps skip 89 and 80, and the third decodes
    // U+2009 with length 3.
    if (d && d->second == len && is_white_space(d->first)) {
      return len;
    }
    return 0;
  }
  return 0;
}

// Reads an unsigned decimal with an optional leading "+" and nothing else.
template <class T>
std::optional<T> read_unsigned(std::string_view s) {
  // from_chars accepts no plus sign, so one is taken off here; a second one fails the digit test
  // below.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
  }
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  T v{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Digits too large for T end here as well: "70000" read as a 16-bit ISO gives none, so the tag
  // is left out instead of wrapping round.
  if (ec != std::errc() || end != s.data() + s.size()) {
    return std::nullopt;
  }
  return v;
}

// A 32-bit decimal float with an optional sign, fraction and exponent.
std::optional<float> read_float(std::string_view s) {
  // The plus is removed unless another sign follows; otherwise "+-1" would be read as -1.
  if (s.size() > 1 && s.front() == '+' && s[1] != '-' && s[1] != '+') {
    s.remove_prefix(1);
  }
  if (s.empty()) {
    return std::nullopt;
  }
  float v = 0.0F;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // Text after the number makes the whole value unreadable: "2.8mm" gives none, not 2.8.
  if (ec != std::errc() || end != s.data() + s.size()) {
    return std::nullopt;
  }
  return v;
}

// A finite, non-negative decimal as hundredths, rounded half away from zero.
std::optional<std::pair<std::uint32_t, std::uint32_t>> hundredths(std::string_view s) {
  const auto x = read_float(s);
  // from_chars also reads "inf" and "nan", which an unsigned rational cannot hold.
  if (!x || !std::isfinite(*x) || *x < 0.0F) {
    return std::nullopt;
  }
  // "5.6" becomes 560/100 and "0.5" becomes 50/100.
  return std::pair{film_core::numeric::sat_round<std::uint32_t>(*x * 100.0F), std::uint32_t{100}};
}

// Missing and blank texts both give none, so no empty tag is written. The view points into the
// caller's string, which has to outlive it.
std::optional<std::string_view> field(const std::optional<std::string>& text) {
  if (!text) {
    return std::nullopt;
  }
  const std::string_view t = trim_white_space(*text);
  if (t.empty()) {
    return std::nullopt;
  }
  return t;
}

// A fraction keeps its two numbers as written, which hundredths could not do for short times:
// "1/250" gives 1 and 250, whereas "0.004" rounds to 0/100. A zero denominator, or anything but
// digits on either side, gives none.
std::optional<std::pair<std::uint32_t, std::uint32_t>> exposure_of(std::string_view t) {
  if (const auto slash = t.find('/'); slash != std::string_view::npos) {
    const auto n = read_unsigned<std::uint32_t>(trim_white_space(t.substr(0, slash)));
    const auto d = read_unsigned<std::uint32_t>(trim_white_space(t.substr(slash + 1)));
    if (!n || !d || *d == 0) {
      return std::nullopt;
    }
    return std::pair{*n, *d};
  }
  return hundredths(t);
}

// Strips the whole run of leading F, f and slash characters, so "f/2.8", "F2.8" and "2.8" all give
// 280/100.
std::optional<std::pair<std::uint32_t, std::uint32_t>> f_number_of(std::string_view t) {
  while (!t.empty() && (t.front() == 'F' || t.front() == 'f' || t.front() == '/')) {
    t.remove_prefix(1);
  }
  return hundredths(trim_white_space(t));
}

// Reshapes the text to EXIF's colon-separated form: "2024-05-01T12:30" becomes "2024:05:01
// 12:30:00", and a date alone gets midnight.
std::string date_of(std::string_view t) {
  std::string s(t);
  std::replace(s.begin(), s.end(), 'T', ' ');
  const auto blank = s.find(' ');
  std::string date = s.substr(0, blank);
  std::string time = blank == std::string::npos ? std::string() : s.substr(blank + 1);
  std::replace(date.begin(), date.end(), '-', ':');
  if (time.empty()) {
    time = "00:00:00";
  } else if (std::count(time.begin(), time.end(), ':') == 1) {
    time += ":00";
  }
  return date + " " + time;
}

// ---- TIFF directories -------------------------------------------------------

constexpr std::uint16_t TYPE_ASCII = 2;
constexpr std::uint16_t TYPE_SHORT = 3;
constexpr std::uint16_t TYPE_LONG = 4;
constexpr std::uint16_t TYPE_RATIONAL = 5;

constexpr std::uint16_t TAG_IMAGE_DESCRIPTION = 0x010E;
constexpr std::uint16_t TAG_MODEL = 0x0110;
constexpr std::uint16_t TAG_EXIF_IFD = 0x8769;
constexpr std::uint16_t TAG_EXPOSURE_TIME = 0x829A;
constexpr std::uint16_t TAG_F_NUMBER = 0x829D;
constexpr std::uint16_t TAG_ISO = 0x8827;
constexpr std::uint16_t TAG_DATE_TIME_ORIGINAL = 0x9003;
constexpr std::uint16_t TAG_LENS_MODEL = 0xA434;

// Reads and writes integers in the byte order of the TIFF at hand. The getters do no bounds check;
// callers make sure that two or four bytes exist at `at`.
struct Order {
  bool little = true;
  void put16(Bytes& b, std::uint32_t v) const {
    if (little) {
      b.push_back(static_cast<std::uint8_t>(v));
      b.push_back(static_cast<std::uint8_t>(v >> 8));
    } else {
      b.push_back(static_cast<std::uint8_t>(v >> 8));
      b.push_back(static_cast<std::uint8_t>(v));
    }
  }
  void put32(Bytes& b, std::uint32_t v) const {
    if (little) {
      // The low half goes first, and put16 orders the bytes within each half: 0x0102 is written as
      // 02 01 00 00.
      put16(b, v & 0xFFFFU);
      put16(b, v >> 16);
    } else {
      put16(b, v >> 16);
      put16(b, v & 0xFFFFU);
    }
  }
  [[nodiscard]] std::uint32_t get16(const Bytes& b, std::size_t at) const {
    return little ? (std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8))
                  : ((std::uint32_t{b[at]} << 8) | std::uint32_t{b[at + 1]});
  }
  [[nodiscard]] std::uint32_t get32(const Bytes& b, std::size_t at) const {
    return little ? (get16(b, at) | (get16(b, at + 2) << 16)) : ((get16(b, at) << 16) | get16(b, at + 2));
  }
  // Overwrites four existing bytes without changing the size, so offsets computed earlier stay
  // true.
  void set32(Bytes& b, std::size_t at, std::uint32_t v) const {
    Bytes tmp;
    put32(tmp, v);
    std::copy(tmp.begin(), tmp.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
  }
};

// One directory entry: either new, with its value bytes in the file's byte
// order, or kept from an existing directory with its 4 value bytes as they
// stand (an offset into data that stays where it is).
struct Entry {
  std::uint16_t tag = 0;
  std::uint16_t type = 0;
  // Counts values of the type, not bytes: one rational has count 1 and eight bytes of data.
  std::uint32_t count = 0;
  Bytes data;
  bool kept = false;
  // Still in the byte order of the file it was read from, so it must be written back into a
  // directory of that same order.
  std::array<std::uint8_t, 4> kept_value{};
};

// Values outside the entry have to start at even offsets, so an odd length takes one more byte: 5
// gives 6.
std::size_t padded(std::size_t n) { return n + (n & 1U); }

// The closing NUL belongs to both the count and the data, so "X100" has count 5.
Entry ascii_entry(std::uint16_t tag, std::string_view text) {
  Entry e{tag, TYPE_ASCII, static_cast<std::uint32_t>(text.size() + 1), Bytes(text.begin(), text.end())};
  e.data.push_back(0);
  return e;
}

Entry short_entry(const Order& o, std::uint16_t tag, std::uint16_t v) {
  Entry e{tag, TYPE_SHORT, 1, {}};
  o.put16(e.data, v);
  return e;
}

// The numerator goes first. At eight bytes the value does not fit in the entry, so write_ifd
// places it behind the table.
Entry rational_entry(const Order& o, std::uint16_t tag, std::pair<std::uint32_t, std::uint32_t> v) {
  Entry e{tag, TYPE_RATIONAL, 1, {}};
  o.put32(e.data, v.first);
  o.put32(e.data, v.second);
  return e;
}

Entry long_entry(const Order& o, std::uint16_t tag, std::uint32_t v) {
  Entry e{tag, TYPE_LONG, 1, {}};
  o.put32(e.data, v);
  return e;
}

// Bytes a directory takes with its out-of-line values.
std::size_t ifd_size(const std::vector<Entry>& entries) {
  // Two bytes for the number of entries, twelve for each entry and four for the next directory's
  // offset. One entry with a 5-byte text gives 2 + 12 + 4 + 6 = 24.
  std::size_t n = 2 + 12 * entries.size() + 4;
  for (const auto& e : entries) {
    // Has to be the same test as in write_ifd. Kept entries add nothing, as their data already
    // lies elsewhere in the file.
    if (!e.kept && e.data.size() > 4) {
      n += padded(e.data.size());
    }
  }
  return n;
}

// Appends the directory (entries in ascending tag order) and its values at
// the end of `out`, whose first byte lies at `out_at` in the file; offsets
// count from `tiff_start`.
void write_ifd(Bytes& out, std::size_t tiff_start, const Order& o, std::vector<Entry> entries, std::uint32_t next,
               std::size_t out_at = 0) {
  // Sorting here lets callers add entries in any order, such as the pointer entry that is pushed
  // last.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
  const std::size_t at = out_at + out.size() - tiff_start;
  // The first value outside the table lands right behind the next-directory offset. The cursor
  // hands out places in entry order, and the loop after the table must write the values in that
  // same order.
  std::size_t cursor = at + 2 + 12 * entries.size() + 4;
  o.put16(out, static_cast<std::uint32_t>(entries.size()));
  for (const auto& e : entries) {
    o.put16(out, e.tag);
    o.put16(out, e.type);
    o.put32(out, e.count);
    if (e.kept) {
      out.insert(out.end(), e.kept_value.begin(), e.kept_value.end());
    } else if (e.data.size() <= 4) {
      // Values of up to four bytes sit in the entry itself, starting at its first byte with zeros
      // behind: ISO 400 in little-endian order is 90 01 00 00.
      out.insert(out.end(), e.data.begin(), e.data.end());
      out.insert(out.end(), 4 - e.data.size(), 0);
    } else {
      o.put32(out, static_cast<std::uint32_t>(cursor));
      cursor += padded(e.data.size());
    }
  }
  o.put32(out, next);
  for (const auto& e : entries) {
    if (!e.kept && e.data.size() > 4) {
      out.insert(out.end(), e.data.begin(), e.data.end());
      // Writes the byte that padded() counted; without it the offsets of the following values
      // would be one too low.
      if (e.data.size() & 1U) {
        out.push_back(0);
      }
    }
  }
}

// The new entries of each directory, in the byte order `o`.
struct TagEntries {
  std::vector<Entry> ifd0;
  std::vector<Entry> exif;
};

// The model and the description go into the main directory, the other tags into the Exif one. A
// tag without a value gives no entry, so merging into a TIFF leaves the file's earlier value in
// place.
TagEntries entries_of(const ExifTags& t, const Order& o) {
  TagEntries r;
  if (t.model) {
    r.ifd0.push_back(ascii_entry(TAG_MODEL, *t.model));
  }
  if (t.lens_model) {
    r.exif.push_back(ascii_entry(TAG_LENS_MODEL, *t.lens_model));
  }
  if (t.iso) {
    r.exif.push_back(short_entry(o, TAG_ISO, *t.iso));
  }
  if (t.exposure_time) {
    r.exif.push_back(rational_entry(o, TAG_EXPOSURE_TIME, *t.exposure_time));
  }
  if (t.f_number) {
    r.exif.push_back(rational_entry(o, TAG_F_NUMBER, *t.f_number));
  }
  if (t.date_time_original) {
    r.exif.push_back(ascii_entry(TAG_DATE_TIME_ORIGINAL, *t.date_time_original));
  }
  if (t.image_description) {
    r.ifd0.push_back(ascii_entry(TAG_IMAGE_DESCRIPTION, *t.image_description));
  }
  return r;
}

// Setting a tag replaces an earlier value of it.
void merge_into(std::vector<Entry>& base, std::vector<Entry> added) {
  for (auto& a : added) {
    // Removes every entry with this tag, not just the first, so the directory ends up with a
    // single one.
    std::erase_if(base, [&](const Entry& e) { return e.tag == a.tag; });
    base.push_back(std::move(a));
  }
}

std::unexpected<std::string> exif_error(std::string_view message) {
  return std::unexpected(fmt::format("exif write: {}", message));
}

// ---- JPEG ---------------------------------------------------------------------

constexpr std::string_view EXIF_HEADER{"Exif\0\0", 6};
// The explicit length keeps the trailing NUL in the view, and so in the comparison.
constexpr std::string_view MPF_HEADER{"MPF\0", 4};

bool payload_starts(const Bytes& b, std::size_t payload, std::size_t len, std::string_view sig) {
  // The length test comes first, so that a payload shorter than the signature is not read past its
  // end.
  return len >= sig.size() &&
         std::equal(sig.begin(), sig.end(), b.begin() + static_cast<std::ptrdiff_t>(payload));
}

struct Segment {
  std::size_t at = 0;   // its 0xFF byte
  std::size_t len = 0;  // marker and length bytes included
  std::uint8_t marker = 0;
};

// Keeps the multi-picture index of the primary image true after the bytes
// before it changed: `mpf_shift` is how far the index moved, `growth` how
// much the primary image grew. Only the index's own well-formed entries are
// touched; anything it cannot read is left as it was.
void fix_mpf(Bytes& jpeg, std::size_t mpf_payload, std::size_t mpf_len, std::ptrdiff_t mpf_shift,
             std::ptrdiff_t growth) {
  // Offsets inside the index count from the byte-order mark behind its header, not from the start
  // of the file.
  const std::size_t base = mpf_payload + MPF_HEADER.size();
  const std::size_t end = mpf_payload + mpf_len;
  // The eight bytes hold the byte-order mark and, from the fifth on, the directory's offset; both
  // are read below without further checks.
  if (base + 8 > end) {
    return;
  }
  Order o;
  if (jpeg[base] == 'M' && jpeg[base + 1] == 'M') {
    o.little = false;
  } else if (!(jpeg[base] == 'I' && jpeg[base + 1] == 'I')) {
    return;
  }
  const std::size_t ifd = base + o.get32(jpeg, base + 4);
  if (ifd + 2 > end) {
    return;
  }
  const std::size_t n = o.get16(jpeg, ifd);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t e = ifd + 2 + 12 * i;
    if (e + 12 > end) {
      return;
    }
    if (o.get16(jpeg, e) != 0xB002) {
      continue;
    }
    const std::size_t count = o.get32(jpeg, e + 4);
    const std::size_t entries = base + o.get32(jpeg, e + 8);
    // `count` is a number of bytes, 16 for each image. The whole list has to lie inside the
    // segment before any entry is changed.
    if (count % 16 != 0 || entries + count > end) {
      return;
    }
    for (std::size_t k = 0; k < count / 16; ++k) {
      const std::size_t size_at = entries + 16 * k + 4;
      const std::size_t offset_at = size_at + 4;
      if (k == 0) {
        o.set32(jpeg, size_at, static_cast<std::uint32_t>(static_cast<std::int64_t>(o.get32(jpeg, size_at)) + growth));
      } else if (const std::uint32_t off = o.get32(jpeg, offset_at); off != 0) {
        // Later images sit after the primary one: they moved by its growth,
        // the index by its own shift.
        o.set32(jpeg, offset_at, static_cast<std::uint32_t>(static_cast<std::int64_t>(off) + growth - mpf_shift));
      }
    }
    return;
  }
}

// Rebuilds the file as start marker, new EXIF segment, the old segments without their EXIF, and
// the image data from the first scan on. `file` is replaced at the very end, so an error leaves it
// as it was.
std::expected<void, std::string> embed_jpeg(Bytes& file, const Bytes& block) {
  if (file.size() < 4 || file[0] != 0xFF || file[1] != 0xD8) {
    return exif_error("not a JPEG file");
  }
  const std::size_t app1_len = 2 + 2 + EXIF_HEADER.size() + block.size();
  // A segment's length field has 16 bits and counts itself but not the marker, which leaves at
  // most 65527 bytes for the block.
  if (app1_len - 2 > 0xFFFF) {
    return exif_error("EXIF block too large for a JPEG segment");
  }
  // The segments before the first scan.
  std::vector<Segment> segments;
  std::size_t i = 2;
  bool found_scan = false;
  while (i + 4 <= file.size()) {
    if (file[i] != 0xFF) {
      return exif_error("malformed JPEG segment");
    }
    const std::uint8_t m = file[i + 1];
    // Stepping over it keeps it out of the recorded segments, and so out of the rebuilt file.
    if (m == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    // The walk has to stop at the scan, because the compressed data behind its header is not a
    // chain of segments with lengths.
    if (m == 0xDA) {
      found_scan = true;
      break;
    }
    const std::size_t len = (std::size_t{file[i + 2]} << 8) | file[i + 3];
    // The length counts its own two bytes, so anything below 2 is malformed. Refusing it also
    // keeps the payload length computed below, s.len - 4, from wrapping.
    if (len < 2 || i + 2 + len > file.size()) {
      return exif_error("malformed JPEG segment");
    }
    segments.push_back(Segment{i, 2 + len, m});
    i += 2 + len;
  }
  if (!found_scan) {
    return exif_error("no image data in JPEG file");
  }
  const std::size_t scan = i;

  Bytes out;
  out.reserve(file.size() + app1_len);
  out.push_back(0xFF);
  out.push_back(0xD8);
  out.push_back(0xFF);
  out.push_back(0xE1);
  out.push_back(static_cast<std::uint8_t>((app1_len - 2) >> 8));
  out.push_back(static_cast<std::uint8_t>(app1_len - 2));
  out.insert(out.end(), EXIF_HEADER.begin(), EXIF_HEADER.end());
  out.insert(out.end(), block.begin(), block.end());
  std::optional<std::pair<std::size_t, std::size_t>> mpf;  // new payload position, payload length
  std::ptrdiff_t mpf_shift = 0;
  for (const auto& s : segments) {
    const std::size_t payload = s.at + 4;
    const std::size_t plen = s.len - 4;
    // An APP1 segment with another header, such as XMP, is copied like the rest.
    if (s.marker == 0xE1 && payload_starts(file, payload, plen, EXIF_HEADER)) {
      continue;
    }
    // Noted before the segment is copied, while out.size() is still its new start; the payload
    // follows four bytes later. Later segments with this header are copied without being adjusted.
    if (s.marker == 0xE2 && !mpf && payload_starts(file, payload, plen, MPF_HEADER)) {
      mpf = std::pair{out.size() + 4, plen};
      mpf_shift = static_cast<std::ptrdiff_t>(out.size()) - static_cast<std::ptrdiff_t>(s.at);
    }
    out.insert(out.end(), file.begin() + static_cast<std::ptrdiff_t>(s.at),
               file.begin() + static_cast<std::ptrdiff_t>(s.at + s.len));
  }
  out.insert(out.end(), file.begin() + static_cast<std::ptrdiff_t>(scan), file.end());
  if (mpf) {
    // The growth is known once the image data has been appended, so the index is corrected last,
    // in the new bytes.
    const auto growth = static_cast<std::ptrdiff_t>(out.size()) - static_cast<std::ptrdiff_t>(file.size());
    fix_mpf(out, mpf->first, mpf->second, mpf_shift, growth);
  }
  file = std::move(out);
  return {};
}

// ---- PNG ------------------------------------------------------------------------

constexpr std::array<std::uint8_t, 8> PNG_SIGNATURE = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr std::string_view RAW_PROFILE_EXIF = "Raw profile type exif";
constexpr std::string_view RAW_PROFILE_APP1 = "Raw profile type APP1";

std::uint32_t be32(const Bytes& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
         std::uint32_t{b[at + 3]};
}

void put_be32(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 24));
  b.push_back(static_cast<std::uint8_t>(v >> 16));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

// Whether a text chunk's keyword names an EXIF raw profile.
bool is_exif_text(const Bytes& b, std::size_t data, std::size_t len) {
  for (const std::string_view key : {RAW_PROFILE_EXIF, RAW_PROFILE_APP1}) {
    // The length has to exceed the keyword's, so that the NUL ending it can be read within the
    // chunk. Testing that NUL keeps longer keywords with the same beginning from matching.
    if (len > key.size() && b[data + key.size()] == 0 &&
        std::equal(key.begin(), key.end(), b.begin() + static_cast<std::ptrdiff_t>(data))) {
      return true;
    }
  }
  return false;
}

// The raw-profile text: a blank line, the profile name, the byte count
// right-aligned in eight places, then the bytes as lowercase hexadecimal in
// lines of 72 digits.
std::string raw_profile_text(const Bytes& payload) {
  std::string text = fmt::format("\nexif\n{:8}\n", payload.size());
  constexpr char HEX[] = "0123456789abcdef";
  for (std::size_t k = 0; k < payload.size(); ++k) {
    text.push_back(HEX[payload[k] >> 4]);
    text.push_back(HEX[payload[k] & 0xFU]);
    // 36 bytes make 72 digits, and a shorter last line gets its newline too: 100 bytes give lines
    // of 36, 36 and 28 bytes.
    if (k % 36 == 35 || k + 1 == payload.size()) {
      text.push_back('\n');
    }
  }
  return text;
}

// Copies the file chunk by chunk, leaves out earlier EXIF and puts the new text chunk behind the
// first one. `file` is replaced after the last chunk has been checked, so an error leaves it as it
// was.
std::expected<void, std::string> embed_png(Bytes& file, const Bytes& block) {
  if (file.size() < PNG_SIGNATURE.size() || !std::equal(PNG_SIGNATURE.begin(), PNG_SIGNATURE.end(), file.begin())) {
    return exif_error("not a PNG file");
  }
  Bytes payload(EXIF_HEADER.begin(), EXIF_HEADER.end());
  payload.insert(payload.end(), block.begin(), block.end());
  const std::string text = raw_profile_text(payload);
  // zlen goes into compress2 as the room available and comes back as the size used, to which the
  // buffer is then cut.
  uLongf zlen = compressBound(static_cast<uLong>(text.size()));
  Bytes z(zlen);
  if (compress2(z.data(), &zlen, reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()), 8) !=
      Z_OK) {
    return exif_error("zlib compression failed");
  }
  z.resize(zlen);

  Bytes chunk_body;  // type and data
  const std::string_view type = "zTXt";
  chunk_body.insert(chunk_body.end(), type.begin(), type.end());
  chunk_body.insert(chunk_body.end(), RAW_PROFILE_EXIF.begin(), RAW_PROFILE_EXIF.end());
  chunk_body.push_back(0);  // keyword separator
  chunk_body.push_back(0);  // compression method: zlib
  chunk_body.insert(chunk_body.end(), z.begin(), z.end());

  Bytes out(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(PNG_SIGNATURE.size()));
  out.reserve(file.size() + chunk_body.size() + 8);
  std::size_t i = PNG_SIGNATURE.size();
  bool first = true;
  while (i < file.size()) {
    // Length, type and checksum take twelve bytes even in an empty chunk. This test also keeps the
    // subtraction in the next one from wrapping.
    if (i + 12 > file.size()) {
      return exif_error("malformed PNG chunk");
    }
    const std::size_t len = be32(file, i);
    if (len > file.size() - i - 12) {
      return exif_error("malformed PNG chunk");
    }
    const std::string_view ctype(reinterpret_cast<const char*>(file.data() + i + 4), 4);
    if (first && ctype != "IHDR") {
      return exif_error("PNG file does not start with IHDR");
    }
    const std::size_t data = i + 8;
    // Text chunks with other keywords are copied; an EXIF chunk that stayed would compete with the
    // new one.
    const bool drop = ctype == "eXIf" || ((ctype == "zTXt" || ctype == "tEXt" || ctype == "iTXt") &&
                                          is_exif_text(file, data, len));
    if (!drop) {
      out.insert(out.end(), file.begin() + static_cast<std::ptrdiff_t>(i),
                 file.begin() + static_cast<std::ptrdiff_t>(i + 12 + len));
    }
    // IHDR has to remain the first chunk, so the new one follows directly behind it, ahead of the
    // image data.
    if (first) {
      // A chunk's length covers its data alone, hence the 4 type bytes taken off, while the
      // checksum below covers type and data.
      put_be32(out, static_cast<std::uint32_t>(chunk_body.size() - 4));
      out.insert(out.end(), chunk_body.begin(), chunk_body.end());
      put_be32(out, static_cast<std::uint32_t>(crc32(0, chunk_body.data(), static_cast<uInt>(chunk_body.size()))));
      first = false;
    }
    i += 12 + len;
  }
  if (first) {
    return exif_error("PNG file has no chunks");
  }
  file = std::move(out);
  return {};
}

// ---- TIFF ---------------------------------------------------------------------------

// The entries of the directory at file offset `at`, kept as they stand, and
// the offset of the next one; none when the directory does not lie within
// the file's bytes held in `b`, which start at file offset `b_at`.
std::optional<std::pair<std::vector<Entry>, std::uint32_t>> read_ifd(const Bytes& b, std::size_t b_at, const Order& o,
                                                                    std::size_t file_at) {
  // An offset below 8 would point into the header, and one before b_at at bytes that are not held
  // here. Both are tested before the subtraction, which could otherwise wrap.
  if (file_at < 8 || file_at < b_at || file_at - b_at + 2 > b.size()) {
    return std::nullopt;
  }
  const std::size_t at = file_at - b_at;
  const std::size_t n = o.get16(b, at);
  // The whole table and the next-directory offset have to fit, so the reads in the loop need no
  // checks of their own.
  if (at + 2 + 12 * n + 4 > b.size()) {
    return std::nullopt;
  }
  std::vector<Entry> entries;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t e = at + 2 + 12 * k;
    Entry entry;
    entry.tag = static_cast<std::uint16_t>(o.get16(b, e));
    entry.type = static_cast<std::uint16_t>(o.get16(b, e + 2));
    entry.count = o.get32(b, e + 4);
    entry.kept = true;
    std::copy(b.begin() + static_cast<std::ptrdiff_t>(e + 8), b.begin() + static_cast<std::ptrdiff_t>(e + 12),
              entry.kept_value.begin());
    entries.push_back(entry);
  }
  return std::pair{std::move(entries), o.get32(b, at + 2 + 12 * n)};
}

// The TIFF whose first eight bytes are `head` and whose last bytes, from file
// offset `end_at`, are `end` (the whole file: `end` is the file and `end_at`
// 0): the directories are appended to `end` and `head` points at them.
std::expected<void, std::string> embed_tiff_end(Bytes& head, Bytes& end, std::size_t end_at, const ExifTags& tags) {
  if (head.size() < 8) {
    return exif_error("not a TIFF file");
  }
  Order o;
  if (head[0] == 'I' && head[1] == 'I' && head[2] == 42 && head[3] == 0) {
    o.little = true;
  } else if (head[0] == 'M' && head[1] == 'M' && head[2] == 0 && head[3] == 42) {
    o.little = false;
  } else {
    return exif_error("not a TIFF file");
  }
  // The file's own directory is the starting block; an unreadable one
  // starts from an empty block.
  std::vector<Entry> ifd0;
  std::uint32_t next = 0;
  if (auto d = read_ifd(end, end_at, o, o.get32(head, 4))) {
    ifd0 = std::move(d->first);
    // Carried over into the rewritten directory, so that further pages of the file stay reachable.
    next = d->second;
  }
  std::vector<Entry> exif;
  if (const auto p = std::find_if(ifd0.begin(), ifd0.end(), [](const Entry& e) { return e.tag == TAG_EXIF_IFD; });
      p != ifd0.end()) {
    Bytes v(p->kept_value.begin(), p->kept_value.end());
    if (auto d = read_ifd(end, end_at, o, o.get32(v, 0))) {
      exif = std::move(d->first);
    }
    // The old pointer goes in any case; a new one is added below once the merged Exif directory
    // has its place. Value data of kept entries is not moved, so their offsets still hold.
    ifd0.erase(p);
  }
  TagEntries added = entries_of(tags, o);
  merge_into(ifd0, std::move(added.ifd0));
  merge_into(exif, std::move(added.exif));

  // Directories start at an even offset: a file of 1001 bytes gets one zero byte and the start is
  // 1002.
  const std::size_t start = padded(end_at + end.size());
  const std::size_t exif_at = start;
  // The Exif directory goes first. Its size is already final here, because the pointer entry is
  // added to ifd0, which comes last and so shifts nothing behind it.
  const std::size_t ifd0_at = exif.empty() ? start : start + ifd_size(exif);
  const std::size_t total = ifd0_at + ifd_size(ifd0) + 12;  // room for the pointer entry
  // Directory offsets have 32 bits. This is the last test that can fail, and neither `head` nor
  // `end` has been changed before it.
  if (total > std::numeric_limits<std::uint32_t>::max()) {
    return exif_error("file too large for a TIFF directory");
  }
  // The directories go after the file's own bytes, in place: a photo TIFF
  // is a hundred megabytes or more, and nothing below fails, so the bytes
  // before `start` are copied at most once, when the vector grows.
  end.reserve(total - end_at);
  end.resize(start - end_at, 0);
  if (!exif.empty()) {
    write_ifd(end, 0, o, exif, 0, end_at);
    ifd0.push_back(long_entry(o, TAG_EXIF_IFD, static_cast<std::uint32_t>(exif_at)));
  }
  write_ifd(end, 0, o, std::move(ifd0), next, end_at);
  // Just `head` is changed here, even when `end` is the whole file; the caller has to copy it
  // back.
  o.set32(head, 4, static_cast<std::uint32_t>(ifd0_at));
  return {};
}

// The file itself is passed as the end, so the directories are appended to it directly, while the
// header is worked on as a separate copy.
std::expected<void, std::string> embed_tiff(Bytes& file, const ExifTags& tags) {
  if (file.size() < 8) {
    return exif_error("not a TIFF file");
  }
  Bytes head(file.begin(), file.begin() + 8);
  APP_TRY_VOID(embed_tiff_end(head, file, 0, tags));
  // Bytes 4 to 7 hold the offset of the first directory, the one part of the header that changed.
  std::copy(head.begin() + 4, head.end(), file.begin() + 4);
  return {};
}

// ---- containers -----------------------------------------------------------------------

enum class Container : std::uint8_t { jpeg, png, tiff };

// The extension after the last dot of the file name (a leading dot alone is
// none), ASCII lower-cased.
std::string extension_of(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  // "photo.TIF" gives "tif", while ".jpg" and a name without a dot give an empty text, which
  // container_of does not recognise.
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) {
    return {};
  }
  std::string ext = name.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return ext;
}

// Goes by the name alone; the embed functions check the file's first bytes themselves and refuse a
// mismatch.
std::optional<Container> container_of(const std::filesystem::path& path) {
  const std::string ext = extension_of(path);
  if (ext == "jpg" || ext == "jpeg") {
    return Container::jpeg;
  }
  if (ext == "png") {
    return Container::png;
  }
  if (ext == "tif" || ext == "tiff") {
    return Container::tiff;
  }
  return std::nullopt;
}

}  // namespace

// Returns a view into `text`, so it lives no longer than that text. A malformed byte counts as
// content and stops the trimming; text made up of white space is used up by the first loop and
// gives an empty view.
std::string_view trim_white_space(std::string_view text) {
  std::size_t b = 0;
  while (b < text.size()) {
    const auto d = decode_at(text, b);
    if (!d || !is_white_space(d->first)) {
      break;
    }
    b += d->second;
  }
  std::size_t e = text.size();
  while (e > b) {
    const std::size_t len = trailing_space_length(text, e);
    if (len == 0) {
      break;
    }
    e -= len;
  }
  return text.substr(b, e - b);
}

// A blank text leaves its tag unset, and so does an ISO, shutter or aperture that does not parse,
// so one bad field does not stop the others.
ExifTags exif_tags(const develop::metadata::Metadata& m) {
  ExifTags t;
  if (const auto s = field(m.camera)) {
    t.model = std::string(*s);
  }
  if (const auto s = field(m.lens)) {
    t.lens_model = std::string(*s);
  }
  if (const auto s = field(m.iso)) {
    t.iso = read_unsigned<std::uint16_t>(*s);
  }
  if (const auto s = field(m.shutter)) {
    t.exposure_time = exposure_of(*s);
  }
  if (const auto s = field(m.aperture)) {
    t.f_number = f_number_of(*s);
  }
  if (const auto s = field(m.date)) {
    t.date_time_original = date_of(*s);
  }
  if (const auto s = field(m.note)) {
    t.image_description = std::string(*s);
  }
  return t;
}

// Lays out a complete little-endian TIFF: eight header bytes, the main directory, then the Exif
// directory if it has entries. Offsets count from the block's first byte, so the block can be
// placed anywhere in a file.
std::vector<std::uint8_t> exif_block(const ExifTags& tags) {
  const Order o{true};
  TagEntries e = entries_of(tags, o);
  Bytes out = {'I', 'I', 42, 0};
  o.put32(out, 8);
  // The pointer's twelve bytes are counted before the entry exists, since its value depends on the
  // size that includes it. With the model "X100" and an ISO the main directory takes 24 + 12 = 36
  // bytes, so the Exif directory starts at 44.
  const std::size_t ifd0_size = ifd_size(e.ifd0) + (e.exif.empty() ? 0 : 12);
  if (!e.exif.empty()) {
    e.ifd0.push_back(long_entry(o, TAG_EXIF_IFD, static_cast<std::uint32_t>(8 + ifd0_size)));
  }
  write_ifd(out, 0, o, std::move(e.ifd0), 0);
  if (!e.exif.empty()) {
    write_ifd(out, 0, o, std::move(e.exif), 0);
  }
  return out;
}

std::expected<void, std::string> embed_exif(encode::PhotoTiffFile& file, const std::filesystem::path& path,
                                            const develop::metadata::Metadata& metadata) {
  if (container_of(path) != Container::tiff) {
    // Whatever the extension names, the file's first bytes say it is not
    // that container.
    Bytes head(file.header.begin(), file.header.end());
    // Runs the other overload on a copy of the header, so the caller gets its error text and
    // `file` is left alone.
    return embed_exif(head, path, metadata);
  }
  Bytes head(file.header.begin(), file.header.end());
  // tail_at is where the tail starts in the file, so the offsets written count from the file's
  // start although the bytes between header and tail are not at hand. A directory that lies
  // outside the tail counts as unreadable.
  APP_TRY_VOID(embed_tiff_end(head, file.tail, static_cast<std::size_t>(file.tail_at), exif_tags(metadata)));
  std::copy(head.begin(), head.end(), file.header.begin());
  return {};
}

std::expected<void, std::string> embed_exif(std::vector<std::uint8_t>& file, const std::filesystem::path& path,
                                            const develop::metadata::Metadata& metadata) {
  const auto container = container_of(path);
  if (!container) {
    return exif_error(fmt::format("unsupported file extension for EXIF: {}", path.filename().native()));
  }
  // Parsed once for all containers. JPEG and PNG turn the tags into a finished block, while a TIFF
  // needs the tags themselves, to write them in its own byte order.
  const ExifTags tags = exif_tags(metadata);
  switch (*container) {
    case Container::jpeg:
      return embed_jpeg(file, exif_block(tags));
    case Container::png:
      return embed_png(file, exif_block(tags));
    case Container::tiff:
      return embed_tiff(file, tags);
  }
  return exif_error("unknown container");
}

}  // namespace app_lib::export_
