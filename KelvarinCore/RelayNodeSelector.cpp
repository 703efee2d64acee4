/*
 * Measures how long each relay node takes to accept a connection and picks the quickest.
 * selectFastestNode trims the entries and hands them to probeAll, which starts one Probe per
 * usable entry on a local io_context and runs it on the calling thread until no work is left. A
 * Probe goes through name resolution, TCP connect and, for TLS schemes, the handshake, while a
 * timer runs against it. All paths end in finish, which reports once into the shared result list.
 * Since a single thread runs the handlers, neither that list nor the done flag needs a lock.
 */
#include "KelvarinCore/RelayNodeSelector.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "KelvarinCore/NetworkEndpoint.h"
#include "KelvarinCore/RelayEndpointSpec.h"
#include "KelvarinCore/TLSClient.h"
#include "KelvarinProtocol/Text.h"

namespace kelvarin::RelayNodeSelector {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Put in front of an entry without a scheme, because URLComponents::parse accepts only text with
// "://".
constexpr std::string_view defaultScheme = "tcp://";

RelayProbeResult unreachable(const std::string& url) { return {url, false, unreachableMillis}; }

std::string lowercased(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// One probe's connection. Whichever of ready, failure and time-out comes first delivers the result; the
// others find it done. All probes of one call share one io_context, run by the calling thread.
class Probe final : public std::enable_shared_from_this<Probe> {
 public:
  using Deliver = std::function<void(RelayProbeResult)>;

  Probe(asio::io_context& context, std::string url, ProbeTarget target, Deliver deliver)
      : url_(std::move(url)),
        target_(std::move(target)),
        deliver_(std::move(deliver)),
        resolver_(context),
        socket_(context),
        timer_(context) {}

  // The clock starts before name resolution, so a slow lookup counts against the node. The
  // handlers take shared_from_this, so the Probe must already be owned by a shared_ptr.
  void start(double timeoutSeconds) {
    start_ = Clock::now();
    timer_.expires_after(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeoutSeconds)));
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
      // When finish cancels the timer, this handler still runs, but with an error, and must then
      // do nothing.
      if (!error) self->finish(false);
    });
    resolver_.async_resolve(target_.host, std::to_string(target_.port), tcp::resolver::numeric_service,
                            [self = shared_from_this()](const boost::system::error_code& error,
                                                        const tcp::resolver::results_type& results) {
                              if (error) return self->finish(false);
                              self->connect(results);
                            });
  }

 private:
  void connect(const tcp::resolver::results_type& results) {
    // A lookup that had already completed can still deliver its results after the time-out.
    // Connecting then would open the closed socket again and keep the io_context running.
    if (done_) return;
    NetworkEndpoint::asyncConnect(socket_, results, [self = shared_from_this()](const boost::system::error_code& error,
                                                                       const tcp::endpoint&) {
      if (error) return self->finish(false);
      if (self->target_.usesTLS) return self->handshake();
      self->finish(true);
    });
  }

  // Always verified: a node whose certificate the system does not trust is no candidate.
  void handshake() {
    if (done_) return;
    context_ = TLSClient::makeContext(true);
    // The socket moves into the TLS stream here, so from now on finish has to close it through
    // tls_ and not through socket_.
    tls_.emplace(std::move(socket_), *context_);
    if (!TLSClient::prepare(tls_->native_handle(), target_.host, true)) return finish(false);
    tls_->async_handshake(asio::ssl::stream_base::client,
                          [self = shared_from_this()](const boost::system::error_code& error) { self->finish(!error); });
  }

  // Safe to reach repeatedly: only the first call has an effect. Cancelling and closing makes the
  // pending operations complete with an error; their handlers then release the last references to
  // the Probe, and context.run() can return.
  void finish(bool ready) {
    if (done_) return;
    done_ = true;
    // Taken before the clean-up, so that closing the connection does not add to the measured time.
    const double millis = std::chrono::duration<double, std::milli>(Clock::now() - start_).count();
    boost::system::error_code ignored;
    timer_.cancel();
    resolver_.cancel();
    if (tls_) {
      tls_->lowest_layer().close(ignored);
    } else {
      socket_.close(ignored);
    }
    deliver_(ready ? RelayProbeResult{url_, true, millis} : unreachable(url_));
  }

  const std::string url_;
  const ProbeTarget target_;
  Deliver deliver_;
  tcp::resolver resolver_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  std::shared_ptr<asio::ssl::context> context_;
  std::optional<asio::ssl::stream<tcp::socket>> tls_;
  Clock::time_point start_;
  bool done_ = false;
};

// Probes every entry at once and returns their results in the order they completed. An entry with no host or
// no usable port is unreachable at once, without waiting for the time-out.
std::vector<RelayProbeResult> probeAll(const std::vector<std::string>& urls, double timeoutSeconds) {
  // Written as a negation so that NaN, for which every comparison is false, becomes 0 along with
  // the negative values.
  if (!(timeoutSeconds >= 0)) timeoutSeconds = 0;
  // Declared before the io_context and so destroyed after it; the delivery callbacks hold a
  // reference to this list.
  std::vector<RelayProbeResult> results;
  asio::io_context context;
  for (const auto& url : urls) {
    const auto target = parseHostPort(url);
    if (!target || target->host.empty() || target->port == 0) {
      results.push_back(unreachable(url));
      continue;
    }
    // No list of probes is kept. Once start returns, only the pending handlers own the Probe, and
    // it goes away with the last of them.
    std::make_shared<Probe>(context, url, *target, [&results](RelayProbeResult result) {
      results.push_back(std::move(result));
    })->start(timeoutSeconds);
  }
  context.run();  // until every probe has delivered and let go of its connection
  return results;
}

}  // namespace

std::vector<std::string> parseNodeList(std::string_view option) {
  std::vector<std::string> entries;
  std::size_t start = 0;
  // The "<=" admits the position just after a trailing separator. For "a;" the second round starts
  // at 2, equal to the size, finds an empty piece, drops it and leaves by the break.
  while (start <= option.size()) {
    const std::size_t end = option.find_first_of(",;\n", start);
    const std::string_view piece =
        option.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const std::string_view trimmed = trimmedWhitespace(piece);
    if (!trimmed.empty()) entries.emplace_back(trimmed);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return entries;
}

std::optional<ProbeTarget> parseHostPort(std::string_view entry) {
  std::string text(trimmedWhitespace(entry));
  if (text.find("://") == std::string::npos) text.insert(0, defaultScheme);
  const auto url = URLComponents::parse(text);
  if (!url || url->host.empty()) return std::nullopt;
  const std::string scheme = url->scheme.empty() ? std::string("tcp") : lowercased(url->scheme);
  ProbeTarget target;
  target.host = TLSClient::withoutBrackets(url->host);
  target.usesTLS = scheme == "wss" || scheme == "tls" || scheme == "https";
  if (url->port) {
    if (*url->port > 0xFFFF) return std::nullopt;  // not a port at all
    target.port = static_cast<std::uint32_t>(*url->port);
  } else {
    target.port = target.usesTLS ? defaultTLSPort : defaultPort;
  }
  return target;
}

RelayProbeResult probeSingle(const std::string& url, double timeoutSeconds) {
  // front() is valid because probeAll yields one result for each entry, including those it never
  // connects to.
  return probeAll({url}, timeoutSeconds).front();
}

Selection selectFastestNode(const std::vector<std::string>& entries, double timeoutSeconds) {
  std::vector<std::string> list;
  for (const auto& entry : entries) {
    const std::string_view trimmed = trimmedWhitespace(entry);
    if (!trimmed.empty()) list.emplace_back(trimmed);
  }
  if (list.empty()) return {};
  // A lone entry is selected even if its probe fails; the probe only fills in the results.
  if (list.size() == 1) return {list.front(), {probeSingle(list.front(), timeoutSeconds)}};

  std::vector<RelayProbeResult> results = probeAll(list, timeoutSeconds);
  std::stable_sort(results.begin(), results.end(), [](const RelayProbeResult& a, const RelayProbeResult& b) {
    // Reachability is compared before time because 9999 is a marker, not an upper limit: with a
    // 15-second time-out a node ready after 12000 ms must still come before an unreachable one.
    if (a.reachable != b.reachable) return a.reachable;
    return a.rttMillis < b.rttMillis;
  });
  Selection selection;
  // When nothing answered, the choice is the first entry as the caller ordered them, not the first
  // sorted result. This has to read the results before the next line moves them away.
  selection.selectedURL = !results.empty() && results.front().reachable ? results.front().url : list.front();
  selection.results = std::move(results);
  return selection;
}

}  // namespace kelvarin::RelayNodeSelector
