/*
 * Builds the TLS server context that serves an in-memory identity. server_context limits the
 * protocol to TLS 1.3, fixes the suites and groups, asks clients for no certificate and installs
 * select_protocol for ALPN. It then loads the DER certificate and key and checks that they belong
 * together. A refused setting or load error comes back as a failure text, not an exception. After
 * a handshake, chosen_protocol reads back what select_protocol picked.
 */
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/buffer.hpp>
#include <boost/system/system_error.hpp>

#include "platform/tls/tls.hpp"

namespace ombrix::tls {
namespace {

namespace ssl = boost::asio::ssl;

// In the wire form ALPN uses: each name after its length, in our order of preference.
constexpr unsigned char PROTOCOLS[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

// OpenSSL calls this during the handshake with the client's list; on success `chosen` points into
// PROTOCOLS, which is static, so *out stays valid after the handshake.
int select_protocol(SSL*, const unsigned char** out, unsigned char* out_size,
                    const unsigned char* offered, unsigned int offered_size, void*) {
  unsigned char* chosen = nullptr;
  // Our order wins over the client's; a client that offers neither gets no ALPN at all.
  if (SSL_select_next_proto(&chosen, out_size, PROTOCOLS, sizeof PROTOCOLS, offered,
                            offered_size) != OPENSSL_NPN_NEGOTIATED) {
    // NOACK lets the handshake go on without an ALPN answer instead of aborting it.
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

std::string describe(const boost::system::error_code& ec) {
  return ec.message();
}

}  // namespace

Result<std::shared_ptr<ssl::context>> server_context(const Identity& identity) {
  // Empties this thread's OpenSSL error queue, so errors left by earlier calls are not read as
  // this context's.
  ERR_clear_error();
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  // Each call returns 1 on success; && stops at the first refused setting.
  bool set = SSL_CTX_set_min_proto_version(native, TLS1_3_VERSION) == 1 &&
             SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) == 1 &&
             SSL_CTX_set_ciphersuites(native,
                                      "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:"
                                      "TLS_CHACHA20_POLY1305_SHA256") == 1 &&
             SSL_CTX_set1_groups_list(native, "X25519:P-256:P-384") == 1;
  if (!set) return fail(std::string("the TLS settings were refused"));
  // The suites and groups are listed in our order of preference, not the client's.
  SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Clients are never asked for a certificate, so no verify callback is needed.
  SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_alpn_select_cb(native, select_protocol, nullptr);

  boost::system::error_code ec;
  // The asn1 form reads DER; the error_code overload reports failure in ec instead of throwing.
  context->use_certificate(
      boost::asio::buffer(identity.certificate.data(), identity.certificate.size()),
      ssl::context::asn1, ec);
  // The key is loaded only when the certificate was accepted, so ec holds the first failure.
  if (!ec) {
    context->use_private_key(
        boost::asio::buffer(identity.private_key.data(), identity.private_key.size()),
        ssl::context::asn1, ec);
  }
  if (ec) return fail(describe(ec));
  // Rejects a key that does not belong to the loaded certificate.
  if (SSL_CTX_check_private_key(native) != 1) {
    return fail(std::string("the private key does not match the certificate"));
  }
  return context;
}

// The view borrows memory owned by `ssl`, so it must not outlive that connection.
std::string_view chosen_protocol(const SSL* ssl) {
  const unsigned char* name = nullptr;
  unsigned int size = 0;
  SSL_get0_alpn_selected(ssl, &name, &size);
  return name ? std::string_view(reinterpret_cast<const char*>(name), size) : std::string_view();
}

}  // namespace ombrix::tls
