// Frame times, the nearest frames, part file names, safe names and the archive search span.
#include "mirvok_radar_cli/frames.h"

#include <gtest/gtest.h>

#include <date/date.h>

namespace mirvok_radar_cli::frames {
namespace {

using namespace std::chrono;

// Builds the moment in whole seconds, then casts to the nanosecond resolution the expected values
// are compared in.
UtcTime utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
  return time_point_cast<nanoseconds>(date::sys_days(date::year(y) / mo / d) + hours(h) + minutes(mi) + seconds(s));
}

// The rows cover runs of 12 and 14 digits, a run of 10 that is neither 8 nor at least 12, and a
// date with no usable time after it. Month 13 and hour 25 are refused, and in the last-but-nothing
// row the search goes on past "20240102_2504" to the second date.
TEST(FramesTest, FrameTimeFindsTheFirstRunGivingDateAndTime) {
  struct Row {
    const char* name;
    std::optional<UtcTime> time;
  };
  const std::vector<Row> rows = {
      {"KXYZ20240102_0304.h5", utc(2024, 1, 2, 3, 4)},
      {"x20240102T030405", utc(2024, 1, 2, 3, 4, 5)},
      {"202401020304", utc(2024, 1, 2, 3, 4)},
      {"scan_20240102030405_dbz", utc(2024, 1, 2, 3, 4, 5)},
      {"2024010203", std::nullopt},
      {"20240102-03", std::nullopt},
      {"20241302_0304", std::nullopt},
      {"a_20240102", std::nullopt},
      {"", std::nullopt},
      {"v123_20240102_0304", utc(2024, 1, 2, 3, 4)},
      {"20240102_2504_20240103_0102", utc(2024, 1, 3, 1, 2)},
  };
  for (const auto& row : rows) EXPECT_EQ(frame_time(row.name), row.time) << row.name;
}

// Positions 1 and 2 are both five minutes away, so count 2 takes position 3 and then the lower of
// the tie, returned as {1, 3}. Position 0 has no time and appears only once the count covers the
// whole list.
TEST(FramesTest, NearestKeepsInputOrderAndPutsMissingTimesLast) {
  const UtcTime t = utc(2024, 1, 1, 12);
  const std::vector<std::optional<UtcTime>> times = {std::nullopt, t + minutes(5), t - minutes(5), t + minutes(1),
                                                     t + hours(2)};
  struct Row {
    uint64_t count;
    std::vector<size_t> positions;
  };
  const std::vector<Row> rows = {{0, {}}, {1, {3}}, {2, {1, 3}}, {3, {1, 2, 3}}, {4, {1, 2, 3, 4}}, {99, {0, 1, 2, 3, 4}}};
  for (const auto& row : rows) EXPECT_EQ(nearest(times, t, row.count), row.positions) << row.count;
  // Fractions of a second are dropped before comparing: 0.9 s and 0.1 s are both 0 s away.
  const std::vector<std::optional<UtcTime>> close = {t + milliseconds(900), t - milliseconds(100)};
  // Position 1 is really nearer, but both distances become 0 and the lower position wins.
  EXPECT_EQ(nearest(close, t, 1), std::vector<size_t>{0});
}

// "data.bin" has a dot but no time, so the label is used, without "-part0" because there is one
// address. In the last row the second address finds "-part1" taken and becomes "-part1-1"; the
// third address's own segment is then a duplicate and falls back to "-part2".
TEST(FramesTest, PartFileNames) {
  using V = std::vector<std::string>;
  struct Row {
    const char* label;
    V urls, names;
  };
  const std::vector<Row> rows = {
      {"site a", {"https://h/x/data.bin"}, {"site_a"}},
      {"lbl", {"https://h/a", "https://h/b", "https://h/c"}, {"lbl-part0", "lbl-part1", "lbl-part2"}},
      {"lbl", {"https://h/1/T_20240102_0304.h5", "https://h/2/T_20240102_0304.h5"}, {"T_20240102_0304.h5", "lbl-part1"}},
      {"lbl", {"https://h/u%40v_202401020304.h5?sig=a/b#f"}, {"u@v_202401020304.h5"}},
      {"..", {"https://h/none"}, {"frame"}},
      // A segment already holding a fallback name: the fallback takes a suffix instead of the same file.
      {"K_20240102_0304.h5",
       {"https://h/K_20240102_0304.h5-part1", "https://h/x", "https://h/K_20240102_0304.h5-part1-1"},
       {"K_20240102_0304.h5-part1", "K_20240102_0304.h5-part1-1", "K_20240102_0304.h5-part2"}},
  };
  for (const auto& row : rows) EXPECT_EQ(part_file_names(row.label, row.urls), row.names) << row.label;
}

// In "../x y" the slash and space become "_" and the leading dots go. Two invalid bytes give two
// "_", while the two-byte é gives one. The literal is split before "b" so that the letter is not
// read as part of the hex escape.
TEST(FramesTest, SafeName) {
  struct Row {
    std::string in, out;
  };
  const std::vector<Row> rows = {
      {"../x y", "_x_y"}, {"", ""}, {"..", ""}, {".hidden", "hidden"}, {"a+b-c.d@e_f", "a+b-c.d@e_f"},
      {"caf\xC3\xA9\\:", "caf___"}, {"a\xFF\xFE" "b", "a__b"}, {"x/\x01", "x__"},
  };
  for (const auto& row : rows) EXPECT_EQ(safe_name(row.in), row.out) << row.in;
}

TEST(FramesTest, ArchiveSearchSpan) {
  // Six frames still fall under the minimum, seven are the first to exceed it, and UINT32_MAX
  // shows the cap applied without overflow.
  const std::vector<std::pair<uint32_t, int64_t>> rows = {{0, 60}, {6, 60}, {7, 70}, {100, 1000}, {1000, 10000}, {UINT32_MAX, 10000}};
  for (const auto& [count, span] : rows) EXPECT_EQ(archive_search_span(count), minutes(span)) << count;
}

}  // namespace
}  // namespace mirvok_radar_cli::frames
