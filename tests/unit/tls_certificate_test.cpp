// The pairing certificate read back by the openssl command-line tool, field by
// field, and its serial recomputed from the public point.

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "platform/tls/tls.hpp"
#include "support/process.hpp"

namespace ombrix::tls {
namespace {

using ombrix::testing::run;

// For each test, makes a fresh self-signed identity for a fixed IPv4 address and common name. It
// writes the DER certificate into a temporary directory named by process id and test name, so
// concurrent runs don't collide, and removes the directory afterwards.
class Certificate : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = self_signed({192, 168, 7, 42}, "Ombrix pairing");
    // An assertion failing in SetUp stops the test before its body runs, so no test sees an empty
    // identity.
    ASSERT_TRUE(made) << made.error();
    identity_ = made.value();
    dir_ = std::filesystem::temp_directory_path() /
           ("ombrix-cert-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "cert.der").string();
    // The binary stream writes the certificate bytes unaltered, as the tool's DER input needs.
    std::ofstream(path_, std::ios::binary) << identity_.certificate;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Prepends the tool name and runs it. A non-zero exit is recorded as a failure together with
  // stderr, and stdout is still returned so the caller's own checks report too.
  std::string openssl(std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    auto outcome = run(args);
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
    return outcome.out;
  }

  Identity identity_;
  std::filesystem::path dir_;
  std::string path_;
};

// Searches the tool's text dump for each expected line; the subjectAltName line includes the
// newline and indentation the dump puts between heading and value.
TEST_F(Certificate, ReadsBackAsTheTableSays) {
  std::string text = openssl({"x509", "-inform", "DER", "-in", path_, "-noout", "-text"});
  for (const char* expected : {
           "Version: 3 (0x2)",
           "Signature Algorithm: ecdsa-with-SHA256",
           "Issuer: CN = Ombrix pairing",
           "Subject: CN = Ombrix pairing",
           "Not Before: Jan  1 00:00:00 1975 GMT",
           "Not After : Jan  1 00:00:00 4096 GMT",
           "Public Key Algorithm: id-ecPublicKey",
           "ASN1 OID: prime256v1",
           "X509v3 Subject Alternative Name: \n                IP Address:192.168.7.42, "
           "DNS:localhost",
       }) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
  // The one extension, not critical; no key usage, constraints or key identifiers.
  std::regex extension("X509v3 [A-Za-z ]+:");
  EXPECT_EQ(std::distance(std::sregex_iterator(text.begin(), text.end(), extension),
                          std::sregex_iterator()),
            2)  // the "X509v3 extensions:" heading and subjectAltName
      << text;
  EXPECT_EQ(text.find("critical"), std::string::npos) << text;
}

TEST_F(Certificate, EncodesTimesNameAndSerialByTheRules) {
  std::string parsed = openssl({"asn1parse", "-inform", "DER", "-in", path_});
  // asn1parse shows how each field is encoded: the start date as UTCTime, the end date as
  // GeneralizedTime and the name as a UTF8String.
  EXPECT_NE(parsed.find("UTCTIME           :750101000000Z"), std::string::npos) << parsed;
  EXPECT_NE(parsed.find("GENERALIZEDTIME   :40960101000000Z"), std::string::npos) << parsed;
  EXPECT_NE(parsed.find("UTF8STRING        :Ombrix pairing"), std::string::npos) << parsed;

  // The serial: the first 20 bytes of SHA-256 over the 65-byte point, top bit cleared.
  std::string key = openssl({"x509", "-inform", "DER", "-in", path_, "-noout", "-pubkey"});
  std::string key_path = (dir_ / "key.pem").string();
  std::ofstream(key_path) << key;
  std::string point_path = (dir_ / "key.der").string();
  openssl({"pkey", "-pubin", "-in", key_path, "-outform", "DER", "-out", point_path});
  std::ifstream in(point_path, std::ios::binary);
  std::string der((std::istreambuf_iterator<char>(in)), {});
  ASSERT_GE(der.size(), 65U);
  std::string point = der.substr(der.size() - 65);
  // A leading 0x04 marks an uncompressed point, which is what the serial is hashed over.
  ASSERT_EQ(point[0], '\x04');
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(point.data()), point.size(), digest);
  // Clearing the top bit keeps the INTEGER positive.
  digest[0] &= 0x7f;
  std::string expected;
  char hex[3];
  bool leading = true;
  // Builds the same uppercase hex with leading zero bytes skipped, so the text can be compared
  // directly with the tool's -serial line.
  for (int i = 0; i < 20; ++i) {
    if (leading && digest[i] == 0) continue;  // an INTEGER drops leading zero bytes
    leading = false;
    std::snprintf(hex, sizeof hex, "%02X", digest[i]);
    expected += hex;
  }
  std::string serial = openssl({"x509", "-inform", "DER", "-in", path_, "-noout", "-serial"});
  EXPECT_EQ(serial, "serial=" + expected + "\n");
}

// Two identities made from identical inputs differ in key and certificate, and a fresh identity
// yields a server context.
TEST(TlsIdentity, EverySessionGetsAFreshKey) {
  auto first = self_signed({10, 0, 0, 1}, "Ombrix pairing");
  auto second = self_signed({10, 0, 0, 1}, "Ombrix pairing");
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->private_key, second->private_key);
  EXPECT_NE(first->certificate, second->certificate);
  EXPECT_TRUE(server_context(*first));
}

// server_context refuses a certificate paired with another identity's key, and bytes that are no
// certificate.
TEST(TlsIdentity, AKeyThatDoesNotMatchIsRefused) {
  auto first = self_signed({10, 0, 0, 1}, "Ombrix pairing");
  auto second = self_signed({10, 0, 0, 1}, "Ombrix pairing");
  ASSERT_TRUE(first && second);
  Identity mixed{first->certificate, second->private_key};
  EXPECT_FALSE(server_context(mixed));
  Identity broken{"not a certificate", first->private_key};
  EXPECT_FALSE(server_context(broken));
}

}  // namespace
}  // namespace ombrix::tls
