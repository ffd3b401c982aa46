// A small served tree for the server's tests: files of each content type, a hidden name, a
// subdirectory, links inside and out, a FIFO, a non-UTF-8 name and a directory of dangling links,
// with a file outside the root beside it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace mirvok_radar_cli::serve::testing {

namespace fs = std::filesystem;

inline void put(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Sets the modification time (seconds since 1970).
inline void stamp(const fs::path& p, time_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

struct TestTree {
  fs::path base;  // holds root/ and outside/
  fs::path root;  // canonical
  fs::path outside;

  TestTree() {
    std::string tmpl = (fs::temp_directory_path() / "mirvok-serve-XXXXXX").string();
    base = fs::canonical(::mkdtemp(tmpl.data()));
    root = base / "root";
    outside = base / "outside";
    fs::create_directories(root / "sub");
    fs::create_directories(outside);
    put(outside / "secret.txt", "OUTSIDE\n");
    put(root / "a.txt", "alpha\n");
    put(root / "b.json", "{\"b\": 1}\n");
    put(root / ".hidden", "hidden\n");
    put(root / "sub" / "inner.txt", "inner\n");
    put(root / "a b&c.txt", "spaced\n");
    put(root / "KTLX20260101_000000_V06.AR2V.GZ", "\x1f\x8b");
    put(root / "json", "{}");
    put(root / "dir.list", "a.txt\n");
    put(root / "noext", "x");
    put(root / "\xff.bin", "bad name");
    fs::create_symlink("a.txt", root / "link_in.bin");
    fs::create_symlink(outside / "secret.txt", root / "link_out.txt");
    fs::create_symlink(outside, root / "dir_out");
    ::mkfifo((root / "fifo").c_str(), 0644);
    fs::create_directories(root / "publish");
    fs::create_symlink(base / "gone", root / "publish" / "dangling");
    put(root / "publish" / "dir.list", "");
  }
  ~TestTree() {
    std::error_code ignored;
    fs::remove_all(base, ignored);
  }
  TestTree(const TestTree&) = delete;
  TestTree& operator=(const TestTree&) = delete;
};

}  // namespace mirvok_radar_cli::serve::testing
