// Round trip: files made by the HDF5 and netCDF-4 writers read back with H5File and NcFile equal
// what was written: every object, attribute, dataset value, datatype, fill value, storage form,
// filter pipeline, and the netCDF-4 view (dimensions, coordinate variables, attributes).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "mirvok_radar_hdf5/file.h"
#include "mirvok_radar_hdf5/netcdf4.h"
#include "mirvok_radar_hdf5/write/samples.h"

namespace mirvok_radar_hdf5::write {
namespace {

namespace rd = mirvok_radar_hdf5;

// Takes the writer by value, so a caller that passes an lvalue keeps its own copy to compare with
// the file later, while finish() consumes this one. A failed finish is recorded as a test failure
// and gives an empty vector instead of stopping the test.
std::vector<std::uint8_t> finished(Writer w) {
  auto r = std::move(w).finish();
  EXPECT_TRUE(r) << r.error().message();
  return r ? std::move(*r) : std::vector<std::uint8_t>{};
}

// std::as_bytes over the vector owns nothing, so the vector must outlive the view. The tests hold
// the bytes in a local declared before the file that is opened from them.
rd::bytes::Bytes view(const std::vector<std::uint8_t>& b) { return std::as_bytes(std::span(b)); }

// Whether T is one of the numeric element lists of Data.
template <class T>
constexpr bool kNumeric = false;
// Matches a std::vector of an arithmetic type other than bool; other types fall to the primary
// template and give false. The match is on the bare vector type, which is why the visitors below
// apply std::decay_t to strip const and the reference before they ask.
template <class E>
constexpr bool kNumeric<std::vector<E>> = std::is_arithmetic_v<E> && !std::is_same_v<E, bool>;

// Copies the elements as they lie in memory, so the result has the file's little-endian order on a
// little-endian host. For example, the int16 list {1, 2} gives the four bytes 01 00 02 00.
template <class T>
std::vector<std::uint8_t> le_bytes(const std::vector<T>& v) {
  std::vector<std::uint8_t> out(v.size() * sizeof(T));
  // An empty vector may return a null data(), which memcpy must not be given even for a length of
  // zero.
  if (!out.empty()) std::memcpy(out.data(), v.data(), out.size());
  return out;
}

// Turns the reader's std::byte buffers into the element type that le_bytes and the samples use, so
// EXPECT_EQ can compare the two sides directly.
std::vector<std::uint8_t> to_u8(const std::vector<std::byte>& b) {
  std::vector<std::uint8_t> out(b.size());
  if (!b.empty()) std::memcpy(out.data(), b.data(), b.size());
  return out;
}

// The file bytes of one numeric element list (the writer's fill values are numeric).
std::vector<std::uint8_t> numeric_bytes(const Data& d) {
  return std::visit(
      [](const auto& v) -> std::vector<std::uint8_t> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (kNumeric<T>) {
          return le_bytes(v);
        } else {
          // ADD_FAILURE records the failure but does not leave the function, so an empty list
          // still has to be returned.
          ADD_FAILURE() << "not a numeric fill value";
          return {};
        }
      },
      d.v);
}

// Maps writer node ids to the reader's object addresses.
struct Ids {
  // The index is the node id. expect_file_equals sizes the list to the node count and fills it
  // before any lookup.
  std::vector<std::string> paths;  // by node id
  // Not owned. It must be set before address() is called with an id inside paths; a default Ids
  // has no paths, so its null file is never dereferenced.
  const rd::file::H5File* file = nullptr;

  // Looks up the node's path and then the object at that path. An id out of range or a path the
  // reader does not know records a failure and yields 0, so the caller can finish its comparison.
  [[nodiscard]] std::uint64_t address(ObjectId id) const {
    const auto* o = id < paths.size() ? file->object(paths[id]) : nullptr;
    EXPECT_NE(o, nullptr) << "no object for node " << id;
    return o ? o->address : 0;
  }
};

// Keeps order and duplicates, and wraps each address in an optional because the reader's reference
// lists hold optional addresses; the result can then be compared with such a list in one step.
std::vector<std::optional<std::uint64_t>> addresses(const std::vector<ObjectId>& ids, const Ids& map) {
  std::vector<std::optional<std::uint64_t>> out;
  for (ObjectId id : ids) out.emplace_back(map.address(id));
  return out;
}

// The datatype the reader sees matches the kind of data written.
void expect_type(const Data& d, const rd::datatype::Datatype& t, const std::string& where) {
  using rd::datatype::Class;
  SCOPED_TRACE(where);
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // Has to come before the kNumeric branch, which float and double lists would match too and
        // then be expected to have the Integer class.
        if constexpr (std::is_same_v<T, std::vector<float>> || std::is_same_v<T, std::vector<double>>) {
          EXPECT_EQ(t.cls, Class::Float);
          EXPECT_EQ(t.size, sizeof(typename T::value_type));
        } else if constexpr (kNumeric<T>) {
          using E = typename T::value_type;
          EXPECT_EQ(t.cls, Class::Integer);
          EXPECT_EQ(t.size, sizeof(E));
          EXPECT_EQ(t.is_signed, std::is_signed_v<E>);
          EXPECT_EQ(t.order, rd::datatype::ByteOrder::LittleEndian);
        } else if constexpr (std::is_same_v<T, FixedString>) {
          EXPECT_EQ(t.cls, Class::FixedString);
          EXPECT_EQ(t.size, v.width);
          EXPECT_EQ(t.charset(), v.charset);
          EXPECT_EQ(t.padding(), v.padding);
        } else if constexpr (std::is_same_v<T, VarString>) {
          EXPECT_EQ(t.cls, Class::VarLenString);
          EXPECT_EQ(t.charset(), v.charset);
        } else if constexpr (std::is_same_v<T, ObjectReference>) {
          EXPECT_EQ(t.cls, Class::Reference);
          EXPECT_EQ(t.ref_kind(), rd::datatype::ReferenceKind::Object);
        } else if constexpr (std::is_same_v<T, ReferenceSequence>) {
          EXPECT_EQ(t.cls, Class::VarLenSequence);
          // Guards the index on the next line. An ASSERT inside this visitor returns from the
          // lambda alone, so expect_type still ends normally and its caller goes on with further
          // checks.
          ASSERT_EQ(t.base.size(), 1u);
          EXPECT_EQ(t.base[0].cls, Class::Reference);
        } else if constexpr (std::is_same_v<T, ReferenceList>) {
          ASSERT_EQ(t.cls, Class::Compound);
          ASSERT_EQ(t.members.size(), 2u);
          EXPECT_EQ(t.members[0].datatype.cls, Class::Reference);
          EXPECT_EQ(t.members[1].datatype.cls, Class::Integer);
        } else if constexpr (std::is_same_v<T, Bool>) {
          // Booleans are expected as an enum of exactly two members in this order, FALSE = 0 and
          // then TRUE = 1.
          ASSERT_EQ(t.cls, Class::Enum);
          ASSERT_EQ(t.enum_members.size(), 2u);
          EXPECT_EQ(t.enum_members[0].name, "FALSE");
          EXPECT_EQ(t.enum_members[0].value, 0);
          EXPECT_EQ(t.enum_members[1].name, "TRUE");
          EXPECT_EQ(t.enum_members[1].value, 1);
        } else if constexpr (std::is_same_v<T, Compound>) {
          ASSERT_EQ(t.cls, Class::Compound);
          // Equal member counts are needed before the loop indexes both lists with the same i.
          ASSERT_EQ(t.members.size(), v.members.size());
          for (std::size_t i = 0; i < v.members.size(); ++i) {
            EXPECT_EQ(t.members[i].name, v.members[i].name);
            // Recurses into the member, extending the trace label: member "x" of "/c" is reported
            // as "/c.x". A nested compound adds a further part.
            expect_type(v.members[i].data, t.members[i].datatype, where + "." + v.members[i].name);
          }
        }
      },
      d.v);
}

// The decoded values equal the written data; `count` is the dataspace's element count.
void expect_values(const Data& d, const rd::values::Values& got, std::uint64_t count, const Ids& ids,
                   const std::string& where) {
  SCOPED_TRACE(where);
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // The reader must have decoded into the same vector type as was written: int16 data that
        // came back as an int32 list fails at get_if, even when the numbers agree.
        if constexpr (kNumeric<T>) {
          const auto* g = std::get_if<T>(&got.v);
          ASSERT_NE(g, nullptr) << "decoded kind " << static_cast<int>(got.kind());
          EXPECT_EQ(*g, v);
        } else if constexpr (std::is_same_v<T, FixedString>) {
          const auto* g = std::get_if<rd::values::FixedStrings>(&got.v);
          ASSERT_NE(g, nullptr);
          // The string is built with an explicit length, so NUL padding and embedded NULs are part
          // of the comparison. All elements are compared as one run of bytes, and the width
          // checked below says where each one ends.
          EXPECT_EQ(std::string(reinterpret_cast<const char*>(g->bytes.data()), g->bytes.size()), v.bytes);
          EXPECT_EQ(g->width, v.width);
          EXPECT_EQ(g->charset, v.charset);
          EXPECT_EQ(g->padding, v.padding);
        } else if constexpr (std::is_same_v<T, VarString>) {
          const auto* g = std::get_if<rd::values::Strings>(&got.v);
          ASSERT_NE(g, nullptr);
          EXPECT_EQ(*g, v.texts);
        } else if constexpr (std::is_same_v<T, ObjectReference>) {
          const auto* g = std::get_if<rd::values::References>(&got.v);
          ASSERT_NE(g, nullptr);
          // The written side holds node ids and the read side holds object addresses, so the ids
          // are translated through the map before the comparison.
          EXPECT_EQ(*g, addresses(v.ids, ids));
        } else if constexpr (std::is_same_v<T, ReferenceSequence>) {
          const auto* g = std::get_if<std::vector<rd::values::Values>>(&got.v);
          ASSERT_NE(g, nullptr);
          ASSERT_EQ(g->size(), v.sequences.size());
          // The sequences may differ in length, so the reader gives each its own nested Values,
          // and that must hold references.
          for (std::size_t i = 0; i < v.sequences.size(); ++i) {
            const auto* refs = std::get_if<rd::values::References>(&(*g)[i].v);
            ASSERT_NE(refs, nullptr);
            EXPECT_EQ(*refs, addresses(v.sequences[i], ids)) << "sequence " << i;
          }
        } else if constexpr (std::is_same_v<T, ReferenceList>) {
          const auto* g = std::get_if<rd::values::Records>(&got.v);
          ASSERT_NE(g, nullptr);
          ASSERT_EQ(g->members.size(), 2u);
          // The record count must equal the number of entries before the loop below indexes the
          // two member columns, references and dimension numbers, by record.
          ASSERT_EQ(g->count, v.entries.size());
          const auto* refs = std::get_if<rd::values::References>(&g->members[0].values.v);
          const auto* dims = std::get_if<std::vector<std::int32_t>>(&g->members[1].values.v);
          ASSERT_NE(refs, nullptr);
          ASSERT_NE(dims, nullptr);
          for (std::size_t i = 0; i < v.entries.size(); ++i) {
            EXPECT_EQ((*refs)[i], std::optional<std::uint64_t>(ids.address(v.entries[i].first))) << i;
            EXPECT_EQ((*dims)[i], v.entries[i].second) << i;
          }
        } else if constexpr (std::is_same_v<T, Bool>) {
          // Booleans are compared through get_i64 as 0 or 1, so this check does not depend on
          // which integer type the reader chose to hold them.
          ASSERT_EQ(got.count(), v.values.size());
          for (std::size_t i = 0; i < v.values.size(); ++i) EXPECT_EQ(got.get_i64(i), v.values[i] ? 1 : 0) << i;
        } else if constexpr (std::is_same_v<T, Compound>) {
          const auto* g = std::get_if<rd::values::Records>(&got.v);
          ASSERT_NE(g, nullptr);
          // This is the one branch that uses count. The records are stored by column, so the
          // record count must match the dataspace, and the same count is handed down to each
          // member for compounds nested inside.
          EXPECT_EQ(g->count, count);
          ASSERT_EQ(g->members.size(), v.members.size());
          for (std::size_t i = 0; i < v.members.size(); ++i) {
            EXPECT_EQ(g->members[i].name, v.members[i].name);
            expect_values(v.members[i].data, g->members[i].values, count, ids, where + "." + v.members[i].name);
          }
        }
      },
      d.v);
}

void expect_shape(const Shape& s, const std::vector<std::uint64_t>& dims, bool is_null, const std::string& where) {
  SCOPED_TRACE(where);
  // The null flag is compared apart from the dims, because every shape that is not Simple is
  // expected to have empty dims; without the flag a null dataspace would look like any other shape
  // without dims.
  EXPECT_EQ(is_null, s.kind == Shape::Kind::Null);
  EXPECT_EQ(dims, s.kind == Shape::Kind::Simple ? s.dims : std::vector<std::uint64_t>{});
}

void expect_attributes(const Node& node, const std::vector<rd::file::Attribute>& got, const Ids& ids,
                       const std::string& path) {
  // The loop below looks up just the written names. Equal counts are what reveal an extra
  // attribute in the file.
  ASSERT_EQ(got.size(), node.attrs.size()) << path;
  std::map<std::string, const rd::file::Attribute*> by_name;
  // The map holds pointers into got, which stays unchanged for as long as they are used. Lookup by
  // name makes the order of the attributes irrelevant.
  for (const auto& a : got) by_name[a.name] = &a;
  for (const auto& a : node.attrs) {
    const std::string where = path + " @" + a.name;
    auto it = by_name.find(a.name);
    ASSERT_NE(it, by_name.end()) << where;
    const auto& g = *it->second;
    expect_shape(a.value.shape, g.dims, g.is_null, where);
    expect_type(a.value.data, g.datatype, where);
    // A null dataspace has no elements to compare, and it must be kept away from the dereference
    // of the optional that element_count() returns.
    if (a.value.shape.kind != Shape::Kind::Null) expect_values(a.value.data, g.values, *a.value.shape.element_count(), ids, where);
  }
}

// The filter pipeline a chunked request asks for: shuffle (with the element size; left out for
// one-byte elements, where it changes nothing), then deflate.
std::vector<std::pair<std::uint16_t, std::vector<std::uint32_t>>> expected_filters(bool shuffle,
                                                                                 std::optional<std::uint32_t> deflate,
                                                                                 std::uint64_t element_size) {
  std::vector<std::pair<std::uint16_t, std::vector<std::uint32_t>>> out;
  // Filter id 2 is shuffle and id 1 is deflate. With shuffle and deflate level 6, four-byte
  // elements give {2, {4}}, {1, {6}}, whereas one-byte elements give just {1, {6}}.
  if (shuffle && element_size >= 2) out.push_back({2, {static_cast<std::uint32_t>(element_size)}});
  if (deflate) out.push_back({1, {*deflate}});
  return out;
}

// Reduces the reader's filters to id and parameters in pipeline order. Comparing the lists
// therefore checks the order as well, which matters because shuffle has to run before deflate when
// writing.
std::vector<std::pair<std::uint16_t, std::vector<std::uint32_t>>> filters_of(const std::vector<rd::filters::Filter>& fs) {
  std::vector<std::pair<std::uint16_t, std::vector<std::uint32_t>>> out;
  for (const auto& f : fs) out.push_back({f.id, f.client_values});
  return out;
}

// Checks the description first (shape, type, storage, filters, fill value) through dataset_info
// and then the decoded elements through dataset. A failed ASSERT leaves this function but not the
// caller's loop, so the remaining nodes are still checked.
void expect_dataset(const NewDataset& ds, const rd::file::H5File& file, const std::string& path, const Ids& ids) {
  SCOPED_TRACE(path);
  auto info = file.dataset_info(path);
  ASSERT_TRUE(info) << info.error().message();
  const Value& value = ds.value;
  EXPECT_EQ(info->null, value.shape.kind == Shape::Kind::Null);
  EXPECT_EQ(std::vector<std::uint64_t>(info->dims.begin(), info->dims.end()),
            value.shape.kind == Shape::Kind::Simple ? value.shape.dims : std::vector<std::uint64_t>{});
  expect_type(value.data, info->datatype, path);
  using SK = rd::layout::StorageKind::Kind;
  switch (ds.storage.kind) {
    case StorageRequest::Kind::Compact: EXPECT_EQ(info->storage.kind, SK::Compact); break;
    case StorageRequest::Kind::Contiguous:
    // An unallocated dataset is expected to show the contiguous layout too. What sets it apart is
    // tested further down, where its elements must read as the fill value.
    case StorageRequest::Kind::Unallocated: EXPECT_EQ(info->storage.kind, SK::Contiguous); break;
    case StorageRequest::Kind::Chunked:
      EXPECT_EQ(info->storage.kind, SK::Chunked);
      EXPECT_EQ(info->storage.chunk_dims, ds.storage.chunk);
      break;
  }
  // Runs for every storage kind, so a dataset that asked for neither shuffle nor deflate must come
  // back with an empty pipeline.
  EXPECT_EQ(filters_of(info->filters), expected_filters(ds.shuffle, ds.deflate, value.data.element_size()));
  if (ds.fill_value) {
    ASSERT_TRUE(info->fill_value.has_value());
    // The fill value is compared as raw bytes rather than as a number, so a wrong width or byte
    // order shows up as well.
    EXPECT_EQ(to_u8(*info->fill_value), numeric_bytes(*ds.fill_value));
  } else if (info->fill_value) {
    // Without a requested fill value any stored default is all zero bytes.
    EXPECT_TRUE(std::all_of(info->fill_value->begin(), info->fill_value->end(), [](std::byte b) { return b == std::byte{0}; }));
  }
  auto read = file.dataset(path);
  ASSERT_TRUE(read) << read.error().message();
  // A shape without an element count is treated as having zero elements.
  const std::uint64_t count = value.shape.element_count().value_or(0);
  if (ds.storage.kind == StorageRequest::Kind::Unallocated) {
    // Never written: every element reads as the fill value (zero without one).
    ASSERT_EQ(read->values.count(), count);
    // Reads the fill value as a float list, so an unallocated sample with a fill value must use
    // float; std::get throws for another element type. Widening float to double is exact, which
    // allows the equality test below.
    const double fill = ds.fill_value ? *rd::values::Values{std::get<std::vector<float>>(ds.fill_value->v)}.get_f64(0) : 0.0;
    for (std::uint64_t i = 0; i < count; ++i) EXPECT_EQ(read->values.get_f64(i), fill) << i;
    // The elements of the request are not compared here, since the dataset was never written with
    // them.
    return;
  }
  if (value.shape.kind != Shape::Kind::Null) expect_values(value.data, read->values, count, ids, path);
}

// Checks every node of the writer against the file the writer made.
void expect_file_equals(const Writer& w, const std::vector<std::uint8_t>& bytes) {
  auto opened = rd::file::H5File::open_with(view(bytes));
  ASSERT_TRUE(opened) << opened.error().message();
  const rd::file::H5File& file = *opened;
  Ids ids;
  ids.file = &file;
  // One slot per node id, filled from the group links below. A node that no group links to would
  // keep the empty path.
  ids.paths.assign(w.node_count(), "");
  ids.paths[0] = "/";
  // Nodes are added after their parent, so one pass in id order names them all.
  for (ObjectId id = 0; id < w.node_count(); ++id) {
    if (const auto* g = std::get_if<GroupBody>(&w.node(id).body)) {
      // The root adds an empty prefix so that names do not start with two slashes: child "a" of
      // the root becomes "/a", and its child "b" becomes "/a/b".
      for (const auto& [name, child] : g->links) ids.paths[child] = (id == 0 ? "" : ids.paths[id]) + "/" + name;
    }
  }
  // The loop below visits the writer's nodes, so this count is what catches objects in the file
  // that the writer does not know.
  EXPECT_EQ(file.paths.size(), w.node_count());
  // A second pass is needed because an attribute or dataset may refer to a node with a higher id,
  // whose path must be known before the reference can be turned into an address.
  for (ObjectId id = 0; id < w.node_count(); ++id) {
    const std::string& path = ids.paths[id];
    const Node& node = w.node(id);
    const auto* object = file.object(path);
    ASSERT_NE(object, nullptr) << path;
    expect_attributes(node, object->attributes, ids, path);
    if (const auto* g = std::get_if<GroupBody>(&node.body)) {
      EXPECT_EQ(object->kind, rd::file::ObjectKind::Group) << path;
      std::vector<std::string> want;
      for (const auto& link : g->links) want.push_back(link.first);
      auto have = file.child_names(path);
      // Both lists are sorted, so the test compares the set of link names and not the order in
      // which the reader returns them.
      std::sort(want.begin(), want.end());
      std::sort(have.begin(), have.end());
      EXPECT_EQ(have, want) << path;
    } else {
      EXPECT_EQ(object->kind, rd::file::ObjectKind::Dataset) << path;
      expect_dataset(std::get<NewDataset>(node.body), file, path, ids);
    }
  }
}

// One parameter of the suite below. The name becomes part of the test's name, so it must be unique
// and made of letters, digits or underscores; build is a plain function pointer, so a lambda used
// for it cannot capture.
struct Sample {
  const char* name;
  samples::Result<Writer> (*build)();
};

// googletest finds this overload by argument-dependent lookup and prints the sample's name instead
// of the raw bytes of the struct.
void PrintTo(const Sample& s, std::ostream* os) { *os << s.name; }

// The instantiation below registers this fixture's tests as Samples/WriterRoundTrip, which keeps
// them apart from the plain TESTs that use the same suite name without the fixture.
class WriterRoundTrip : public ::testing::TestWithParam<Sample> {};

TEST_P(WriterRoundTrip, ReaderReadsBackWhatWasWritten) {
  auto w = GetParam().build();
  ASSERT_TRUE(w) << w.error().message();
  // Dereferencing w passes a copy into finished, so *w is still intact as the expected side of the
  // comparison below.
  const auto bytes = finished(*w);
  ASSERT_FALSE(bytes.empty());
  expect_file_equals(*w, bytes);
}

INSTANTIATE_TEST_SUITE_P(Samples, WriterRoundTrip,
                         ::testing::Values(Sample{"empty", [] { return samples::Result<Writer>(Writer()); }},
                                           Sample{"types", samples::types}, Sample{"chunked", samples::chunked},
                                           Sample{"heap", samples::heap}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WriterRoundTrip, RandomChunkedDatasetsReadBackByteForByte) {
  auto sample = samples::random();
  ASSERT_TRUE(sample) << sample.error().message();
  const auto bytes = finished(sample->writer);
  // Compares the file with the writer's own nodes first. The loop below then checks it against the
  // bytes recorded in the sample, which do not pass through the reader's typed decoding.
  expect_file_equals(sample->writer, bytes);
  auto file = rd::file::H5File::open_with(view(bytes));
  ASSERT_TRUE(file) << file.error().message();
  for (const auto& d : sample->datasets) {
    SCOPED_TRACE(d.name);
    auto raw = file->dataset_raw("/" + d.name);
    ASSERT_TRUE(raw) << raw.error().message();
    EXPECT_EQ(raw->dims, d.dims);
    EXPECT_EQ(to_u8(raw->bytes), d.raw);
    auto info = file->dataset_info("/" + d.name);
    ASSERT_TRUE(info);
    // An empty fill_bytes marks a dataset without a fill value; expect_file_equals has already
    // covered that case.
    if (!d.fill_bytes.empty()) {
      ASSERT_TRUE(info->fill_value);
      EXPECT_EQ(to_u8(*info->fill_value), d.fill_bytes);
    }
  }
}

// Unknown padding and character set codes are written and read back as Other with their code.
TEST(WriterRoundTrip, UnknownStringCodesKeepTheirValue) {
  Writer w;
  // Width 2 over "abcd" makes the two elements "ab" and "cd". The codes 2 and 5 are the ones
  // expected back under the kind Other.
  const FixedString odd{"abcd", 2, CharSet::of_code(2), StringPadding::of_code(5)};
  ASSERT_TRUE(w.add_attribute(0, "odd", Value::vector(odd)));
  ASSERT_TRUE(w.add_dataset(0, "odd", NewDataset{Value::vector(odd), StorageRequest::contiguous(), std::nullopt, false,
                                                 std::nullopt}));
  const auto bytes = finished(w);
  auto file = rd::file::H5File::open_with(view(bytes));
  ASSERT_TRUE(file) << file.error().message();
  // The attribute just added is the sole one on the root, hence index 0.
  const auto& a = file->object("/")->attributes.at(0);
  EXPECT_EQ(a.datatype.charset(), (CharSet{CharSet::Kind::Other, 2}));
  EXPECT_EQ(a.datatype.padding(), (StringPadding{StringPadding::Kind::Other, 5}));
  // The decoded strings carry their own character set and padding besides those of the datatype,
  // so both places are checked.
  const auto& fs = std::get<rd::values::FixedStrings>(a.values.v);
  EXPECT_EQ(fs.charset.code(), 2);
  EXPECT_EQ(fs.padding.code(), 5);
  expect_file_equals(w, bytes);
}

// ---- netCDF-4 ----

std::string group_path(const netcdf4::NcWriter& m, std::size_t index) {
  // The group without a parent is the root and ends the recursion. A group "b" inside "a" resolves
  // to "/a" first and then to "/a/b".
  if (!m.groups[index].parent) return "/";
  const std::string parent = group_path(m, *m.groups[index].parent);
  return (parent == "/" ? "" : parent) + "/" + m.groups[index].name;
}

void expect_nc_attrs(const netcdf4::NcAttrs& want, const std::vector<rd::file::Attribute>& got, const std::string& where) {
  std::vector<std::string> want_names, got_names;
  for (const auto& [name, _] : want) want_names.push_back(name);
  for (const auto& a : got) got_names.push_back(a.name);
  std::sort(want_names.begin(), want_names.end());
  std::sort(got_names.begin(), got_names.end());
  // Comparing the full sorted name lists also catches extra names: an attribute that belongs to
  // the file conventions, such as DIMENSION_LIST, fails here if the reader lets it through and the
  // model does not have it.
  ASSERT_EQ(got_names, want_names) << where;
  // Left empty because these arrays are expected to hold no object references; an id looked up
  // here would record a failure.
  Ids no_ids;
  for (const auto& [name, attr] : want) {
    const std::string at = where + " @" + name;
    const auto it = std::find_if(got.begin(), got.end(), [&](const auto& a) { return a.name == name; });
    ASSERT_NE(it, got.end()) << at;
    // The variable text stays in scope for the else branches, so the next one handles non-empty
    // text and the later ones run when the attribute holds no text.
    if (const auto* text = std::get_if<netcdf4::NcAttr::Text>(&attr.v); text && text->text.empty()) {
      // An empty text is a character attribute with a null dataspace.
      EXPECT_TRUE(it->is_null) << at;
      EXPECT_EQ(rd::netcdf4::nc_type_of(it->datatype), rd::netcdf4::NcType::Char) << at;
    } else if (text) {
      const auto s = it->values.strings();
      ASSERT_TRUE(s && s->size() == 1) << at;
      EXPECT_EQ((*s)[0], text->text) << at;
      EXPECT_EQ(rd::netcdf4::nc_type_of(it->datatype), rd::netcdf4::NcType::Char) << at;
    } else if (const auto* strings = std::get_if<netcdf4::NcAttr::Strings>(&attr.v)) {
      EXPECT_EQ(it->values.strings(), std::optional(strings->texts)) << at;
      EXPECT_EQ(rd::netcdf4::nc_type_of(it->datatype), rd::netcdf4::NcType::String) << at;
    } else {
      const auto& data = std::get<netcdf4::NcAttr::Array>(attr.v).data;
      expect_type(data, it->datatype, at);
      expect_values(data, it->values, data.element_count(), no_ids, at);
    }
  }
}

// Searches the HDF5 object itself rather than the netCDF view, so the attributes that carry the
// dimension links can be found. Returns null both for an unknown path and for a missing name; the
// pointer refers into the file's object and is valid while that object is.
const rd::file::Attribute* raw_attribute(const rd::file::H5File& file, const std::string& path, std::string_view name) {
  const auto* o = file.object(path);
  if (!o) return nullptr;
  for (const auto& a : o->attributes)
    if (a.name == name) return &a;
  return nullptr;
}

// The hidden links of the conventions: the variable's DIMENSION_LIST points at each dimension's
// scale dataset, and each scale's REFERENCE_LIST points back with the dimension index. A
// coordinate variable is its own dimension's scale and has no DIMENSION_LIST.
void expect_dimension_links(const rd::netcdf4::NcFile& nc, const rd::netcdf4::NcVariable& v, const std::string& where) {
  const auto& file = nc.file;
  const auto* self = file.object(v.path);
  ASSERT_NE(self, nullptr) << where;
  const auto* list = raw_attribute(file, v.path, "DIMENSION_LIST");
  // A variable with one dimension that also carries CLASS is taken as a coordinate variable,
  // meaning that its dataset is itself the scale.
  const bool coordinate = v.dims.size() == 1 && raw_attribute(file, v.path, "CLASS") != nullptr;
  if (v.dims.empty() || coordinate) {
    EXPECT_EQ(list, nullptr) << where;
    return;
  }
  ASSERT_NE(list, nullptr) << where;
  const auto* seqs = std::get_if<std::vector<rd::values::Values>>(&list->values.v);
  ASSERT_NE(seqs, nullptr) << where;
  ASSERT_EQ(seqs->size(), v.dims.size()) << where;
  for (std::size_t i = 0; i < v.dims.size(); ++i) {
    // v.dims holds indices into the file-wide dimension list. The dimension may belong to another
    // group than the variable, so the scale's path is built from the dimension's own group.
    const auto& dim = nc.dims.at(v.dims[i]);
    const std::string scale_path = (dim.group == "/" ? "" : dim.group) + "/" + dim.name;
    const auto* scale = file.object(scale_path);
    ASSERT_NE(scale, nullptr) << where << " " << scale_path;
    const auto* refs = std::get_if<rd::values::References>(&(*seqs)[i].v);
    ASSERT_NE(refs, nullptr) << where;
    // Each dimension must have exactly one scale: the sequence is compared with a one-element
    // list, so a second reference fails as well.
    EXPECT_EQ(*refs, rd::values::References{scale->address}) << where << " dimension " << i;
    const auto* back = raw_attribute(file, scale_path, "REFERENCE_LIST");
    ASSERT_NE(back, nullptr) << scale_path;
    const auto* rec = std::get_if<rd::values::Records>(&back->values.v);
    ASSERT_TRUE(rec && rec->members.size() == 2) << scale_path;
    const auto* to = std::get_if<rd::values::References>(&rec->members[0].values.v);
    ASSERT_NE(to, nullptr) << scale_path;
    // One scale can serve several variables, so its records are searched for one that has both
    // this variable's address and this position. For a variable over (y, x), the scale of x must
    // hold a record with the variable's address and index 1.
    bool found = false;
    for (std::size_t k = 0; k < to->size(); ++k)
      found |= (*to)[k] == self->address && rec->members[1].values.get_i64(k) == static_cast<std::int64_t>(i);
    EXPECT_TRUE(found) << scale_path << " does not list " << where << " dimension " << i;
  }
}

TEST(NetcdfRoundTrip, NcFileShowsTheWrittenModel) {
  auto model = samples::netcdf();
  ASSERT_TRUE(model) << model.error().message();
  // Finishes a copy, because the model is the expected side of all the comparisons that follow.
  auto finished_nc = netcdf4::NcWriter(*model).finish();
  ASSERT_TRUE(finished_nc) << finished_nc.error().message();
  auto h5 = rd::file::H5File::open_with(view(*finished_nc));
  ASSERT_TRUE(h5) << h5.error().message();
  EXPECT_TRUE(rd::netcdf4::is_netcdf4(*h5));
  // Moves the opened file into the NcFile, so the is_netcdf4 check has to come before this line
  // and later HDF5 access goes through nc->file.
  auto nc = rd::netcdf4::NcFile::from_hdf5(std::move(*h5));
  ASSERT_TRUE(nc) << nc.error().message();
  EXPECT_EQ(nc->properties, std::optional<std::string>(model->properties));
  EXPECT_EQ(nc->groups.size(), model->groups.size());
  std::size_t dim_total = 0;
  for (std::size_t gi = 0; gi < model->groups.size(); ++gi) {
    const auto& want = model->groups[gi];
    const std::string path = group_path(*model, gi);
    SCOPED_TRACE(path);
    const auto* got = nc->group(path);
    ASSERT_NE(got, nullptr);
    // Dimensions: names and lengths in order, none unlimited.
    ASSERT_EQ(got->dims.size(), want.dims.size());
    // Adds up the dimensions of all groups, so the last check of the test can show that the
    // file-wide list holds no extra ones.
    dim_total += want.dims.size();
    for (std::size_t i = 0; i < want.dims.size(); ++i) {
      const auto& d = nc->dims.at(got->dims[i]);
      EXPECT_EQ(d.name, want.dims[i].first);
      EXPECT_EQ(d.len, want.dims[i].second);
      EXPECT_FALSE(d.unlimited);
    }
    std::vector<std::string> children;
    for (std::size_t c : want.children) children.push_back(model->groups[c].name);
    auto got_children = got->groups;
    std::sort(children.begin(), children.end());
    std::sort(got_children.begin(), got_children.end());
    EXPECT_EQ(got_children, children);
    netcdf4::NcAttrs group_attrs = want.attrs;
    expect_nc_attrs(group_attrs, got->attributes, path);
    // The variables are looked up by name below, so the equal count is what rules out unexpected
    // ones, such as a scale dataset shown as a variable.
    ASSERT_EQ(got->variables.size(), want.variables.size());
    for (const auto& v : want.variables) {
      const std::string where = path + " " + v.name;
      const auto* gv = got->variable(v.name);
      ASSERT_NE(gv, nullptr) << where;
      std::vector<std::string> dim_names;
      std::vector<std::uint64_t> shape;
      for (std::size_t d : gv->dims) dim_names.push_back(nc->dims.at(d).name);
      EXPECT_EQ(dim_names, v.dims) << where;
      for (const auto& name : v.dims) {
        // The length the dimension was declared with, in this group or an ancestor.
        for (std::optional<std::size_t> g = gi; g; g = model->groups[*g].parent) {
          const auto& ds = model->groups[*g].dims;
          const auto it = std::find_if(ds.begin(), ds.end(), [&](const auto& d) { return d.first == name; });
          // The search goes from the variable's group towards the root and stops at the first
          // match, so an inner dimension hides an outer one of the same name. A name found nowhere
          // adds nothing, and the shorter shape then fails the comparison below.
          if (it != ds.end()) {
            shape.push_back(it->second);
            break;
          }
        }
      }
      EXPECT_EQ(gv->shape, shape) << where;
      expect_nc_attrs(v.attrs, gv->attributes, where);
      // Values, chunking and the _FillValue as the dataset's fill value.
      auto info = nc->file.dataset_info(gv->path);
      ASSERT_TRUE(info) << where << ": " << info.error().message();
      expect_type(v.values, info->datatype, where);
      if (v.chunking) {
        EXPECT_EQ(info->storage.kind, rd::layout::StorageKind::Kind::Chunked) << where;
        EXPECT_EQ(info->storage.chunk_dims, v.chunking->chunk) << where;
        EXPECT_EQ(filters_of(info->filters), expected_filters(v.chunking->shuffle, v.chunking->deflate, v.values.element_size()))
            << where;
      } else {
        // Without a chunking request any storage kind but chunked is accepted, and there must be
        // no filters.
        EXPECT_NE(info->storage.kind, rd::layout::StorageKind::Kind::Chunked) << where;
        EXPECT_TRUE(info->filters.empty()) << where;
      }
      // A one-element _FillValue of the variable's own type is the dataset fill value; any
      // other (a double on a short variable) stays an attribute only.
      const auto fill = std::find_if(v.attrs.begin(), v.attrs.end(), [](const auto& a) { return a.first == "_FillValue"; });
      const auto* fill_data = fill != v.attrs.end() ? std::get_if<netcdf4::NcAttr::Array>(&fill->second.v) : nullptr;
      // Equal variant indices mean the same kind of element list. A single short on a short
      // variable passes, while a double on it, or a list of two shorts, goes to the else branch.
      if (fill_data && fill_data->data.v.index() == v.values.v.index() && fill_data->data.element_count() == 1) {
        ASSERT_TRUE(info->fill_value) << where;
        EXPECT_EQ(to_u8(*info->fill_value), numeric_bytes(fill_data->data)) << where;
      } else {
        // Stricter than expect_dataset, which accepts a stored default of zero bytes: here the
        // reader must report no fill value at all.
        EXPECT_FALSE(info->fill_value) << where;
      }
      auto read = nc->file.dataset(gv->path);
      ASSERT_TRUE(read) << where << ": " << read.error().message();
      expect_values(v.values, read->values, v.values.element_count(), Ids{}, where);
      expect_dimension_links(*nc, *gv, where);
    }
  }
  EXPECT_EQ(nc->dims.size(), dim_total);
}

}  // namespace
}  // namespace mirvok_radar_hdf5::write
