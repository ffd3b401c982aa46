// The listing page reader, the query and the page walk against the loopback server.
#include "mirvok_radar_data/s3.h"

#include <gtest/gtest.h>

#include <date/date.h>

#include "mirvok_radar_data/testing/loopback_server.h"

namespace mirvok_radar_data {
namespace s3_test {

using namespace std::chrono;
using testing::LoopbackServer;
using testing::LoopReply;
using testing::LoopRequest;
using testing::reply;

// Builds the expected times from the date library directly, so the expectations do not depend on
// the parser under test.
UtcTime utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return time_point_cast<nanoseconds>(date::sys_days(date::year(y) / mo / d) + hours(h) + minutes(mi) + seconds(s));
}

// Wraps `inner` in a realistic page whose fixed children the reader has to skip. The text before
// `inner` is 213 bytes long, and the "cut document" row depends on that length for its cut and its
// error offset.
std::string page(const std::string& inner) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
         "<Name>b</Name><Prefix></Prefix><KeyCount>1</KeyCount><MaxKeys>1000</MaxKeys><IsTruncated>false</IsTruncated>" +
         inner + "</ListBucketResult>";
}

// Checks which pages parse and the exact message of each one that does not, so rewording an error
// in the reader or its XML helpers breaks rows here.
TEST(S3ListingTest, PageReaderTable) {
  struct Row {
    const char* name;
    std::string xml;
    std::string error;  // empty: parses
    size_t objects = 0;
    size_t prefixes = 0;
  };
  // The three malformed documents pin parser offsets. In the html page, offset 41 is the unquoted
  // value after "charset=". The cut document ends right after the "<" of the closing Contents tag:
  // 213 + 10 + 12 + 14 puts that "<" at 249, the last of 250 bytes. The "second run of Contents"
  // row shows that list entries of one name must be adjacent, since a CommonPrefixes in between
  // makes the next Contents a duplicate.
  const std::vector<Row> rows = {
      {"empty page", page(""), "", 0, 0},
      {"key and zero size only", page("<Contents><Key>a</Key><Size>0</Size></Contents>"), "", 1, 0},
      {"other children skipped",
       page("<Contents><Key>a</Key><ETag>\"x\"</ETag><Size>5</Size><StorageClass>STANDARD</StorageClass>"
            "<Owner><ID>1</ID></Owner></Contents><CommonPrefixes><Prefix>KTLX/1/</Prefix></CommonPrefixes>"
            "<CommonPrefixes><Prefix>KTLX/2/</Prefix></CommonPrefixes>"),
       "", 1, 2},
      {"missing Size", page("<Contents><Key>a</Key></Contents>"), "S3 XML parse failed: missing field `Size`"},
      {"missing Key", page("<Contents><Size>1</Size></Contents>"), "S3 XML parse failed: missing field `Key`"},
      {"missing Prefix", page("<CommonPrefixes></CommonPrefixes>"), "S3 XML parse failed: missing field `Prefix`"},
      {"repeated Key", page("<Contents><Key>a</Key><Key>b</Key><Size>1</Size></Contents>"),
       "S3 XML parse failed: duplicate field `Key`"},
      {"repeated Size", page("<Contents><Key>a</Key><Size>1</Size><Size>1</Size></Contents>"),
       "S3 XML parse failed: duplicate field `Size`"},
      {"repeated LastModified",
       page("<Contents><Key>a</Key><Size>1</Size><LastModified>x</LastModified><LastModified>y</LastModified>"
            "</Contents>"),
       "S3 XML parse failed: duplicate field `LastModified`"},
      {"repeated token", page("<NextContinuationToken>a</NextContinuationToken><NextContinuationToken>b"
                              "</NextContinuationToken>"),
       "S3 XML parse failed: duplicate field `NextContinuationToken`"},
      {"second run of Contents",
       page("<Contents><Key>a</Key><Size>1</Size></Contents><CommonPrefixes><Prefix>p</Prefix></CommonPrefixes>"
            "<Contents><Key>b</Key><Size>1</Size></Contents>"),
       "S3 XML parse failed: duplicate field `Contents`"},
      {"size not a number", page("<Contents><Key>a</Key><Size>12x</Size></Contents>"),
       "S3 XML parse failed: invalid unsigned 64-bit integer \"12x\" in `Size`"},
      {"size negative", page("<Contents><Key>a</Key><Size>-1</Size></Contents>"),
       "S3 XML parse failed: invalid unsigned 64-bit integer \"-1\" in `Size`"},
      {"size over 64 bits", page("<Contents><Key>a</Key><Size>18446744073709551616</Size></Contents>"),
       "S3 XML parse failed: invalid unsigned 64-bit integer \"18446744073709551616\" in `Size`"},
      {"html page", "<!DOCTYPE html><html><head><meta charset=utf-8><title>x</title></head><body><br></body></html>",
       "S3 XML parse failed: Error parsing element attribute at offset 41"},
      {"cut document", page("<Contents><Key>a</Key><Size>1</Size></Contents>").substr(0, 250),
       "S3 XML parse failed: Could not determine tag type at offset 249"},
      {"empty body", "", "S3 XML parse failed: No document element found at offset 0"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = parse_s3_listing(row.xml);
    if (row.error.empty()) {
      // An ASSERT failure leaves the whole test, so later rows do not run; the trace tells which
      // row stopped it.
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->objects.size(), row.objects);
      EXPECT_EQ(r->common_prefixes.size(), row.prefixes);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, DataSourceErrorKind::Xml);
      EXPECT_EQ(r.error().message(), row.error);
    }
  }
}

// Checks the values themselves, where the table above only counts entries. The first object has
// LastModified before Size, the second the reverse, which shows that child order does not matter.
TEST(S3ListingTest, FieldsEntitiesAndTimes) {
  auto r = parse_s3_listing(page(
      "<Contents><Key>a&amp;b&#x2F;&#47;&lt;</Key><LastModified>2024-05-01T12:34:56.000Z</LastModified>"
      "<Size>18446744073709551615</Size></Contents>"
      "<Contents><Key>k</Key><Size>+3</Size><LastModified>2024-05-01T12:34:56+02:00</LastModified></Contents>"
      "<Contents><Key>z</Key><Size>0</Size><LastModified>yesterday</LastModified></Contents>"
      "<CommonPrefixes><Prefix>KTLX/7/</Prefix></CommonPrefixes>"
      "<NextContinuationToken>1/abc+=</NextContinuationToken>"));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->objects.size(), 3u);
  // "&#x2F;" and "&#47;" are the hexadecimal and decimal forms of the same slash, so two slashes
  // are expected.
  EXPECT_EQ(r->objects[0].key, "a&b//<");
  // The largest size that fits; the table above rejects the value one higher.
  EXPECT_EQ(r->objects[0].size, UINT64_MAX);
  EXPECT_EQ(r->objects[0].last_modified, utc(2024, 5, 1, 12, 34, 56));
  EXPECT_EQ(r->objects[1].size, 3u);
  EXPECT_EQ(r->objects[1].last_modified, utc(2024, 5, 1, 10, 34, 56));
  // "yesterday" is no RFC 3339 time, yet its object is still listed, just without a time.
  EXPECT_EQ(r->objects[2].last_modified, std::nullopt);
  EXPECT_EQ(r->common_prefixes[0].prefix, "KTLX/7/");
  EXPECT_EQ(r->next_continuation_token, "1/abc+=");
}

// Covers lower-case separators, a fraction with a negative offset, and the ways to be rejected:
// impossible date or hour, no zone, a point without digits, trailing text, date only. In the third
// row 12:34:56.5 at -01:30 is 90 minutes behind UTC, hence 14:04:56.5.
TEST(S3ListingTest, Rfc3339Table) {
  struct Row {
    const char* text;
    std::optional<UtcTime> time;
  };
  const std::vector<Row> rows = {
      {"2024-05-01T12:34:56Z", utc(2024, 5, 1, 12, 34, 56)},
      {"2024-05-01t12:34:56z", utc(2024, 5, 1, 12, 34, 56)},
      {"2024-05-01T12:34:56.5-01:30", utc(2024, 5, 1, 14, 4, 56) + milliseconds(500)},
      {"2024-02-30T00:00:00Z", std::nullopt},
      {"2024-05-01T24:00:00Z", std::nullopt},
      {"2024-05-01T12:34:56", std::nullopt},
      {"2024-05-01T12:34:56.Z", std::nullopt},
      {"2024-05-01T12:34:56Zx", std::nullopt},
      {"2024-05-01", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(parse_rfc3339(row.text), row.time) << row.text;
}

// The parameter order is compared as one string. An empty prefix must still appear as "prefix=",
// and "~" becomes "%7E" because form encoding, unlike plain URL encoding, does not keep it.
TEST(S3ListingTest, QueryOrderAndEncoding) {
  EXPECT_EQ(s3_list_query("", std::nullopt, std::nullopt, false), "list-type=2&prefix=");
  EXPECT_EQ(s3_list_query("2024/05/01/KTLX/", std::string("/"), std::string("a b+c=/~"), true),
            "list-type=2&prefix=2024%2F05%2F01%2FKTLX%2F&delimiter=%2F&continuation-token=a+b%2Bc%3D%2F%7E"
            "&max-keys=1000");
  // The last two bytes are one UTF-8 letter, and each byte is encoded by itself.
  EXPECT_EQ(form_urlencode("*-._\xc3\xa9"), "*-._%C3%A9");
}

// The server plays a three-page listing: page n holds the key "kn" and, below page 3, the token
// for page n + 1. It is walked once with a cap of two pages and once with ample room.
TEST(S3ListingTest, PageWalkStopsAtItsCapWithTheToken) {
  LoopbackServer server([](const LoopRequest& r) {
    std::string token;
    const size_t at = r.query.find("continuation-token=");
    // "continuation-token=" is 19 characters long. When no "&" follows, find gives npos and the
    // resulting huge count makes substr run to the end of the query.
    if (at != std::string::npos) token = r.query.substr(at + 19, r.query.find('&', at) - at - 19);
    // A request without a token is for page 1; otherwise the number follows the "t", so "t2" gives
    // 2.
    const int n = token.empty() ? 1 : std::stoi(token.substr(1));
    std::string inner = fmt::format("<Contents><Key>k{}</Key><Size>{}</Size></Contents>", n, n);
    if (n < 3) inner += fmt::format("<NextContinuationToken>t{}</NextContinuationToken>", n + 1);
    return reply(200, page(inner));
  });
  DataAccessSettings s;
  // The doubled braces make fmt write a literal "{bucket}", which bucket_root_url fills in later.
  // The bucket thus becomes part of the host name, as the Host header check at the end confirms.
  s.bucket_base_template = fmt::format("http://{{bucket}}.localhost:{}", server.port());
  DataAccess access(s);
  auto two = list_s3_all_limited(access, "chunks", "KTLX/", true, 2);
  ASSERT_TRUE(two) << two.error().message();
  ASSERT_EQ(two->objects.size(), 2u);
  EXPECT_EQ(two->objects[1].key, "k2");
  // The token of the page that was not fetched is handed back, so a caller can tell that the walk
  // was cut.
  EXPECT_EQ(two->next_continuation_token, "t3");
  auto all = list_s3_all_limited(access, "chunks", "KTLX/", false, 80);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->objects.size(), 3u);
  EXPECT_EQ(all->next_continuation_token, std::nullopt);
  const auto log = server.log();
  // Two requests from the capped walk and three from the full one; a sixth would mean that a walk
  // read past its end. Entries 0 and 1 carry max-keys, and entry 4, from the second walk, does
  // not.
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[0].target, "/?list-type=2&prefix=KTLX%2F&max-keys=1000");
  EXPECT_EQ(log[1].target, "/?list-type=2&prefix=KTLX%2F&continuation-token=t2&max-keys=1000");
  EXPECT_EQ(log[4].target, "/?list-type=2&prefix=KTLX%2F&continuation-token=t3");
  EXPECT_EQ(log[0].header("host"), fmt::format("chunks.localhost:{}", server.port()));
}

// Each bucket name selects one kind of bad answer by its path. Besides the message, the number of
// requests is checked, so a retry added to the listing path would fail here.
TEST(S3ListingTest, HostilePagesFailWithExactErrors) {
  LoopbackServer server([](const LoopRequest& r) {
    if (r.path == "/huge/") {
      // 40 MiB of a well-formed page, sent without end.
      LoopReply rep;
      // No Content-Length is sent, so the size is unknown beforehand and the limit has to act
      // while the body arrives: 40 blocks of 1 MiB against a cap of 32 MiB.
      rep.head = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
      rep.body = std::string(1 << 20, ' ');
      rep.repeat = 40;
      rep.close = true;
      return rep;
    }
    if (r.path == "/declared/") {
      LoopReply rep;
      // Announces 41943040 bytes, which is 40 MiB, and is expected to give the same limit error as
      // the streamed body.
      rep.head = "HTTP/1.1 200 OK\r\nContent-Length: 41943040\r\n\r\n";
      rep.drop_after = 0;
      return rep;
    }
    if (r.path == "/err/") return reply(503, "<Error/>", "", "Slow Down");
    if (r.path == "/silent/") {
      LoopReply rep;
      rep.silent = true;
      return rep;
    }
    // The stray closing tag makes this malformed XML: the "p" of "</p>" is at offset 27, the
    // position in the expected message.
    return reply(200, "<html><body>Not a listing</p></body></html>");
  });
  DataAccessSettings s;
  // Here the bucket is put in the path, not the host, so that the handler can choose its answer by
  // `r.path`.
  s.bucket_base_template = fmt::format("http://127.0.0.1:{}/{{bucket}}", server.port());
  // Keeps the wait for the silent answer short. The other requests run under the same limit.
  s.metadata_total_timeout = milliseconds(300);
  DataAccess access(s);
  struct Row {
    const char* bucket;
    std::string message;
    int requests;
  };
  const std::vector<Row> rows = {
      {"huge", "I/O error: listing exceeds the 33554432-byte limit", 1},
      {"declared", "I/O error: listing exceeds the 33554432-byte limit", 1},
      {"err",
       fmt::format("HTTP request failed: HTTP status server error (503 Slow Down) for url ({}/err/?list-type=2&prefix=)",
                   server.url("")),
       1},
      {"html", "S3 XML parse failed: Start-end tags mismatch at offset 27", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.bucket);
    auto r = list_s3_limited(access, row.bucket, "", std::nullopt, std::nullopt, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), row.message);
    EXPECT_EQ(server.requests_for(fmt::format("/{}/", row.bucket)), row.requests);
  }
  // A listing request is never resent, even after a time-out.
  auto silent = list_s3_limited(access, "silent", "", std::nullopt, std::nullopt, false);
  ASSERT_FALSE(silent);
  EXPECT_TRUE(silent.error().is_http_kind(HttpFailureKind::Timeout));
  EXPECT_EQ(server.requests_for("/silent/"), 1);
}

}  // namespace s3_test
}  // namespace mirvok_radar_data
