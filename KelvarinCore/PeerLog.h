#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "KelvarinCore/GatheringLog.h"
#include "KelvarinCore/Log.h"
#include "KelvarinCore/LogBudget.h"
#include "KelvarinCore/LogRateLimiter.h"
#include "KelvarinPlatform/Clock.h"

namespace kelvarin {

// The one way to write a line that a peer causes (a refusal, a connection's framing error, a received file,
// a repeated request): every such line, whichever component writes it and whichever log it goes to, comes
// through here with its kind (a fixed text, such as "refused"), its peer (who the line counts against: an
// address without its port, a relay, or a relay session) and its text, which already names the peer and
// has the peer's own texts escaped (peerText).
//
// The rules, in order:
// - Per peer and kind, the first `LogRateLimiter::defaultBurst` lines of an interval are written (one, for a
//   line written once per interval) and the rest counted; the next line of that peer and kind, or the flush
//   once the interval is over, says how many were held back. At most `LogRateLimiter::maxKeys` peers and
//   kinds are remembered per log.
// - Each log has its own budget for all peers together (`maxLines` lines and `maxBytes` bytes per interval,
//   each line counted with what its log adds to it), and within it each kind has its own part
//   (LogBudget's `kindParts`): a flood of one kind of line, from however many addresses, cannot push another
//   peer's refusal or login out of the log. What the budget holds back is counted by kind and told in a
//   line of its own, with how many peers it came from and over what time.
// - Refusals are never lost without saying where they came from: one the limits hold back is gathered by
//   its peer with the name it gave, and one line per interval tells them ("refusals held back over 10 s: 30
//   from 10.0.0.5 (latest 'x'), ..."), so the owner's own refused attempt is found by its address during
//   a flood of wrong codes from elsewhere.
// - A login that takes control is always on record: in full, the first from each peer in an interval, or
//   gathered by its peer ("logins with full control held back over 10 s: ...").
// - `flush` writes what is held back once its interval is over; `flushAll`, when the program stops, writes
//   every count there is, the gathered lines whole, each saying over what time it counted.
//
// One PeerLog serves a process (`process()`); components whose tests drive the clock have their own
// (`on`). Any thread.
class PeerLog {
 public:
  enum class Destination : std::uint8_t { hostLog, systemLog };
  // Where a line goes: the log, and the writer that writes it there.
  struct Output {
    Destination log;
    LogWriter write;
  };
  static constexpr Output hostInfo{Destination::hostLog, &Log::info};
  static constexpr Output hostWarn{Destination::hostLog, &Log::warn};
  static constexpr Output hostError{Destination::hostLog, &Log::error};

  // Each log's budget per interval, for all peers together.
  static constexpr std::size_t maxLines = 200;
  static constexpr std::size_t maxBytes = 100'000;
  // Half of each budget is kept for kinds within their parts, a tenth of that half each.
  static constexpr std::size_t kindParts = 10;
  static constexpr std::size_t kindPartLines = maxLines / 2 / kindParts;
  // Of the host's log, what the lines on record (logins with control, refusals gathered) have kept for them.
  static constexpr std::size_t hostLogRecordBytes = 65'536;
  // What the line that gathers held-back refusals may take in an interval: room for the addresses of some
  // two thousand refused peers.
  static constexpr std::size_t refusalGatheringBytes = 32'768;
  static constexpr std::uint64_t intervalMicros = LogBudget::defaultIntervalMicros;

  // `clock` gives the times of the lines; it must outlive the log.
  explicit PeerLog(const Clock& clock);
  PeerLog(const PeerLog&) = delete;
  PeerLog& operator=(const PeerLog&) = delete;

  // The process's, on the monotonic clock (MonotonicClock): never destroyed, as lines may still be written
  // while the process's statics go.
  static PeerLog& process();
  // The PeerLog for a component whose times come from `clock`: `process()` when it is a monotonic clock
  // (MonotonicClock), whose time is the process's log's; otherwise (a test driving time) `own`, made on
  // first use.
  static PeerLog& on(const Clock& clock, std::unique_ptr<PeerLog>& own);

  // A line `peer` caused, of `kind`, to `output`.
  void write(Output output, std::string_view kind, std::string_view peer, std::string line);
  // The same for a line that says the same each time (a condition that lasts, tried again and again): one
  // per interval of each peer and kind is written, the others counted.
  void writeOncePerInterval(Output output, std::string_view kind, std::string_view peer, std::string line);
  // A refusal (`kind`) of `peer`, which gave `name` (as the log shows it): written as `write` does, and one
  // the limits hold back gathered by its peer and name.
  void writeRefusal(Output output, std::string_view kind, std::string_view peer, std::string_view name,
                    std::string line);
  // A login with control by `peer`, which gave `name` (as the log shows it), to the host's log: in full or
  // gathered. True when written in full.
  bool writeControlLogin(std::string_view peer, std::string_view name, std::string line);

  // Writes what is held back whose interval is over. Returns when a budget's interval ends while it still
  // holds lines back; none when neither does.
  std::optional<std::uint64_t> flush();
  // The program stops: writes every count held back now.
  void flushAll();

  const Clock& clock() const { return clock_; }

 private:
  LogBudget& budget(Destination log) { return log == Destination::hostLog ? hostBudget_ : systemBudget_; }
  LogRateLimiter& lines(Destination log) { return log == Destination::hostLog ? hostLines_ : systemLines_; }
  LogRateLimiter& onceLines(Destination log) { return log == Destination::hostLog ? hostOnce_ : systemOnce_; }

  const Clock& clock_;
  LogBudget hostBudget_;
  LogBudget systemBudget_;
  LogRateLimiter hostLines_{hostBudget_};
  LogRateLimiter systemLines_{systemBudget_};
  LogRateLimiter hostOnce_{hostBudget_, 1};
  LogRateLimiter systemOnce_{systemBudget_, 1};
  GatheringLog controlLogins_;
  GatheringLog refusals_;
};

// The budgets keep room for all the host's lines on record write.
static_assert(PeerLog::hostLogRecordBytes >= GatheringLog::defaultMaxBytes);
static_assert(GatheringLog::defaultMaxBytes + PeerLog::refusalGatheringBytes <= PeerLog::maxBytes);

}  // namespace kelvarin
