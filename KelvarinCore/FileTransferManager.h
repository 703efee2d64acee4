#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "KelvarinCore/CryptoPrimitives.h"
#include "KelvarinCore/LogFlushTimer.h"
#include "KelvarinCore/PeerLog.h"
#include "KelvarinCore/PeerIdentity.h"
#include "KelvarinCore/TransferItem.h"
#include "KelvarinPlatform/Clock.h"
#include "KelvarinPlatform/DispatchQueue.h"
#include "KelvarinPlatform/WallClock.h"
#include "KelvarinProtocol/ControlMessage.h"

namespace kelvarin {

// Moves single files and whole folders from one peer to the other over the control channel: 64 KiB
// chunks, at most three uploads at a time, verified end to end with SHA-256, and resumable from a
// partial file that an earlier attempt left on the receiving disk. The client program sends, the host
// program receives; one instance can do both.
//
// The manager never touches the network: what it sends goes out through `onSendMessage`, and its owner
// hands it every file-transfer message that arrives (in arrival order). All state lives on the serial
// queue "com.kelvarin.filetransfer"; every operation below except the static ones, `snapshot` and the
// folder walk places its work there and returns at once. Queued work holds the manager weakly. Both
// callbacks run on that queue, synchronously inside the step that caused them (but for the refusal of
// an offer that finds too many of its peer's offers waiting, sent on the caller's thread); set them
// before the first transfer.
//
// Receiving side, beyond the plain protocol: an offer whose digest is not 64 hexadecimal digits is
// refused ("invalid sha256"), since the digest names the partial file; names lose control characters
// and are held to 255 bytes; the verified file never replaces anything at its destination (the next
// free name is taken instead); one partial file has one writer (a new offer for a transfer ID or a
// partial file another job holds closes that job first and resumes from the file); a chunk that would
// carry the file past its announced size fails the transfer; no peer keeps more than its share of the
// downloads, and no download that stopped keeps its slot, while another peer below its share offers; and the
// partial files left by transfers that stopped short are bounded and expire. A peer is whatever its
// owner says it is (the host: the controller's address, or a session of the relay it comes through),
// never a name the peer gives itself.
//
// A peer offering faster than the queue takes offers in piles nothing up: beyond `maxWaitingOffersPerPeer`
// of its offers waiting, the next is refused at once. The list keeps every transfer under way but only the
// `maxFinishedItems` that finished last, and the lines a peer's offers write to the system log are held
// to a few per interval.
//
// Own it through a std::shared_ptr (`create`).
class FileTransferManager : public std::enable_shared_from_this<FileTransferManager> {
 public:
  static constexpr std::string_view queueLabel = "com.kelvarin.filetransfer";
  static constexpr std::int64_t defaultChunkSize = 65'536;
  // Largest file sent or accepted: exactly this size passes, one byte more is refused.
  static constexpr std::uint64_t maxFileSize = 2'147'483'648ULL;
  static constexpr std::size_t maxConcurrentUploads = 3;
  // Files are hashed in reads of at most this many bytes.
  static constexpr std::size_t hashReadBytes = 262'144;
  // Each upload waits (number of active uploads) × this between its chunks.
  static constexpr std::chrono::milliseconds chunkPacingPerUpload{4};
  // " (1)" … " (9999)" are tried for a free destination name.
  static constexpr int maxUniqueNameNumber = 9'999;
  // Longest file-name component the file systems take, in bytes.
  static constexpr std::size_t maxNameBytes = 255;
  // Files received at once, from all peers together. A peer alone may use every one. When all are taken,
  // an offer that has passed every other check still gets one by ending another peer's download ("too
  // many transfers at once", its partial file kept for a resume) when its peer holds fewer than its
  // share, this number divided by the peers receiving or with offers waiting (itself included), and
  // another peer holds more than its share, however fast that peer's downloads move. So a few addresses
  // together keep no one else out, and one giving way to another never has it take back more than its
  // share. The sessions of one relay share its downloads the same way among themselves: within the
  // downloads the relay holds, a session below its part of them gets one from a session above its part.
  // The peer holding the most gives way first (within the relay, its session holding the most); of its
  // downloads (and between equals) an idle one before a moving one, then the one idle longest. A
  // download is idle when it received less than `movingBytes` within the last `idleBeforeReclaim` (one
  // just begun too, until it has).
  // When no peer holds more than its share, a stalled download gives way instead to a peer below its
  // share: one under way for `idleBeforeReclaim` that is idle, of any peer but the one offering (the peer
  // holding the most first, then its session holding the most, then the download idle longest). So
  // downloads that stopped, on however many addresses, keep an offer out no longer than a download may
  // idle, while a peer that already holds its share never ends another's download, stalled or not.
  // Without such a download the offer is refused. A sender of this system has at most three uploads going.
  static constexpr std::size_t maxConcurrentDownloads = 16;
  static constexpr std::chrono::seconds idleBeforeReclaim{5};
  static constexpr std::uint64_t movingBytes = 65'536;
  // Offers of one peer waiting on the queue at most; one more is refused at once ("too many transfers at
  // once"). A sender of this system has at most three offers out.
  static constexpr std::size_t maxWaitingOffersPerPeer = 64;
  // Finished transfers (completed, failed, cancelled) the list keeps: beyond it, the one that finished
  // longest ago leaves the list. Transfers under way always stay.
  static constexpr std::size_t maxFinishedItems = 100;
  // Left free on the receiving disk beside what the downloads under way still announce.
  static constexpr std::uint64_t freeSpaceMargin = 64ULL * 1024 * 1024;

  // Partial files kept from transfers that stopped short (failed, broken off, paused), so that the same
  // file offered again resumes. They are held to these bounds per peer and for all peers together; the
  // bytes for all together also to a tenth of the room the disk has for them (its free space plus what
  // they take), and a peer's bytes to half of that, so one peer never holds all of it. With room enough
  // the bytes per peer let one interrupted file of the largest size resume.
  //  - A peer at its own bound, or any peer while all together are at theirs (downloads under way count
  //    as files), has its offers of new files refused ("no room for more unfinished files"); an offer
  //    that resumes or takes over a partial file of its own still goes through.
  //  - When a transfer stops short beyond its peer's bound, that peer's oldest partial files go (its own
  //    included when it alone is larger than the bound). Beyond the bound for all together, files go only
  //    from peers over their own bounds (a smaller disk shrinks them): the one holding the most first,
  //    oldest first. A peer within its own bounds loses nothing to another; new offers wait instead.
  //  - A partial file untouched for `partialFileLifetime` is deleted: checked at each offer, every
  //    `partialExpiryInterval`, and at start-up (`sweepLeftoverPartials`).
  static constexpr std::size_t maxKeptPartialsPerPeer = 64;
  static constexpr std::size_t maxKeptPartials = 256;
  static constexpr std::uint64_t maxKeptPartialBytes = 2 * maxFileSize;
  static constexpr std::uint64_t keptPartialShareOfRoom = 10;         // all together: at most 1/10 of the room
  static constexpr std::uint64_t keptPartialBytesPeerDivisor = 2;     // one peer: at most half of that
  static constexpr std::uint64_t maxKeptPartialBytesPerPeer = maxKeptPartialBytes / keptPartialBytesPeerDivisor;
  static constexpr std::chrono::hours partialFileLifetime{24};
  static constexpr std::chrono::hours partialExpiryInterval{1};

  // Texts the item list shows.
  static constexpr std::string_view fileTooLargeMessage = "文件超过 2 GiB 上限";
  static constexpr std::string_view refusedByPeerMessage = "远端拒绝接收文件";
  static constexpr std::string_view checksumMismatchMessage = "SHA-256 校验失败";
  static constexpr std::string_view pausedForReconnectMessage = "连接中断（已保留断点，重发可续传）";
  // Texts sent to the peer.
  static constexpr std::string_view sizeLimitReason = "file exceeds size limit";
  static constexpr std::string_view invalidDigestReason = "invalid sha256";
  static constexpr std::string_view tooManyTransfersReason = "too many transfers at once";
  static constexpr std::string_view noSpaceReason = "not enough free disk space";
  static constexpr std::string_view partialFilesFullReason = "no room for more unfinished files";
  static constexpr std::string_view endedEarlyError = "file ended before its announced size";
  static constexpr std::string_view checksumMismatchError = "SHA-256 checksum mismatch";
  static constexpr std::string_view userCancelledReason = "user cancelled";

  // A manager receiving into `downloadDirectory`, or into `defaultDownloadDirectory()` when absent. The
  // wall clock dates the partial files it keeps, the monotonic one tells how long a download has been
  // idle (both must outlive the manager).
  static std::shared_ptr<FileTransferManager> create(
      std::optional<std::filesystem::path> downloadDirectory = std::nullopt,
      const platform::WallClock& clock = platform::SystemWallClock::shared(),
      const Clock& monotonic = MonotonicClock::shared());
  ~FileTransferManager();
  FileTransferManager(const FileTransferManager&) = delete;
  FileTransferManager& operator=(const FileTransferManager&) = delete;

  // Where received files land. Any thread; a change applies to offers handled afterwards.
  std::filesystem::path downloadDirectory() const;
  void setDownloadDirectory(std::filesystem::path folder);

  std::function<void(const ControlMessage&)> onSendMessage;
  std::function<void(const std::vector<TransferItem>&)> onTransfersChanged;

  // The item list, newest first; waits for the queue.
  std::vector<TransferItem> snapshot();

  // MARK: Sending

  // A folder is sent with `sendDirectory`; anything else (also a path where nothing exists, whose item
  // then fails) as one file.
  std::vector<std::string> sendURL(const std::filesystem::path& path);
  // Walks the folder on the caller's thread (hidden entries and anything but regular files skipped) and
  // sends each file under the folder's name; returns the new transfer IDs.
  std::vector<std::string> sendDirectory(const std::filesystem::path& folder);
  // Queues one file: it is measured and hashed on the queue, then offered. Returns its transfer ID at once.
  std::string sendFile(const std::filesystem::path& file, std::optional<std::string> relativePath = std::nullopt);
  void handleAccept(FileTransferAccept accept);
  void handleComplete(FileTransferComplete complete);

  // MARK: Receiving

  // `peer` offers (empty: the one peer there is): the offer counts against its share of the downloads
  // (a relay session's within its relay's), and against its source's share of the kept partial files
  // and of the offers waiting. A partial file belongs to the source that began it: an offer of the same
  // file from elsewhere neither takes it over nor resumes from it, and is received into a partial file of
  // its own, while the same relay resumes it from any of its sessions (each login through a relay is a
  // new one). Beyond `maxWaitingOffersPerPeer` of the source's offers waiting, the offer is refused on
  // the caller's thread.
  void handleOffer(FileTransferOffer offer, PeerIdentity peer = {});
  // Looks once (on the queue) where this manager writes partial files: the download folder itself, and
  // the subfolders of it that folder transfers wrote partial files into (listed in the download folder's
  // `partialFoldersFileName`), never into other folders the user keeps there. Partial files untouched
  // for `partialFileLifetime` are deleted, the others are kept for a resume and counted against the
  // bounds as belonging to one peer this run does not know. The programs call it at start-up.
  void sweepLeftoverPartials();
  // The file in the download folder that lists, one relative path a line, its subfolders holding partial
  // files of folder transfers.
  static constexpr std::string_view partialFoldersFileName = ".kelvarin-unfinished-folders";
  // How many bytes the receiving disk has free for a folder; none when that cannot be told (the offer is
  // then not held to it). Tests replace it; set it before the first transfer.
  using FreeSpaceProbe = std::function<std::optional<std::uint64_t>(const std::filesystem::path& folder)>;
  void setFreeSpaceProbe(FreeSpaceProbe probe);
  static std::optional<std::uint64_t> freeSpaceOf(const std::filesystem::path& folder);
  // Chunks of one transfer must arrive in the order they were sent.
  void handleChunk(FileTransferChunk chunk);

  // MARK: Ending early

  // Cancels an upload or a download. With `preservePartialForResume` a download keeps its partial file
  // (a later offer of the same file resumes it) and nothing is sent; otherwise the partial file goes and
  // the peer is told "user cancelled". With `preservePartialForResume` this is a pause: a transfer that
  // already ended keeps its outcome, and a download that stops says it can be resumed.
  void cancel(std::string transferID, bool preservePartialForResume);
  // The same for several transfers in one step: the host uses it, with `preservePartialForResume` true,
  // for the downloads of a controller that left.
  void cancel(std::vector<std::string> transferIDs, bool preservePartialForResume);
  // The peer cancelled: the transfer ends and a download's partial file is deleted.
  void handleCancel(FileTransferCancel cancel);
  // The connection dropped: downloads are closed keeping their partial files, every job is forgotten,
  // upload items keep their status. Nothing is sent.
  void pauseAllForReconnect();
  // Removes the finished items from the list and reports the list once.
  void clearCompleted();

  // Hands a file-transfer message (offer, accept, chunk, complete, cancel) to its handler above; false,
  // and nothing done, for any other kind.
  bool handleMessage(const ControlMessage& message);

  // MARK: Helpers shared by both sides

  // The last component of a "/"-separated path, made safe as one file name: separators, control characters
  // and the characters that would make it read otherwise than it is (bidirectional overrides and isolates,
  // zero-width characters, fillers, whatever shows nothing or is no character: `visibleText`) become "_".
  static std::string sanitizedPathComponent(std::string_view text);
  // A relative folder path made of cleaned components, without ".", ".." or empty parts; none if nothing is left.
  static std::optional<std::string> sanitizedRelativePath(std::string_view text);
  // The user's downloads folder, or a private temporary folder when there is none, plus "Kelvarin".
  // Not created.
  static std::filesystem::path defaultDownloadDirectory();
  // SHA-256 of a whole file as lower-case hex. Throws std::system_error.
  static std::string computeFileSHA256(const std::filesystem::path& file);
  // `folder/fileName` when nothing is there and the name is none of those this manager keeps for its own
  // files (`partialFoldersFileName`, the partial files and their metadata, and their temporary copies),
  // else "name (n).ext" for the first free n ≤ 9999, else a random UUID in front of the name. Every
  // candidate is held to 255 bytes, keeping the extension. (A received folder named like one of those is
  // taken as "name (n)" for the first n where nothing but a folder is, so that every file of it lands
  // in the same one.)
  static std::filesystem::path uniqueDestinationURL(const std::filesystem::path& folder, std::string_view fileName);
  // The partial files' common name: "kvpart-" + 16 digest digits + "-" + 8 digits of the name's hash.
  static std::string resumeKey(std::string_view sha256Hex, std::string_view fileName);
  // Feeds the first `byteCount` bytes of a file (fewer if it is shorter) into `hasher`. Throws std::system_error.
  static void feedFileIntoHasher(const std::filesystem::path& file, std::uint64_t byteCount,
                                 crypto::Sha256Hasher& hasher);
  // The transfer ID of a file-transfer message (offer, accept, chunk, complete, cancel); none for other
  // kinds. The host routes replies with it.
  static std::optional<std::string> transferIDOf(const ControlMessage& message);

 private:
  struct OutgoingJob {
    std::string id;
    std::filesystem::path fileURL;
    std::string fileName;
    std::optional<std::string> relativePath;
    std::uint64_t fileSize = 0;
    std::string sha256Hex;
    std::int64_t chunkSize = defaultChunkSize;
    bool cancelled = false;
  };

  class FileHandle {
   public:
    FileHandle() = default;
    explicit FileHandle(int fd) : fd_(fd) {}
    FileHandle(FileHandle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    FileHandle& operator=(FileHandle&& other) noexcept;
    ~FileHandle() { close(); }
    int get() const { return fd_; }
    void close();

   private:
    int fd_ = -1;
  };

  struct IncomingJob {
    std::string id;
    PeerIdentity peer;
    std::string fileName;
    std::string offeredName;  // as the peer gave it, for the log
    std::optional<std::string> relativePath;
    std::uint64_t fileSize = 0;
    std::string expectedSHA256;
    std::filesystem::path folder;
    std::filesystem::path tempURL;
    std::filesystem::path metaURL;
    std::filesystem::path destinationURL;
    FileHandle fileHandle;
    crypto::Sha256Hasher hasher;
    std::uint64_t receivedBytes = 0;
    std::uint64_t resumedFromOffset = 0;
    // What it received lately: the number of each slice of the monotonic clock it received data in, and
    // how many bytes then; none older than `idleBeforeReclaim`.
    std::deque<std::pair<std::uint64_t, std::uint64_t>> recentBytes;
    std::uint64_t lastActive = 0;  // the step it was accepted or last received data at (steps never tie)
    std::uint64_t begunAt = 0;     // when it was accepted, on the monotonic clock (µs)
  };

  // A partial file no job writes, kept for a resume.
  struct KeptPartial {
    std::filesystem::path metaURL;
    std::string owner;
    std::uint64_t bytes = 0;
    std::chrono::system_clock::time_point touched;  // when it was last written
    std::uint64_t order = 0;                        // among those kept at the same time, the step it was kept at
  };

  FileTransferManager(std::filesystem::path downloadDirectory, const platform::WallClock& clock,
                      const Clock& monotonic);

  // Runs `work` on the queue while the manager exists.
  void enqueue(std::function<void(FileTransferManager&)> work);
  void send(const ControlMessage& message);
  void upsert(const TransferItem& item);
  std::vector<TransferItem> orderedItems() const;
  // Changes the transfer's item, when it has one, and publishes the list.
  void updateItem(const std::string& id, const std::function<void(TransferItem&)>& change);
  // Drops the items that finished longest ago while more than `maxFinishedItems` are finished.
  void trimFinishedItems();
  // A line to the system log that a peer (`owner`) can cause with every offer, through `peerLog_`.
  void writePeerLine(std::string_view kind, const std::string& owner, std::string line);

  void prepareUpload(const std::string& id, const std::filesystem::path& file, const std::string& fileName,
                     const std::optional<std::string>& relativePath);
  void dispatchQueuedUploads();
  void pumpNextChunk(const std::string& jobID, std::uint64_t offset);
  void failUpload(const std::string& jobID, const std::string& description);
  void acceptOffer(const FileTransferOffer& offer, const PeerIdentity& peer);
  void refuseOffer(const std::string& transferID, const std::string& reason);
  void receiveChunk(FileTransferChunk& chunk);
  void failIncoming(const std::string& transferID, const std::string& failure);
  void finalizeIncoming(const std::string& transferID);
  // Closes the receiving jobs that hold this transfer ID or partial file, keeping the file for a resume.
  void releaseWriters(const std::string& transferID, const std::filesystem::path& tempURL);
  // Takes a receiving job out (its file closes with it; the partial file stays unless the caller removes it).
  IncomingJob dropIncoming(std::map<std::string, IncomingJob>::iterator job);
  // Deletes a partial file and its metadata, and forgets who it belonged to.
  void removePartial(const std::filesystem::path& tempURL, const std::filesystem::path& metaURL);
  // A job that stopped short leaves its partial file for a resume, within the bounds.
  void keepPartial(const IncomingJob& job);
  // Deletes `owner`'s oldest kept partial files while it is over its own bounds; then, while all
  // together are over theirs, the oldest of the peer holding the most among those over their own bounds.
  void enforceKeptBounds(const std::string& owner);
  // Whether `owner` may begin another partial file.
  bool hasRoomForPartial(const std::string& owner);
  // The kept bytes allowed per peer and overall, from the disk's room for them.
  std::pair<std::uint64_t, std::uint64_t> keptByteBounds();
  void expireKeptPartials();
  // The partial files directly in `folder` (not in its subfolders).
  void sweepFolder(const std::filesystem::path& folder);
  // Lists the subfolder `relative` of the download folder (with the others holding partial files this
  // run knows) before a partial file is written there.
  void notePartialFolder(const std::string& relative);
  // The subfolders of `root` holding a partial file this run knows (kept or being written).
  std::set<std::string> foldersHoldingPartials(const std::filesystem::path& root) const;
  // Rewrites the list from the partial files this run knows, plus `also`; removes it when it is empty.
  void writePartialFolders(const std::filesystem::path& root, std::optional<std::string> also);
  // Removes the list once no subfolder holds a partial file any more.
  void forgetEmptiedPartialFolders();
  // Whether the download received at least `movingBytes` within `idleBeforeReclaim` before `now` (µs).
  static bool isMoving(const IncomingJob& job, std::uint64_t now);
  // Whether the download has been under way for `idleBeforeReclaim` and is not moving.
  static bool isStalled(const IncomingJob& job, std::uint64_t now);
  // Each peer's share of the downloads when `peers` share them.
  static std::size_t downloadShare(std::size_t peers);
  // The running download to end so that `peer` gets a slot when every one is taken; none when no other
  // peer must give way to it. `others` are the downloads that count.
  std::optional<std::string> slotToReclaim(const PeerIdentity& peer, const std::vector<const IncomingJob*>& others);
  // The download a peer above its share gives way with to `peer` below its own (or, within a relay, a
  // session above its part to one below); none when there is no such peer. `bySource` counts the downloads
  // of each peer sharing them, `bySession` those of each session.
  std::optional<std::string> shareToReclaim(const PeerIdentity& peer, const std::vector<const IncomingJob*>& others,
                                            const std::map<std::string, std::size_t>& bySource,
                                            const std::map<PeerIdentity, std::size_t>& bySession, std::uint64_t now);
  void cancelOne(const std::string& transferID, bool preservePartialForResume);
  void dropUploadSlot(const std::string& transferID);

  DispatchQueue ioQueue_{std::string(queueLabel)};
  const platform::WallClock& clock_;
  const Clock& monotonic_;
  ScheduledTask expiryTimer_;

  mutable std::mutex directoryLock_;
  std::filesystem::path downloadDirectory_;

  // On ioQueue_ only.
  std::map<std::string, OutgoingJob> outgoing_;
  std::deque<std::string> uploadQueue_;
  std::set<std::string> activeUploads_;
  std::map<std::string, IncomingJob> incoming_;
  std::map<std::filesystem::path, std::string> writerOf_;        // partial file → the job writing it
  std::map<std::filesystem::path, std::string> partialOrigins_;  // partial file → the origin that began it
  std::map<std::filesystem::path, KeptPartial> kept_;           // partial file → what is known of it
  std::uint64_t steps_ = 0;                                      // the count behind `lastActive`
  std::filesystem::path listedRoot_;                             // the download folder `listedFolders_` is of
  std::set<std::string> listedFolders_;                          // what its `partialFoldersFileName` lists
  std::set<std::string> carriedFolders_;                         // listed by an earlier run, not swept in this one
  FreeSpaceProbe freeSpace_ = &FileTransferManager::freeSpaceOf;
  std::map<std::string, TransferItem> items_;
  std::deque<std::string> itemOrder_;
  std::deque<std::string> finishedOrder_;  // the finished items, the one that finished longest ago first
  // The lines peers' offers write go where every line peers cause goes (one of its own when a test drives
  // the clock), and what it holds back is told once a flood ends.
  std::unique_ptr<PeerLog> ownPeerLog_;
  PeerLog& peerLog_ = PeerLog::on(monotonic_, ownPeerLog_);
  LogFlushTimer peerLogFlush_{[this](std::uint64_t) { return peerLog_.flush(); }, PeerLog::intervalMicros, monotonic_,
                              [this](std::chrono::microseconds delay, std::function<void()> flush) {
                                ioQueue_.asyncAfter(delay, [weak = weak_from_this(), flush = std::move(flush)] {
                                  if (auto self = weak.lock()) flush();
                                });
                              }};

  // Any thread.
  std::mutex waitingLock_;
  std::map<std::string, std::size_t> waitingOffers_;  // source → its offers on the queue
};

}  // namespace kelvarin
