// Stored page records as compact JSON text, and the text of a whole snapshot.
//
// Loading the library re-reads every stored record; building a document tree
// for each costs far more than the load itself, so records are checked and
// compacted in one pass over their text, and the snapshot is written straight
// into one buffer.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <film_core/parallel.hpp>

#include "catalog/catalog.hpp"
#include "record/scanner.hpp"
#include "record/writer.hpp"

namespace app_lib::catalog {

namespace {

// One pass over a JSON text: checks it, drops whitespace and sorts object
// members. The compact form is never longer than the text read so far, so it
// is written over the text itself, behind the reading position: no second
// buffer per record.
class Compactor {
 public:
  bool run(std::string& text) {
    m_p = text.data();
    m_end = text.data() + text.size();
    m_base = text.data();
    m_w = m_base;
    m_members.clear();
    const bool ok = value(0) && (skip_ws(), m_p == m_end);
    text.resize(ok ? static_cast<std::size_t>(m_w - m_base) : 0);
    return ok;
  }

 private:
  struct Member {
    std::size_t key_begin;  // offsets into the output: the key token ...
    std::size_t key_end;
    std::size_t end;  // ... and the end of its value
    bool escaped;     // the key token holds escapes
  };

  void put(char c) { *m_w++ = c; }
  // `from` may overlap the output: tokens are copied from the text being
  // read onto the same buffer.
  void put(const char* from, const char* to) {
    const auto n = static_cast<std::size_t>(to - from);
    std::memmove(m_w, from, n);
    m_w += n;
  }
  [[nodiscard]] std::size_t written() const { return static_cast<std::size_t>(m_w - m_base); }

  void skip_ws() { m_p = record::scan::skip_ws(m_p, m_end); }

  // The literal `word`, whose first byte is at m_p.
  bool literal(std::string_view word) {
    const char* p = m_p + 1;
    if (record::scan::literal_rest(p, m_end, word.substr(1)) != record::scan::Fault::none) {
      return false;
    }
    put(word.data(), word.data() + word.size());
    m_p = p;
    return true;
  }

  bool value(int depth) {
    skip_ws();
    if (m_p == m_end) {
      return false;
    }
    switch (*m_p) {
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case '"': {
        bool escaped = false;
        return string(escaped);
      }
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  bool number() {
    const char* start = m_p;
    if (record::scan::number(m_p, m_end) != record::scan::Fault::none) {
      return false;
    }
    put(start, m_p);
    return true;
  }

  // A string token, copied as it stands once checked.
  bool string(bool& escaped) {
    const char* start = m_p++;
    record::scan::CheckOnly check;
    if (record::scan::string(m_p, m_end, check) != record::scan::Fault::none) {
      return false;
    }
    escaped = check.escaped;
    put(start, m_p);
    return true;
  }

  bool array(int depth) {
    if (depth > record::scan::max_depth) {
      return false;
    }
    ++m_p;
    put('[');
    skip_ws();
    if (m_p != m_end && *m_p == ']') {
      ++m_p;
      put(']');
      return true;
    }
    for (;;) {
      if (!value(depth)) {
        return false;
      }
      skip_ws();
      if (m_p == m_end) {
        return false;
      }
      if (*m_p == ',') {
        ++m_p;
        put(',');
        continue;
      }
      if (*m_p == ']') {
        ++m_p;
        put(']');
        return true;
      }
      return false;
    }
  }

  bool object(int depth) {
    if (depth > record::scan::max_depth) {
      return false;
    }
    ++m_p;
    const std::size_t open = written();
    put('{');
    const std::size_t frame = m_members.size();
    skip_ws();
    if (m_p != m_end && *m_p == '}') {
      ++m_p;
      put('}');
      return true;
    }
    for (;;) {
      skip_ws();
      if (m_p == m_end || *m_p != '"') {
        return false;
      }
      Member member{};
      member.key_begin = written();
      bool escaped = false;
      if (!string(escaped)) {
        return false;
      }
      member.key_end = written();
      member.escaped = escaped;
      skip_ws();
      if (m_p == m_end || *m_p != ':') {
        return false;
      }
      ++m_p;
      put(':');
      if (!value(depth)) {
        return false;
      }
      member.end = written();
      m_members.push_back(member);
      skip_ws();
      if (m_p == m_end) {
        return false;
      }
      if (*m_p == ',') {
        ++m_p;
        put(',');
        continue;
      }
      if (*m_p == '}') {
        ++m_p;
        break;
      }
      return false;
    }
    order_members(open, frame);
    m_members.resize(frame);
    put('}');
    return true;
  }

  // The key of a member, for ordering: its token's bytes, or its decoded
  // text when the token holds escapes (kept alive in m_decoded).
  std::string_view key_of(const Member& m) {
    const std::string_view token(m_base + m.key_begin, m.key_end - m.key_begin);
    if (!m.escaped) {
      return token.substr(1, token.size() - 2);
    }
    return m_decoded.emplace_back(record::scan::decoded(token));
  }

  // Rewrites the members after `open` in ascending byte order of their keys;
  // of equal keys the last one stays.
  void order_members(std::size_t open, std::size_t frame) {
    m_decoded.clear();
    m_entries.clear();
    bool ordered = true;
    for (std::size_t i = frame; i < m_members.size(); ++i) {
      const Member& m = m_members[i];
      m_entries.push_back({key_of(m), m.key_begin, m.end});
      ordered = ordered && (m_entries.size() == 1 || m_entries[m_entries.size() - 2].key < m_entries.back().key);
    }
    if (ordered) {
      return;
    }
    const std::vector<std::uint32_t>& kept = order_of_keys();
    m_scratch.assign(m_base + open + 1, m_w);
    m_w = m_base + open + 1;
    bool first = true;
    for (const std::uint32_t index : kept) {
      const Entry& entry = m_entries[index];
      if (!first) {
        put(',');
      }
      first = false;
      const char* from = m_scratch.data() + (entry.begin - open - 1);
      put(from, from + (entry.end - entry.begin));
    }
  }

  // The members to write, in key order, of equal keys the last; remembered
  // per key sequence, since the stored records of one library mostly share
  // the page's key order.
  const std::vector<std::uint32_t>& order_of_keys() {
    std::uint64_t hash = 1469598103934665603ULL;
    for (const Entry& e : m_entries) {
      for (const char c : e.key) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
      }
      hash = (hash ^ 0xFFU) * 1099511628211ULL;
    }
    auto found = m_orders.find(hash);
    if (found != m_orders.end() && found->second.keys.size() == m_entries.size() &&
        std::equal(m_entries.begin(), m_entries.end(), found->second.keys.begin(),
                   [](const Entry& e, const std::string& k) { return e.key == k; })) {
      return found->second.kept;
    }
    if (m_orders.size() >= MAX_REMEMBERED_ORDERS) {
      m_orders.clear();
    }
    KeyOrder order;
    std::vector<std::uint32_t> sorted(m_entries.size());
    for (std::uint32_t i = 0; i < sorted.size(); ++i) {
      sorted[i] = i;
      order.keys.emplace_back(m_entries[i].key);
    }
    // Equal keys stay in text order, so the last of them is the one kept.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return m_entries[a].key < m_entries[b].key; });
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      if (i + 1 < sorted.size() && m_entries[sorted[i + 1]].key == m_entries[sorted[i]].key) {
        continue;
      }
      order.kept.push_back(sorted[i]);
    }
    auto placed = m_orders.insert_or_assign(hash, std::move(order));
    return placed.first->second.kept;
  }

  struct Entry {
    std::string_view key;
    std::size_t begin;
    std::size_t end;
  };
  struct KeyOrder {
    std::vector<std::string> keys;
    std::vector<std::uint32_t> kept;
  };
  static constexpr std::size_t MAX_REMEMBERED_ORDERS = 64;

  const char* m_p = nullptr;
  const char* m_end = nullptr;
  char* m_base = nullptr;
  char* m_w = nullptr;
  std::vector<Member> m_members;
  std::vector<Entry> m_entries;
  std::deque<std::string> m_decoded;  // stable addresses for decoded keys
  std::string m_scratch;
  std::unordered_map<std::uint64_t, KeyOrder> m_orders;
};

// The snapshot's text is written twice over: once counting, to size every
// piece and the whole, then into the final buffer at each piece's place, the
// pieces on several threads. `at` null: count only.
struct Emit {
  char* at = nullptr;
  std::size_t n = 0;

  void raw(std::string_view s) {
    if (at != nullptr) {
      std::memcpy(at + n, s.data(), s.size());
    }
    n += s.size();
  }
  void quoted(std::string_view s) {
    if (at != nullptr) {
      n = static_cast<std::size_t>(record::put_quoted(at + n, s) - at);
    } else {
      n += record::quoted_size(s);
    }
  }
  void boolean(bool v) { raw(v ? "true" : "false"); }
};

void emit(Emit& e, const CatalogImage& image, bool first) {
  e.raw(first ? "{\"id\":" : ",{\"id\":");
  e.quoted(image.id);
  e.raw(",\"path\":");
  e.quoted(image.path);
  e.raw(",\"file_name\":");
  e.quoted(image.file_name);
  e.raw(",\"metadata\":");
  e.raw(image.metadata.text);
  e.raw(",\"thumbnail\":");
  e.quoted(image.thumbnail.str());
  e.raw(",\"offline\":");
  e.boolean(image.offline);
  e.raw(",\"developed\":");
  e.boolean(image.developed);
  e.raw(",\"has_ir\":");
  e.boolean(image.has_ir);
  e.raw(",\"positive\":");
  e.boolean(image.positive);
  e.raw(",\"thumb_stale\":");
  e.boolean(image.thumb_stale);
  e.raw("}");
}

void emit(Emit& e, const CatalogEdits& edits, bool first) {
  e.raw(first ? "{\"image_id\":" : ",{\"image_id\":");
  e.quoted(edits.image_id);
  e.raw(",\"params\":");
  e.raw(edits.params.text);
  e.raw(",\"crop\":");
  e.raw(edits.crop.text);
  e.raw(",\"dust\":");
  e.raw(edits.dust.text);
  e.raw(",\"meta\":");
  e.raw(edits.meta.text);
  e.raw("}");
}

void emit(Emit& e, const std::map<std::string, std::string>& map) {
  e.raw("{");
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) {
      e.raw(",");
    }
    first = false;
    e.quoted(key);
    e.raw(":");
    e.quoted(value);
  }
  e.raw("}");
}

void emit_tail(Emit& e, const CatalogSnapshot& snapshot) {
  e.raw("],\"prefs\":");
  emit(e, snapshot.prefs);
  e.raw(",\"app_state\":");
  emit(e, snapshot.app_state);
  e.raw("}");
}

constexpr std::string_view HEAD = "{\"images\":[";
constexpr std::string_view BETWEEN = "],\"edits\":[";
constexpr std::size_t RECORDS_PER_CHUNK = 256;

// The offsets of the records of `list` in the text, from `from` on: the
// sizes counted in parallel, then summed in order. The last entry is the end.
template <class Record>
std::vector<std::size_t> places(const std::vector<Record>& list, std::size_t from) {
  std::vector<std::size_t> at(list.size() + 1, 0);
  const std::size_t chunks = (list.size() + RECORDS_PER_CHUNK - 1) / RECORDS_PER_CHUNK;
  film_core::parallel::run_chunks(chunks, [&](std::size_t c) {
    const std::size_t end = std::min(list.size(), (c + 1) * RECORDS_PER_CHUNK);
    for (std::size_t i = c * RECORDS_PER_CHUNK; i < end; ++i) {
      Emit count;
      emit(count, list[i], i == 0);
      at[i + 1] = count.n;
    }
  });
  at[0] = from;
  for (std::size_t i = 1; i < at.size(); ++i) {
    at[i] += at[i - 1];
  }
  return at;
}

template <class Record>
void write_at(char* text, const std::vector<Record>& list, const std::vector<std::size_t>& at) {
  const std::size_t chunks = (list.size() + RECORDS_PER_CHUNK - 1) / RECORDS_PER_CHUNK;
  film_core::parallel::run_chunks(chunks, [&](std::size_t c) {
    const std::size_t end = std::min(list.size(), (c + 1) * RECORDS_PER_CHUNK);
    Emit e{text + at[c * RECORDS_PER_CHUNK], 0};
    for (std::size_t i = c * RECORDS_PER_CHUNK; i < end; ++i) {
      emit(e, list[i], i == 0);
    }
  });
}

}  // namespace

bool make_canonical(std::string& text) {
  // One compactor per thread keeps its buffers from record to record.
  thread_local Compactor compactor;
  return compactor.run(text);
}

std::optional<std::string> canonical_json(std::string_view text) {
  std::string out(text);
  if (!make_canonical(out)) {
    return std::nullopt;
  }
  return out;
}

std::string to_json_text(const CatalogSnapshot& snapshot) {
  const std::vector<std::size_t> image_at = places(snapshot.images, HEAD.size());
  const std::vector<std::size_t> edits_at = places(snapshot.edits, image_at.back() + BETWEEN.size());
  Emit tail_count;
  emit_tail(tail_count, snapshot);
  const std::size_t size = edits_at.back() + tail_count.n;

  std::string out;
  out.reserve(size);
  // A library's answer runs to hundreds of megabytes: prepared for its first
  // write (huge pages, pages mapped in on several threads).
  film_core::parallel::prepare_pages(out.data(), size);
  out.resize_and_overwrite(size, [&](char* text, std::size_t) {
    std::memcpy(text, HEAD.data(), HEAD.size());
    write_at(text, snapshot.images, image_at);
    std::memcpy(text + image_at.back(), BETWEEN.data(), BETWEEN.size());
    write_at(text, snapshot.edits, edits_at);
    Emit tail{text + edits_at.back(), 0};
    emit_tail(tail, snapshot);
    return size;
  });
  return out;
}

}  // namespace app_lib::catalog
