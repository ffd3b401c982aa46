// The S3-style listing address: query order, exact prefixes, and the start key encoded as a
// query value.
#include "mirvok_radar_data/international/s3_style_url.h"

#include <gtest/gtest.h>

namespace mirvok_radar_data::international {
namespace {

TEST(S3StyleListingUrlTest, QueryOrderAndExactValues) {
  struct Row {
    const char* base;
    const char* prefix;
    std::optional<char> delimiter;
    std::optional<std::string_view> start;
    const char* url;
  };
  const Row rows[] = {
      {"http://h", "", std::nullopt, std::nullopt, "http://h/?list-type=2&max-keys=1000&prefix="},
      {"http://h", "2026/12/15/", '/', std::nullopt, "http://h/?list-type=2&max-keys=1000&prefix=2026/12/15/&delimiter=/"},
      {"http://h/datahub", "r/f/", '/', "r/f/WXRHOF_202612150000.hdf",
       "http://h/datahub/?list-type=2&max-keys=1000&prefix=r/f/&delimiter=/&start-after=r/f/WXRHOF_202612150000.hdf"},
      // The base is used as given, slash and all.
      {"http://h/", "p", std::nullopt, std::nullopt, "http://h//?list-type=2&max-keys=1000&prefix=p"},
      // The caller's own prefix is not touched; a start key from a listing is encoded.
      {"http://h", "a b&c", std::nullopt, "k&x=1#f+g h%~\xc3\xa9",
       "http://h/?list-type=2&max-keys=1000&prefix=a b&c&start-after=k%26x%3D1%23f%2Bg%20h%25%7E%C3%A9"},
      {"http://h", "p", std::nullopt, "", "http://h/?list-type=2&max-keys=1000&prefix=p&start-after="},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(s3_style_listing_url(r.base, r.prefix, r.delimiter, r.start), r.url) << r.url;
  }
  EXPECT_EQ(encode_listing_query_value("AZaz09/_-."), "AZaz09/_-.");
}

}  // namespace
}  // namespace mirvok_radar_data::international
