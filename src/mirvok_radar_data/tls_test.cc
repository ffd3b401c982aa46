// TLS peers are always verified: a throw-away CA made by openssl at test time, and loopback
// servers that present good, untrusted, expired, wrong-host and chainless certificates.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "mirvok_radar_data/fetch.h"
#include "mirvok_radar_data/testing/loopback_server.h"

namespace mirvok_radar_data {
namespace {

using testing::LoopbackServer;
using testing::LoopRequest;
using testing::reply;

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() / fmt::format("mirvok-tls-{}", ::getpid());
    std::filesystem::create_directories(dir_);
    const std::string cmd =
        fmt::format("bash '{}/testdata/data_tls/make_test_ca.sh' '{}' >/dev/null 2>&1", MIRVOK_SOURCE_DIR, dir_.string());
    made_ = std::system(cmd.c_str()) == 0;
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }
  void SetUp() override {
    if (!made_) GTEST_SKIP() << "openssl could not make the test CA";
  }

  static std::string file(const char* name) { return (dir_ / name).string(); }
  static std::string pem(const char* name) {
    std::ifstream in(dir_ / name);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  static LoopbackServer::Handler hello() {
    return [](const LoopRequest&) { return reply(200, "hello"); };
  }
  static mirvok_radar_base::Result<std::string, DataSourceError> get(const LoopbackServer& server,
                                                                     const std::string& anchor) {
    DataAccessSettings s;
    s.extra_trust_anchor_pem = anchor;
    s.metadata_total_timeout = std::chrono::milliseconds(3000);
    DataAccess access(s);
    return fetch_text(access, server.url("/"));
  }

  static inline std::filesystem::path dir_;
  static inline bool made_ = false;
};

TEST_F(TlsTest, VerifiedChainPassesWithTheAnchor) {
  LoopbackServer server(hello(), file("leaf-chain.pem"), file("leaf.key"));
  auto t = get(server, pem("root.pem"));
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(*t, "hello");
}

TEST_F(TlsTest, FailuresNameTheirCause) {
  struct Row {
    const char* name;
    const char* chain;
    const char* key;
    const char* anchor;  // empty: the default roots only
    const char* cause;
  };
  const std::vector<Row> rows = {
      {"untrusted root", "leaf-chain.pem", "leaf.key", "", "unable to get local issuer certificate"},
      {"expired leaf", "expired-chain.pem", "expired.key", "root.pem", "certificate has expired"},
      {"wrong host", "wrong-chain.pem", "wrong.key", "root.pem",
       "no alternative certificate subject name matches target host name '127.0.0.1'"},
      {"chainless leaf, root anchor", "leaf.pem", "leaf.key", "root.pem", "unable to get local issuer certificate"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LoopbackServer server(hello(), file(row.chain), file(row.key));
    auto t = get(server, *row.anchor ? pem(row.anchor) : std::string());
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().is_http_kind(HttpFailureKind::Connect)) << t.error().message();
    const std::string m = t.error().message();
    EXPECT_EQ(m.find(fmt::format("HTTP request failed: error sending request for url ({})", server.url("/"))), 0u) << m;
    EXPECT_NE(m.find(row.cause), std::string::npos) << m;
    EXPECT_EQ(server.requests(), 0);
  }
}

TEST_F(TlsTest, ChainlessLeafPassesOnlyWithTheIntermediateAsAnchor) {
  LoopbackServer server(hello(), file("leaf.pem"), file("leaf.key"));
  EXPECT_FALSE(get(server, ""));
  auto t = get(server, pem("inter.pem"));
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(*t, "hello");
}

}  // namespace
}  // namespace mirvok_radar_data
