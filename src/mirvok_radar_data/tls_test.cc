// TLS peers are always verified: a throw-away CA made by openssl at test time, and loopback
// servers that present good, untrusted, expired, wrong-host and chainless certificates; and the
// built-in extra trust anchor.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "mirvok_radar_data/fetch.h"
#include "mirvok_radar_data/testing/loopback_server.h"

namespace mirvok_radar_data {
namespace {

using testing::LoopbackServer;
using testing::LoopRequest;
using testing::reply;

// Checks which server certificates the fetch code accepts by running real TLS handshakes against
// loopback servers. The suite generates its certificates once with a script into a temporary
// directory, and each test picks a chain, a key and an extra anchor from there, then fetches
// through get(). Rejections are checked by message and by the server having seen no request. A
// separate test outside the fixture parses the built-in anchor and pins its identity, so it runs
// even when the script fails.
class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes running at the same time from overwriting or deleting
    // each other's files.
    dir_ = std::filesystem::temp_directory_path() / fmt::format("mirvok-tls-{}", ::getpid());
    std::filesystem::create_directories(dir_);
    const std::string cmd =
        fmt::format("bash '{}/testdata/data_tls/make_test_ca.sh' '{}' >/dev/null 2>&1", MIRVOK_SOURCE_DIR, dir_.string());
    made_ = std::system(cmd.c_str()) == 0;
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }
  void SetUp() override {
    // Runs before each test of the fixture; skipping here keeps the body from running against
    // files that were never made.
    if (!made_) GTEST_SKIP() << "openssl could not make the test CA";
  }

  static std::string file(const char* name) { return (dir_ / name).string(); }
  // A file that can't be opened yields an empty string, not an error.
  static std::string pem(const char* name) {
    std::ifstream in(dir_ / name);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  static LoopbackServer::Handler hello() {
    return [](const LoopRequest&) { return reply(200, "hello"); };
  }
  // `anchor` stands in for the extra trust anchor; none keeps the built-in one.
  static mirvok_radar_base::Result<std::string, DataSourceError> get(const LoopbackServer& server,
                                                                     std::optional<std::string> anchor) {
    DataAccessSettings s;
    // Three cases: nullopt leaves the default setting alone, an empty string replaces the built-in
    // anchor with nothing, and PEM text replaces it with that text.
    if (anchor) s.extra_trust_anchor_pem = *anchor;
    s.metadata_total_timeout = std::chrono::milliseconds(3000);
    DataAccess access(s);
    return fetch_text(access, server.url("/"));
  }

  static inline std::filesystem::path dir_;
  static inline bool made_ = false;
};

TEST_F(TlsTest, VerifiedChainPassesWithTheAnchor) {
  // The chain file carries the intermediate, so trusting the root alone is enough here; the
  // chainless cases below send leaf.pem with the same key.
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
  // Each row spoils one thing and keeps the rest valid. The first and last share a cause because
  // in both the client can't find an issuer: once the root is not trusted, once the intermediate
  // is not sent. The cause texts are the wording of OpenSSL and libcurl.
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
    // An empty name must not reach pem(), where it would stand for the directory itself.
    auto t = get(server, *row.anchor ? pem(row.anchor) : std::string());
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().is_http_kind(HttpFailureKind::Connect)) << t.error().message();
    const std::string m = t.error().message();
    EXPECT_EQ(m.find(fmt::format("HTTP request failed: error sending request for url ({})", server.url("/"))), 0u) << m;
    EXPECT_NE(m.find(row.cause), std::string::npos) << m;
    // The server counts a request only after reading its full head, so zero shows that the client
    // gave up before sending any HTTP.
    EXPECT_EQ(server.requests(), 0);
  }
}

// A server that leaves its intermediate out of the chain it sends is verified only when the
// intermediate is the extra anchor, given the way the built-in one is, beside the built-in one or
// instead of it; the system's roots stay trusted either way.
TEST_F(TlsTest, ChainlessLeafPassesOnlyWithTheIntermediateAsAnchor) {
  LoopbackServer server(hello(), file("leaf.pem"), file("leaf.key"));
  struct Row {
    const char* name;
    std::optional<std::string> anchor;
    bool passes;
  };
  // No row supplies the test root, so a pass means the intermediate itself was accepted as the end
  // of the chain. The last row joins two PEM blocks, showing that the setting can hold more than
  // one certificate.
  const std::vector<Row> rows = {
      {"built-in anchor", std::nullopt, false},
      {"no extra anchor", std::string(), false},
      {"test intermediate", pem("inter.pem"), true},
      {"built-in anchor and test intermediate", std::string(builtin_trust_anchor_pem()) + pem("inter.pem"), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto t = get(server, row.anchor);
    if (row.passes) {
      ASSERT_TRUE(t) << t.error().message();
      EXPECT_EQ(*t, "hello");
    } else {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().message(),
                fmt::format("HTTP request failed: error sending request for url ({}): SSL certificate problem: "
                            "unable to get local issuer certificate",
                            server.url("/")));
    }
  }
  // One server serves all four rows, so the total is exactly the two passing ones.
  EXPECT_EQ(server.requests(), 2);
}

// The built-in anchor is the one public certificate its file describes, and it chains to a root
// of the system's store.
TEST(TrustAnchorTest, BuiltInAnchorIsTheSectigoIntermediate) {
  const std::string_view text = builtin_trust_anchor_pem();
  EXPECT_EQ(text.size(), 2244u);
  EXPECT_EQ(DataAccessSettings{}.extra_trust_anchor_pem, text);
  // The BIO reads the text in place without copying it, and takes an explicit length because a
  // string_view need not end in a null.
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  ASSERT_NE(bio, nullptr);
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  // A second read from the same BIO continues after the first certificate; null here proves that
  // there is just one. X509_free accepts that null.
  X509* second = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(second, nullptr);
  X509_free(second);
  auto name = [](const X509_NAME* n) {
    char buf[256];
    X509_NAME_oneline(n, buf, sizeof buf);
    return std::string(buf);
  };
  EXPECT_EQ(name(X509_get_subject_name(cert)), "/C=GB/O=Sectigo Limited/CN=Sectigo Public Server Authentication CA DV R36");
  EXPECT_EQ(name(X509_get_issuer_name(cert)), "/C=GB/O=Sectigo Limited/CN=Sectigo Public Server Authentication Root R46");
  auto time_text = [](const ASN1_TIME* t) {
    BIO* out = BIO_new(BIO_s_mem());
    ASN1_TIME_print(out, t);
    char* p = nullptr;
    const long n = BIO_get_mem_data(out, &p);
    // The bytes belong to the BIO and have no terminator, so they are copied by length before it
    // is freed.
    std::string s(p, static_cast<size_t>(n));
    BIO_free(out);
    return s;
  };
  EXPECT_EQ(time_text(X509_get0_notBefore(cert)), "Mar 22 00:00:00 2021 GMT");
  EXPECT_EQ(time_text(X509_get0_notAfter(cert)), "Mar 21 23:59:59 2036 GMT");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  ASSERT_EQ(X509_digest(cert, EVP_sha256(), digest, &digest_size), 1);
  std::string hex;
  // Colons go before every byte but the first: 0x8C, 0x54 becomes "8C:54". The digest covers the
  // whole encoded certificate, so replacing the anchor means updating this value along with the
  // size, names and dates above.
  for (unsigned i = 0; i < digest_size; ++i) hex += fmt::format("{}{:02X}", i ? ":" : "", digest[i]);
  EXPECT_EQ(hex, "8C:54:C3:34:B6:6B:A4:E4:26:77:2A:F4:A3:F9:13:6C:19:A1:AE:C7:29:FD:B2:8C:53:5C:07:A5:A4:EF:22:E0");

  const char* bundle = "/etc/ssl/certs/ca-certificates.crt";
  // Systems that keep their roots elsewhere skip this part without failing.
  if (std::filesystem::exists(bundle)) {
    X509_STORE* store = X509_STORE_new();
    ASSERT_EQ(X509_STORE_load_file(store, bundle), 1);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    // No untrusted certificates are passed, so the issuer must be in the bundle itself.
    // Verification also checks validity against the current time.
    ASSERT_EQ(X509_STORE_CTX_init(ctx, store, cert, nullptr), 1);
    EXPECT_EQ(X509_verify_cert(ctx), 1) << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
    // The context refers to the store without owning it, so it is freed first.
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
  }
  X509_free(cert);
}

}  // namespace
}  // namespace mirvok_radar_data
