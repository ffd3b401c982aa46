// Any bytes as a request head, through the request-line split and the routing over a small tree
// (a file, a subdirectory, a hidden name, a link out of the root, a FIFO): every head gives a
// response, never a crash, a hang or a file from outside the root.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <variant>

#include "mirvok_radar_cli/serve/response.h"

namespace {

namespace fs = std::filesystem;

fs::path base;

fs::path make_tree() {
  std::string tmpl = (fs::temp_directory_path() / "mirvok-serve-fuzz-XXXXXX").string();
  base = fs::canonical(::mkdtemp(tmpl.data()));
  const fs::path root = base / "root";
  fs::create_directories(root / "sub");
  fs::create_directories(base / "outside");
  std::ofstream(base / "outside" / "secret") << "outside";
  std::ofstream(root / "a.txt") << "a";
  std::ofstream(root / ".hidden") << "h";
  std::ofstream(root / "sub" / "b.json") << "{}";
  fs::create_symlink(base / "outside", root / "out");
  fs::create_symlink(base / "outside" / "secret", root / "secret");
  ::mkfifo((root / "fifo").c_str(), 0644);
  std::atexit([] {
    std::error_code ignored;
    fs::remove_all(base, ignored);
  });
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mirvok_radar_cli::serve;
  static const fs::path root = make_tree();
  const std::string_view head(reinterpret_cast<const char*>(data), size);
  const auto line = parse_request_line(head);
  const Response r = respond(root, line.method, line.target);
  if (const auto* file = std::get_if<FileBody>(&r.body)) {
    char byte = 0;
    if (::pread(file->fd.get(), &byte, 1, 0) == 1 && byte == 'o') std::abort();  // the outside file
    if (r.status != 200) std::abort();
  }
  const std::string head_text = format_head(r);
  if (!head_text.ends_with("\r\n\r\n")) std::abort();
  return 0;
}
