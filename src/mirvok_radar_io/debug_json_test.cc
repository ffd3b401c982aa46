/*
 * Checks the conversion from debug text to JSON with a table of input and output pairs, then
 * checks the nesting limit from both sides. Inputs that do not parse in full are in the table too,
 * with the whole text as the expected JSON string.
 */
#include "mirvok_radar_io/debug_json.h"

#include "mirvok_radar_base/json_writer.h"

#include <gtest/gtest.h>

#include <string>

namespace mirvok_radar_io {
namespace {

// One input and the exact compact JSON expected for it.
struct Case {
  const char* debug;
  const char* json;
};

TEST(ToJson, DebugTextsBecomeJson) {
  const Case cases[] = {
      {"Some(3)", "3"},
      {"None", "null"},
      {"Some(Some(1))", "1"},
      {"Foo { a: 1, b: true }", R"({"@type":"Foo","a":1,"b":true})"},
      {"Foo {}", R"({"@type":"Foo"})"},
      {"Foo { a: 1, .. }", R"({"@type":"Foo","a":1})"},
      {"Foo { r#type: 2 }", R"({"@type":"Foo","type":2})"},
      {"Bar(1, 2)", R"({"Bar":[1,2]})"},
      {"Bar(5)", R"({"Bar":5})"},
      {"Bar()", R"({"Bar":[]})"},
      {"[1, -2, 3.5, NaN]", "[1,-2,3.5,null]"},
      {"-inf", "null"},
      {"{1: true, 2: false}", R"({"1":true,"2":false})"},
      {"{1, 2}", "[1,2]"},
      {"{}", "{}"},
      {"{\"b\": 1, \"a\": 2,}", R"({"a":2,"b":1})"},
      {"Operational", "\"Operational\""},
      {"model::sweep::Mode", "\"model::sweep::Mode\""},
      {"Vec<u8>", "\"Vec<u8>\""},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e+19"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"12:30:00", "\"12:30:00\""},
      {"2024-05-01T12:00:00Z", "\"2024-05-01T12:00:00Z\""},
      {"1e400", "null"},
      {"(1, \"a\\\"b\\u{e9}\\n\", 'x', '\\'')", "[1,\"a\\\"b\xC3\xA9\\n\",\"x\",\"'\"]"},
      {"Foo { when: Some(12:30:00), mode: Fixed }", R"({"@type":"Foo","mode":"Fixed","when":"12:30:00"})"},
      {"Foo { a: 1, a: 2 }", R"({"@type":"Foo","a":2})"},
      {"X { a: 1 } stray", "\"X { a: 1 } stray\""},
      {"{1: 2, 3}", "\"{1: 2, 3}\""},
      {"\"open", "\"\\\"open\""},
      {"\"bad \\q\"", "\"\\\"bad \\\\q\\\"\""},
      {"", "\"\""},
  };
  // Comparing the written text also pins number forms, such as an integer against a double. The
  // input is printed on failure, and the loop goes on to the next case.
  for (const Case& c : cases) EXPECT_EQ(mirvok_radar_base::json_compact(to_json(c.debug)), c.json) << c.debug;
}

TEST(ToJson, DepthLimit) {
  // A value at depth 128 parses; one at depth 129 does not.
  std::string ok(128, '[');
  // The outermost bracket is read at depth 0 and the 128th at 127, which puts the 1 at depth 128.
  ok += "1" + std::string(128, ']');
  EXPECT_TRUE(to_json(ok).is_array());
  std::string deep(129, '[');
  deep += "1" + std::string(129, ']');
  // One more bracket puts the 1 at depth 129, so the text comes back as a string.
  EXPECT_EQ(to_json(deep), nlohmann::json(deep));
}

}  // namespace
}  // namespace mirvok_radar_io
