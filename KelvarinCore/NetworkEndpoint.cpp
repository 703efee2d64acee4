/*
 * Normalises addresses, turns them into text and sorts receive errors into passing and final ones.
 * Text goes through unmapped first, so an IPv4 peer seen on a dual-stack socket reads as plain
 * IPv4. No state is kept here.
 */
#include "KelvarinCore/NetworkEndpoint.h"

#include <cerrno>

#include "KelvarinCore/SystemLog.h"

namespace kelvarin::NetworkEndpoint {

namespace {
constexpr std::string_view logSubsystem = "com.kelvarin.core";
constexpr std::string_view logCategory = "transport";
}  // namespace

boost::asio::ip::address unmapped(const boost::asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

std::string describe(const boost::asio::ip::address& address, std::uint16_t port) {
  const auto plain = unmapped(address);
  const std::string portText = std::to_string(port);
  if (plain.is_v4()) return plain.to_string() + ":" + portText;
  // The brackets keep the port apart from the colons inside the address.
  return "[" + plain.to_string() + "]:" + portText;
}

std::optional<boost::asio::ip::address> bindAddress(const std::optional<std::string>& text) {
  if (!text || text->empty() || *text == "0.0.0.0" || *text == "::") return std::nullopt;
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address(*text, error);
  if (error) throw boost::system::system_error(error, "bind address \"" + *text + "\"");
  return address;
}

int posixCode(const boost::system::error_code& error) {
  // Other categories, such as the resolver's, number their errors independently, so a value from
  // them could pass for an unrelated errno.
  if (error.category() == boost::system::system_category() || error.category() == boost::system::generic_category()) {
    return error.value();
  }
  return 0;
}

bool isTransientReceiveError(const boost::system::error_code& error) {
  switch (posixCode(error)) {
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EAGAIN:
    case EINTR:
    case ENOBUFS:
    case ENOMEM:
      return true;
    // Also reached with 0 for a non-system error and with the ECANCELED of a closed socket, so
    // neither counts as passing.
    default:
      return false;
  }
}

void logError(std::string_view message) { SystemLog::error(logSubsystem, logCategory, message); }

}  // namespace kelvarin::NetworkEndpoint
