#include "shell/page_table.hpp"

#include <cctype>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "shell/command_table.hpp"
#include "util/try.hpp"

namespace app_lib::shell {

namespace {

// The TypeScript spelling of the table's record and answer names, where it
// is not the name itself. Names of web/src/lib/client/types.ts are imported.
constexpr std::pair<std::string_view, std::string_view> kSpellings[] = {
    // argument records
    {"InvertParams", "EditRecord"},
    {"Rect", "NormQuad"},
    {"DustStroke", "WireDustStroke"},
    {"PhotoFormat", "PhotoFormat | Record<string, null>"},
    // answers
    {"Analysis", "{ d_max: number }"},
    {"AutoBrightness", "{ exposure: number }"},
    {"PerZoneWbResult", "PerZoneWb"},
    {"RollBase", "{ base: Rgb; frames_used: number }"},
    {"AutoBaseInfo", "{ base: Rgb; confidence: number }"},
    {"MovedImages", "MovedImage[]"},
    {"UnsavedRolls", "UnsavedRoll[]"},
    {"ScanResults", "ScanResult[]"},
    {"raw", "ArrayBuffer"},
    {"text", "string"},
    {"null", "null"},
    {"f32", "number"},
    {"u64", "number"},
    {"bools", "boolean[]"},
    {"texts", "string[]"},
};

// Records and answers that TypeScript spells as in the table.
constexpr std::string_view kSameName[] = {
    "AsShotWb", "BakeSpec", "CatalogSnapshot", "ClipArg", "ColorMatch", "DebugLine", "ExportBegin",
    "ExportFormat", "FrameEdits", "GeomArg", "HdrBuffer", "ImageEntry", "IrRemoval",
    "MetaOverride", "ModelStatus", "PhotoName", "ResolvedInversion", "Rgb", "SavedRoll", "ScanResult",
    "ScannerStatus", "ThumbView", "UpscaleResult", "ViewportRect", "ViewSpec", "WorkingInfo",
};

// Built-in TypeScript names, never imported.
constexpr std::string_view kBuiltIn[] = {"ArrayBuffer", "ArrayBufferView", "Record"};

std::expected<std::string_view, std::string> spelling(std::string_view name) {
  for (const auto& [from, to] : kSpellings) {
    if (from == name) {
      return to;
    }
  }
  for (std::string_view same : kSameName) {
    if (same == name) {
      return same;
    }
  }
  return std::unexpected(fmt::format("the type {} has no TypeScript spelling", name));
}

// A record argument's spelling; a list's is its element's with "[]".
std::expected<std::string, std::string> record_spelling(std::string_view name) {
  std::string_view element = name;
  const bool list = element.ends_with("[]");
  if (list) {
    element.remove_suffix(2);
  }
  APP_TRY(ts, spelling(element));
  return list ? fmt::format("{}[]", *ts) : std::string(*ts);
}

std::expected<std::string, std::string> arg_spelling(const ArgInfo& a) {
  using enum ArgType;
  switch (a.type) {
    case text:
    case path:
    case header: return "string";
    case texts:
    case paths: return "string[]";
    case path_moves: return "[string, string][]";
    case boolean: return "boolean";
    case bools: return "boolean[]";
    case u8:
    case u32:
    case u64:
    case f32: return "number";
    case u16s: return "number[]";
    case rect: return record_spelling("Rect");
    case rgb: return record_spelling("Rgb");
    case json: return "unknown";
    case bytes: return "ArrayBuffer | ArrayBufferView";
    case record: return record_spelling(a.record);
  }
  return std::unexpected(std::string("an argument type has no TypeScript spelling"));
}

// The capitalised names a spelling uses, for the import list.
void collect_names(std::string_view ts, std::set<std::string, std::less<>>& names) {
  for (std::size_t i = 0; i < ts.size();) {
    if (std::isupper(static_cast<unsigned char>(ts[i])) == 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < ts.size() && (std::isalnum(static_cast<unsigned char>(ts[j])) != 0 || ts[j] == '_')) {
      ++j;
    }
    const std::string_view word = ts.substr(i, j - i);
    bool built_in = false;
    for (std::string_view b : kBuiltIn) {
      built_in = built_in || b == word;
    }
    if (!built_in) {
      names.emplace(word);
    }
    i = j;
  }
}

bool plain_key(std::string_view key) {
  for (char c : key) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '_') {
      return false;
    }
  }
  return !key.empty();
}

std::string quoted_key(std::string_view key) {
  return plain_key(key) ? std::string(key) : fmt::format("'{}'", key);
}

}  // namespace

std::expected<std::string, std::string> page_command_table() {
  std::set<std::string, std::less<>> imports;
  std::string commands;
  std::string rows;
  for (const CommandInfo& c : command_table()) {
    std::string args;
    for (const ArgInfo& a : c.args.items()) {
      auto ts = arg_spelling(a);
      if (!ts) {
        return std::unexpected(fmt::format("{} `{}`: {}", c.name, a.key, ts.error()));
      }
      collect_names(*ts, imports);
      const bool nullable = a.optional && a.type != ArgType::json;
      args += fmt::format("{}{}{}: {}{}", args.empty() ? "" : "; ", quoted_key(a.key), a.optional ? "?" : "", *ts,
                          nullable ? " | null" : "");
    }
    std::string_view answer = c.answer;
    const bool may_be_null = answer.ends_with('?');
    if (may_be_null) {
      answer.remove_suffix(1);
    }
    auto ts_answer = spelling(answer);
    if (!ts_answer) {
      return std::unexpected(fmt::format("{} answers: {}", c.name, ts_answer.error()));
    }
    collect_names(*ts_answer, imports);
    commands += fmt::format("  {}: Cmd<{}, {}{}>;\n", c.name, args.empty() ? "None" : fmt::format("{{ {} }}", args),
                            *ts_answer, may_be_null ? " | null" : "");
    std::string keys;
    for (const ArgInfo& a : c.args.items()) {
      keys += fmt::format("{}'{}'", keys.empty() ? "" : ", ", a.key);
    }
    rows += fmt::format("  {}: {{ args: [{}], answer: '{}' }},\n", c.name, keys, c.raw_answer() ? "raw" : "json");
  }
  if (!rows.empty()) {
    rows.erase(rows.size() - 2, 1);  // no comma after the last row
  }
  std::string import_list;
  for (const std::string& n : imports) {
    import_list += fmt::format("  {},\n", n);
  }
  if (!import_list.empty()) {
    import_list.erase(import_list.size() - 2, 1);
  }
  return fmt::format(
      R"(// Generated from the native command table (src/shell/command_table.cpp) by
// src/shell/page_table.cpp: do not edit. After changing a row, run
//   cmake --build build --target page_command_table
// A native test fails while this file differs from the table.
//
// Every native command: its argument keys and types, and its answer. The
// client's methods (commands.ts) are typed by it. A failed command rejects
// with a `CommandError` (command_error.ts). "export_finish" sends its pixels
// as the body and its record (`ExportFinishMeta`) in the "x-meta" header.
import type {{
{}}} from './types';

type None = Record<never, never>;
type Cmd<A, R> = {{ args: A; answer: R }};

/** Every command: its arguments and its answer. */
export interface Commands {{
{}}}

export type CommandName = keyof Commands;
export type CommandArgs<K extends CommandName> = Commands[K]['args'];
export type CommandAnswer<K extends CommandName> = Commands[K]['answer'];

type KeysOf<T> = Extract<keyof T, string>;
type Row<K extends CommandName> = {{ readonly args: readonly KeysOf<CommandArgs<K>>[]; readonly answer: 'json' | 'raw' }};

/** The argument keys of every command in table order, and whether it answers raw bytes. */
export const COMMAND_TABLE = {{
{}}} as const satisfies {{ readonly [K in CommandName]: Row<K> }};
)",
      import_list, commands, rows);
}

}  // namespace app_lib::shell
