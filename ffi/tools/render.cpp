// kestrove_ffi_render ROOT: writes what the declaration table renders into the repository at ROOT: the generated
// section of the C header (render.cpp) and the application side's generated files of the engine object
// (render_kern.cpp). The ffi tests Table.TheCheckedInHeaderDeclaresWhatTheTableHas and Table.KernFilesAreRendered
// fail until they are written again after the table changes.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "table/table.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kestrove_ffi_render ROOT\n");
    return 2;
  }
  const std::filesystem::path root(argv[1]);
  {
    const auto path = root / "ffi/include/kestrove_ffi.h";
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string header = text.str();
    const std::string begin = "/* BEGIN GENERATED OPERATIONS */\n";
    const auto from = header.find(begin);
    const auto to = header.find("/* END GENERATED OPERATIONS */");
    if (!in || from == std::string::npos || to == std::string::npos || to < from) {
      std::fprintf(stderr, "kestrove_ffi_render: no generated section in %s\n", path.c_str());
      return 1;
    }
    header.replace(from + begin.size(), to - from - begin.size(), kestrove::ffi::table::render_operations());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << header;
    out.close();
    if (!out) {
      std::fprintf(stderr, "kestrove_ffi_render: cannot write %s\n", path.c_str());
      return 1;
    }
    std::printf("%s\n", path.c_str());
  }
  for (const auto& file : kestrove::ffi::table::render_kern_files()) {
    const auto path = root / file.path;
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << file.text;
    out.close();
    if (!out) {
      std::fprintf(stderr, "kestrove_ffi_render: cannot write %s\n", path.c_str());
      return 1;
    }
    std::printf("%s\n", path.c_str());
  }
  return 0;
}
