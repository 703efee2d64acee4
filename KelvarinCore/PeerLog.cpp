#include "KelvarinCore/PeerLog.h"

#include <algorithm>
#include <utility>

namespace kelvarin {

namespace {

LogBudget::Limits limitsOf(PeerLog::Destination log) {
  return {.maxLines = PeerLog::maxLines,
          .maxBytes = PeerLog::maxBytes,
          .reservedBytes = log == PeerLog::Destination::hostLog ? PeerLog::hostLogRecordBytes : 0,
          .perLineBytes = LogBudget::logLineOverheadBytes,
          .kindParts = PeerLog::kindParts,
          .intervalMicros = PeerLog::intervalMicros};
}

}  // namespace

PeerLog::PeerLog(const Clock& clock)
    : clock_(clock),
      hostBudget_(limitsOf(Destination::hostLog)),
      systemBudget_(limitsOf(Destination::systemLog)),
      controlLogins_("logins with full control held back", hostBudget_),
      refusals_("refusals held back", 0, intervalMicros, refusalGatheringBytes, &hostBudget_) {}

PeerLog& PeerLog::process() {
  static auto* const log = new PeerLog(MonotonicClock::shared());
  return *log;
}

PeerLog& PeerLog::on(const Clock& clock, std::unique_ptr<PeerLog>& own) {
  // Every monotonic clock tells the time the process's log keeps; any other is a test's, which drives it.
  if (dynamic_cast<const MonotonicClock*>(&clock)) return process();
  if (!own) own = std::make_unique<PeerLog>(clock);
  return *own;
}

void PeerLog::write(Output output, std::string_view kind, std::string_view peer, std::string line) {
  lines(output.log).write(kind, peer, clock_.nowMicros(), output.write, std::move(line));
}

void PeerLog::writeOncePerInterval(Output output, std::string_view kind, std::string_view peer, std::string line) {
  onceLines(output.log).write(kind, peer, clock_.nowMicros(), output.write, std::move(line));
}

void PeerLog::writeRefusal(Output output, std::string_view kind, std::string_view peer, std::string_view name,
                           std::string line) {
  const std::uint64_t now = clock_.nowMicros();
  std::string key;
  key.reserve(kind.size() + 1 + peer.size());
  key += kind;
  key += ' ';
  key += peer;
  // What the last interval gathered, once it is over, comes first.
  refusals_.flush(now);
  // What the peer's own burst or the budget holds back is told by the gathered line, by peer, not by a
  // count on the peer's next line.
  if (lines(output.log).admit(key, now) && budget(output.log).writeIfRoom(kind, now, output.write, line)) return;
  refusals_.write(peer, name, now, output.write, std::move(line));
}

bool PeerLog::writeControlLogin(std::string_view peer, std::string_view name, std::string line) {
  return controlLogins_.write(peer, name, clock_.nowMicros(), hostInfo.write, std::move(line));
}

std::optional<std::uint64_t> PeerLog::flush() {
  const std::uint64_t now = clock_.nowMicros();
  const auto hostHeldUntil = hostBudget_.flush(now);
  const auto systemHeldUntil = systemBudget_.flush(now);
  controlLogins_.flush(now);
  refusals_.flush(now);
  if (!hostHeldUntil) return systemHeldUntil;
  if (!systemHeldUntil) return hostHeldUntil;
  return std::min(*hostHeldUntil, *systemHeldUntil);
}

void PeerLog::flushAll() {
  const std::uint64_t now = clock_.nowMicros();
  hostBudget_.flushAll(now);
  systemBudget_.flushAll(now);
  controlLogins_.flushAll(now);
  refusals_.flushAll(now);
}

}  // namespace kelvarin
