/*
 * Checks that the REST store verifies a TLS server certificate unless verification is waived
 * through the environment. A self-signed certificate is generated in memory and written out as a
 * PEM bundle. It is also served by a loopback HTTPS server that answers every request with one
 * experiment id. Each case sets the two TLS variables and builds a RestStore from the environment
 * with no retries. It then expects either the id back or a certificate error, and counts the
 * warnings logged.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

#include "kalvorcore/platform/tracking/RestStore.hpp"
#include "loopback_server.hpp"
#include "support.hpp"
#include "tests/support/log_capture.hpp"

namespace kalvorcore::tracking {
namespace {

using ::testing::HasSubstr;

// A self-signed certificate for 127.0.0.1, made fresh for each test run.
struct SelfSigned {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{EVP_EC_gen("P-256"), &EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> cert{X509_new(), &X509_free};

  SelfSigned() {
    X509* c = cert.get();
    // Version field 2 means X.509 v3, which the extensions added below require.
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), 1);
    // Valid from one minute before now until one hour after, so the certificate is already valid
    // when the test uses it.
    X509_gmtime_adj(X509_getm_notBefore(c), -60);
    X509_gmtime_adj(X509_getm_notAfter(c), 3600);
    X509_set_pubkey(c, key.get());
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    X509_set_issuer_name(c, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, c, c, nullptr, nullptr, 0);
    // The IP subject alternative name lets hostname checking pass for a URL on 127.0.0.1. CA:TRUE
    // lets the same certificate act as the trust anchor when it is given as the CA bundle.
    for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                                     std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(c, ext, -1);
      X509_EXTENSION_free(ext);
    }
    // Self-signed: issuer and subject are the same name, and the certificate is signed with its
    // own key.
    X509_sign(c, key.get(), EVP_sha256());
  }

  void write_pem(const std::filesystem::path& path) const {
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    PEM_write_X509(f, cert.get());
    std::fclose(f);
  }
};

TEST(Tls, CertificatesAreVerifiedUnlessExplicitlyWaived) {
  test::CleanTrackingEnv env;
  test::TempDir tmp;
  const SelfSigned self_signed;
  const std::filesystem::path bundle = tmp.path() / "ca.pem";
  self_signed.write_pem(bundle);
  test::LoopbackServer server{[](const test::SeenRequest&) { return test::Reply{200, R"({"experiment_id": "4"})"}; },
                              std::make_unique<httplib::SSLServer>(self_signed.cert.get(), self_signed.key.get())};
  // Guards that the server really speaks TLS, so a success below cannot come from plain HTTP.
  ASSERT_EQ(server.url().substr(0, 8), "https://");

  struct Case {
    const char* name;
    const char* cert_path;  // MLFLOW_TRACKING_SERVER_CERT_PATH
    const char* insecure;   // MLFLOW_TRACKING_INSECURE_TLS
    bool succeeds;
    bool warns;
  };
  const std::string bundle_path = bundle.string();
  // The first case leaves both variables unset, so the self-signed certificate must be rejected.
  // Only the waived case is expected to log a warning.
  const Case cases[] = {
      {"verified against the system's CAs", nullptr, nullptr, false, false},
      {"verified against the given CA bundle", bundle_path.c_str(), nullptr, true, false},
      {"verification waived", nullptr, "true", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // These ScopedEnv objects live in the loop body, so each case starts again from the cleared
    // state that CleanTrackingEnv set up.
    test::ScopedEnv cert("MLFLOW_TRACKING_SERVER_CERT_PATH",
                         c.cert_path ? std::optional<std::string>(c.cert_path) : std::nullopt);
    test::ScopedEnv insecure("MLFLOW_TRACKING_INSECURE_TLS",
                             c.insecure ? std::optional<std::string>(c.insecure) : std::nullopt);
    testing::LogCapture log;
    RestOptions options = RestOptions::from_environment(server.url());
    // With no retries, the failure message reports exactly 1 attempt, which the substring check
    // below matches.
    options.max_retries = 0;
    RestStore store(options);
    if (c.succeeds) {
      EXPECT_EQ(store.create_experiment("e"), "4");
    } else {
      try {
        store.create_experiment("e");
        ADD_FAILURE() << "accepted an unverified certificate";
      } catch (const MlflowException& error) {
        EXPECT_THAT(error.message(),
                    HasSubstr("MLflow API request to /api/2.0/mlflow/experiments/create failed after 1 attempt(s): "));
        EXPECT_THAT(error.message(), HasSubstr("certificate"));
      }
    }
    // Each case counts warnings on its own LogCapture, so a warning from an earlier case cannot
    // leak in.
    EXPECT_EQ(log.messages(LogLevel::warning).size(), c.warns ? 1u : 0u);
  }
}

}  // namespace
}  // namespace kalvorcore::tracking
