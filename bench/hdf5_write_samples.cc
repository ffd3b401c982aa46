// Writes the sample files the pytest oracle suite (tests/python/test_hdf5_write.py) opens with
// h5py, netCDF4-python, h5dump and ncdump. Usage: hdf5_write_samples DIR
// Every value here follows a formula the Python side recomputes.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "mirvok_radar_hdf5/write/netcdf4.h"
#include "mirvok_radar_hdf5/write/writer.h"

namespace w = mirvok_radar_hdf5::write;
namespace nc = mirvok_radar_hdf5::write::netcdf4;

namespace {

// Unwraps a result that holds either a value or an error. On an error it prints the label and the
// message and ends the process with status 1, so callers never go on with a half-built file. On
// success the value is moved out of the result. When the result carries no value, the constexpr
// branch drops out and the function returns void, which lets one helper wrap both kinds of call.
template <class R>
auto must(R&& r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().message().c_str());
    std::exit(1);
  }
  if constexpr (!std::is_void_v<typename std::decay_t<R>::value_type>) {
    return std::move(*r);
  }
}

// The stream is tested once, after the write, which also catches a failed open because writing to
// an unopened stream sets its error state. The directory must exist already, since ofstream
// doesn't create one.
void save(const std::string& dir, const std::string& name, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(dir + "/" + name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", name.c_str());
    std::exit(1);
  }
}

// Element i is i * scale + offset, computed in double and only then cast to T. For example
// ramp<std::int16_t>(910, 1, -455) runs from -455 to 454. The reading side has to do the
// arithmetic in double too, or steps such as 1e-3 will differ in the last bits.
template <class T>
std::vector<T> ramp(std::size_t n, double scale, double offset = 0) {
  std::vector<T> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<T>(static_cast<double>(i) * scale + offset);
  return v;
}

// The three trailing fields are the deflate level, the shuffle flag and the fill value, so this
// shorthand means no filters and no fill. Contiguous storage applies unless the caller passes
// another request.
w::NewDataset dataset(w::Value value, w::StorageRequest storage = w::StorageRequest::contiguous()) {
  return w::NewDataset{std::move(value), std::move(storage), std::nullopt, false, std::nullopt};
}

// Dimensions are listed slowest first and the data is flat in row order, so {2, 3} goes with six
// elements.
w::Value shaped(std::vector<std::uint64_t> dims, w::Data data) { return w::Value{w::Shape::simple(std::move(dims)), std::move(data)}; }

// Handle 0 is the root group; add_group returns the handle that later calls take as their parent.
std::vector<std::uint8_t> types_file() {
  w::Writer wr;
  // Attributes of every kind on the root.
  must(wr.add_attribute(0, "f64", w::Value{w::Shape::scalar(), w::Data(std::vector<double>{2.5})}), "attr");
  // Both ends of the int8 range with zero between them, so a reader that mistakes the sign or the
  // width gives different numbers.
  must(wr.add_attribute(0, "i8s", w::Value::vector(std::vector<std::int8_t>{-128, 0, 127})), "attr");
  // 18446744073709551615 is 2^64 - 1, which neither a signed 64-bit integer nor a double can hold
  // exactly.
  must(wr.add_attribute(0, "u64s", w::Value::vector(std::vector<std::uint64_t>{0, 18446744073709551615ULL})), "attr");
  must(wr.add_attribute(0, "text", w::Value::text_nul("hello")), "attr");
  // The last character takes two bytes in UTF-8: five bytes for four characters, so a length
  // counted in characters would cut the text short.
  must(wr.add_attribute(0, "utf8_text", w::Value::text_nul("caf\xc3\xa9")), "attr");
  // The empty string sits in the middle so that a reader has to keep its place instead of dropping
  // it.
  must(wr.add_attribute(0, "vlen", w::Value::vector(w::VarString{{"alpha", "", "gamma"}, w::CharSet::utf8()})), "attr");
  must(wr.add_attribute(0, "flags", w::Value::vector(w::Bool{{true, false, true}})), "attr");
  // A null dataspace has a type but no elements; the empty float vector is there only to supply
  // the type.
  must(wr.add_attribute(0, "null", w::Value{w::Shape::null(), w::Data(std::vector<float>{})}), "attr");
  // Eight bytes at width 4 make two elements, "ab" and "cd", each filled up with two spaces.
  must(wr.add_attribute(0, "fixed_space",
                        w::Value::vector(w::FixedString{"ab  cd  ", 4, w::CharSet::ascii(), w::StringPadding::space_pad()})),
       "attr");
  // Here the attribute's name, not its value, is non-ASCII.
  must(wr.add_attribute(0, "\xc3\xa9t\xc3\xa9", w::Value{w::Shape::scalar(), w::Data(std::vector<std::int32_t>{7})}), "attr");
  // One contiguous dataset per numeric type, shape [2, 3].
  const auto nums = must(wr.add_group(0, "numbers"), "group");
  must(wr.add_dataset(nums, "i8", dataset(shaped({2, 3}, ramp<std::int8_t>(6, -1)))), "ds");
  // The last element is 5 * 40 = 200, above 127, so reading it as signed would show. The u16 and
  // u32 ramps pass their signed limits the same way, ending at 50000 and 3500000000.
  must(wr.add_dataset(nums, "u8", dataset(shaped({2, 3}, ramp<std::uint8_t>(6, 40)))), "ds");
  must(wr.add_dataset(nums, "i16", dataset(shaped({2, 3}, ramp<std::int16_t>(6, -1000)))), "ds");
  must(wr.add_dataset(nums, "u16", dataset(shaped({2, 3}, ramp<std::uint16_t>(6, 10000)))), "ds");
  must(wr.add_dataset(nums, "i32", dataset(shaped({2, 3}, ramp<std::int32_t>(6, -100000)))), "ds");
  must(wr.add_dataset(nums, "u32", dataset(shaped({2, 3}, ramp<std::uint32_t>(6, 700000000)))), "ds");
  must(wr.add_dataset(nums, "i64", dataset(shaped({2, 3}, ramp<std::int64_t>(6, -1e15)))), "ds");
  must(wr.add_dataset(nums, "u64", dataset(shaped({2, 3}, ramp<std::uint64_t>(6, 1e18)))), "ds");
  // Steps of 0.25 from -1 are exact in binary, so these floats can be compared for equality.
  must(wr.add_dataset(nums, "f32", dataset(shaped({2, 3}, ramp<float>(6, 0.25, -1)))), "ds");
  must(wr.add_dataset(nums, "f64", dataset(shaped({2, 3}, ramp<double>(6, 1e-3, 0.5)))), "ds");
  // Storage forms.
  const auto st = must(wr.add_group(0, "storage"), "group");
  must(wr.add_dataset(st, "compact", dataset(shaped({4}, std::vector<std::int16_t>{1, -2, 3, -4}), w::StorageRequest::compact())), "ds");
  // A simple dataspace of length zero, unlike the null dataspace above: it has a dimension, but no
  // elements.
  must(wr.add_dataset(st, "empty", dataset(shaped({0}, std::vector<double>{}))), "ds");
  // The shape promises 100 elements while the vector is empty, because no data is stored. The
  // vector still sets the element type, and a reader gets the fill value, -9999, for each element.
  must(wr.add_dataset(st, "unallocated",
                      w::NewDataset{shaped({100}, std::vector<float>{}), w::StorageRequest::unallocated(), std::nullopt,
                                    false, std::nullopt}
                          .with_fill_value(std::vector<float>{-9999.0f})),
       "ds");
  // Every element is written, so the fill value is only recorded in the file and must not show up
  // in the data.
  must(wr.add_dataset(st, "filled", dataset(shaped({3}, std::vector<float>{1, 2, 3})).with_fill_value(std::vector<float>{-9999.0f})), "ds");
  must(wr.add_dataset(st, "scalar", dataset(w::Value{w::Shape::scalar(), w::Data(std::vector<std::uint32_t>{42})})), "ds");
  // Strings, booleans, compounds and references.
  const auto misc = must(wr.add_group(0, "misc"), "group");
  // The explicit length 15 is needed because a string built from the bare literal would stop at
  // the first NUL. Split at width 5 it gives "one", "two" and "six".
  must(wr.add_dataset(misc, "fixed", dataset(w::Value::vector(w::FixedString{std::string("one\0\0two\0\0six\0\0", 15), 5,
                                                                              w::CharSet::ascii(), w::StringPadding::null_pad()}))),
       "ds");
  must(wr.add_dataset(misc, "vlen", dataset(w::Value::vector(w::VarString{{"x", "yy", "z\xc3\xa9"}, w::CharSet::utf8()}))), "ds");
  // Compact layout puts the elements in the object header, yet variable-length elements are only
  // references there; the characters themselves live in the global heap.
  must(wr.add_dataset(misc, "vlen_compact", dataset(w::Value::vector(w::VarString{{"p", "q"}, w::CharSet::ascii()}),
                                                    w::StorageRequest::compact())),
       "ds");
  must(wr.add_dataset(misc, "bools", dataset(w::Value::vector(w::Bool{{true, false, false, true}}))), "ds");
  // Members are given as columns of equal length, not as rows. Row 0 is therefore 1, 0.5 and
  // "aaa", the tag taking three of the nine bytes.
  w::Compound comp;
  comp.members.push_back({"id", w::Data(std::vector<std::uint8_t>{1, 2, 3})});
  comp.members.push_back({"value", w::Data(std::vector<double>{0.5, 1.5, 2.5})});
  comp.members.push_back({"tag", w::Data(w::FixedString{"aaabbbccc", 3, w::CharSet::ascii(), w::StringPadding::null_pad()})});
  must(wr.add_dataset(misc, "compound", dataset(w::Value::vector(std::move(comp)))), "ds");
  // References to nodes, one of them added later.
  must(wr.add_dataset(misc, "refs", dataset(w::Value::vector(w::ObjectReference{{nums, st, 0}}))), "ds");
  // A group of 9 links (the dense-sized group info) and long / non-ASCII link names.
  const auto many = must(wr.add_group(0, "many"), "group");
  // Together with the two names added below, the group ends up with eleven links.
  for (int i = 0; i < 9; ++i) must(wr.add_group(many, "g" + std::to_string(i)), "group");
  // 256 is the first length that doesn't fit in one byte, so the name's length needs a wider
  // field.
  must(wr.add_group(many, std::string(256, 'n')), "group");
  must(wr.add_group(many, "gr\xc3\xbc\xc3\x9f"), "group");
  // finish is called on an rvalue and uses up the writer, so nothing can be added after it.
  return must(std::move(wr).finish(), "finish");
}

// Chunk counts round up in each dimension: [7, 5] by [3, 2] gives 3 x 3 = 9 chunks. The tree
// depths rest on 64 entries per node: 65 chunks overflow one leaf, and 4,097 is one more than 64 *
// 64. A change to these shapes can silently lose the case they exist for.
std::vector<std::uint8_t> chunked_file() {
  // In the initialisers below, std::nullopt as the level means no deflate filter, while 0u still
  // asks for the filter, at level 0.
  w::Writer wr;
  // [7, 5] f32 in [3, 2] chunks, deflate + shuffle, fill -9999: edge chunks hold fill values.
  must(wr.add_dataset(0, "f32_deflate_shuffle",
                      w::NewDataset{shaped({7, 5}, ramp<float>(35, 0.5)), w::StorageRequest::chunked({3, 2}), 4u, true,
                                    std::vector<float>{-9999.0f}}),
       "ds");
  // 65 chunks: two leaves and a level-1 root.
  must(wr.add_dataset(0, "chunks65", w::NewDataset{shaped({130, 7}, ramp<std::int16_t>(910, 1, -455)),
                                                   w::StorageRequest::chunked({2, 7}), 6u, false, std::nullopt}),
       "ds");
  // 4,097 chunks: three levels.
  must(wr.add_dataset(0, "chunks4097", w::NewDataset{shaped({4097}, ramp<std::uint8_t>(4097, 1)),
                                                     w::StorageRequest::chunked({1}), std::nullopt, false, std::nullopt}),
       "ds");
  // 3-D, chunk larger than a dimension, deflate level 0.
  must(wr.add_dataset(0, "cube", w::NewDataset{shaped({3, 4, 5}, ramp<double>(60, 1.25)),
                                               w::StorageRequest::chunked({2, 8, 3}), 0u, false, std::nullopt}),
       "ds");
  // Shuffle alone on a one-byte type stores the chunks unchanged.
  must(wr.add_dataset(0, "u8_shuffle", w::NewDataset{shaped({10}, ramp<std::uint8_t>(10, 3)),
                                                     w::StorageRequest::chunked({4}), std::nullopt, true, std::nullopt}),
       "ds");
  // Shuffle without deflate on i32.
  must(wr.add_dataset(0, "i32_shuffle", w::NewDataset{shaped({9}, ramp<std::int32_t>(9, -70000, 5)),
                                                      w::StorageRequest::chunked({4}), std::nullopt, true, std::nullopt}),
       "ds");
  // A zero-length dimension: no chunks, no B-tree.
  must(wr.add_dataset(0, "none", w::NewDataset{shaped({0, 4}, std::vector<float>{}), w::StorageRequest::chunked({1, 4}), 4u,
                                               false, std::nullopt}),
       "ds");
  // Chunked fixed strings.
  must(wr.add_dataset(0, "strings", w::NewDataset{w::Value::vector(w::FixedString{"abcdefgh", 2, w::CharSet::ascii(),
                                                                                  w::StringPadding::null_pad()}),
                                                  w::StorageRequest::chunked({3}), 1u, false, std::nullopt}),
       "ds");
  return must(std::move(wr).finish(), "finish");
}

std::vector<std::uint8_t> heap_file() {
  w::Writer wr;
  // 65,536 strings: 65,535 objects in one collection, then one more.
  std::vector<std::string> many;
  // Object indexes in a heap collection are 16 bits wide with 0 reserved, hence the limit of
  // 65,535. The strings run from "s0" to "s65535", so a wrong index gives a visibly wrong text.
  for (int i = 0; i < 65536; ++i) many.push_back("s" + std::to_string(i));
  must(wr.add_dataset(0, "many", dataset(w::Value::vector(w::VarString{std::move(many), w::CharSet::ascii()}))), "ds");
  // Three strings of 600,000 bytes spill into further collections.
  std::vector<std::string> big;
  // Iterating a std::string leaves out the terminating NUL; looping over the bare literal would
  // add a fourth string.
  for (char c : std::string("abc")) big.emplace_back(600000, c);
  must(wr.add_dataset(0, "big", dataset(w::Value::vector(w::VarString{std::move(big), w::CharSet::ascii()}))), "ds");
  return must(std::move(wr).finish(), "finish");
}

std::vector<std::uint8_t> netcdf_file() {
  nc::NcWriter m;
  m.properties = "version=2,mirvok-radar=test";
  // This reference points into m.groups, so it is used only before the child is pushed, which may
  // move the elements.
  auto& root = m.groups[0];
  root.dims = {{"time", 4}, {"range", 1000}, {"sweep", 2}};
  root.attrs.push_back({"Conventions", nc::NcAttr::text("Cf/Radial")});
  root.attrs.push_back({"empty", nc::NcAttr::text("")});
  root.attrs.push_back({"names", nc::NcAttr::strings({"a", "bc"})});
  root.attrs.push_back({"scale", nc::NcAttr::array(std::vector<double>{0.5, 1.5})});
  // A coordinate variable.
  nc::NcVariable time{"time", {"time"}, {{"units", nc::NcAttr::text("seconds")}}, std::nullopt, ramp<double>(4, 1.5)};
  // time(sweep) is not a coordinate variable of "sweep" and shares a dimension's name: sweep gets
  // a dimension-only scale; a second variable named like the dimension "range" but over sweep.
  nc::NcVariable range_not_coord{"range", {"sweep"}, {}, std::nullopt, std::vector<float>{10, 20}};
  // 4 x 1000 values in [2, 1000] chunks make two full chunks, with deflate level 4 and shuffle.
  nc::NcVariable dbz{"DBZH", {"time", "range"},
                     {{"_FillValue", nc::NcAttr::array(std::vector<float>{-9999.0f})},
                      {"units", nc::NcAttr::text("dBZ")}},
                     nc::Chunking{{2, 1000}, 4u, true}, ramp<float>(4000, 0.01)};
  // An empty dimension list makes a scalar, which takes exactly one value.
  nc::NcVariable flag{"flag", {}, {{"long_name", nc::NcAttr::text("a scalar")}}, std::nullopt, std::vector<std::int32_t>{3}};
  root.variables = {std::move(time), std::move(range_not_coord), std::move(dbz), std::move(flag)};
  // A child group using a root dimension and its own.
  nc::Group child;
  // Groups are linked by index in both directions: the parent is set here and the root's children
  // list gets the matching entry below.
  child.parent = 0;
  child.name = "sweep_0000";
  child.dims = {{"azimuth", 3}};
  child.variables.push_back(nc::NcVariable{"azimuth", {"azimuth"}, {}, std::nullopt, std::vector<float>{0, 120, 240}});
  // "time" is declared only in the root, so the name has to be looked up through the parent; the
  // 12 values are 3 azimuths by 4 times. The fill value is given as a double while the data is
  // int16, and element 3 is 3 * 2 - 5 = 1, equal to that fill.
  child.variables.push_back(nc::NcVariable{"VRAD", {"azimuth", "time"}, {{"_FillValue", nc::NcAttr::array(std::vector<double>{1.0})}},
                                           std::nullopt, ramp<std::int16_t>(12, 2, -5)});
  child.attrs.push_back({"sweep_mode", nc::NcAttr::text("azimuth_surveillance")});
  m.groups.push_back(std::move(child));
  // 1 is the position the child has just taken, directly after the root.
  m.groups[0].children.push_back(1);
  return must(std::move(m).finish(), "nc finish");
}

// Datasets of random shapes, chunk shapes, types and filters (fixed seed). Beside the file it
// writes random.manifest (one line per dataset: name, numpy dtype, dims, chunk, deflate level or
// -1, shuffle, fill or "none", byte offset into random.bin) and random.bin (the raw values), so
// the oracle test can compare what h5py reads with what was written.
void random_file(const std::string& dir) {
  // The seed must not be zero: shifts and xors would then yield zero forever.
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  // Returns a number from 0 to n - 1; n must not be zero. Each call advances the shared state, so
  // adding, removing or reordering a draw changes everything generated after it.
  auto next = [&state](std::uint64_t n) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state % n;
  };
  w::Writer wr;
  std::ofstream manifest(dir + "/random.manifest");
  std::ofstream bin(dir + "/random.bin", std::ios::binary);
  std::uint64_t offset = 0;
  for (int k = 0; k < 60; ++k) {
    const std::size_t rank = 1 + next(4);
    std::vector<std::uint64_t> dims(rank), chunk(rank);
    std::uint64_t count = 1;
    for (std::size_t i = 0; i < rank; ++i) {
      // A dimension can be 0, which makes the whole dataset empty. The limits shrink as the rank
      // grows to keep the sizes small: at rank 4 at most 11^4 = 14,641 elements.
      dims[i] = next(rank == 1 ? 300 : rank == 2 ? 40 : 12);
      // The chunk length runs from 1 to dims[i] + 3, so it is never zero but may exceed the
      // dimension: for 10 it lies between 1 and 13.
      chunk[i] = 1 + next(dims[i] + 3);
      count *= dims[i];
    }
    const int type = static_cast<int>(next(4));
    // About one dataset in three gets no deflate. The level is drawn only in the other branch, so
    // the number of draws varies between datasets.
    const std::optional<std::uint32_t> deflate =
        next(3) == 0 ? std::nullopt : std::optional<std::uint32_t>(static_cast<std::uint32_t>(next(10)));
    const bool shuffle = next(2) == 1;
    const bool with_fill = next(2) == 1;
    w::Data data;
    std::optional<w::Data> fill;
    std::string dtype, fill_text = "none";
    const char* raw = nullptr;
    std::size_t raw_size = 0;
    if (type == 0) {
      std::vector<float> v(count);
      // Multiples of 0.25 from -5000 to 19999.75 are exact in float32 and never equal the fill
      // value.
      for (auto& x : v) x = static_cast<float>(next(100000)) * 0.25f - 5000.0f;
      dtype = "<f4";
      // The fill and its text in the manifest must be changed together, since the reading side
      // sees only the text.
      if (with_fill) { fill = std::vector<float>{-9999.0f}; fill_text = "-9999"; }
      data = std::move(v);
    } else if (type == 1) {
      std::vector<std::int16_t> v(count);
      // Covers the full int16 range, so real data can coincide with the fill value -32768.
      for (auto& x : v) x = static_cast<std::int16_t>(static_cast<int>(next(65536)) - 32768);
      dtype = "<i2";
      if (with_fill) { fill = std::vector<std::int16_t>{-32768}; fill_text = "-32768"; }
      data = std::move(v);
    } else if (type == 2) {
      std::vector<std::uint8_t> v(count);
      for (auto& x : v) x = static_cast<std::uint8_t>(next(256));
      dtype = "<u1";
      if (with_fill) { fill = std::vector<std::uint8_t>{255}; fill_text = "255"; }
      data = std::move(v);
    } else {
      std::vector<double> v(count);
      // Dividing by 64 is exact in double, so no rounding enters the comparison.
      for (auto& x : v) x = static_cast<double>(next(1000000)) / 64.0;
      dtype = "<f8";
      if (with_fill) { fill = std::vector<double>{1e300}; fill_text = "1e300"; }
      data = std::move(v);
    }
    // The requires test keeps this compiling for variant alternatives that aren't plain arrays;
    // those would leave raw null and the size 0. The four types generated above are all vectors.
    // The bytes are taken in host order, which matches the "<" in the dtype on a little-endian
    // machine.
    std::visit([&](const auto& v) {
      if constexpr (requires { v.data(); v.size(); sizeof(v[0]); }) {
        raw = reinterpret_cast<const char*>(v.data());
        raw_size = v.size() * sizeof(v[0]);
      }
    }, data.v);
    // This must come before add_dataset, because raw points into the vector that is moved away
    // there.
    bin.write(raw, static_cast<std::streamsize>(raw_size));
    const std::string name = "d" + std::to_string(k);
    // Joins with commas and no spaces, as in "3,4", because spaces separate the manifest's fields.
    auto list = [](const std::vector<std::uint64_t>& xs) {
      std::string out;
      for (std::size_t i = 0; i < xs.size(); ++i) out += (i ? "," : "") + std::to_string(xs[i]);
      return out;
    };
    manifest << name << ' ' << dtype << ' ' << list(dims) << ' ' << list(chunk) << ' '
             << (deflate ? static_cast<int>(*deflate) : -1) << ' ' << (shuffle ? 1 : 0) << ' ' << fill_text << ' '
             << offset << '\n';
    // Advances by bytes, not elements: ten floats move the next dataset's offset by 40.
    offset += raw_size;
    must(wr.add_dataset(0, name, w::NewDataset{w::Value{w::Shape::simple(dims), std::move(data)},
                                               w::StorageRequest::chunked(chunk), deflate, shuffle, std::move(fill)}),
         "random ds");
  }
  save(dir, "random.h5", must(std::move(wr).finish(), "random finish"));
}

}  // namespace

int main(int argc, char** argv) {
  // Wrong usage ends with status 2, a failed write or build with 1.
  if (argc != 2) {
    std::fprintf(stderr, "usage: hdf5_write_samples DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  // A writer with nothing added, so the file holds just the root group.
  save(dir, "empty.h5", must(w::Writer().finish(), "finish"));
  save(dir, "types.h5", types_file());
  save(dir, "chunked.h5", chunked_file());
  save(dir, "heap.h5", heap_file());
  save(dir, "netcdf.nc", netcdf_file());
  random_file(dir);
  return 0;
}
