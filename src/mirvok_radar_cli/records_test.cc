/*
 * Checks how route_or_records chooses between a record summary and the reader's own error, with
 * real chunks from a shared directory and with headers built byte by byte. The tests on Level II
 * input first ask level2_reader_built and skip when that reader is absent; the chunk test also
 * skips without its data. Inputs are passed as spans over local buffers, which stay alive until
 * the result has been examined.
 */
#include "mirvok_radar_cli/records.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "mirvok_radar_cli/open.h"

namespace mirvok_radar_cli::records {
namespace {

namespace fs = std::filesystem;

const fs::path CHUNKS = fs::path(MIRVOK_SHARED_DATA_DIR) / "nexrad_l2_chunks" / "185";

// A file that cannot be opened gives an empty vector and no error here; the failure then shows in
// the assertions on the result.
std::vector<uint8_t> slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Probes with the first nine bytes of a volume header. A reader that is present may still reject
// so short an input, so only the "not supported by this build yet" error counts as absent.
bool level2_reader_built() {
  const std::string header = "AR2V0006.";
  auto r = open::route(std::as_bytes(std::span(header.data(), header.size())), false);
  return r || r.error().find("not supported by this build yet") == std::string::npos;
}

TEST(RouteOrRecords, RealTimeChunksWithoutAVolumeAreSummarised) {
  if (!fs::is_directory(CHUNKS)) GTEST_SKIP() << "no shared data";
  if (!level2_reader_built()) GTEST_SKIP() << "the Level II reader is not in this build";
  std::vector<fs::path> files(fs::directory_iterator(CHUNKS), fs::directory_iterator{});
  // Directory iteration has no fixed order. Sorting by path puts the start chunk at index 0, and
  // with at least three files index 1 is neither the first nor the last.
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 3u);

  // The start chunk: a volume header, metadata messages, no radials.
  const auto start = slurp(files[0]);
  auto first = route_or_records(std::as_bytes(std::span(start)), false);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->is_records());
  const auto j0 = json(*first->records);
  EXPECT_TRUE(j0.contains("tape"));
  EXPECT_TRUE(j0.contains("site"));
  EXPECT_TRUE(j0.contains("header_time"));

  // An intermediate chunk: Message 31 radials only, no header.
  const auto mid = slurp(files[1]);
  auto later = route_or_records(std::as_bytes(std::span(mid)), false);
  ASSERT_TRUE(later) << later.error();
  ASSERT_TRUE(later->is_records());
  const RecordSummary& s = *later->records;
  // These three come from a volume header, so a chunk without one must leave them all unset.
  EXPECT_FALSE(s.tape || s.site || s.header_time);
  ASSERT_TRUE(s.messages.contains(31));
  ASSERT_FALSE(s.elevations.empty());
  uint64_t radials = 0;
  for (const auto& e : s.elevations) {
    radials += e.radials;
    EXPECT_LE(e.first_time, e.last_time);
    EXPECT_FALSE(e.moments.empty());
    for (uint8_t st : e.radial_statuses) EXPECT_LT(st, 0x80);
  }
  // Every Message 31 has to be counted in exactly one elevation: a radial dropped or counted twice
  // makes the sum differ.
  EXPECT_EQ(radials, s.messages.at(31));
  EXPECT_GT(s.record_bytes, 0u);
}

TEST(RouteOrRecords, BytesThatDoNotLookLikeLevel2KeepTheRouterError) {
  // Four bytes that start a netCDF file, so the input does not look like Level II and no summary
  // is tried; the router's text must come back unchanged.
  const std::string cdf("CDF\x01", 4);
  auto r = route_or_records(std::as_bytes(std::span(cdf.data(), cdf.size())), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "truncated netCDF structure at offset 4: need 4 bytes, have 4");
}

// A volume header with its date and time fields as given, then one RDA status frame (a header
// alone is no volume and not read at all).
std::vector<uint8_t> volume_header(uint32_t date, uint32_t millis) {
  std::vector<uint8_t> h = {'A', 'R', '2', 'V', '0', '0', '0', '6', '.', '1', '8', '5'};
  // Each value is written as four bytes, highest first: 16954 is 0x423A and becomes 00 00 42 3A.
  for (uint32_t v : {date, millis}) {
    for (int shift = 24; shift >= 0; shift -= 8) h.push_back(static_cast<uint8_t>(v >> shift));
  }
  for (char c : std::string("KTLX")) h.push_back(static_cast<uint8_t>(c));
  std::vector<uint8_t> frame(2432, 0);
  // The message size is a big-endian count of two-byte units at offsets 12 and 13, here 0 * 256 +
  // 68.
  frame[12] = 0;
  frame[13] = 68;  // 136 bytes: the message header and a 120-byte status body
  frame[15] = 2;
  h.insert(h.end(), frame.begin(), frame.end());
  return h;
}

TEST(RouteOrRecords, VolumeHeaderDatesAreCheckedNotWrapped) {
  if (!level2_reader_built()) GTEST_SKIP() << "the Level II reader is not in this build";
  struct Case {
    const char* name;
    uint32_t date, millis;
    std::optional<std::string> time;  // the header time shown, or none
    std::vector<std::string> errors;
  };
  // Dates count from 1 for 1970-01-01, so 16954 is 2016-06-01, and 54025000 ms is 15:00:25. Zero
  // in both fields means no time and no error, while a date that cannot be represented gives no
  // time and one error.
  const Case cases[] = {
      {"no date", 0, 0, std::nullopt, {}},
      {"a real date", 16954, 54025000, "2016-06-01T15:00:25Z", {}},
      {"the largest date", 0xFFFFFFFFu, 0xFFFFFFFFu, std::nullopt,
       {"volume header: date 4294967295 with 4294967295 ms past midnight is not a valid time"}},
      {"a date past the calendar", 200000000u, 0, std::nullopt,
       {"volume header: date 200000000 with 0 ms past midnight is not a valid time"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = volume_header(c.date, c.millis);
    auto r = route_or_records(std::as_bytes(std::span(bytes)), false);
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->is_records());
    const auto j = json(*r->records);
    if (c.time) {
      // The default "" turns a missing key into a failed comparison instead of an exception.
      EXPECT_EQ(j.value("header_time", ""), *c.time);
    } else {
      EXPECT_FALSE(j.contains("header_time"));
    }
    // A bad date is reported inside the summary; it does not make the call itself fail, as the
    // assertions above require.
    EXPECT_EQ(r->records->errors, c.errors);
  }
}

}  // namespace
}  // namespace mirvok_radar_cli::records
