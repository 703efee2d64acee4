#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ssl/context.hpp>
#include <openssl/ssl.h>

// The client side of TLS as both relay connections and relay node probes use it: TLS 1.2 or later and,
// unless told otherwise, the system's usual checks: a chain to a trusted root (the ca-certificates store,
// or SSL_CERT_FILE / SSL_CERT_DIR when set), a certificate that names the host (DNS name) or the address
// (IP literal), and the name sent as SNI.
namespace kelvarin::TLSClient {

// A context for one connection. Without verification any certificate is accepted; nothing else changes.
std::shared_ptr<boost::asio::ssl::context> makeContext(bool verify);

// Sets up one connection before its handshake: SNI for a name (never for an address) and, when
// verifying, the name or address the certificate must carry. `host` without IPv6 brackets. Returns
// false when OpenSSL refuses a setting.
bool prepare(SSL* ssl, const std::string& host, bool verify);

// "[::1]" → "::1"; any other text unchanged.
std::string withoutBrackets(std::string_view host);

}  // namespace kelvarin::TLSClient
