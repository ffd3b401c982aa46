// Runs LLVMFuzzerTestOneInput over every file named on the command line or found in the named
// directories, so a fuzz target's corpus is replayed as an ordinary test.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Returns false only when the file cannot be opened. The target's return value is ignored, because
// a broken invariant shows itself by ending the process.
bool replay(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot open %s\n", p.c_str());
    return false;
  }
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  size_t count = 0;
  bool ok = true;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path p(argv[i]);
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) {
      std::vector<std::filesystem::path> files;
      for (const auto& e : std::filesystem::recursive_directory_iterator(p, ec)) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
      // Directory iteration order is unspecified, so sorting makes the replay order repeatable.
      std::sort(files.begin(), files.end());
      for (const auto& f : files) {
        // replay stands on the left of && so that it still runs after an earlier file has failed.
        // The other way round, one unreadable file would skip the rest.
        ok = replay(f) && ok;
        ++count;
      }
    } else if (std::filesystem::exists(p, ec)) {
      ok = replay(p) && ok;
      ++count;
    } else {
      std::fprintf(stderr, "no corpus at %s\n", p.c_str());
      ok = false;
    }
  }
  std::printf("replayed %zu inputs\n", count);
  return ok ? 0 : 1;
}
