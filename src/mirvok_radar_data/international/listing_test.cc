// The S3-style page reader and fetch, and the directory-index reader.
#include "mirvok_radar_data/international/listing.h"

#include <gtest/gtest.h>

#include "mirvok_radar_data/testing/loopback_server.h"

namespace mirvok_radar_data::international {
namespace {

using listing::ListingEntry;
using listing::parse_autoindex;

// Wraps the inner elements in a listing that also carries elements the reader has no field for.
// The Prefix directly under the root must not turn up among the common prefixes; the row with no
// inner elements checks this.
std::string page(const std::string& inner) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
         "<Name>b</Name><Prefix>p</Prefix><KeyCount>1</KeyCount><MaxKeys>1000</MaxKeys>" +
         inner + "</ListBucketResult>";
}

TEST(S3StyleListingTest, PageTable) {
  // Rows with an error compare only the message; their lists and flag are not looked at.
  struct Row {
    const char* name;
    std::string xml;
    std::string error;  // empty: parses
    std::vector<std::string> keys = {};
    std::vector<std::string> prefixes = {};
    bool truncated = false;
  };
  // The rows pin these rules. References in a key are decoded, so b&amp;1 reads as b&1, and a Key
  // inside an unknown element is ignored. The truncation flag is true only for the word true in
  // any letter case, without trimming: 1, yes and a padded true all read as false. Repeated
  // Contents or CommonPrefixes must stand next to each other, as a second run after another
  // element is a duplicate field. Text where a record belongs is an error that quotes the text.
  const std::vector<Row> rows = {
      {"empty", page(""), ""},
      {"keys and prefixes in document order",
       page("<Contents><Key>b&amp;1</Key><Size>1</Size><LastModified>x</LastModified></Contents>"
            "<Contents><Key>a</Key><Odd><Key>z</Key></Odd></Contents>"
            "<CommonPrefixes><Prefix>p/</Prefix></CommonPrefixes><CommonPrefixes><Prefix>o/</Prefix></CommonPrefixes>"
            "<NextContinuationToken>t</NextContinuationToken>"),
       "", {"b&1", "a"}, {"p/", "o/"}},
      {"true", page("<IsTruncated>true</IsTruncated>"), "", {}, {}, true},
      {"TRUE", page("<IsTruncated>TRUE</IsTruncated>"), "", {}, {}, true},
      {"TrUe", page("<IsTruncated>TrUe</IsTruncated>"), "", {}, {}, true},
      {"false", page("<IsTruncated>false</IsTruncated>"), "", {}, {}, false},
      {"1", page("<IsTruncated>1</IsTruncated>"), "", {}, {}, false},
      {"yes", page("<IsTruncated>yes</IsTruncated>"), "", {}, {}, false},
      {"padded", page("<IsTruncated> true</IsTruncated>"), "", {}, {}, false},
      {"missing Key", page("<Contents><Size>1</Size></Contents>"), "missing field `Key`"},
      {"missing Prefix", page("<CommonPrefixes><Size>1</Size></CommonPrefixes>"), "missing field `Prefix`"},
      {"Key twice", page("<Contents><Key>a</Key><Key>b</Key></Contents>"), "duplicate field `Key`"},
      {"IsTruncated twice", page("<IsTruncated>true</IsTruncated><IsTruncated>true</IsTruncated>"),
       "duplicate field `IsTruncated`"},
      {"second run of Contents",
       page("<Contents><Key>a</Key></Contents><KeyCount>1</KeyCount><Contents><Key>b</Key></Contents>"),
       "duplicate field `Contents`"},
      {"second run of CommonPrefixes",
       page("<CommonPrefixes><Prefix>a</Prefix></CommonPrefixes><Contents><Key>b</Key></Contents>"
            "<CommonPrefixes><Prefix>c</Prefix></CommonPrefixes>"),
       "duplicate field `CommonPrefixes`"},
      {"Contents as text", page("<Contents>a.h5</Contents>"), "invalid type: text \"a.h5\", expected record `Contents`"},
      {"CommonPrefixes as text", page("<CommonPrefixes>p/</CommonPrefixes>"),
       "invalid type: text \"p/\", expected record `CommonPrefixes`"},
      {"listing as text", "<ListBucketResult>nothing</ListBucketResult>",
       "invalid type: text \"nothing\", expected record `ListBucketResult`"},
      {"Contents as attribute", "<ListBucketResult Contents=\"a.h5\"/>",
       "invalid type: text \"a.h5\", expected record `Contents`"},
      {"not XML", "<html><body>", "Start-end tags mismatch at offset 11"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = parse_s3_style_listing(row.xml);
    if (row.error.empty()) {
      // The value may only be read after success, so this check ends the test at the first row
      // that fails unexpectedly; the trace names that row.
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->keys, row.keys);
      EXPECT_EQ(r->prefixes, row.prefixes);
      EXPECT_EQ(r->truncated, row.truncated);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), row.error);
    }
  }
}

TEST(S3StyleListingTest, FetchWrapsEveryFailureWithTheAddress) {
  // One handler serves three cases: a page that arrives but does not parse, an HTTP error, and a
  // valid truncated page for every other path.
  testing::LoopbackServer server([](const testing::LoopRequest& r) {
    if (r.path == "/bad") return testing::reply(200, page("<Contents><Size>1</Size></Contents>"));
    if (r.path == "/gone") return testing::reply(503, "x", "", "Service Unavailable");
    return testing::reply(200, page("<Contents><Key>k</Key></Contents><IsTruncated>true</IsTruncated>"));
  });
  DataAccess access;
  auto ok = fetch_s3_style_listing(access, server.url("/ok?list-type=2"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->keys, std::vector<std::string>{"k"});
  EXPECT_TRUE(ok->truncated);
  const std::string bad = server.url("/bad");
  // The parse failure gains two layers: the reader alone reports the missing field, and the fetch
  // puts the address and the words about the XML parse in front of it.
  EXPECT_EQ(fetch_s3_style_listing(access, bad).error(),
            "listing " + bad + ": S3-style ListBucketResult XML parse failed: missing field `Key`");
  const std::string gone = server.url("/gone");
  const auto e = fetch_s3_style_listing(access, gone).error();
  // Only the prefix and the status code are pinned, so the wording of the HTTP error can change
  // without breaking this test.
  EXPECT_TRUE(e.starts_with("listing " + gone + ": ")) << e;
  EXPECT_NE(e.find("503"), std::string::npos) << e;
}

// Turns pairs of name and directory flag into entries in the given order, so that a table row fits
// on one line.
std::vector<ListingEntry> entries(std::initializer_list<std::pair<const char*, bool>> l) {
  std::vector<ListingEntry> out;
  for (auto [n, d] : l) out.push_back({n, d});
  return out;
}

// The filter works on the decoded value: a&#47;b becomes a/b and is dropped as a deeper path. A
// trailing slash marks a directory and is cut from the name. The bare names . and .. pass as
// files, while ./ and ../ are left out.
TEST(AutoindexTest, EdgeTable) {
  struct Row {
    const char* name;
    std::string html;
    std::vector<ListingEntry> want;
  };
  // An unquoted value ends at white space, U+3000 included, at > or at the end of the page.
  // Numeric references may be decimal or hexadecimal and may carry a plus sign:
  // &#x41;&#65;&#X61;&#+66;&#x+43; gives AAaBC. A surrogate, a code above 10FFFF, an unknown name
  // or a missing semicolon leaves the reference as written. The search is for href= anywhere, so
  // xhref matches as well.
  const std::vector<Row> rows = {
      {"percent kept", "<a href=\"a%20b.h5\">", entries({{"a%20b.h5", false}})},
      {"named reference in a directory", "<a href=\"x&amp;y/\">", entries({{"x&y", true}})},
      {"unquoted before >", "<a href=file.h5>file</a>", entries({{"file.h5", false}})},
      {"unquoted before white space", "<a href=f.h5\ttitle=x>", entries({{"f.h5", false}})},
      {"unquoted before a wide space", "<a href=f.h5\u3000x>", entries({{"f.h5", false}})},
      {"unquoted to the end", "<a href=f.h5", entries({{"f.h5", false}})},
      {"apostrophes", "<a href='s.h5'>", entries({{"s.h5", false}})},
      {"filtered",
       "<a href=\"../\"><a href=\"/abs/\"><a href=\"?C=N;O=D\"><a href=\"#top\"><a href=\"http://x/y\">"
       "<a href=\"a/b.h5\"><a href=\"./x\"><a href=\"\"><a href=\"/\">",
       {}},
      {"sub directory", "<a href=\"sub/\">", entries({{"sub", true}})},
      {"dots without a slash", "<a href=\".\"><a href=\"..\"><a href=\"./\">", entries({{".", false}, {"..", false}})},
      {"inside a longer attribute name", "<link xhref=\"k.h5\">", entries({{"k.h5", false}})},
      {"unclosed quote ends the scan", "<a href=\"a.h5\"><a href=\"b.h5>", entries({{"a.h5", false}})},
      {"unclosed quote, the other quote still works", "<a href=\"x><a href='c.h5'>", entries({{"c.h5", false}})},
      {"numeric references", "<a href=\"&#x41;&#65;&#X61;&#+66;&#x+43;\">", entries({{"AAaBC", false}})},
      {"references kept literally",
       "<a href=\"&#xD800;&nbsp;&#x110000;&amp\">", entries({{"&#xD800;&nbsp;&#x110000;&amp", false}})},
      {"a reference cut by another ampersand", "<a href=\"&lt&gt;\">", entries({{"&lt>", false}})},
      {"a decoded slash makes a deeper path", "<a href=\"a&#47;b\">", {}},
      {"duplicates kept", "<a href=\"d.h5\"><a href=\"d.h5\">", entries({{"d.h5", false}, {"d.h5", false}})},
      {"no links", "<html><body>empty</body></html>", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The vectors are compared whole, so order and duplicates count.
    EXPECT_EQ(parse_autoindex(row.html), row.want);
  }
}

// Hostile indexes: an unclosed quote followed by a page of links, and values of many
// ampersands before a far semicolon, which a scan to the next ';' for every '&' rescans to the
// end each time. Both take one pass now (this runs in well under a second at 16 MiB).
TEST(AutoindexTest, HostileSixteenMebibyteIndexesInOnePass) {
  constexpr size_t SIZE = 16 * 1024 * 1024;
  // This double quote is never closed, as the links added below use apostrophes only. The reader
  // has to give up on it and still find each of them.
  std::string quotes = "<a href=\"";
  size_t links = 0;
  for (; quotes.size() < SIZE; ++links) quotes += "<a href='f.h5'>";
  const auto listed = parse_autoindex(quotes);
  // The size is asserted first because back() on an empty list would be undefined.
  ASSERT_EQ(listed.size(), links);
  EXPECT_EQ(listed.back(), (ListingEntry{"f.h5", false}));
  std::string amps = "<a href='";
  // None of the ampersands starts a valid reference, so the value stays as it is: SIZE ampersands
  // and the one semicolon.
  amps.append(SIZE, '&');
  amps += ";'>";
  auto got = parse_autoindex(amps);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name.size(), SIZE + 1);
  std::string refs = "<a href='";
  while (refs.size() < SIZE) refs += "&amp&lt";
  // The semicolon completes only the last reference, so the value ends in a literal &amp followed
  // by a decoded <.
  refs += ";'>";
  got = parse_autoindex(refs);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].name.ends_with("&amp<"));
}

}  // namespace
}  // namespace mirvok_radar_data::international
