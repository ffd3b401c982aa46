// Everything the reader decodes from the fixtures and the real radar files equals what h5py
// reads from the same files, and the netCDF-4 view matches `ncdump -h`. The oracle lines come
// from testdata/hdf5/h5py_dump.py; these tests print the same canonical lines themselves.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "mirvok_radar_hdf5/netcdf4.h"

namespace {

namespace fs = std::filesystem;
using namespace mirvok_radar_hdf5;
using datatype::Class;
using datatype::Datatype;
using values::Kind;
using values::Values;

// A path that cannot be opened gives an empty vector, because the stream iterators are at the end
// from the start; the failure then shows up in whatever the caller does with the bytes.
std::vector<char> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Passes on the vector's own pointer and length. The callers keep the vector in a local beside the
// opened file, and it has to stay there unchanged while the file is in use.
mirvok_radar_base::Bytes view(const std::vector<char>& b) { return {reinterpret_cast<const std::byte*>(b.data()), b.size()}; }

std::string json_text(const std::string& s) {
  std::string out = "\"";
  // The unsigned type matters: with a signed char, a UTF-8 byte such as 0xC3 would be negative and
  // fall into the branch for values below 0x20.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// An absent item is written as a bare null, which keeps it apart from the quoted text "null": the
// items a and nothing give ["a",null].
std::string text_list(const std::vector<std::optional<std::string>>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ",";
    out += items[i] ? json_text(*items[i]) : "null";
  }
  return out + "]";
}

// Builds kind letter, bit width, CRC-32 and element count, so four uint16_t values print as
// "u16:", eight hex digits and ":4". The CRC runs over the values as they lie in memory, so
// equality is bitwise: 0.0 and -0.0 differ.
template <class T>
std::string numeric(const std::vector<T>& v, char kind) {
  // An empty vector gives checksum 0 whether or not data() is null, since zlib returns its initial
  // value 0 for a null buffer and for zero bytes alike.
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(v.data()), static_cast<uInt>(v.size() * sizeof(T)));
  char buf[64];
  std::snprintf(buf, sizeof buf, "%c%zu:%08lx:%zu", kind, sizeof(T) * 8, crc, v.size());
  return buf;
}

// Peels arrays and enums by recursion until another class is reached; an array of enums over int16
// ends at int16. Sequences and compounds are left whole because digest needs their base and
// members. The result refers into t, so t must outlive it.
const Datatype& element_type(const Datatype& t) {
  if (t.cls == Class::Array || t.cls == Class::Enum) return element_type(t.base[0]);
  return t;
}

// Walks the decoded values and their datatype side by side. The kind of the values picks the tag,
// and the type is needed only to descend into sequences and records; f serves to turn object
// references into paths.
std::string digest(const file::H5File& f, const Values& v, const Datatype& type) {
  const Datatype& t = element_type(type);
  switch (v.kind()) {
    case Kind::I8: return numeric(std::get<std::vector<int8_t>>(v.v), 'i');
    case Kind::U8: return numeric(std::get<std::vector<uint8_t>>(v.v), 'u');
    case Kind::I16: return numeric(std::get<std::vector<int16_t>>(v.v), 'i');
    case Kind::U16: return numeric(std::get<std::vector<uint16_t>>(v.v), 'u');
    case Kind::I32: return numeric(std::get<std::vector<int32_t>>(v.v), 'i');
    case Kind::U32: return numeric(std::get<std::vector<uint32_t>>(v.v), 'u');
    case Kind::I64: return numeric(std::get<std::vector<int64_t>>(v.v), 'i');
    case Kind::U64: return numeric(std::get<std::vector<uint64_t>>(v.v), 'u');
    case Kind::F32: return numeric(std::get<std::vector<float>>(v.v), 'f');
    case Kind::F64: return numeric(std::get<std::vector<double>>(v.v), 'f');
    case Kind::FixedStrings:
    // Fixed and variable-length strings share one form, so the line does not show how the file
    // stores them. strings() has already applied the padding rule of the fixed ones.
    case Kind::Strings: {
      std::vector<std::optional<std::string>> items;
      auto texts = v.strings();
      for (auto& s : *texts) items.emplace_back(s);
      return "s:" + text_list(items);
    }
    case Kind::References: {
      // References hold header addresses, so each is printed as the path of the object found
      // there. A null reference and an address without a known object both end up as null.
      std::vector<std::optional<std::string>> items;
      for (const auto& r : std::get<values::References>(v.v)) {
        auto it = r ? f.header_index.find(*r) : f.header_index.end();
        if (it == f.header_index.end()) items.emplace_back(std::nullopt);
        else items.emplace_back(f.objects[it->second].path);
      }
      return "r:" + text_list(items);
    }
    case Kind::Sequences: {
      std::string out = "q:[";
      const auto& seq = std::get<std::vector<Values>>(v.v);
      // Every sequence has its own Values and so its own digest, which makes differing lengths
      // visible: int32 sequences of 2 and 1 elements give q:[i32:...:2,i32:...:1].
      for (size_t i = 0; i < seq.size(); ++i) {
        if (i) out += ",";
        out += digest(f, seq[i], t.base[0]);
      }
      return out + "]";
    }
    case Kind::Records: {
      std::string out = "c:{";
      const auto& rec = std::get<values::Records>(v.v);
      // The decoded members and the type's members are paired by index, so both lists must keep
      // the same order.
      for (size_t i = 0; i < rec.members.size(); ++i) {
        if (i) out += ",";
        out += rec.members[i].name + "=" + digest(f, rec.members[i].values, t.members[i].datatype);
      }
      return out + "}";
    }
    case Kind::Raw: {
      const auto& r = std::get<values::Raw>(v.v);
      char buf[64];
      // The last number is a count of bytes here, not of elements as in numeric.
      std::snprintf(buf, sizeof buf, "b:%08lx:%zu", crc32(0, reinterpret_cast<const Bytef*>(r.bytes.data()), static_cast<uInt>(r.bytes.size())),
                    r.bytes.size());
      return buf;
    }
  }
  return "?";
}

// A scalar, having no dimensions, gives "()", and dimensions 3 and 4 give "(3,4)".
template <class T>
std::string shape_text(const std::vector<T>& dims) {
  std::string out = "(";
  for (size_t i = 0; i < dims.size(); ++i) out += (i ? "," : "") + std::to_string(dims[i]);
  return out + ")";
}

// The canonical lines of an opened file, or the first error.
std::vector<std::string> dump(const file::H5File& f, std::string& error) {
  std::vector<std::string> lines;
  // Goes by path and not by object, so an object reachable through several hard links is printed
  // under each of its paths.
  for (const auto& [path, n] : f.paths) {
    const file::Object& o = f.objects[n];
    // A path entered for a soft link names the target without its content.
    bool soft = false;
    // The root has no parent and no link of its own, so it skips this search. Elsewhere the last
    // slash splits the path: "/many/g00" gives "/many" and "g00", while "/many" gives an empty
    // parent, which stands for "/".
    if (path != "/") {
      std::string parent = path.substr(0, path.rfind('/'));
      if (parent.empty()) parent = "/";
      std::string name = path.substr(path.rfind('/') + 1);
      if (const file::Object* p = f.object(parent))
        for (const auto& l : p->links)
          if (l.name == name && std::holds_alternative<link::Soft>(l.target)) soft = true;
    }
    if (soft) {
      lines.push_back("L " + path);
      continue;
    }
    // An attribute with a null dataspace has no elements to digest, so the word null takes the
    // digest's place.
    for (const auto& a : o.attributes) {
      if (a.is_null) lines.push_back("A " + path + " " + a.name + " () null");
      else lines.push_back("A " + path + " " + a.name + " " + shape_text(a.dims) + " " + digest(f, a.values, a.datatype));
    }
    if (o.kind == file::ObjectKind::Group) lines.push_back("G " + path);
    else if (o.kind == file::ObjectKind::NamedDatatype) lines.push_back("T " + path);
    else if (o.kind == file::ObjectKind::Dataset) {
      auto info = f.dataset_info(path);
      auto d = f.dataset(path);
      if (!info || !d) {
        // dataset_info's error has precedence; dataset's is used when the info was readable. The
        // lines gathered so far go back unsorted, so callers must look at error before comparing
        // them.
        error = path + ": " + (info ? d.error() : info.error()).message();
        return lines;
      }
      if (info->null) lines.push_back("D " + path + " () null");
      else lines.push_back("D " + path + " " + shape_text(d->dims) + " " + digest(f, d->values, d->datatype));
    }
  }
  // The callers use set_difference, which needs both sides sorted. Path order is not enough,
  // because the lines begin with a kind letter.
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Attributes appear by name only, so a wrong attribute value would not show here.
std::vector<std::string> nc_lines(const netcdf4::NcFile& nc) {
  std::vector<std::string> lines;
  for (const auto& d : nc.dims)
    lines.push_back("dim " + d.group + " " + d.name + " " + std::to_string(d.len) + (d.unlimited ? " unlimited" : ""));
  for (const auto& g : nc.groups) {
    for (const auto& a : g.attributes) lines.push_back("att " + g.path + " (global) " + a.name);
    for (const auto& v : g.variables) {
      std::string dims;
      // A variable's dims are indexes into the list of the whole file, nc.dims, and not into the
      // dims of its group.
      for (size_t i = 0; i < v.dims.size(); ++i) dims += (i ? "," : "") + nc.dims[v.dims[i]].name;
      lines.push_back("var " + g.path + " " + v.name + " " + netcdf4::nc_type_name(v.nc_type) + " (" + dims + ")");
      for (const auto& a : v.attributes) lines.push_back("att " + g.path + " " + v.name + " " + a.name);
    }
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Lines printed by the oracle script; empty with `ok` false when Python or h5py is missing.
std::vector<std::string> oracle(const fs::path& file, bool nc, bool& ok) {
  // The quotes keep a path with spaces in one shell argument, and the script's error output is
  // dropped, so a failure is seen through the exit status alone.
  std::string cmd = std::string("/usr/bin/python3 ") + MIRVOK_SOURCE_DIR + "/testdata/hdf5/h5py_dump.py " +
                    (nc ? "--nc " : "") + "'" + file.string() + "' 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  std::vector<std::string> lines;
  ok = false;
  if (!p) return lines;
  std::string cur;
  char buf[4096];
  size_t n;
  std::string all;
  while ((n = fread(buf, 1, sizeof buf, p.get())) > 0) all.append(buf, n);
  // release() takes the pipe away from the unique_ptr, so it is closed once and its exit status
  // can be read. A missing interpreter and a failing script both give a nonzero status and thus ok
  // = false.
  int rc = pclose(p.release());
  ok = rc == 0;
  size_t at = 0;
  // Empty lines are dropped and a last line without a newline is kept: "a", two newlines and "b"
  // give the two lines a and b.
  while (at < all.size()) {
    size_t e = all.find('\n', at);
    if (e == std::string::npos) e = all.size();
    if (e > at) lines.push_back(all.substr(at, e - at));
    at = e + 1;
  }
  // Sorting again here makes the order the one std::string uses, whatever order the script
  // printed.
  std::sort(lines.begin(), lines.end());
  return lines;
}

// A missing directory gives an empty list instead of the exception directory_iterator would throw.
// The extension match is case-sensitive, and the result is sorted because directory order is
// unspecified.
std::vector<fs::path> files_in(const fs::path& dir, std::initializer_list<const char*> exts) {
  std::vector<fs::path> out;
  if (!fs::is_directory(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir))
    for (const char* x : exts)
      if (e.path().extension() == x) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<fs::path> fixtures() { return files_in(fs::path(MIRVOK_SOURCE_DIR) / "testdata/hdf5", {".h5", ".nc"}); }

std::vector<fs::path> real_files() {
  fs::path shared(MIRVOK_SHARED_DATA_DIR);
  std::vector<fs::path> out;
  for (const char* sub : {"odim", "cfradial1", "cfradial2"}) {
    for (auto& p : files_in(shared / sub, {".h5", ".hdf", ".nc"})) {
      auto b = read_file(p);
      // Keeps files with "HDF" at bytes 1 to 3, as in the HDF5 signature, so classic netCDF files,
      // which start with "CDF", drop out despite their .nc extension. The size test comes first so
      // that the three bytes exist.
      if (b.size() >= 8 && std::string_view(b.data() + 1, 3) == "HDF") out.push_back(p);
    }
  }
  return out;
}

// The skip and the ASSERT macros return from this helper alone, so the caller's loop goes on to
// the next file.
void compare_with_h5py(const fs::path& p) {
  SCOPED_TRACE(p.string());
  bool ok;
  auto expected = oracle(p, false, ok);
  if (!ok) GTEST_SKIP() << "h5py oracle unavailable";
  auto bytes = read_file(p);
  auto f = file::H5File::open_with(view(bytes));
  ASSERT_TRUE(f) << f.error().message();
  std::string error;
  auto got = dump(*f, error);
  ASSERT_EQ(error, "");
  std::vector<std::string> missing, extra;
  // Both differences are taken so that a failure names the lines each side lacks. Repeated lines
  // count: two on one side against one on the other leaves one over.
  std::set_difference(expected.begin(), expected.end(), got.begin(), got.end(), std::back_inserter(missing));
  std::set_difference(got.begin(), got.end(), expected.begin(), expected.end(), std::back_inserter(extra));
  EXPECT_TRUE(missing.empty() && extra.empty()) << "h5py only:\n  " << testing::PrintToString(missing)
                                                << "\nreader only:\n  " << testing::PrintToString(extra);
}

void compare_with_ncdump(const fs::path& p) {
  SCOPED_TRACE(p.string());
  bool ok;
  auto expected = oracle(p, true, ok);
  if (!ok) GTEST_SKIP() << "ncdump oracle unavailable";
  auto bytes = read_file(p);
  auto f = file::H5File::open_with(view(bytes));
  ASSERT_TRUE(f) << f.error().message();
  // Has to be asked before the next statement, which moves the file out of f.
  EXPECT_TRUE(netcdf4::is_netcdf4(*f));
  auto nc = netcdf4::NcFile::from_hdf5(std::move(*f));
  ASSERT_TRUE(nc) << nc.error().message();
  auto got = nc_lines(*nc);
  std::vector<std::string> missing, extra;
  std::set_difference(expected.begin(), expected.end(), got.begin(), got.end(), std::back_inserter(missing));
  std::set_difference(got.begin(), got.end(), expected.begin(), expected.end(), std::back_inserter(extra));
  EXPECT_TRUE(missing.empty() && extra.empty()) << "ncdump only:\n  " << testing::PrintToString(missing)
                                                << "\nview only:\n  " << testing::PrintToString(extra);
}

TEST(Hdf5Oracle, FixturesEqualH5py) {
  auto files = fixtures();
  // The fixtures belong to the source tree, so an empty list is an error here; without this line
  // the loop would pass having compared nothing.
  ASSERT_FALSE(files.empty());
  for (const auto& p : files) compare_with_h5py(p);
}

TEST(Hdf5Oracle, RealFilesEqualH5py) {
  auto files = real_files();
  if (files.empty()) GTEST_SKIP() << "no shared data";
  for (const auto& p : files) compare_with_h5py(p);
}

// Every dataset read alone on one thread and all read together on eight give the same values
// and the same errors.
TEST(Hdf5Oracle, RealFilesReadAlikeAtOneAndEightThreads) {
  auto files = real_files();
  if (files.empty()) GTEST_SKIP() << "no shared data";
  for (const auto& p : files) {
    SCOPED_TRACE(p.string());
    auto bytes = read_file(p);
    auto f = file::H5File::open_with(view(bytes));
    ASSERT_TRUE(f) << f.error().message();
    std::vector<std::string> paths;
    // Goes through the objects and not the paths, so a dataset with several links is read once.
    for (const auto& o : f->objects)
      if (o.kind == file::ObjectKind::Dataset) paths.push_back(o.path);
    ASSERT_FALSE(paths.empty());
    std::vector<error::Result<file::Dataset>> one, eight;
    // The arena's size caps the threads that may work inside execute. Both runs share one opened
    // file, and result k belongs to paths[k] in each.
    tbb::task_arena(1).execute([&] {
      for (const auto& path : paths) one.push_back(f->dataset(path));
    });
    tbb::task_arena(8).execute([&] { eight = f->datasets(paths); });
    ASSERT_EQ(one.size(), eight.size());
    for (size_t k = 0; k < paths.size(); ++k) {
      ASSERT_EQ(one[k].has_value(), eight[k].has_value()) << paths[k];
      if (!one[k]) {
        EXPECT_EQ(one[k].error(), eight[k].error()) << paths[k];
        continue;
      }
      EXPECT_EQ(one[k]->dims, eight[k]->dims) << paths[k];
      // EXPECT_TRUE prints just the expression when it fails, where EXPECT_EQ would try to print
      // whole arrays.
      EXPECT_TRUE(one[k]->values == eight[k]->values) << paths[k];
    }
  }
}

TEST(Hdf5Oracle, NetcdfViewMatchesNcdump) {
  // The fixture comes first, so there is a file to compare even without shared data.
  std::vector<fs::path> files{fs::path(MIRVOK_SOURCE_DIR) / "testdata/hdf5/netcdf4.nc"};
  for (auto& p : real_files())
    if (p.extension() == ".nc") files.push_back(p);
  for (const auto& p : files) compare_with_ncdump(p);
}

}  // namespace
