/*
 * Checks the number layouts, string escaping, streaming writer and descriptor sink of
 * json_writer.h by comparing exact text. Most tests hold the expected literals. Others compare two
 * routes to the same text: streamed against written in place, appended against rendered into a
 * caller's buffer. The last test writes doubles and floats to temporary files, has a Python script
 * print them, and compares its lines in order with json_number, so the vectors, the files and the
 * output must stay in step.
 */
#include "mirvok_radar_base/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "mirvok_radar_base/command_test.h"

namespace mirvok_radar_base {
namespace {

using nlohmann::json;

TEST(JsonNumber, LaysOutDigitsAsPythonRepr) {
  struct Case {
    double v;
    const char* text;
  };
  // The rows sit on both sides of each layout switch: 1e15 is still positional and 1e16 is not,
  // 0.0001 is and 1e-05 is not. A widened float shows the double's digits, so 64.09f becomes
  // 64.08999633789062.
  const Case cases[] = {
      {250.0, "250.0"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {1e-5, "1e-05"},
      {1e-4, "0.0001"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {0.1, "0.1"},
      {1.5e-7, "1.5e-07"},
      {1.2345e+20, "1.2345e+20"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {static_cast<double>(64.09f), "64.08999633789062"},
      {static_cast<double>(1.3f), "1.2999999523162842"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(json_number(c.v), c.text) << c.text;
  EXPECT_EQ(json_number(0.1f), "0.1");
  EXPECT_EQ(json_number(64.09f), "64.09");
  EXPECT_EQ(json_number(1e16f), "1e+16");
  EXPECT_EQ(json_number(1e6f), "1e+06");
  // The largest float below 1e6, so the last value before the scientific form begins.
  EXPECT_EQ(json_number(999999.94f), "999999.94");
  // The float nearest 1e-4 lies slightly below it (about 9.9999997e-05), hence the scientific
  // form, while the double 1e-4 above stays positional.
  EXPECT_EQ(json_number(1e-4f), "1e-04");
}

TEST(JsonText, CompactAndPrettyLayouts) {
  // Members are given as b, a, c, d but come out sorted, since nlohmann::json keeps object keys in
  // order.
  const json v = {{"b", json::array({1, 2.5, nullptr})}, {"a", json::object()}, {"c", json::array()},
                  {"d", {{"x", true}}}};
  EXPECT_EQ(json_compact(v), R"({"a":{},"b":[1,2.5,null],"c":[],"d":{"x":true}})");
  EXPECT_EQ(json_pretty(v), "{\n  \"a\": {},\n  \"b\": [\n    1,\n    2.5,\n    null\n  ],\n  \"c\": [],\n"
                            "  \"d\": {\n    \"x\": true\n  }\n}");
  EXPECT_EQ(json_compact(json(-7)), "-7");
  // The largest uint64_t, which would come out wrong if it passed through a signed or floating
  // type.
  EXPECT_EQ(json_compact(json(uint64_t{18446744073709551615u})), "18446744073709551615");
}

TEST(JsonText, StringsAreEscapedAndInvalidUtf8Replaced) {
  struct Case {
    std::string in;
    const char* out;
  };
  // A lone lead byte (c3) gives one U+FFFD, while the encoded surrogate ed a0 80 gives three, one
  // for each byte. The explicit length 5 counts the bytes of the escape sequence, and "a\xff" is
  // split from "b" because b would be read as another hex digit.
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\t\r\b\f", R"("\n\t\r\b\f")"},
      {std::string("\x1b[2J\x01", 5), R"("\u001b[2J\u0001")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"a\xff" "b", "\"a\xef\xbf\xbd" "b\""},
      {"\xc3", "\"\xef\xbf\xbd\""},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const Case& c : cases) EXPECT_EQ(json_compact(json(c.in)), c.out) << c.in;
  // Keys go through the same path.
  json o = json::object();
  o["k\xff"] = 1;
  EXPECT_EQ(json_compact(o), "{\"k\xef\xbf\xbd\":1}");
}

// A sink that refuses every write after the first `allowed` ones.
class FailingOut final : public TextOut {
 public:
  explicit FailingOut(int allowed) : allowed_(allowed) {}
  Status<std::error_code> write(std::string_view text) override {
    // The count is tested before it drops: with 1 allowed, the first write sees 1 and passes, the
    // second sees 0 and fails.
    if (allowed_-- <= 0) return fail(std::make_error_code(std::errc::broken_pipe));
    text_.append(text);
    return {};
  }
  std::string text_;

 private:
  int allowed_;
};

TEST(JsonStream, StreamsRecordsFieldByFieldAndKeepsTheFirstError) {
  StringOut out;
  JsonStream s(out, true);
  s.begin_object();
  s.key("z");
  s.number_f32(0.1f);
  s.key("a");
  s.begin_array();
  s.begin_array();
  s.end_array();
  s.null();
  s.end_array();
  s.end_object();
  ASSERT_TRUE(s.finish());
  EXPECT_EQ(out.text(), "{\n  \"z\": 0.1,\n  \"a\": [\n    [],\n    null\n  ]\n}");

  FailingOut refused(0);
  JsonStream t(refused, false);
  t.begin_array();
  // About 589,000 bytes of text, past the 256 KiB at which the stream hands its chunk on, so a
  // write is refused while values are still arriving and the error has to last until finish.
  for (int i = 0; i < 100000; ++i) t.integer(i);
  t.end_array();
  auto r = t.finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::make_error_code(std::errc::broken_pipe));
  EXPECT_TRUE(refused.text_.empty());
}

// A rendered array gives the text the element-by-element calls give, pretty and compact, at
// any depth, empty and long (past the stream's spill size) alike.
TEST(JsonStream, WrittenArrayMatchesElementByElement) {
  struct Case {
    const char* name;
    bool pretty;
    int depth;
    size_t count;
  };
  // The 20000-element rows need several batches of 1024. At depth 140 the separator is a comma, a
  // line feed and 284 spaces, too long for the fixed-size copies, so the variable-length copy
  // runs.
  const Case cases[] = {{"compact top", false, 0, 3},     {"pretty top", true, 0, 3},
                        {"pretty nested", true, 3, 5},    {"pretty empty", true, 2, 0},
                        {"compact empty", false, 1, 0},   {"pretty long", true, 1, 20000},
                        {"pretty deep", true, 140, 2},    {"compact long", false, 2, 20000}};
  // Elements 3, 10, 17 and so on are null; the rest are eighths, such as 0.125 for 1 and 1.0 for
  // 8.
  const auto text_of = [](size_t i) { return i % 7 == 3 ? std::string("null") : json_number(static_cast<double>(i) / 8); };
  for (const Case& c : cases) {
    std::string want, got;
    for (const bool rendered : {false, true}) {
      StringOut out;
      JsonStream s(out, c.pretty);
      for (int d = 0; d < c.depth; ++d) {
        s.begin_object();
        s.key("k");
      }
      s.begin_array();
      // An element ahead of the tested array, so that the array itself needs a comma before it.
      s.integer(1);
      if (rendered) {
        s.written_array(c.count, JSON_NUMBER_MAX_CHARS, [&](char* p, size_t i) {
          const std::string t = text_of(i);
          std::memcpy(p, t.data(), t.size());
          return p + t.size();
        });
      } else {
        s.begin_array();
        for (size_t i = 0; i < c.count; ++i) {
          if (i % 7 == 3) s.null();
          else s.number_text(text_of(i));
        }
        s.end_array();
      }
      s.end_array();
      for (int d = 0; d < c.depth; ++d) s.end_object();
      ASSERT_TRUE(s.finish());
      (rendered ? got : want) = out.text();
    }
    EXPECT_EQ(got, want) << c.name;
  }
}

// Texts of every size reach the descriptor in the order written, whether they go through the
// buffer or, when large, straight to write(2).
TEST(FdOut, SmallAndLargeTextsKeepTheirOrder) {
  const size_t buffer = 4096;
  // A quarter of the buffer is 1024 bytes, so 1023 is buffered and 1024 goes straight out. Each
  // text has its own letter, so a swap would show.
  const std::vector<size_t> sizes = {10, 1023, 1024, 3000, 1, 4096, 5000, 100, 9000, 0, 2};
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  std::string want;
  {
    FdOut out(fileno(file), buffer);
    for (size_t k = 0; k < sizes.size(); ++k) {
      const std::string text(sizes[k], static_cast<char>('a' + k));
      ASSERT_TRUE(out.write(text));
      want += text;
    }
    ASSERT_TRUE(out.flush());
  }
  std::rewind(file);
  // One byte more than expected, so that surplus output makes the lengths differ.
  std::string got(want.size() + 1, '\0');
  got.resize(std::fread(got.data(), 1, got.size(), file));
  std::fclose(file);
  EXPECT_EQ(got, want);
}

// write_json_number lays out the same text as json_number, in at most its stated room.
TEST(JsonNumber, WrittenInPlaceAsAppended) {
  const double doubles[] = {0.0, -0.0, 5e-324, -1.7976931348623157e308, 1e16, 9999999999999998.0, 1e-5,
                            0.0001, -123.456, 20000.0, static_cast<double>(0.1f), NAN, -INFINITY};
  char buf[JSON_NUMBER_MAX_CHARS];
  for (const double v : doubles) {
    const size_t n = write_json_number(buf, v);
    ASSERT_LE(n, JSON_NUMBER_MAX_CHARS);
    EXPECT_EQ(std::string(buf, n), json_number(v));
    const float f = static_cast<float>(v);
    const size_t m = write_json_number_f32(buf, f);
    ASSERT_LE(m, JSON_NUMBER_MAX_CHARS);
    EXPECT_EQ(std::string(buf, m), json_number(f));
  }
}

// The writer's numbers against Python's json.dumps (repr) and numpy.float32's repr.
TEST(JsonNumber, AgreesWithPythonAndNumpy) {
  std::vector<double> doubles = {0.0, -0.0, 5e-324, -5e-324, 2.2250738585072014e-308, 2.225073858507201e-308,
                                 1e15, 1e16, 1e-4, 1e-5, 9999999999999998.0, 1e16 * (1 + 1e-16), 0.0001,
                                 0.00009999999999999999, 1e22, 1e23};
  // The 50 nearest doubles on each side of every layout switch.
  for (double edge : {1e15, 1e16, 1e-4, 1e-5}) {
    double lo = edge, hi = edge;
    for (int i = 0; i < 50; ++i) {
      lo = std::nextafter(lo, 0.0);
      hi = std::nextafter(hi, 1e300);
      doubles.push_back(lo);
      doubles.push_back(hi);
    }
  }
  std::mt19937_64 rng(20261215);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::uniform_int_distribution<int> exp10(-30, 30);
  for (int i = 0; i < 500000; ++i) {
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // NaN and infinities stay out: json.dumps spells them NaN and Infinity, json_number null.
    if (std::isfinite(d)) doubles.push_back(d);
    doubles.push_back(unit(rng) * std::pow(10.0, exp10(rng)));
  }
  std::vector<float> floats;
  // Hundredths from 0 to 360, checked both as floats and widened to double.
  for (int k = 0; k <= 36000; ++k) {
    const float angle = static_cast<float>(k) / 100.0f;
    floats.push_back(angle);
    doubles.push_back(static_cast<double>(angle));
  }
  for (int i = 0; i < 100000; ++i) {
    const uint32_t bits = static_cast<uint32_t>(rng());
    float f;
    std::memcpy(&f, &bits, sizeof f);
    if (std::isfinite(f)) floats.push_back(f);
  }
  const auto dir = std::filesystem::temp_directory_path() / ("mirvok_json_numbers_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream d(dir / "doubles.txt");
    char buf[64];
    for (double v : doubles) {
      // Hexadecimal floats carry the exact value, so no decimal rounding enters before Python
      // reads it.
      std::snprintf(buf, sizeof buf, "%a\n", v);
      d << buf;
    }
    std::ofstream f(dir / "floats.txt");
    for (float v : floats) {
      std::snprintf(buf, sizeof buf, "%a\n", static_cast<double>(v));
      f << buf;
    }
  }
  // The "--" line appears only once numpy has been imported; without numpy the output ends after
  // the doubles.
  const std::string script =
      "import json, sys\n"
      "d = sys.argv[1]\n"
      "out = [json.dumps(float.fromhex(l)) for l in open(d + '/doubles.txt')]\n"
      "try:\n"
      "    import numpy as np\n"
      "    out.append('--')\n"
      "    out += [str(np.float32(float.fromhex(l))) for l in open(d + '/floats.txt')]\n"
      "except ImportError:\n"
      "    pass\n"
      "sys.stdout.write('\\n'.join(out) + '\\n')\n";
  {
    std::ofstream s(dir / "oracle.py");
    s << script;
  }
  const std::string got = testing::run_command("python3 " + (dir / "oracle.py").string() + " " + dir.string());
  // Removed before the skip below, so the directory goes either way.
  std::filesystem::remove_all(dir);
  if (got.empty()) GTEST_SKIP() << "python3 not available";
  std::istringstream lines(got);
  std::string line;
  size_t mismatches = 0;
  for (double v : doubles) {
    ASSERT_TRUE(std::getline(lines, line));
    // Every mismatch is counted, but only the first ten are printed.
    if (line != json_number(v) && mismatches++ < 10) ADD_FAILURE() << line << " vs " << json_number(v);
  }
  // With no line left, numpy was absent and the floats go unchecked.
  if (std::getline(lines, line)) {
    ASSERT_EQ(line, "--");
    for (float v : floats) {
      ASSERT_TRUE(std::getline(lines, line));
      if (line != json_number(v) && mismatches++ < 10) ADD_FAILURE() << line << " vs " << json_number(v);
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

}  // namespace
}  // namespace mirvok_radar_base
