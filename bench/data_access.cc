// Times the data access hot paths against Python yardsticks in the same run and prints one JSON
// line per case ("case", "ms", "peer", "peer_ms", "ratio" = peer_ms / ms):
//   page_parse: a 1000-key ListObjectsV2 page into objects, vs botocore's parser;
//   page_walk:  an 80-page loopback walk of 1000 keys a page, vs botocore's paginator;
//   body_256mib: a 256 MiB body from memory over loopback, vs requests.
//   data_access [-n N] [--python PYTHON] [--no-peer]   (the peer interpreter defaults to the PyPI venv;
//                                                       --no-peer leaves the peer fields null)
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "mirvok_radar_data/fetch.h"
#include "mirvok_radar_data/s3.h"
#include "mirvok_radar_data/testing/fake_s3.h"
#include "peer.h"
#include "timing.h"

namespace {

using namespace mirvok_radar_data;

using mirvok_bench::shell_quote;

std::optional<double> peer(const std::string& python, const std::string& args) {
  return mirvok_bench::run_peer_ms(python, std::string(MIRVOK_BENCH_DIR) + "/data_access_peer.py", args);
}

void print(const char* name, double ms, const char* peer_name, std::optional<double> peer_ms) {
  mirvok_bench::print_case(name, ms, peer_name, peer_ms);
}

std::string recorded_page() {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<Name>unidata-nexrad-level2</Name><Prefix>2024/05/01/KTLX/</Prefix><KeyCount>1000</KeyCount>"
      "<MaxKeys>1000</MaxKeys><IsTruncated>true</IsTruncated>";
  for (int i = 0; i < 1000; ++i) {
    xml += fmt::format(
        "<Contents><Key>2024/05/01/KTLX/KTLX20240501_{:02}{:02}{:02}_V06</Key><LastModified>2024-05-01T{:02}:{:02}:"
        "{:02}.000Z</LastModified><ETag>&quot;{:032x}&quot;</ETag><Size>{}</Size><StorageClass>STANDARD</StorageClass>"
        "</Contents>",
        i / 60 % 24, i % 60, i % 60, i / 60 % 24, i % 60, i % 60, i * 7919u, 5'000'000 + i * 1237);
  }
  xml += "<NextContinuationToken>1ueGcxLPRx1Tr/XYExHnhbYLgveDs2J/wm36Hy4vbOwM=</NextContinuationToken></ListBucketResult>";
  return xml;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  std::string python = mirvok_bench::peer_python();
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-n" && i + 1 < argc) rounds = std::stoi(argv[++i]);
    if (a == "--python" && i + 1 < argc) python = argv[++i];
    if (a == "--no-peer") python.clear();
  }
  if (!python.empty()) mirvok_bench::require_peer(python, "botocore, requests");

  {
    const std::string page = recorded_page();
    const auto path = std::filesystem::temp_directory_path() / fmt::format("mirvok-page-{}.xml", ::getpid());
    std::ofstream(path, std::ios::binary) << page;
    const double ms = mirvok_bench::time_ms(rounds * 10, [&] {
      auto r = parse_s3_listing(page);
      if (!r || r->objects.size() != 1000) std::abort();
    });
    print("page_parse", ms, "botocore", peer(python, fmt::format("parse {} {}", shell_quote(path.string()), rounds * 10)));
    std::filesystem::remove(path);
  }

  {
    testing::FakeS3 s3;
    for (int i = 0; i < 80000; ++i) s3.put("chunks", fmt::format("KTLX/{:03}/20240501-120000-{:05}-I", i / 1000, i));
    DataAccessSettings s;
    s.bucket_base_template = fmt::format("http://127.0.0.1:{}/{{bucket}}", s3.server().port());
    DataAccess access(s);
    const double ms = mirvok_bench::time_ms(rounds, [&] {
      auto r = list_s3_all_limited(access, "chunks", "KTLX/", true, 80);
      if (!r || r->objects.size() != 80000) std::abort();
    });
    print("page_walk", ms, "botocore paginator",
          peer(python, fmt::format("walk http://127.0.0.1:{} chunks KTLX/ {}", s3.server().port(), rounds)));
  }

  {
    testing::LoopbackServer server([](const testing::LoopRequest&) {
      testing::LoopReply r = testing::reply(200, std::string(1 << 20, 'v'));
      r.head = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", VOLUME_CAP);
      r.repeat = 256;
      return r;
    });
    DataAccess access;
    const double ms = mirvok_bench::time_ms(rounds, [&] {
      auto r = fetch_volume_bytes(access, server.url("/volume"));
      if (!r || r->size() != VOLUME_CAP) std::abort();
    });
    print("body_256mib", ms, "requests", peer(python, fmt::format("body {} {}", server.url("/volume"), rounds)));
  }
  return 0;
}
