// The writer's object model: value constructors, name and value checks, and error texts.
#include "mirvok_radar_hdf5/write/writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mirvok_radar_hdf5::write {
namespace {

// A dataset request without deflate, shuffle or fill value, so that a test row varies only the
// value and the storage.
NewDataset plain(Value v, StorageRequest s = StorageRequest::contiguous()) {
  return NewDataset{std::move(v), std::move(s), std::nullopt, false, std::nullopt};
}

// The element count is given apart from the dimensions, so a test can make them disagree, as
// f64s({2}, 3) does.
Value f64s(std::vector<std::uint64_t> dims, std::size_t n) {
  return Value{Shape::simple(std::move(dims)), Data(std::vector<double>(n, 1.0))};
}

// Value::vector does no checking, so this table can hold malformed data and pin down the count
// each kind reports for it.
TEST(ValueVector, CountsElementsByKind) {
  struct Row {
    const char* name;
    Data data;
    std::uint64_t dim;
  };
  // Columns of 7 and 2 rows: the expected dimension of 7 shows that the first member decides, not
  // the shortest.
  Compound seven;
  seven.members.push_back({"a", Data(std::vector<std::int8_t>(7))});
  seven.members.push_back({"b", Data(std::vector<double>(2))});
  std::vector<Row> rows;
  rows.push_back({"ten strings of width 8", FixedString{std::string(80, 'x'), 8, {}, {}}, 10});
  // 81 / 8 is 10 with 1 byte left over, and the leftover byte adds no element.
  rows.push_back({"81 bytes drop the remainder", FixedString{std::string(81, 'x'), 8, {}, {}}, 10});
  // Five bytes at a width of 0 are counted as if the width were 1, which gives 5 instead of a
  // division by zero.
  rows.push_back({"width 0 counts as 1", FixedString{std::string(5, 'x'), 0, {}, {}}, 5});
  rows.push_back({"compound takes its first member", seven, 7});
  rows.push_back({"compound without members", Compound{}, 0});
  rows.push_back({"booleans", Bool{{true, false}}, 2});
  // The lists are the elements, so the empty one at the end counts like the others.
  rows.push_back({"reference sequences", ReferenceSequence{{{1}, {2, 3}, {}}}, 3});
  for (auto& row : rows) {
    const Value v = Value::vector(std::move(row.data));
    EXPECT_EQ(v.shape.kind, Shape::Kind::Simple) << row.name;
    EXPECT_EQ(v.shape.dims, std::vector<std::uint64_t>{row.dim}) << row.name;
  }
}

// The width is compared with the length including the NUL, which makes it 1 for the empty text and
// 6 for "plain".
TEST(ValueTextNul, AddsOneNulAndPicksTheCharacterSet) {
  struct Row {
    const char* text;
    std::string bytes;
    CharSet charset;
  };
  // Lengths are passed explicitly because a string built from a plain literal would stop at the
  // first NUL and lose the byte under test. The second row is one two-byte UTF-8 character, giving
  // 3 bytes in all.
  const Row rows[] = {
      {"", std::string("\0", 1), CharSet::ascii()},
      {"\xc3\xa9", std::string("\xc3\xa9\0", 3), CharSet::utf8()},
      {"plain", std::string("plain\0", 6), CharSet::ascii()},
  };
  for (const auto& row : rows) {
    const Value v = Value::text_nul(row.text);
    EXPECT_EQ(v.shape.kind, Shape::Kind::Scalar);
    const auto& s = std::get<FixedString>(v.data.v);
    EXPECT_EQ(s.bytes, row.bytes);
    EXPECT_EQ(s.width, row.bytes.size());
    EXPECT_EQ(s.charset, row.charset) << row.text;
    EXPECT_EQ(s.padding, StringPadding::null_terminate());
  }
}

// Fixes the exact wording, which other tests here compare against. Names are quoted and escaped,
// so a control character shows up as visible text.
TEST(WriteErrorText, QuotesNamesAndPrintsIds) {
  EXPECT_EQ(WriteError::duplicate("x").message(), "duplicate name \"x\"");
  EXPECT_EQ(WriteError::invalid_name("a\"b\\c\n\x01").message(), "invalid HDF5 link name \"a\\\"b\\\\c\\n\\u{1}\"");
  // The length of 3 keeps the NUL inside the name; without it the name would be just "a".
  EXPECT_EQ(WriteError::invalid_attribute_name(std::string("a\0b", 3)).message(), "invalid HDF5 attribute name \"a\\0b\"");
  EXPECT_EQ(WriteError::not_a_group(4).message(), "object 4 is not a group of this writer");
  EXPECT_EQ(WriteError::unknown_object(7).message(), "object 7 does not exist in this writer");
  EXPECT_EQ(WriteError::compression("stream error").message(), "deflate failed: stream error");
}

// Ids follow the order of insertion across the whole tree, not within a parent: the dataset under
// group 1 gets id 3. The root still has 2 links afterwards, as the dataset is linked from group 1.
TEST(Writer, NumbersNodesInOrder) {
  Writer w;
  EXPECT_EQ(w.node_count(), 1u);
  EXPECT_EQ(w.add_group(0, "a").value(), 1u);
  EXPECT_EQ(w.add_group(0, "b").value(), 2u);
  EXPECT_EQ(w.add_dataset(1, "d", plain(f64s({2}, 2))).value(), 3u);
  EXPECT_EQ(std::get<GroupBody>(w.node(0).body).links.size(), 2u);
}

TEST(Writer, LinkNameRule) {
  Writer w;
  // The last name needs its explicit length, or the NUL would end it and leave the valid name "a".
  for (std::string bad : {std::string(), std::string("."), std::string("/"), std::string("a/b"), std::string("a\0b", 3)}) {
    const auto r = w.add_group(0, bad);
    // Stops the test here on an unexpected success, since the next line reads an error that would
    // not exist.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), WriteError::invalid_name(bad));
  }
  // Only the exact name "." is reserved. Two dots and a single space pass like ordinary names.
  EXPECT_TRUE(w.add_group(0, ".."));
  EXPECT_TRUE(w.add_group(0, " "));
}

// The root, the group and the dataset have ids 0, 1 and 2. The three refused additions must leave
// the count at 3, and the name "g" stays free for an attribute because links and attributes have
// separate sets.
TEST(Writer, LinkChecksNameTheParentAndDuplicates) {
  Writer w;
  ASSERT_TRUE(w.add_group(0, "g"));
  const ObjectId ds = w.add_dataset(0, "d", plain(f64s({1}, 1))).value();
  EXPECT_EQ(w.add_group(7, "x").error().message(), "object 7 does not exist in this writer");
  EXPECT_EQ(w.add_group(ds, "x").error(), WriteError::not_a_group(ds));
  EXPECT_EQ(w.add_group(0, "g").error().message(), "duplicate name \"g\"");
  // A failed operation leaves the writer as it was.
  EXPECT_EQ(w.node_count(), 3u);
  // Links and attributes are separate name spaces.
  EXPECT_TRUE(w.add_attribute(0, "g", Value::text_nul("ok")));
}

// Fills each list to its limit and tries one more. The extra name is new, which matters because
// the duplicate check runs before the limit check and would otherwise answer first.
TEST(Writer, AtMost65535LinksAndAttributes) {
  Writer w;
  for (int i = 0; i < 65535; ++i) ASSERT_TRUE(w.add_group(0, std::to_string(i)));
  EXPECT_EQ(w.add_group(0, "one more").error().message(), "too large: more than 65535 links in one group");
  const Value one{Shape::scalar(), Data(std::vector<std::uint8_t>{1})};
  // Object 1 is the first group added above. Its attribute list is separate from the links of the
  // root, so the full root does not get in the way.
  for (int i = 0; i < 65535; ++i) ASSERT_TRUE(w.add_attribute(1, std::to_string(i), one));
  EXPECT_EQ(w.add_attribute(1, "one more", one).error().message(), "too large: more than 65535 attributes on one object");
}

// Each step corrects the fault that the step before it reported, so the next check in line gets to
// answer.
TEST(Writer, AttributeChecksInOrder) {
  Writer w;
  EXPECT_EQ(w.add_attribute(0, "", Value::text_nul("x")).error(), WriteError::invalid_attribute_name(""));
  // Two faults at once: object 9 does not exist, and 3 elements do not match a dimension of 2.
  EXPECT_EQ(w.add_attribute(9, "a", f64s({2}, 3)).error().message(),
            "invalid value: attribute a: 3 elements for a shape of 2");  // the value check comes first
  // With the count corrected, the same call gets as far as the object lookup.
  EXPECT_EQ(w.add_attribute(9, "a", f64s({2}, 2)).error(), WriteError::unknown_object(9));
  ASSERT_TRUE(w.add_attribute(0, "a", f64s({2}, 2)));
  EXPECT_EQ(w.add_attribute(0, "a", f64s({2}, 2)).error(), WriteError::duplicate("a"));
}

// Each row is meant to break one rule while passing the checks that run before it, so the message
// shows which check answered. The context "v" appears in front of each detail.
TEST(CheckValue, ShapesTypesAndCounts) {
  struct Row {
    const char* name;
    Value value;
    std::string error;  // empty: accepted
  };
  Compound ragged;
  ragged.members.push_back({"a", Data(std::vector<std::int8_t>(2))});
  ragged.members.push_back({"b", Data(std::vector<double>(3))});
  // Both columns have 1 row, so the count comparison passes and the refusal comes from the string
  // member being addressed.
  Compound with_vlen;
  with_vlen.members.push_back({"a", Data(std::vector<std::int8_t>(1))});
  with_vlen.members.push_back({"s", Data(VarString{{"x"}, {}})});
  // Member c also has 1 row, so it is refused for being a compound and not for its count.
  Compound nested;
  nested.members.push_back({"a", Data(std::vector<std::int8_t>(1))});
  nested.members.push_back({"c", Data(with_vlen)});
  Compound unnamed;
  unnamed.members.push_back({"", Data(std::vector<std::int8_t>(1))});
  Compound too_wide;
  // One member above the limit. Their shared name plays no part, as the number of members is
  // checked before any single member.
  too_wide.members.resize(65536, CompoundMember{"m", Data(std::vector<std::int8_t>(1))});
  std::vector<Row> rows;
  rows.push_back({"scalar with two values", Value{Shape::scalar(), Data(std::vector<double>{1, 2})},
                  "invalid value: v: 2 elements for a shape of 1"});
  rows.push_back({"null without values", Value{Shape::null(), Data(std::vector<double>{})}, ""});
  // No dimensions means an empty product, which is 1, so one value is right and none would be
  // refused.
  rows.push_back({"simple without dimensions takes one", Value{Shape::simple({}), Data(std::vector<double>{1})}, ""});
  // 10 / 4 is 2, which matches the shape, so only the remainder of 2 gives this value away.
  rows.push_back({"fixed string bytes not a multiple", Value{Shape::simple({2}), Data(FixedString{std::string(10, 'x'), 4, {}, {}})},
                  "invalid value: v: 10 string bytes are not a multiple of the string size 4"});
  // The width is tested before the remainder is taken, so this row gets a message and not a
  // division by zero.
  rows.push_back({"fixed string of width 0", Value{Shape::scalar(), Data(FixedString{"", 0, {}, {}})},
                  "invalid value: v: fixed-length strings need at least one byte"});
  // 33 dimensions of 1 hold one element and the data has one, which leaves the rank as the only
  // fault.
  rows.push_back({"rank 33", Value{Shape::simple(std::vector<std::uint64_t>(33, 1)), Data(std::vector<double>{1})},
                  "too large: v: rank 33"});
  // 2^40 times 2^40 is 2^80, beyond 64 bits, so there is no count to compare with the empty data.
  rows.push_back({"element count overflows", Value{Shape::simple({1ULL << 40, 1ULL << 40}), Data(std::vector<double>{})},
                  "too large: v: element count overflows"});
  rows.push_back({"compound of unequal columns", Value{Shape::simple({2}), Data(ragged)},
                  "invalid value: v: compound member b must be a fixed-size column of 2 values"});
  rows.push_back({"compound with a string member", Value{Shape::simple({1}), Data(with_vlen)},
                  "invalid value: v: compound member s must be a fixed-size column of 1 values"});
  rows.push_back({"nested compound", Value{Shape::simple({1}), Data(nested)},
                  "invalid value: v: compound member c must be a fixed-size column of 1 values"});
  rows.push_back({"compound member without a name", Value{Shape::simple({1}), Data(unnamed)},
                  "invalid value: v: invalid compound member name \"\""});
  rows.push_back({"compound of 65,536 members", Value{Shape::simple({1}), Data(too_wide)},
                  "invalid value: v: a compound needs 1 to 65,535 members"});
  // Shape and data agree on 0 elements here, yet a compound must have at least one member.
  rows.push_back({"compound without members", Value{Shape::simple({0}), Data(Compound{})},
                  "invalid value: v: a compound needs 1 to 65,535 members"});
  for (const auto& row : rows) {
    const auto r = check_value(row.value, "v");
    if (row.error.empty()) {
      // The text after << is evaluated only when the expectation fails, so the error is not read
      // from a success.
      EXPECT_TRUE(r) << row.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << row.name;
      EXPECT_EQ(r.error().message(), row.error) << row.name;
    }
  }
}

// Rows cover the storage rules first, then the fill value, then unallocated storage. Accepted rows
// sit beside refused ones to show where each rule ends.
TEST(AddDataset, StorageAndFillValueChecks) {
  struct Row {
    const char* name;
    NewDataset dataset;
    std::string error;  // empty: accepted
  };
  std::vector<Row> rows;
  rows.push_back({"chunk with a zero entry", plain(f64s({2, 10}, 20), StorageRequest::chunked({0, 10})),
                  "invalid value: dataset d: chunk [0, 10] does not fit dimensions [2, 10]"});
  rows.push_back({"chunk of the wrong rank", plain(f64s({2, 10}, 20), StorageRequest::chunked({2})),
                  "invalid value: dataset d: chunk [2] does not fit dimensions [2, 10]"});
  // 4,294,967,296 is 2^32, one more than the largest chunk entry allowed.
  rows.push_back({"chunk above 2^32 - 1", plain(f64s({2}, 2), StorageRequest::chunked({4294967296ULL})),
                  "invalid value: dataset d: chunk [4294967296] does not fit dimensions [2]"});
  rows.push_back({"chunk larger than the dimension", plain(f64s({10}, 10), StorageRequest::chunked({1000})), ""});
  rows.push_back({"chunked scalar", plain(Value{Shape::scalar(), Data(std::vector<double>{1})}, StorageRequest::chunked({1})),
                  "invalid value: dataset d: only simple dataspaces can be chunked"});
  // The value is valid and the chunk fits its single dimension, so the refusal comes from the
  // addressed data alone. The next two rows accept the same strings in contiguous and compact
  // storage.
  rows.push_back({"chunked strings", plain(Value::vector(VarString{{"a"}, {}}), StorageRequest::chunked({1})),
                  "unsupported: dataset d: chunked variable-length or reference data"});
  rows.push_back({"contiguous strings", plain(Value::vector(VarString{{"a"}, {}})), ""});
  rows.push_back({"compact strings", plain(Value::vector(VarString{{"a"}, {}}), StorageRequest::compact()), ""});
  rows.push_back({"deflate 10", NewDataset{f64s({4}, 4), StorageRequest::chunked({2}), 10u, false, std::nullopt},
                  "invalid value: dataset d: deflate level above 9"});
  // The deflate level is looked at only for chunked storage, so the value refused in the row above
  // passes here.
  rows.push_back({"deflate 10 ignored when contiguous", NewDataset{f64s({4}, 4), StorageRequest::contiguous(), 10u, true, std::nullopt}, ""});
  // A double and a float are different kinds in the variant, so the fill is refused although 1
  // could be held by both. with_fill_value needs a temporary to work on, which plain returns.
  rows.push_back({"F64 fill on F32", plain(Value::vector(std::vector<float>{1})).with_fill_value(std::vector<double>{1}),
                  "invalid value: dataset d: the fill value must be one element of the dataset's type"});
  rows.push_back({"two fill elements", plain(Value::vector(std::vector<float>{1})).with_fill_value(std::vector<float>{1, 2}),
                  "invalid value: dataset d: the fill value must be one element of the dataset's type"});
  rows.push_back({"fill of the same type", plain(Value::vector(std::vector<float>{1})).with_fill_value(std::vector<float>{-9999}), ""});
  // Accepted with 1,000 elements in the shape and none in the data, a mismatch that other storage
  // kinds refuse.
  rows.push_back({"unallocated without data", plain(Value{Shape::simple({1000}), Data(std::vector<float>{})}, StorageRequest::unallocated()), ""});
  rows.push_back({"unallocated with data", plain(Value{Shape::simple({1000}), Data(std::vector<float>{1})}, StorageRequest::unallocated()),
                  "invalid value: dataset d: an unallocated dataset takes no elements"});
  rows.push_back({"unallocated shape overflows", plain(Value{Shape::simple({1ULL << 40, 1ULL << 40}), Data(std::vector<float>{})},
                                                       StorageRequest::unallocated()),
                  "too large: dataset d: element count"});
  for (auto& row : rows) {
    // A new writer for each row, since the repeated name "d" would otherwise be refused as a
    // duplicate.
    Writer w;
    const auto r = w.add_dataset(0, "d", std::move(row.dataset));
    if (row.error.empty()) {
      EXPECT_TRUE(r) << row.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << row.name;
      EXPECT_EQ(r.error().message(), row.error) << row.name;
      // Only the root may remain after a refusal.
      EXPECT_EQ(w.node_count(), 1u) << row.name;
    }
  }
}

}  // namespace
}  // namespace mirvok_radar_hdf5::write
