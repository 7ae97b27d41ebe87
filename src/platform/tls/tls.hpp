#pragma once
// The TLS server side of the pairing server: a throw-away self-signed identity
// and the one server configuration it is served with. Nothing here touches a
// file: the key lives in memory for as long as the session that made it.

#include <array>
#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace ombrix::tls {

// A certificate and its private key, both DER-encoded.
struct Identity {
  std::string certificate;
  std::string private_key;
};

// A fresh ECDSA P-256 key and a self-signed certificate for it: serial from the
// SHA-256 of the public point, valid 1975-01-01 to 4096-01-01, `common_name` as
// the only subject attribute and one extension, subjectAltName: `ip`, then
// "localhost". The failure text is the generator's own.
Result<Identity> self_signed(std::array<std::uint8_t, 4> ip, std::string_view common_name);

// TLS 1.3 only, with the pairing server's cipher suites, groups and ALPN list,
// serving `identity` as a chain of that one certificate; clients are not asked
// for certificates. The failure text is the loader's own.
Result<std::shared_ptr<boost::asio::ssl::context>> server_context(const Identity& identity);

// The protocol that ALPN chose on a finished handshake ("" when none).
std::string_view chosen_protocol(const SSL* ssl);

}  // namespace ombrix::tls
