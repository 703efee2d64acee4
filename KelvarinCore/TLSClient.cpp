/*
 * Builds the client context for a connection and tells OpenSSL, before the handshake, which name
 * or address the certificate must match.
 */
#include "KelvarinCore/TLSClient.h"

#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

namespace kelvarin::TLSClient {

std::shared_ptr<boost::asio::ssl::context> makeContext(bool verify) {
  auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  if (verify) {
    boost::system::error_code ignored;  // without a store nothing verifies, which the handshake reports
    context->set_default_verify_paths(ignored);
    context->set_verify_mode(boost::asio::ssl::verify_peer);
  } else {
    context->set_verify_mode(boost::asio::ssl::verify_none);
  }
  return context;
}

bool prepare(SSL* ssl, const std::string& host, bool verify) {
  boost::system::error_code notAnAddress;
  (void)boost::asio::ip::make_address(host, notAnAddress);
  if (notAnAddress) {
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return false;
    if (verify && SSL_set1_host(ssl, host.c_str()) != 1) return false;
  } else if (verify) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) return false;
  }
  return true;
}

std::string withoutBrackets(std::string_view host) {
  // The length test keeps a lone bracket from matching as both ends; "[]" gives an empty string.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return std::string(host.substr(1, host.size() - 2));
  return std::string(host);
}

}  // namespace kelvarin::TLSClient
