// Writes the page client's command table from the native one:
//   page_table <out.ts>
// The file is only rewritten when its text changes.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "shell/page_table.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: page_table <out.ts>\n");
    return 2;
  }
  const auto text = app_lib::shell::page_command_table();
  if (!text) {
    std::fprintf(stderr, "page_table: %s\n", text.error().c_str());
    return 1;
  }
  {
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream old;
    old << in.rdbuf();
    if (in && old.str() == *text) {
      return 0;
    }
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << *text;
  out.close();
  if (!out) {
    std::fprintf(stderr, "page_table: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
