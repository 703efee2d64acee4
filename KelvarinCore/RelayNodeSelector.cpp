#include "KelvarinCore/RelayNodeSelector.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "KelvarinCore/RelayEndpointSpec.h"
#include "KelvarinCore/TLSClient.h"
#include "KelvarinPlatform/DispatchQueue.h"
#include "KelvarinProtocol/Text.h"

namespace kelvarin::RelayNodeSelector {
namespace {

using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::string_view defaultScheme = "tcp://";

RelayProbeResult unreachable(const std::string& url) { return {url, false, unreachableMillis}; }

std::string lowercased(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// One probe's connection on its own queue. Whichever of ready, failure and time-out comes first
// delivers the result; the others find it done.
class Probe final : public std::enable_shared_from_this<Probe> {
 public:
  Probe(std::string url, ProbeTarget target, std::function<void(RelayProbeResult)> completion)
      : queue_(std::make_shared<DispatchQueue>(std::string(probeQueuePrefix) + target.host)),
        url_(std::move(url)),
        target_(std::move(target)),
        completion_(std::move(completion)),
        resolver_(queue_->context()),
        socket_(queue_->context()) {}

  void start(double timeoutSeconds) {
    start_ = Clock::now();
    const auto limit = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeoutSeconds));
    queue_->async([self = shared_from_this()] { self->resolve(); });
    timeout_ = queue_->asyncAfter(limit, [self = shared_from_this()] { self->finish(false); });
  }

 private:
  void resolve() {
    if (isDone()) return;
    resolver_.async_resolve(target_.host, std::to_string(target_.port), tcp::resolver::numeric_service,
                            [self = shared_from_this()](const boost::system::error_code& error,
                                                        const tcp::resolver::results_type& results) {
                              if (error) return self->finish(false);
                              self->connect(results);
                            });
  }

  void connect(const tcp::resolver::results_type& results) {
    if (isDone()) return;
    boost::asio::async_connect(socket_, results, [self = shared_from_this()](const boost::system::error_code& error,
                                                                              const tcp::endpoint&) {
      if (error) return self->finish(false);
      if (self->target_.usesTLS) return self->handshake();
      self->finish(true);
    });
  }

  // Always verified: a node whose certificate the system does not trust is no candidate.
  void handshake() {
    if (isDone()) return;
    context_ = TLSClient::makeContext(true);
    tls_.emplace(std::move(socket_), *context_);
    if (!TLSClient::prepare(tls_->native_handle(), target_.host, true)) return finish(false);
    tls_->async_handshake(boost::asio::ssl::stream_base::client,
                          [self = shared_from_this()](const boost::system::error_code& error) { self->finish(!error); });
  }

  bool isDone() {
    std::lock_guard lock(mutex_);
    return done_;
  }

  void finish(bool ready) {
    {
      std::lock_guard lock(mutex_);
      if (done_) return;
      done_ = true;
    }
    const double millis = std::chrono::duration<double, std::milli>(Clock::now() - start_).count();
    timeout_.cancel();
    boost::system::error_code ignored;
    resolver_.cancel();
    if (tls_) {
      tls_->lowest_layer().close(ignored);
    } else {
      socket_.close(ignored);
    }
    auto completion = std::move(completion_);
    completion(ready ? RelayProbeResult{url_, true, millis} : unreachable(url_));
  }

  const std::shared_ptr<DispatchQueue> queue_;  // declared first: outlives everything bound to it
  const std::string url_;
  const ProbeTarget target_;
  std::function<void(RelayProbeResult)> completion_;
  tcp::resolver resolver_;
  tcp::socket socket_;
  std::shared_ptr<boost::asio::ssl::context> context_;
  std::optional<boost::asio::ssl::stream<tcp::socket>> tls_;
  Clock::time_point start_;
  ScheduledTask timeout_;
  std::mutex mutex_;
  bool done_ = false;
};

}  // namespace

std::vector<std::string> parseNodeList(std::string_view option) {
  std::vector<std::string> entries;
  std::size_t start = 0;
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

void probeSingle(const std::string& url, double timeoutSeconds, std::function<void(RelayProbeResult)> completion) {
  const auto target = parseHostPort(url);
  // No host, or a port no connection can use: unreachable at once, without waiting for the time-out.
  if (!target || target->host.empty() || target->port == 0) {
    completion(unreachable(url));
    return;
  }
  if (!(timeoutSeconds >= 0)) timeoutSeconds = 0;
  std::make_shared<Probe>(url, *target, std::move(completion))->start(timeoutSeconds);
}

RelayProbeResult probeSingle(const std::string& url, double timeoutSeconds) {
  std::mutex mutex;
  std::condition_variable delivered;
  std::optional<RelayProbeResult> result;
  probeSingle(url, timeoutSeconds, [&](RelayProbeResult value) {
    std::lock_guard lock(mutex);
    result = std::move(value);
    delivered.notify_all();
  });
  std::unique_lock lock(mutex);
  delivered.wait(lock, [&] { return result.has_value(); });
  return *result;
}

Selection selectFastestNode(const std::vector<std::string>& entries, double timeoutSeconds) {
  std::vector<std::string> list;
  for (const auto& entry : entries) {
    const std::string_view trimmed = trimmedWhitespace(entry);
    if (!trimmed.empty()) list.emplace_back(trimmed);
  }
  if (list.empty()) return {};
  if (list.size() == 1) return {list.front(), {probeSingle(list.front(), timeoutSeconds)}};

  // Shared with the probes, which may finish after a waiter that gave up would be gone.
  struct Gathering {
    std::mutex mutex;
    std::condition_variable allDone;
    std::vector<RelayProbeResult> results;  // in completion order
  };
  auto gathering = std::make_shared<Gathering>();
  for (const auto& entry : list) {
    probeSingle(entry, timeoutSeconds, [gathering](RelayProbeResult result) {
      std::lock_guard lock(gathering->mutex);
      gathering->results.push_back(std::move(result));
      gathering->allDone.notify_all();
    });
  }
  std::vector<RelayProbeResult> results;
  {
    std::unique_lock lock(gathering->mutex);
    gathering->allDone.wait(lock, [&] { return gathering->results.size() == list.size(); });
    results = gathering->results;
  }
  std::stable_sort(results.begin(), results.end(), [](const RelayProbeResult& a, const RelayProbeResult& b) {
    if (a.reachable != b.reachable) return a.reachable;
    return a.rttMillis < b.rttMillis;
  });
  Selection selection;
  selection.selectedURL = !results.empty() && results.front().reachable ? results.front().url : list.front();
  selection.results = std::move(results);
  return selection;
}

}  // namespace kelvarin::RelayNodeSelector
