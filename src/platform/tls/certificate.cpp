/*
 * Builds a self-signed certificate with a fresh P-256 key for a given IPv4 address and the name
 * localhost, and returns both in DER. Every OpenSSL object sits in an Owned pointer whose deleter
 * is the matching free function, so any early return releases what was made. Each failure reports
 * the newest reason in OpenSSL's error queue, which self_signed clears first so that older reasons
 * cannot show up.
 */
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "platform/tls/tls.hpp"

namespace ombrix::tls {
namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Deleter<T, Free>>;

using Key = Owned<EVP_PKEY, EVP_PKEY_free>;
using Certificate = Owned<X509, X509_free>;
using Number = Owned<BIGNUM, BN_free>;
using Integer = Owned<ASN1_INTEGER, ASN1_INTEGER_free>;
using Names = Owned<GENERAL_NAMES, GENERAL_NAMES_free>;

// OPENSSL_free is a macro, so this function stands in for it as the deleter's template argument.
void free_bytes(unsigned char* p) {
  OPENSSL_free(p);
}
using Bytes = Owned<unsigned char, free_bytes>;

// The most recent reason in OpenSSL's error queue, which is then emptied.
std::string last_error(std::string_view fallback) {
  // ERR_get_error pops the oldest entry first, so the loop keeps the last one read and empties the
  // queue as it goes.
  unsigned long code = ERR_get_error();
  unsigned long next = 0;
  while ((next = ERR_get_error()) != 0) code = next;
  if (code == 0) return std::string(fallback);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

Result<Integer> serial_of(EVP_PKEY* key) {
  unsigned char* raw = nullptr;
  // A failed call gives size 0, and the size test comes first, so raw[0] is only read from a
  // buffer that exists; 65 bytes led by 0x04 is an uncompressed P-256 point, 1 + 32 + 32.
  std::size_t size = EVP_PKEY_get1_encoded_public_key(key, &raw);
  Bytes point(raw);
  if (size != 65 || raw[0] != 0x04)
    return fail(last_error("the public key is no uncompressed point"));
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(raw, size, digest);
  // Clearing the top bit and taking 20 bytes gives a non-negative serial of at most 20 octets, and
  // the same public key always yields the same serial.
  digest[0] &= 0x7f;
  Number number(BN_bin2bn(digest, 20, nullptr));
  if (!number) return fail(last_error("serial number"));
  Integer serial(BN_to_ASN1_INTEGER(number.get(), nullptr));
  if (!serial) return fail(last_error("serial number"));
  return serial;
}

bool set_time(ASN1_TIME* field, const char* text) {
  // Picks UTCTime before 2050 and GeneralizedTime from then on, as RFC 5280 asks.
  return ASN1_TIME_set_string_X509(field, text) == 1;
}

Result<Names> alternative_names(std::array<std::uint8_t, 4> ip) {
  Names names(sk_GENERAL_NAME_new_null());
  if (!names) return fail(last_error("subjectAltName"));
  auto push = [&](int type, int string_type, const void* data, int size) {
    GENERAL_NAME* name = GENERAL_NAME_new();
    ASN1_STRING* value = ASN1_STRING_type_new(string_type);
    // On failure the lambda frees what it made; once set0 succeeds the name owns value, and once
    // pushed the stack owns the name, so Names frees both later.
    if (!name || !value || ASN1_STRING_set(value, data, size) != 1) {
      GENERAL_NAME_free(name);
      ASN1_STRING_free(value);
      return false;
    }
    GENERAL_NAME_set0_value(name, type, value);
    if (sk_GENERAL_NAME_push(names.get(), name) == 0) {
      GENERAL_NAME_free(name);
      return false;
    }
    return true;
  };
  if (!push(GEN_IPADD, V_ASN1_OCTET_STRING, ip.data(), 4) ||
      !push(GEN_DNS, V_ASN1_IA5STRING, "localhost", 9)) {
    return fail(last_error("subjectAltName"));
  }
  return names;
}

std::string der_of(X509* certificate) {
  unsigned char* raw = nullptr;
  // i2d_X509 allocates the buffer when raw is null; Bytes frees it on every path, and a failed
  // encoding gives an empty text that self_signed reports.
  int size = i2d_X509(certificate, &raw);
  Bytes owned(raw);
  return size > 0 ? std::string(reinterpret_cast<char*>(raw), static_cast<std::size_t>(size))
                  : std::string();
}

std::string der_of(EVP_PKEY* key) {
  unsigned char* raw = nullptr;
  int size = i2d_PrivateKey(key, &raw);
  Bytes owned(raw);
  return size > 0 ? std::string(reinterpret_cast<char*>(raw), static_cast<std::size_t>(size))
                  : std::string();
}

}  // namespace

Result<Identity> self_signed(std::array<std::uint8_t, 4> ip, std::string_view common_name) {
  ERR_clear_error();
  Key key(EVP_EC_gen("P-256"));
  if (!key) return fail(last_error("key generation failed"));

  Certificate certificate(X509_new());
  if (!certificate) return fail(last_error("out of memory"));
  auto serial = serial_of(key.get());
  if (!serial) return fail(serial.error());

  X509* x = certificate.get();
  X509_NAME* subject = X509_get_subject_name(x);
  // The && chain stops at the first failing step; naming the subject as issuer is what makes the
  // certificate self-signed.
  bool built =
      X509_set_version(x, X509_VERSION_3) == 1 &&
      X509_set_serialNumber(x, serial.value().get()) == 1 &&
      set_time(X509_getm_notBefore(x), "19750101000000Z") &&
      set_time(X509_getm_notAfter(x), "40960101000000Z") &&
      X509_NAME_add_entry_by_NID(subject, NID_commonName, V_ASN1_UTF8STRING,
                                 reinterpret_cast<const unsigned char*>(common_name.data()),
                                 static_cast<int>(common_name.size()), -1, 0) == 1 &&
      X509_set_issuer_name(x, subject) == 1 && X509_set_pubkey(x, key.get()) == 1;
  if (!built) return fail(last_error("the certificate could not be built"));

  auto names = alternative_names(ip);
  if (!names) return fail(names.error());
  if (X509_add1_ext_i2d(x, NID_subject_alt_name, names.value().get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return fail(last_error("subjectAltName"));
  }
  // Signing comes last because the signature covers every field and extension set above.
  if (X509_sign(x, key.get(), EVP_sha256()) <= 0) return fail(last_error("signing failed"));

  Identity identity{der_of(x), der_of(key.get())};
  // An empty text is how der_of reports an encoding failure.
  if (identity.certificate.empty() || identity.private_key.empty()) {
    return fail(last_error("encoding failed"));
  }
  return identity;
}

}  // namespace ombrix::tls
