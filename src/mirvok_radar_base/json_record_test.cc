/*
 * Checks how json_record reads JSON text into structs, pinning both the values it stores and the
 * exact wording of its refusals. Link, Options and Aliased describe themselves through a
 * json_spec() that holds field names, required flags and the policy for unknown keys. Each test
 * passes text to jr::read and then looks at the record or at the error. Most expected messages
 * include line and column, so a change in where the parser stops fails here too.
 */
#include "mirvok_radar_base/json_record.h"

#include <string>

#include <gtest/gtest.h>

namespace jr = mirvok_radar_base::json_record;

namespace {

// Element type of Options::links. Its spec skips unknown keys while the outer one refuses them, so
// nested input shows both policies. Error messages use the spec's name, LinkEntry, not the C++
// type name.
struct Link {
  std::string rel;
  std::string href;
  static const jr::Spec<Link>& json_spec() {
    static const auto s = jr::spec<Link>("LinkEntry", jr::Unknown::skip,
                                          {jr::field("rel", &Link::rel, jr::required), jr::field("href", &Link::href, jr::required)});
    return s;
  }
};

// The initializers are part of what is tested: a field that is absent and not required keeps the
// value it had before the read.
struct Options {
  std::vector<std::string> fields;
  std::array<uint64_t, 3> shape{};
  std::optional<float> radius_m;
  std::string weighting = "barnes2";
  bool smooth = true;
  size_t width = 512;
  std::pair<float, float> start{0, 0};
  std::vector<Link> links;
  static const jr::Spec<Options>& json_spec() {
    // The order of this list gives each field its position in the array form and its place in the
    // unknown-field message. The label "usize" is what errors about width name as the expected
    // type, where shape reports u64.
    static const auto s = jr::spec<Options>(
        "GridOptions", jr::Unknown::refuse,
        {jr::field("fields", &Options::fields, jr::required), jr::field("shape", &Options::shape, jr::required),
         jr::field("radius_m", &Options::radius_m), jr::field("weighting", &Options::weighting),
         jr::field("smooth", &Options::smooth), jr::field("width", &Options::width, false, "usize"),
         jr::field("start", &Options::start), jr::field("links", &Options::links)});
    return s;
  }
};

TEST(JsonRecord, ReadsObjectsAndArraysIntoRecords) {
  // Keys may come in another order than in the spec, and the integer 1500 is accepted for a float.
  // Link passes over extra together with its nested value.
  auto r = jr::read<Options>(
      "{\"shape\": [41, 401, 401], \"fields\": [\"DBZH\"], \"radius_m\": 1500,\n"
      " \"links\": [{\"rel\": \"a\", \"href\": \"http://x\", \"extra\": {\"deep\": [1, null]}}], \"start\": [1.5, -2]}");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->fields, std::vector<std::string>{"DBZH"});
  EXPECT_EQ(r->shape[2], 401u);
  EXPECT_EQ(r->radius_m, 1500.0f);
  EXPECT_EQ(r->weighting, "barnes2");  // absent: initial value kept
  EXPECT_EQ(r->start, (std::pair<float, float>{1.5f, -2.0f}));
  ASSERT_EQ(r->links.size(), 1u);
  EXPECT_EQ(r->links[0].href, "http://x");

  // In the array form the position picks the field: the third element, null, leaves radius_m empty
  // and the fourth sets weighting. The array may end once the required fields are there, so smooth
  // stays true.
  auto a = jr::read<Options>("[[\"A\", \"B\"], [1, 2, 3], null, \"nearest\"]");
  ASSERT_TRUE(a) << a.error().display();
  EXPECT_EQ(a->fields.size(), 2u);
  EXPECT_FALSE(a->radius_m);
  EXPECT_EQ(a->weighting, "nearest");
  EXPECT_TRUE(a->smooth);

  // A record passed as second argument supplies the starting values, so width stays 7 instead of
  // the default 512.
  Options initial;
  initial.width = 7;
  auto kept = jr::read<Options>("{\"fields\": [], \"shape\": [1, 1, 1]}", initial);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->width, 7u);
}

TEST(JsonRecord, RefusesWithPositionedMessages) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n", "EOF while parsing a value at line 2 column 0"},
      {"{\"fields\": [], \"shape\": [1, 2, 3]", "EOF while parsing an object at line 1 column 33"},
      {"{\"fields\": [", "EOF while parsing a value at line 1 column 12"},
      {"{\"fields\": [\"a\"", "EOF while parsing a list at line 1 column 15"},
      {"{\"fields\": [\"a", "EOF while parsing a string at line 1 column 14"},
      {"{\"shape\": [1, 2, 3]}", "missing field `fields` at line 1 column 20"},
      {"{\"fields\": [], \"fields\": []}", "duplicate field `fields` at line 1 column 23"},
      {"{\"fields\": [], \"shape\": [1,2,3], \"colour\": 1}",
       "unknown field `colour`, expected one of `fields`, `shape`, `radius_m`, `weighting`, `smooth`, `width`, "
       "`start`, `links` at line 1 column 41"},
      {"{\"fields\": [], \"shape\": [1,2,3]} x", "trailing characters at line 1 column 34"},
      {"{\"fields\": \"DBZH\"}", "invalid type: string \"DBZH\", expected a sequence at line 1 column 17"},
      {"{\"fields\": [], \"shape\": [1, 2.5, 3]}", "invalid type: floating point `2.5`, expected u64 at line 1 column 31"},
      {"{\"fields\": [], \"shape\": [1, 2]}", "invalid length 2, expected an array of length 3 at line 1 column 30"},
      {"{\"fields\": [], \"shape\": [1, 2, 3, 4]}", "trailing characters at line 1 column 35"},
      {"{\"fields\": [], \"shape\": [1, 2, 3], \"width\": -1}",
       "invalid value: integer `-1`, expected usize at line 1 column 46"},
      {"{\"fields\": [], \"shape\": [1, 2, 3], \"radius_m\": \"5\"}",
       "invalid type: string \"5\", expected f32 at line 1 column 50"},
      {"{\"fields\": [], \"shape\": [1, 2, 3], \"smooth\": null}",
       "invalid type: null, expected a boolean at line 1 column 49"},
      {"[[\"a\"]]", "invalid length 1, expected struct GridOptions with 8 elements at line 1 column 7"},
      {"[[], [1, 1, 1], null, \"x\", true, 1, [0, 0], [], 9]", "trailing characters at line 1 column 49"},
      {"{\"fields\": [], \"shape\": [1, 1, 1], \"links\": [{\"rel\": \"a\"}]}",
       "missing field `href` at line 1 column 57"},
      {"{\"fields\": [], \"shape\": [1, 1, 1], \"links\": [[\"a\"]]}",
       "invalid length 1, expected struct LinkEntry with 2 elements at line 1 column 50"},
      {"{\"fields\": [],}", "trailing comma at line 1 column 15"},
      {"{\"fields\" []}", "expected `:` at line 1 column 11"},
      {"{fields: []}", "key must be a string at line 1 column 3"},
      {"{\"fields\": [] \"shape\": 1}", "expected `,` or `}` at line 1 column 15"},
      {"{\"shape\": [1 2]}", "expected `,` or `]` at line 1 column 14"},
      {"\"a\"", "invalid type: string \"a\", expected struct GridOptions at line 1 column 3"},
      {"{\"fields\": [\"a\tb\"]}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 15"},
  };
  for (const auto& [text, expected] : cases) {
    auto r = jr::read<Options>(text);
    // An accepted text ends the test here, because the next line needs an error to look at; a
    // wrong message lets the remaining cases run.
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().display(), expected) << text;
  }
}

// NaN and the infinities are no JSON values, but writers that hold a float which is not finite
// put them where a number goes: a float refuses them naming its own field, whatever the form.
TEST(JsonRecord, RefusesFloatsThatAreNotFiniteInTheFieldsOwnWords) {
  // Fields that hold no floats treat these words as a floating point value of the wrong type. The
  // column is the end of the word: NaN after 47 characters gives 50. Nope is not such a word, so
  // the parser stops at its first letter, column 48.
  const std::pair<std::string, std::string> cases[] = {
      {"{\"fields\": [], \"shape\": [1, 1, 1], \"radius_m\": NaN}",
       "radius_m must be a finite number, not NaN at line 1 column 50"},
      {"{\"fields\": [], \"shape\": [1, 1, 1], \"radius_m\": -Infinity}",
       "radius_m must be a finite number, not -Infinity at line 1 column 56"},
      {"[[], [1, 1, 1], Infinity]", "radius_m must be a finite number, not Infinity at line 1 column 24"},
      {"{\"fields\": [], \"shape\": [1, 1, 1], \"start\": [0, inf]}",
       "start must hold finite numbers, not inf at line 1 column 51"},
      {"{\"fields\": [], \"shape\": [1, NaN, 1]}",
       "invalid type: floating point `NaN`, expected u64 at line 1 column 31"},
      {"{\"fields\": [NaN], \"shape\": [1, 1, 1]}",
       "invalid type: floating point `NaN`, expected a string at line 1 column 15"},
      {"{\"fields\": [], \"shape\": [1, 1, 1], \"radius_m\": Nope}", "expected value at line 1 column 48"},
  };
  for (const auto& [text, expected] : cases) {
    auto r = jr::read<Options>(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().display(), expected) << text;
  }
  // A member that is skipped holds no JSON value either.
  auto skipped = jr::read<Link>("{\"rel\": \"r\", \"href\": \"h\", \"x\": NaN}");
  ASSERT_FALSE(skipped);
  EXPECT_EQ(skipped.error().display(), "expected value at line 1 column 34");
  auto bare = jr::read<float>("NaN");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().display(), "expected a finite number, not NaN at line 1 column 3");
}

// The brackets sit under a key that Link does not know, so the depth limit has to hold while
// skipping a value too. Only the message is compared, which leaves the exact limit open.
TEST(JsonRecord, RefusesDeepNestingWithoutRecursingWithoutBound) {
  std::string deep = "{\"fields\": [], \"shape\": [1, 1, 1], \"links\": [{\"rel\": \"a\", \"href\": \"b\", \"x\": ";
  deep += std::string(100000, '[');
  auto r = jr::read<Options>(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
}

TEST(JsonRecord, ReadsPlainValuesAndTwoOrThreeKeyMessages) {
  auto v = jr::read<std::vector<std::array<float, 3>>>("[[1, 2, 3.5], [0, 0, 0]]");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)[0][2], 3.5f);
  EXPECT_EQ(jr::read<Link>("{\"x\": 1, \"rel\": \"r\", \"href\": \"h\"}")->rel, "r");  // unknown keys skipped
  std::vector<std::string_view> two{"valid_time", "levels"};
  EXPECT_EQ(jr::detail::unknown_field("x", two), "unknown field `x`, expected `valid_time` or `levels`");
  // 4294967296 is 2^32, one more than uint32_t can hold; it has to be refused, not wrapped to 0.
  auto big = jr::read<uint32_t>("4294967296");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().display(), "invalid value: integer `4294967296`, expected u32 at line 1 column 10");
}

}  // namespace

namespace {

struct Aliased {
  std::optional<std::string> asset;
  static const jr::Spec<Aliased>& json_spec() {
    static const auto s = jr::spec<Aliased>("Feature", jr::Unknown::skip,
                                            {jr::alias(jr::field("asset", &Aliased::asset), "assets")});
    return s;
  }
};

TEST(JsonRecord, AliasesReadAsTheirFieldAndCountAsOneKey) {
  EXPECT_EQ(jr::read<Aliased>("{\"assets\": \"a\"}")->asset, "a");
  EXPECT_EQ(jr::read<Aliased>("{\"asset\": \"b\"}")->asset, "b");
  // Both spellings fill one field, so the second key is a duplicate whichever spelling came first,
  // and the message gives the field's own name.
  EXPECT_EQ(jr::read<Aliased>("{\"assets\": \"a\", \"asset\": \"b\"}").error().display(),
            "duplicate field `asset` at line 1 column 23");
}

}  // namespace
