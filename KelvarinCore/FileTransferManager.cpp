#include "KelvarinCore/FileTransferManager.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>
#include <tuple>

#include "KelvarinCore/CryptoSession.h"
#include "KelvarinCore/PeerText.h"
#include "KelvarinCore/SystemLog.h"
#include "KelvarinPlatform/AtomicFile.h"
#include "KelvarinPlatform/UserDirectories.h"
#include "KelvarinProtocol/KelvarinError.h"
#include "KelvarinProtocol/Text.h"

namespace kelvarin {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view logSubsystem = "com.kelvarin.core";
constexpr std::string_view logCategory = "filetransfer";
// Seconds between the Unix epoch and 1 January 2001, the epoch of the metadata's time stamp.
constexpr double referenceDateOffset = 978'307'200.0;
// A metadata file larger than this is not ours.
constexpr std::size_t maxMetadataBytes = 65'536;
// Destinations taken one after another while the verified file is moved into place.
constexpr int maxMoveAttempts = 8;
// What a download received lately is kept per quarter second, for the span a download may idle.
constexpr std::uint64_t progressSliceMicros = 250'000;
constexpr std::uint64_t idleMicros = std::chrono::microseconds(FileTransferManager::idleBeforeReclaim).count();
constexpr std::uint64_t progressWindowSlices = idleMicros / progressSliceMicros;

template <class... Args>
std::string formatted(const char* format, Args... args) {
  const int length = std::snprintf(nullptr, 0, format, args...);
  if (length < 0) return {};
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  std::snprintf(text.data(), text.size(), format, args...);
  text.pop_back();
  return text;
}

void writeInfo(std::string_view line) { SystemLog::write(SystemLog::Level::info, logSubsystem, logCategory, line); }

template <class... Args>
void logInfo(const char* format, Args... args) {
  writeInfo(formatted(format, args...));
}

std::string describe(int error) { return std::system_category().message(error); }

std::system_error systemError(int error) { return std::system_error(error, std::system_category()); }

std::string lowercased(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : static_cast<char>(c);
  });
  return out;
}

bool isSHA256Hex(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](unsigned char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// The longest prefix of `text` of at most `limit` bytes that does not cut a UTF-8 sequence.
std::string_view utf8Prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// A name's extension as the move rules see it: from its last ".", unless that dot opens the name.
std::pair<std::string_view, std::string_view> splitExtension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

// base + insert + ext, cut to the file systems' 255 bytes: the base gives way first so the extension
// survives; an extension too long to keep is cut like the rest of the name.
std::string limitedName(std::string_view base, std::string_view insert, std::string_view ext) {
  constexpr std::size_t limit = FileTransferManager::maxNameBytes;
  if (base.size() + insert.size() + ext.size() <= limit) {
    return std::string(base).append(insert).append(ext);
  }
  if (insert.size() + ext.size() < limit) {
    return std::string(utf8Prefix(base, limit - insert.size() - ext.size())).append(insert).append(ext);
  }
  const std::string whole = std::string(base).append(ext);
  return std::string(utf8Prefix(whole, limit - std::min(insert.size(), limit - 1))).append(insert);
}

// Whether the first `count` characters of `text` are lower-case hexadecimal digits.
bool startsWithHex(std::string_view text, std::size_t count) {
  return text.size() >= count &&
         std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(count),
                     [](unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A name the manager gives a partial file (".kvpart-" + resume key [+ "-" + origin digits]), its
// metadata or the metadata's temporary copy: exactly these, so that nothing else is taken for one.
bool isPartialFileName(std::string_view name) {
  constexpr std::string_view prefix = ".kvpart-";
  if (!name.starts_with(prefix)) return false;
  name.remove_prefix(prefix.size());
  if (!startsWithHex(name, 16) || name.substr(16, 1) != "-" || !startsWithHex(name.substr(17), 8)) return false;
  name.remove_prefix(25);
  if (name.starts_with('-') && startsWithHex(name.substr(1), 8)) name.remove_prefix(9);
  return name == ".part" || name == ".meta.json" || name == ".meta.json.tmp";
}

// A name the manager keeps for files of its own in a download folder: a received file or folder never
// takes one, so it never replaces one of them, nor is replaced or swept away as one.
bool isOwnFileName(std::string_view name) {
  constexpr std::string_view list = FileTransferManager::partialFoldersFileName;
  return name == list || (name.starts_with(list) && name.substr(list.size()) == ".tmp") || isPartialFileName(name);
}

bool existsAt(const fs::path& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

bool isFolderOrFree(const fs::path& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) != 0 ? errno == ENOENT : S_ISDIR(info.st_mode);
}

// A received folder path (below `root`) whose folders named like the manager's own files take the name
// "name (n)" for the first n at which nothing is yet, or a folder: the one that an earlier file of the
// same folder made, so that every file of it lands in the same one. (A file the user keeps there under
// that name stays, and the folder goes on to the next number.)
std::string clearOfOwnNames(const fs::path& root, const std::string& relative) {
  std::string cleared;
  std::size_t start = 0;
  while (start <= relative.size()) {
    auto end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    const std::string_view part = std::string_view(relative).substr(start, end - start);
    const fs::path parent = cleared.empty() ? root : root / cleared;
    if (!cleared.empty()) cleared.push_back('/');
    if (isOwnFileName(part)) {
      const auto [base, ext] = splitExtension(part);
      std::string renamed;
      for (int i = 1; i <= FileTransferManager::maxUniqueNameNumber; ++i) {
        renamed = limitedName(base, " (" + std::to_string(i) + ")", ext);
        if (isFolderOrFree(parent / renamed)) break;
      }
      cleared += renamed;
    } else {
      cleared += part;
    }
    start = end + 1;
  }
  return cleared;
}

std::string randomUUID() {
  std::array<std::uint8_t, 16> bytes{};
  crypto::randomBytes(bytes);
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(digits[bytes[i] >> 4]);
    text.push_back(digits[bytes[i] & 0x0F]);
  }
  return text;
}

bool writeAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Moves `from` to `to` unless something already exists at `to`. Returns 0 or the errno.
int moveWithoutReplacing(const fs::path& from, const fs::path& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: a hard link refuses an existing name just the same.
  if (link(from.c_str(), to.c_str()) != 0) return errno;
  unlink(from.c_str());
  return 0;
}

void removeQuietly(const fs::path& path) { unlink(path.c_str()); }

struct PartialMetadata {
  std::string fileName;
  std::optional<std::string> relativePath;
  std::uint64_t fileSize = 0;
  std::string expectedSHA256;
};

std::optional<PartialMetadata> readMetadata(const fs::path& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  std::array<char, 8192> buffer;
  for (;;) {
    const ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(n));
    if (text.size() > maxMetadataBytes) break;
  }
  close(fd);
  if (text.size() > maxMetadataBytes) return std::nullopt;
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  const auto name = json.find("fileName");
  const auto size = json.find("fileSize");
  const auto digest = json.find("expectedSHA256");
  const auto updated = json.find("updatedAt");
  if (name == json.end() || !name->is_string() || size == json.end() || !size->is_number_unsigned() ||
      digest == json.end() || !digest->is_string() || updated == json.end() || !updated->is_number()) {
    return std::nullopt;
  }
  PartialMetadata metadata;
  metadata.fileName = name->get<std::string>();
  metadata.fileSize = size->get<std::uint64_t>();
  metadata.expectedSHA256 = digest->get<std::string>();
  if (const auto relative = json.find("relativePath"); relative != json.end() && relative->is_string()) {
    metadata.relativePath = relative->get<std::string>();
  }
  return metadata;
}

// Writes `text` whole under a temporary name beside `path`, then moves it over the old file. One queue
// writes all such files, so the fixed temporary name is never shared; it is opened without following a
// link and truncated. Failures are ignored: these files only help a later offer or run.
void replaceFile(const fs::path& path, std::string_view text) {
  const fs::path temporary = path.string() + ".tmp";
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const bool written = writeAll(fd, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  close(fd);
  if (!written || rename(temporary.c_str(), path.c_str()) != 0) removeQuietly(temporary);
}

// Without the file a later offer simply starts from the beginning.
void writeMetadata(const fs::path& path, const PartialMetadata& metadata) {
  nlohmann::json json = {{"fileName", metadata.fileName},
                         {"fileSize", metadata.fileSize},
                         {"expectedSHA256", metadata.expectedSHA256}};
  if (metadata.relativePath) json["relativePath"] = *metadata.relativePath;
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  json["updatedAt"] = now - referenceDateOffset;
  replaceFile(path, json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

// MARK: - Life cycle

FileTransferManager::FileHandle& FileTransferManager::FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void FileTransferManager::FileHandle::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::shared_ptr<FileTransferManager> FileTransferManager::create(std::optional<fs::path> downloadDirectory,
                                                                 const platform::WallClock& clock,
                                                                 const Clock& monotonic) {
  std::shared_ptr<FileTransferManager> manager(new FileTransferManager(
      downloadDirectory ? std::move(*downloadDirectory) : defaultDownloadDirectory(), clock, monotonic));
  manager->expiryTimer_ = manager->ioQueue_.scheduleRepeating(
      partialExpiryInterval, [weak = std::weak_ptr<FileTransferManager>(manager)] {
        if (auto self = weak.lock()) self->expireKeptPartials();
      });
  return manager;
}

FileTransferManager::FileTransferManager(fs::path downloadDirectory, const platform::WallClock& clock,
                                         const Clock& monotonic)
    : clock_(clock), monotonic_(monotonic), downloadDirectory_(std::move(downloadDirectory)) {}

FileTransferManager::~FileTransferManager() { expiryTimer_.cancel(); }

fs::path FileTransferManager::downloadDirectory() const {
  std::lock_guard lock(directoryLock_);
  return downloadDirectory_;
}

void FileTransferManager::setDownloadDirectory(fs::path folder) {
  std::lock_guard lock(directoryLock_);
  downloadDirectory_ = std::move(folder);
}

void FileTransferManager::enqueue(std::function<void(FileTransferManager&)> work) {
  ioQueue_.async([weak = weak_from_this(), work = std::move(work)] {
    if (auto self = weak.lock()) work(*self);
  });
}

void FileTransferManager::send(const ControlMessage& message) {
  if (onSendMessage) onSendMessage(message);
}

std::vector<TransferItem> FileTransferManager::snapshot() {
  std::vector<TransferItem> items;
  ioQueue_.sync([&] { items = orderedItems(); });
  return items;
}

void FileTransferManager::upsert(const TransferItem& item) {
  const auto found = items_.find(item.id);
  const bool wasFinished = found != items_.end() && found->second.isFinished();
  if (found == items_.end()) itemOrder_.push_front(item.id);
  items_[item.id] = item;
  if (item.isFinished() && !wasFinished) {
    finishedOrder_.push_back(item.id);
    trimFinishedItems();
  } else if (!item.isFinished() && wasFinished) {
    finishedOrder_.erase(std::find(finishedOrder_.begin(), finishedOrder_.end(), item.id));
  }
  if (onTransfersChanged) onTransfersChanged(orderedItems());
}

void FileTransferManager::trimFinishedItems() {
  while (finishedOrder_.size() > maxFinishedItems) {
    const std::string oldest = std::move(finishedOrder_.front());
    finishedOrder_.pop_front();
    items_.erase(oldest);
    itemOrder_.erase(std::find(itemOrder_.begin(), itemOrder_.end(), oldest));
  }
}

void FileTransferManager::writePeerLine(std::string_view kind, const std::string& owner, std::string line) {
  peerLog_.write({PeerLog::Destination::systemLog, &writeInfo}, kind, owner, std::move(line));
  peerLogFlush_.lineWritten(monotonic_.nowMicros());
}

std::vector<TransferItem> FileTransferManager::orderedItems() const {
  std::vector<TransferItem> ordered;
  ordered.reserve(itemOrder_.size());
  for (const auto& id : itemOrder_) {
    if (const auto it = items_.find(id); it != items_.end()) ordered.push_back(it->second);
  }
  return ordered;
}

void FileTransferManager::updateItem(const std::string& id, const std::function<void(TransferItem&)>& change) {
  const auto found = items_.find(id);
  if (found == items_.end()) return;
  TransferItem updated = found->second;
  change(updated);
  upsert(updated);
}

// MARK: - Names and hashes

std::string FileTransferManager::sanitizedPathComponent(std::string_view text) {
  // The last component, a trailing "/" ignored; a text of slashes alone is the root, "/".
  std::string_view component = text;
  while (component.size() > 1 && component.back() == '/') component.remove_suffix(1);
  if (component != "/") {
    if (const auto slash = component.rfind('/'); slash != std::string_view::npos) {
      component = component.substr(slash + 1);
    }
  }
  std::string name(component);
  std::replace_if(name.begin(), name.end(), [](char c) { return c == '/' || c == ':'; }, '_');
  // The control characters no file name should carry (NUL cannot even be stored), and the characters that
  // would make it read otherwise than it is: "photo\u202Egpj.exe" would show as "photoexe.jpg", and a
  // zero-width space or a filler would let it pass for another name.
  name = visibleText(name, '_');
  if (name.empty() || name == "." || name == "..") return "remote-item";
  const auto [base, ext] = splitExtension(name);
  return limitedName(base, {}, ext);
}

std::optional<std::string> FileTransferManager::sanitizedRelativePath(std::string_view text) {
  std::string joined;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = trimmedWhitespace(text.substr(start, end - start));
    if (!piece.empty() && piece != "." && piece != "..") {
      if (!joined.empty()) joined.push_back('/');
      joined += sanitizedPathComponent(piece);
    }
    start = end + 1;
  }
  if (joined.empty()) return std::nullopt;
  return joined;
}

fs::path FileTransferManager::defaultDownloadDirectory() {
  if (auto downloads = platform::UserDirectories::downloads()) return *downloads / "Kelvarin";
  try {
    return platform::UserDirectories::privateTemporary() / "Kelvarin";
  } catch (const fs::filesystem_error&) {
    return fs::temp_directory_path() / ("kelvarin-" + std::to_string(geteuid())) / "Kelvarin";
  }
}

void FileTransferManager::feedFileIntoHasher(const fs::path& file, std::uint64_t byteCount,
                                             crypto::Sha256Hasher& hasher) {
  const int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw systemError(errno);
  FileHandle handle(fd);
  std::vector<std::uint8_t> buffer(hashReadBytes);
  std::uint64_t remaining = byteCount;
  while (remaining > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, hashReadBytes));
    const ssize_t n = read(fd, buffer.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw systemError(errno);
    }
    if (n == 0) break;
    hasher.update(ByteView(buffer.data(), static_cast<std::size_t>(n)));
    remaining -= static_cast<std::uint64_t>(n);
  }
}

std::string FileTransferManager::computeFileSHA256(const fs::path& file) {
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw systemError(errno);
  FileHandle handle(fd);
  crypto::Sha256Hasher hasher;
  std::vector<std::uint8_t> buffer(hashReadBytes);
  for (;;) {
    const ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw systemError(errno);
    }
    if (n == 0) break;
    hasher.update(ByteView(buffer.data(), static_cast<std::size_t>(n)));
  }
  return hasher.hexDigest();
}

fs::path FileTransferManager::uniqueDestinationURL(const fs::path& folder, std::string_view fileName) {
  const fs::path direct = folder / std::string(fileName);
  if (!isOwnFileName(fileName) && !existsAt(direct)) return direct;
  const auto [base, ext] = splitExtension(fileName);
  for (int i = 1; i <= maxUniqueNameNumber; ++i) {
    const fs::path candidate = folder / limitedName(base, " (" + std::to_string(i) + ")", ext);
    if (!existsAt(candidate)) return candidate;
  }
  const auto [wholeBase, wholeExt] = splitExtension(randomUUID() + "-" + std::string(fileName));
  return folder / limitedName(wholeBase, {}, wholeExt);
}

std::string FileTransferManager::resumeKey(std::string_view sha256Hex, std::string_view fileName) {
  const std::string digest = lowercased(sha256Hex);
  const std::string nameDigest = CryptoSession::sha256Hex(fileName);
  return "kvpart-" + digest.substr(0, 16) + "-" + nameDigest.substr(0, 8);
}

std::optional<std::string> FileTransferManager::transferIDOf(const ControlMessage& message) {
  switch (message.kind()) {
    case ControlKind::fileOffer: return message.get<ControlKind::fileOffer>().transferID.str();
    case ControlKind::fileAccept: return message.get<ControlKind::fileAccept>().transferID.str();
    case ControlKind::fileChunk: return message.get<ControlKind::fileChunk>().transferID.str();
    case ControlKind::fileComplete: return message.get<ControlKind::fileComplete>().transferID.str();
    case ControlKind::fileCancel: return message.get<ControlKind::fileCancel>().transferID.str();
    default: return std::nullopt;
  }
}

bool FileTransferManager::handleMessage(const ControlMessage& message) {
  switch (message.kind()) {
    case ControlKind::fileOffer: handleOffer(message.get<ControlKind::fileOffer>()); return true;
    case ControlKind::fileAccept: handleAccept(message.get<ControlKind::fileAccept>()); return true;
    case ControlKind::fileChunk: handleChunk(message.get<ControlKind::fileChunk>()); return true;
    case ControlKind::fileComplete: handleComplete(message.get<ControlKind::fileComplete>()); return true;
    case ControlKind::fileCancel: handleCancel(message.get<ControlKind::fileCancel>()); return true;
    default: return false;
  }
}

// MARK: - Sending

std::vector<std::string> FileTransferManager::sendURL(const fs::path& path) {
  std::error_code error;
  if (fs::is_directory(path, error)) return sendDirectory(path);
  return {sendFile(path)};
}

std::vector<std::string> FileTransferManager::sendDirectory(const fs::path& folder) {
  fs::path root = folder.lexically_normal();
  if (!root.has_filename()) root = root.parent_path();
  const std::string rootName = sanitizedPathComponent(root.filename().string());

  std::error_code error;
  fs::recursive_directory_iterator walk(root, fs::directory_options::skip_permission_denied, error);
  if (error) return {};
  std::vector<std::string> ids;
  for (const fs::recursive_directory_iterator end; walk != end; walk.increment(error)) {
    if (error) break;
    const fs::directory_entry& entry = *walk;
    const std::string name = entry.path().filename().string();
    if (!name.empty() && name.front() == '.') {
      // Hidden: neither sent nor entered (".DS_Store" among them).
      if (entry.is_directory(error)) walk.disable_recursion_pending();
      continue;
    }
    std::error_code statusError;
    const auto status = entry.symlink_status(statusError);
    if (statusError || !fs::is_regular_file(status)) continue;
    std::string relative = rootName;
    for (const auto& part : entry.path().parent_path().lexically_relative(root)) {
      if (part == ".") continue;
      relative += "/" + sanitizedPathComponent(part.string());
    }
    ids.push_back(sendFile(entry.path(), relative));
  }
  logInfo("queued directory '%s' (%ld files)", rootName.c_str(), static_cast<long>(ids.size()));
  return ids;
}

std::string FileTransferManager::sendFile(const fs::path& file, std::optional<std::string> relativePath) {
  std::string id = randomUUID();
  fs::path normal = file;
  while (!normal.has_filename() && normal.has_parent_path() && normal != normal.parent_path()) {
    normal = normal.parent_path();
  }
  std::string fileName = normal.filename().string();
  std::optional<std::string> cleanRelative = relativePath ? sanitizedRelativePath(*relativePath) : std::nullopt;
  enqueue([id, file, fileName = std::move(fileName), cleanRelative = std::move(cleanRelative)](FileTransferManager& self) {
    self.prepareUpload(id, file, fileName, cleanRelative);
  });
  return id;
}

void FileTransferManager::prepareUpload(const std::string& id, const fs::path& file, const std::string& fileName,
                                        const std::optional<std::string>& relativePath) {
  TransferItem item{.id = id,
                    .fileName = fileName,
                    .relativePath = relativePath,
                    .direction = TransferDirection::upload,
                    .status = TransferStatus::failed};
  struct stat info {};
  if (stat(file.c_str(), &info) != 0) {
    item.errorMessage = describe(errno);
    upsert(item);
    return;
  }
  const auto size = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
  if (size > maxFileSize) {
    item.totalBytes = size;
    item.errorMessage = std::string(fileTooLargeMessage);
    upsert(item);
    return;
  }
  std::string digest;
  try {
    digest = computeFileSHA256(file);
  } catch (const std::system_error& error) {
    item.errorMessage = error.code().message();
    upsert(item);
    return;
  }
  outgoing_[id] = OutgoingJob{.id = id,
                              .fileURL = file,
                              .fileName = fileName,
                              .relativePath = relativePath,
                              .fileSize = size,
                              .sha256Hex = digest};
  item.totalBytes = size;
  item.status = TransferStatus::pending;
  upsert(item);
  uploadQueue_.push_back(id);
  dispatchQueuedUploads();
}

void FileTransferManager::dispatchQueuedUploads() {
  while (activeUploads_.size() < maxConcurrentUploads && !uploadQueue_.empty()) {
    const std::string id = uploadQueue_.front();
    uploadQueue_.pop_front();
    const auto job = outgoing_.find(id);
    if (job == outgoing_.end() || job->second.cancelled) continue;
    activeUploads_.insert(id);
    if (!onSendMessage) continue;
    const OutgoingJob& j = job->second;
    send(ControlMessage::fileOffer(FileTransferOffer{.transferID = j.id,
                                                     .fileName = j.fileName,
                                                     .relativePath = j.relativePath ? std::optional<Text>(*j.relativePath)
                                                                                    : std::nullopt,
                                                     .fileSize = j.fileSize,
                                                     .sha256Hex = j.sha256Hex,
                                                     .chunkSize = j.chunkSize}));
    const std::string folderPrefix = j.relativePath ? *j.relativePath + "/" : std::string();
    logInfo("offered file '%s%s' (%llu bytes)", folderPrefix.c_str(), j.fileName.c_str(),
            static_cast<unsigned long long>(j.fileSize));
  }
}

void FileTransferManager::handleAccept(FileTransferAccept accept) {
  enqueue([accept = std::move(accept)](FileTransferManager& self) {
    const std::string id = accept.transferID.str();
    const auto job = self.outgoing_.find(id);
    if (job == self.outgoing_.end()) return;
    if (!accept.accepted) {
      self.outgoing_.erase(job);
      self.activeUploads_.erase(id);
      self.updateItem(id, [&](TransferItem& updated) {
        updated.status = TransferStatus::failed;
        updated.errorMessage = accept.reason ? accept.reason->str() : std::string(refusedByPeerMessage);
      });
      self.dispatchQueuedUploads();
      return;
    }
    const std::uint64_t fileSize = job->second.fileSize;
    // An upload cancelled after its offer went out stays cancelled in the list; the pump drops it.
    if (!job->second.cancelled) {
      self.updateItem(id, [&](TransferItem& updated) {
        updated.status = TransferStatus::transferring;
        updated.resumedFromOffset = accept.resumeOffset;
        updated.transferredBytes = std::min(accept.resumeOffset, fileSize);
      });
    }
    if (accept.resumeOffset < fileSize || job->second.cancelled) self.pumpNextChunk(id, accept.resumeOffset);
  });
}

void FileTransferManager::pumpNextChunk(const std::string& jobID, std::uint64_t offset) {
  const auto job = outgoing_.find(jobID);
  if (job == outgoing_.end() || job->second.cancelled) {
    if (job != outgoing_.end()) outgoing_.erase(job);
    activeUploads_.erase(jobID);
    dispatchQueuedUploads();
    return;
  }
  const OutgoingJob& j = job->second;
  const int fd = open(j.fileURL.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    failUpload(jobID, describe(errno));
    return;
  }
  FileHandle handle(fd);
  Bytes data(static_cast<std::size_t>(j.chunkSize));
  std::size_t filled = 0;
  while (filled < data.size()) {
    const ssize_t n = pread(fd, data.data() + filled, data.size() - filled, static_cast<off_t>(offset + filled));
    if (n < 0) {
      if (errno == EINTR) continue;
      failUpload(jobID, describe(errno));
      return;
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  handle.close();
  data.resize(filled);
  const std::uint64_t end = offset + filled;
  const std::uint64_t fileSize = j.fileSize;
  const bool isLast = end >= fileSize || filled == 0;
  if (onSendMessage) {
    send(ControlMessage::fileChunk(
        FileTransferChunk{.transferID = jobID, .offset = offset, .data = std::move(data), .isLast = isLast}));
  }
  updateItem(jobID, [&](TransferItem& updated) {
    updated.transferredBytes = std::min(end, fileSize);
  });
  if (!isLast) {
    const auto waitingUploads = std::max<std::size_t>(activeUploads_.size(), 1);
    ioQueue_.asyncAfter(chunkPacingPerUpload * static_cast<int>(waitingUploads),
                        [weak = weak_from_this(), jobID, end] {
                          if (auto self = weak.lock()) self->pumpNextChunk(jobID, end);
                        });
  }
}

void FileTransferManager::failUpload(const std::string& jobID, const std::string& description) {
  outgoing_.erase(jobID);
  activeUploads_.erase(jobID);
  updateItem(jobID, [&](TransferItem& updated) {
    updated.status = TransferStatus::failed;
    updated.errorMessage = description;
  });
  if (onSendMessage) send(ControlMessage::fileCancel(FileTransferCancel{.transferID = jobID, .reason = description}));
  dispatchQueuedUploads();
}

void FileTransferManager::handleComplete(FileTransferComplete complete) {
  enqueue([complete = std::move(complete)](FileTransferManager& self) {
    const std::string id = complete.transferID.str();
    self.outgoing_.erase(id);
    self.activeUploads_.erase(id);
    self.updateItem(id, [&](TransferItem& updated) {
      updated.status = complete.success ? TransferStatus::completed : TransferStatus::failed;
      updated.savedPath = complete.savedPath ? std::optional<std::string>(complete.savedPath->str()) : std::nullopt;
      updated.errorMessage = complete.error ? std::optional<std::string>(complete.error->str()) : std::nullopt;
      if (complete.success) updated.transferredBytes = updated.totalBytes;
    });
    self.dispatchQueuedUploads();
  });
}

// MARK: - Receiving

void FileTransferManager::handleOffer(FileTransferOffer offer, PeerIdentity peer) {
  bool waits = false;
  {
    std::lock_guard lock(waitingLock_);
    std::size_t& waiting = waitingOffers_[peer.source];
    waits = waiting < maxWaitingOffersPerPeer;
    if (waits) ++waiting;
  }
  if (!waits) {
    refuseOffer(offer.transferID.str(), std::string(tooManyTransfersReason));
    return;
  }
  enqueue([offer = std::move(offer), peer = std::move(peer)](FileTransferManager& self) {
    {
      std::lock_guard lock(self.waitingLock_);
      if (const auto waiting = self.waitingOffers_.find(peer.source); --waiting->second == 0) {
        self.waitingOffers_.erase(waiting);
      }
    }
    self.acceptOffer(offer, peer);
  });
}

void FileTransferManager::setFreeSpaceProbe(FreeSpaceProbe probe) {
  enqueue([probe = std::move(probe)](FileTransferManager& self) { self.freeSpace_ = probe; });
}

std::optional<std::uint64_t> FileTransferManager::freeSpaceOf(const fs::path& folder) {
  struct statvfs info {};
  if (statvfs(folder.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

void FileTransferManager::refuseOffer(const std::string& transferID, const std::string& reason) {
  send(ControlMessage::fileAccept(
      FileTransferAccept{.transferID = transferID, .accepted = false, .resumeOffset = 0, .reason = reason}));
}

void FileTransferManager::releaseWriters(const std::string& transferID, const fs::path& tempURL) {
  // At most two jobs: the one under this transfer ID, and the one writing this partial file.
  std::vector<std::string> held{transferID};
  if (const auto writer = writerOf_.find(tempURL); writer != writerOf_.end()) held.push_back(writer->second);
  for (const auto& id : held) {
    const auto job = incoming_.find(id);
    if (job == incoming_.end()) continue;
    // Closes the partial file; its bytes stay for the resume. Another file the same ID was writing is
    // kept like any partial file that stopped short.
    const IncomingJob dropped = dropIncoming(job);
    if (dropped.tempURL != tempURL) keepPartial(dropped);
    updateItem(id, [&](TransferItem& updated) {
      updated.status = TransferStatus::cancelled;
      updated.errorMessage = std::string(pausedForReconnectMessage);
    });
  }
}

FileTransferManager::IncomingJob FileTransferManager::dropIncoming(std::map<std::string, IncomingJob>::iterator job) {
  if (const auto writer = writerOf_.find(job->second.tempURL); writer != writerOf_.end() && writer->second == job->first) {
    writerOf_.erase(writer);
  }
  IncomingJob dropped = std::move(job->second);
  incoming_.erase(job);
  return dropped;
}

void FileTransferManager::removePartial(const fs::path& tempURL, const fs::path& metaURL) {
  removeQuietly(tempURL);
  removeQuietly(metaURL);
  partialOrigins_.erase(tempURL);
  kept_.erase(tempURL);
  forgetEmptiedPartialFolders();
}

// MARK: - Kept partial files

namespace {

// What one peer's kept partial files come to.
struct Holding {
  std::size_t files = 0;
  std::uint64_t bytes = 0;
  // When its oldest was last written, and the step it was kept at.
  std::pair<std::chrono::system_clock::time_point, std::uint64_t> oldest{std::chrono::system_clock::time_point::max(), 0};
};

// Each peer's holding among the kept partial files.
template <class KeptMap>
std::map<std::string, Holding> holdingsOf(const KeptMap& kept) {
  std::map<std::string, Holding> held;
  for (const auto& [path, partial] : kept) {
    Holding& holding = held[partial.owner];
    ++holding.files;
    holding.bytes += partial.bytes;
    holding.oldest = std::min(holding.oldest, std::pair(partial.touched, partial.order));
  }
  return held;
}

Holding totalOf(const std::map<std::string, Holding>& held) {
  Holding total;
  for (const auto& [owner, holding] : held) {
    total.files += holding.files;
    total.bytes += holding.bytes;
  }
  return total;
}

}  // namespace

void FileTransferManager::keepPartial(const IncomingJob& job) {
  kept_[job.tempURL] = KeptPartial{.metaURL = job.metaURL,
                                   .owner = job.peer.source,
                                   .bytes = job.receivedBytes,
                                   .touched = clock_.now(),
                                   .order = ++steps_};
  enforceKeptBounds(job.peer.source);
}

std::pair<std::uint64_t, std::uint64_t> FileTransferManager::keptByteBounds() {
  std::uint64_t overall = maxKeptPartialBytes;
  if (const auto free = freeSpace_ ? freeSpace_(downloadDirectory()) : std::nullopt) {
    std::uint64_t room = *free;
    for (const auto& [path, partial] : kept_) room += partial.bytes;
    overall = std::min(overall, room / keptPartialShareOfRoom);
  }
  return {overall / keptPartialBytesPeerDivisor, overall};
}

bool FileTransferManager::hasRoomForPartial(const std::string& owner) {
  const auto [perPeer, overall] = keptByteBounds();
  const auto held = holdingsOf(kept_);
  // A peer that holds none may begin one, however small its share of the disk.
  if (const auto own = held.find(owner);
      own != held.end() && (own->second.files >= maxKeptPartialsPerPeer || own->second.bytes >= perPeer)) {
    return false;
  }
  // Each download under way may yet stop short and stay.
  const Holding total = totalOf(held);
  return total.files + incoming_.size() < maxKeptPartials && total.bytes < overall;
}

void FileTransferManager::enforceKeptBounds(const std::string& owner) {
  const auto bounds = keptByteBounds();
  const std::uint64_t perPeer = bounds.first;
  const std::uint64_t overall = bounds.second;
  const auto overOwnBounds = [&](const Holding& holding) {
    return holding.files > maxKeptPartialsPerPeer || holding.bytes > perPeer;
  };
  const auto removeOldestOf = [&](const std::string& who) {
    auto oldest = kept_.end();
    for (auto partial = kept_.begin(); partial != kept_.end(); ++partial) {
      if (partial->second.owner != who) continue;
      if (oldest == kept_.end() || std::pair(partial->second.touched, partial->second.order) <
                                       std::pair(oldest->second.touched, oldest->second.order)) {
        oldest = partial;
      }
    }
    const fs::path path = oldest->first;
    const fs::path metaURL = oldest->second.metaURL;
    removePartial(path, metaURL);
  };
  for (;;) {
    const auto held = holdingsOf(kept_);
    if (const auto own = held.find(owner); own != held.end() && overOwnBounds(own->second)) {
      removeOldestOf(owner);
      continue;
    }
    const Holding total = totalOf(held);
    const bool bytesOver = total.bytes > overall;
    if (!bytesOver && total.files <= maxKeptPartials) return;
    // What is over decides who holds the most: bytes, else files. Between equals, the peer whose oldest
    // file is older gives way; nothing a peer names itself decides it.
    const auto amount = [&](const Holding& holding) {
      return bytesOver ? holding.bytes : static_cast<std::uint64_t>(holding.files);
    };
    const std::pair<const std::string, Holding>* most = nullptr;
    for (const auto& entry : held) {
      if (!overOwnBounds(entry.second)) continue;
      if (!most || amount(entry.second) > amount(most->second) ||
          (amount(entry.second) == amount(most->second) && entry.second.oldest < most->second.oldest)) {
        most = &entry;
      }
    }
    // Every peer within its own bounds: they keep what they hold, and new offers wait for room.
    if (!most) return;
    removeOldestOf(most->first);
  }
}

void FileTransferManager::expireKeptPartials() {
  const auto oldest = clock_.now() - partialFileLifetime;
  std::vector<std::pair<fs::path, fs::path>> expired;
  for (const auto& [path, partial] : kept_) {
    if (partial.touched <= oldest) expired.emplace_back(path, partial.metaURL);
  }
  for (const auto& [path, metaURL] : expired) removePartial(path, metaURL);
}

bool FileTransferManager::isMoving(const IncomingJob& job, std::uint64_t now) {
  const std::uint64_t slice = now / progressSliceMicros;
  // The slices from `idleBeforeReclaim` ago on: a little more than that, never less.
  const std::uint64_t first = slice >= progressWindowSlices ? slice - progressWindowSlices : 0;
  std::uint64_t received = 0;
  for (const auto& [number, bytes] : job.recentBytes) {
    if (number >= first) received += bytes;
  }
  return received >= movingBytes;
}

bool FileTransferManager::isStalled(const IncomingJob& job, std::uint64_t now) {
  return now - std::min(now, job.begunAt) >= idleMicros && !isMoving(job, now);
}

std::size_t FileTransferManager::downloadShare(std::size_t peers) {
  return std::max<std::size_t>(maxConcurrentDownloads / std::max<std::size_t>(peers, 1), 1);
}

std::optional<std::string> FileTransferManager::slotToReclaim(const PeerIdentity& peer,
                                                              const std::vector<const IncomingJob*>& others) {
  // The peers that share the downloads: those receiving, those with offers waiting, and this one.
  std::map<std::string, std::size_t> bySource{{peer.source, 0}};
  {
    std::lock_guard lock(waitingLock_);
    for (const auto& [source, waiting] : waitingOffers_) bySource.try_emplace(source, 0);
  }
  std::map<PeerIdentity, std::size_t> bySession;
  for (const IncomingJob* job : others) {
    ++bySource[job->peer.source];
    ++bySession[job->peer];
  }
  const std::uint64_t now = monotonic_.nowMicros();
  if (auto fair = shareToReclaim(peer, others, bySource, bySession, now)) return fair;
  // No one holds more than its share: a download that has received next to nothing for as long as a
  // download may idle still gives way, to the offer of another peer below its share, so that stalled
  // downloads on many addresses keep no one out. Of those, the peer holding the most gives way first, then
  // its session holding the most, then the download idle longest. One that moves, or only just began, stays,
  // and a peer that holds its share already ends nobody's: it would take another's only download.
  if (bySource.at(peer.source) >= downloadShare(bySource.size())) return std::nullopt;
  const IncomingJob* chosen = nullptr;
  std::tuple<std::size_t, std::size_t, std::uint64_t> chosenRank{};
  for (const IncomingJob* job : others) {
    if (job->peer == peer || !isStalled(*job, now)) continue;
    if (const std::tuple rank{bySource.at(job->peer.source), bySession.at(job->peer), ~job->lastActive};
        !chosen || rank > chosenRank) {
      chosen = job;
      chosenRank = rank;
    }
  }
  if (!chosen) return std::nullopt;
  return chosen->id;
}

std::optional<std::string> FileTransferManager::shareToReclaim(const PeerIdentity& peer,
                                                               const std::vector<const IncomingJob*>& others,
                                                               const std::map<std::string, std::size_t>& bySource,
                                                               const std::map<PeerIdentity, std::size_t>& bySession,
                                                               std::uint64_t now) {
  const std::size_t share = downloadShare(bySource.size());
  const std::size_t held = bySource.at(peer.source);
  // Below its share, the peer takes one from a peer above its own. At or above it, a relay session may
  // still be below its part of what its relay holds, and takes one from a session of the same relay
  // above that part (a direct peer is one session: never).
  std::optional<std::size_t> sessionShare;
  if (held >= share) {
    std::size_t sessions = bySession.contains(peer) ? 0 : 1;
    for (const auto& [session, count] : bySession) sessions += session.source == peer.source;
    sessionShare = std::max<std::size_t>(held / sessions, 1);
    const auto own = bySession.find(peer);
    if ((own == bySession.end() ? 0 : own->second) >= *sessionShare) return std::nullopt;
  }
  // Between downloads otherwise equal, an idle one gives way before a moving one, then the one idle longest.
  const auto idleness = [&](const IncomingJob& job) { return std::pair(!isMoving(job, now), ~job.lastActive); };
  // The peer that gives way: this one's own (for a session), else the one holding the most above its
  // share, and between equals the one with the download readiest to give way.
  std::string from = peer.source;
  if (!sessionShare) {
    std::optional<std::tuple<std::size_t, bool, std::uint64_t>> best;
    for (const IncomingJob* job : others) {
      const std::size_t count = bySource.at(job->peer.source);
      if (job->peer.source == peer.source || count <= share) continue;
      const auto [idle, since] = idleness(*job);
      if (const std::tuple rank{count, idle, since}; !best || rank > *best) {
        best = rank;
        from = job->peer.source;
      }
    }
    if (!best) return std::nullopt;
  }
  // Of its downloads, one of its session holding the most (above its part, when a session takes one
  // from another of its relay), readiest to give way.
  const IncomingJob* chosen = nullptr;
  std::tuple<std::size_t, bool, std::uint64_t> chosenRank{};
  for (const IncomingJob* job : others) {
    const std::size_t count = bySession.at(job->peer);
    if (job->peer.source != from || job->peer == peer || (sessionShare && count <= *sessionShare)) continue;
    const auto [idle, since] = idleness(*job);
    if (const std::tuple rank{count, idle, since}; !chosen || rank > chosenRank) {
      chosen = job;
      chosenRank = rank;
    }
  }
  if (!chosen) return std::nullopt;
  return chosen->id;
}

// MARK: - Partial files left by an earlier run

namespace {

// The list of subfolders holding partial files is small; anything larger is not ours.
constexpr std::size_t maxPartialFoldersBytes = 1024 * 1024;

std::set<std::string> readPartialFolders(const fs::path& file) {
  std::set<std::string> folders;
  const auto contents = platform::AtomicFile::read(file, maxPartialFoldersBytes);
  if (!contents.bytes) return folders;
  std::istringstream lines(*contents.bytes);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) folders.insert(line);
  }
  return folders;
}

// Whether `relative` names, as a folder transfer would, a subfolder of `root` whose every step is a
// folder and none a link.
bool isTransferSubfolder(const fs::path& root, const std::string& relative) {
  if (FileTransferManager::sanitizedRelativePath(relative) != relative) return false;
  fs::path at = root;
  for (const auto& part : fs::path(relative)) {
    at /= part;
    struct stat info {};
    if (lstat(at.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  }
  return true;
}

}  // namespace

void FileTransferManager::sweepLeftoverPartials() {
  enqueue([](FileTransferManager& self) {
    const fs::path root = self.downloadDirectory();
    self.sweepFolder(root);
    for (const auto& relative : readPartialFolders(root / partialFoldersFileName)) {
      if (isTransferSubfolder(root, relative)) self.sweepFolder(root / relative);
    }
    self.enforceKeptBounds({});
    // From now on the list names the folders holding the partial files this run knows.
    self.carriedFolders_.clear();
    self.writePartialFolders(root, std::nullopt);
  });
}

void FileTransferManager::notePartialFolder(const std::string& relative) {
  const fs::path root = downloadDirectory();
  if (listedRoot_ != root) {
    // Not swept in this run: what an earlier one listed stays listed.
    listedRoot_ = root;
    listedFolders_ = readPartialFolders(root / partialFoldersFileName);
    carriedFolders_ = listedFolders_;
  }
  if (!listedFolders_.contains(relative)) writePartialFolders(root, relative);
}

std::set<std::string> FileTransferManager::foldersHoldingPartials(const fs::path& root) const {
  std::set<std::string> folders;
  const auto add = [&](const fs::path& partial) {
    const fs::path relative = partial.parent_path().lexically_relative(root);
    if (!relative.empty() && relative != "." && *relative.begin() != "..") folders.insert(relative.string());
  };
  for (const auto& [path, partial] : kept_) add(path);
  for (const auto& [id, job] : incoming_) add(job.tempURL);
  return folders;
}

void FileTransferManager::writePartialFolders(const fs::path& root, std::optional<std::string> also) {
  std::set<std::string> folders = foldersHoldingPartials(root);
  folders.insert(carriedFolders_.begin(), carriedFolders_.end());
  if (also) folders.insert(*also);
  listedRoot_ = root;
  const bool changed = folders != listedFolders_;
  listedFolders_ = folders;
  const fs::path file = root / partialFoldersFileName;
  if (folders.empty()) {
    removeQuietly(file);
    return;
  }
  if (!changed && existsAt(file)) return;
  std::string text;
  for (const auto& folder : folders) text += folder + "\n";
  // Without the list those folders are only not swept; the offer goes on all the same.
  replaceFile(file, text);
}

void FileTransferManager::forgetEmptiedPartialFolders() {
  if (listedFolders_.empty() || !carriedFolders_.empty() || !foldersHoldingPartials(listedRoot_).empty()) return;
  writePartialFolders(listedRoot_, std::nullopt);
}

void FileTransferManager::sweepFolder(const fs::path& folder) {
  const auto oldest = clock_.now() - partialFileLifetime;
  // A regular file's size and when it was last written.
  const auto regularFile = [](const fs::path& path) -> std::optional<std::pair<std::uint64_t, std::chrono::system_clock::time_point>> {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    const auto written = std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec);
    return std::pair(static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0)),
                     std::chrono::system_clock::time_point(
                         std::chrono::duration_cast<std::chrono::system_clock::duration>(written)));
  };
  std::error_code error;
  // This folder only: its subfolders are the user's unless a folder transfer listed them.
  for (fs::directory_iterator walk(folder, fs::directory_options::skip_permission_denied, error), end;
       !error && walk != end; walk.increment(error)) {
    const fs::path path = walk->path();
    const std::string name = path.filename().string();
    if (!isPartialFileName(name)) continue;
    const auto file = regularFile(path);
    if (!file) continue;
    if (name.ends_with(".part")) {
      if (writerOf_.contains(path)) continue;
      const fs::path metaURL = path.parent_path() / (name.substr(0, name.size() - 5) + ".meta.json");
      const auto meta = regularFile(metaURL);
      const auto touched = meta ? std::max(file->second, meta->second) : file->second;
      if (touched <= oldest) {
        removePartial(path, metaURL);
      } else if (!kept_.contains(path)) {
        kept_[path] = KeptPartial{.metaURL = metaURL, .owner = {}, .bytes = file->first, .touched = touched};
      }
      continue;
    }
    // Metadata (or its temporary copy) whose partial file is gone.
    const auto meta = name.find(".meta.json");
    if (meta != std::string::npos && file->second <= oldest &&
        !existsAt(path.parent_path() / (name.substr(0, meta) + ".part"))) {
      removeQuietly(path);
    }
  }
}

void FileTransferManager::acceptOffer(const FileTransferOffer& offer, const PeerIdentity& peer) {
  // Kept partial files, and the partial files a resume may take up, are where the peer comes from: a
  // relay's, whichever of its sessions began them.
  const std::string& owner = peer.source;
  const std::string& origin = peer.source;
  const std::string transferID = offer.transferID.str();
  const std::string offeredName = offer.fileName.str();
  const std::string name = sanitizedPathComponent(offeredName);
  const fs::path root = downloadDirectory();
  std::optional<std::string> relative =
      offer.relativePath ? sanitizedRelativePath(offer.relativePath->str()) : std::nullopt;
  if (relative) relative = clearOfOwnNames(root, *relative);
  if (offer.fileSize > maxFileSize) {
    refuseOffer(transferID, std::string(sizeLimitReason));
    return;
  }
  // The digest names the partial file: anything but 64 hex digits could lead it out of the folder.
  if (!isSHA256Hex(offer.sha256Hex.str())) {
    refuseOffer(transferID, std::string(invalidDigestReason));
    return;
  }
  const fs::path folder = relative ? root / *relative : root;
  std::string key = resumeKey(offer.sha256Hex.str(), name);
  // A partial file of the same file begun from elsewhere is neither taken over nor resumed from: this
  // origin gets a partial file of its own.
  if (const auto began = partialOrigins_.find(folder / ("." + key + ".part"));
      began != partialOrigins_.end() && began->second != origin) {
    key += "-" + CryptoSession::sha256Hex(origin).substr(0, 8);
  }
  const fs::path tempURL = folder / ("." + key + ".part");
  const fs::path metaURL = folder / ("." + key + ".meta.json");
  expireKeptPartials();
  // A peer at its bound of kept partial files may still resume one, but not begin another.
  if (!existsAt(tempURL) && !hasRoomForPartial(owner)) {
    refuseOffer(transferID, std::string(partialFilesFullReason));
    return;
  }
  // Jobs this offer takes the place of do not count against the cap.
  const auto writer = writerOf_.find(tempURL);
  std::vector<const IncomingJob*> others;
  for (const auto& [id, job] : incoming_) {
    if (id != transferID && (writer == writerOf_.end() || id != writer->second)) others.push_back(&job);
  }
  std::optional<std::string> reclaimed;
  if (others.size() >= maxConcurrentDownloads) {
    reclaimed = slotToReclaim(peer, others);
    if (!reclaimed) {
      refuseOffer(transferID, std::string(tooManyTransfersReason));
      return;
    }
  }
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) {
    refuseOffer(transferID, error.message());
    return;
  }
  releaseWriters(transferID, tempURL);
  const fs::path destinationURL = uniqueDestinationURL(folder, name);

  crypto::Sha256Hasher hasher;
  std::uint64_t resumeOffset = 0;
  if (existsAt(tempURL)) {
    const auto metadata = readMetadata(metaURL);
    if (metadata && lowercased(metadata->expectedSHA256) == lowercased(offer.sha256Hex.str()) &&
        metadata->fileSize == offer.fileSize) {
      struct stat info {};
      if (lstat(tempURL.c_str(), &info) != 0) {
        refuseOffer(transferID, describe(errno));
        return;
      }
      const auto size = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
      if (S_ISREG(info.st_mode) && size >= 1 && size + 1 <= offer.fileSize) {
        try {
          feedFileIntoHasher(tempURL, size, hasher);
        } catch (const std::system_error& failure) {
          refuseOffer(transferID, failure.code().message());
          return;
        }
        resumeOffset = size;
        writePeerLine("resuming", owner,
                    formatted("resuming '%s' from disk checkpoint at %llu/%llu bytes", peerText(offeredName).c_str(),
                              static_cast<unsigned long long>(size), static_cast<unsigned long long>(offer.fileSize)));
      }
    }
  }

  // The disk must hold what is still to come, beside what the other downloads still announce (the one
  // that would give way to this offer aside).
  if (const auto free = freeSpace_ ? freeSpace_(folder) : std::nullopt) {
    std::uint64_t announced = offer.fileSize - resumeOffset;
    for (const auto& [id, job] : incoming_) {
      if (id != reclaimed) announced += job.fileSize - job.receivedBytes;
    }
    if (announced > *free || *free - announced < freeSpaceMargin) {
      refuseOffer(transferID, std::string(noSpaceReason));
      return;
    }
  }

  if (relative) notePartialFolder(*relative);
  FileHandle handle;
  if (resumeOffset == 0) {
    // A fresh, empty partial file; never through a link someone left at its name.
    handle = FileHandle(open(tempURL.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  }
  writeMetadata(metaURL, PartialMetadata{.fileName = name,
                                         .relativePath = relative,
                                         .fileSize = offer.fileSize,
                                         .expectedSHA256 = offer.sha256Hex.str()});
  if (handle.get() < 0) {
    handle = FileHandle(open(tempURL.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (handle.get() < 0 || lseek(handle.get(), static_cast<off_t>(resumeOffset), SEEK_SET) < 0) {
      refuseOffer(transferID, describe(errno));
      return;
    }
  }

  kept_.erase(tempURL);  // written again: no longer a kept partial file
  if (const auto replaced = incoming_.find(transferID); replaced != incoming_.end()) dropIncoming(replaced);
  if (!origin.empty() || !partialOrigins_.contains(tempURL)) partialOrigins_[tempURL] = origin;
  writerOf_[tempURL] = transferID;
  incoming_.emplace(transferID, IncomingJob{.id = transferID,
                                            .peer = peer,
                                            .fileName = name,
                                            .offeredName = offeredName,
                                            .relativePath = relative,
                                            .fileSize = offer.fileSize,
                                            .expectedSHA256 = offer.sha256Hex.str(),
                                            .folder = folder,
                                            .tempURL = tempURL,
                                            .metaURL = metaURL,
                                            .destinationURL = destinationURL,
                                            .fileHandle = std::move(handle),
                                            .hasher = std::move(hasher),
                                            .receivedBytes = resumeOffset,
                                            .resumedFromOffset = resumeOffset,
                                            .lastActive = ++steps_,
                                            .begunAt = monotonic_.nowMicros()});
  // The offer is taken: only now does another download give way to it.
  if (reclaimed) {
    writePeerLine("reclaimed", owner,
                formatted("ending another peer's download to make room for this one among the %zu at once",
                          maxConcurrentDownloads));
    failIncoming(*reclaimed, std::string(tooManyTransfersReason));
  }
  upsert(TransferItem{.id = transferID,
                      .fileName = name,
                      .relativePath = relative,
                      .totalBytes = offer.fileSize,
                      .transferredBytes = resumeOffset,
                      .direction = TransferDirection::download,
                      .status = TransferStatus::transferring,
                      .resumedFromOffset = resumeOffset,
                      .offeredName = offeredName != name ? std::optional(offeredName) : std::nullopt});
  send(ControlMessage::fileAccept(
      FileTransferAccept{.transferID = transferID, .accepted = true, .resumeOffset = resumeOffset}));
  if (offer.fileSize == 0) finalizeIncoming(transferID);
}

void FileTransferManager::handleChunk(FileTransferChunk chunk) {
  enqueue([chunk = std::move(chunk)](FileTransferManager& self) mutable { self.receiveChunk(chunk); });
}

void FileTransferManager::receiveChunk(FileTransferChunk& chunk) {
  const std::string id = chunk.transferID.str();
  const auto found = incoming_.find(id);
  if (found == incoming_.end()) return;
  IncomingJob& job = found->second;
  if (!chunk.data.empty()) {
    if (chunk.offset == job.receivedBytes) {
      if (chunk.data.size() > job.fileSize - job.receivedBytes) {
        failIncoming(id, KelvarinError::fileTransferFailure("chunk exceeds announced size").description());
        return;
      }
      if (!writeAll(job.fileHandle.get(), chunk.data.data(), chunk.data.size())) {
        failIncoming(id, describe(errno));
        return;
      }
      job.hasher.update(chunk.data);
      job.receivedBytes += chunk.data.size();
      job.lastActive = ++steps_;
      const std::uint64_t slice = monotonic_.nowMicros() / progressSliceMicros;
      auto& recent = job.recentBytes;
      if (recent.empty() || recent.back().first != slice) recent.emplace_back(slice, 0);
      recent.back().second += chunk.data.size();
      while (recent.front().first + progressWindowSlices < slice) recent.pop_front();
    } else if (chunk.offset > job.receivedBytes) {
      failIncoming(id, KelvarinError::fileTransferFailure("chunk offset gap (" + std::to_string(chunk.offset) +
                                                          " > " + std::to_string(job.receivedBytes) + ")")
                           .description());
      return;
    }
    // Behind the received count: a repeat, dropped.
  }
  const std::uint64_t received = job.receivedBytes;
  if (chunk.isLast && received < job.fileSize) {
    // The sender says it is done, short of what it announced: that is no complete file.
    failIncoming(id, KelvarinError::fileTransferFailure(std::string(endedEarlyError) + " (" + std::to_string(received) +
                                                        " of " + std::to_string(job.fileSize) + " bytes)")
                         .description());
    return;
  }
  const bool done = received >= job.fileSize;
  updateItem(id, [&](TransferItem& updated) {
    updated.transferredBytes = received;
  });
  if (done) finalizeIncoming(id);
}

void FileTransferManager::failIncoming(const std::string& transferID, const std::string& failure) {
  // The partial file and its metadata stay, so a later offer of the same file can resume.
  if (const auto job = incoming_.find(transferID); job != incoming_.end()) keepPartial(dropIncoming(job));
  updateItem(transferID, [&](TransferItem& updated) {
    updated.status = TransferStatus::failed;
    updated.errorMessage = failure;
  });
  send(ControlMessage::fileComplete(FileTransferComplete{.transferID = transferID, .success = false, .error = failure}));
}

void FileTransferManager::finalizeIncoming(const std::string& transferID) {
  const auto found = incoming_.find(transferID);
  if (found == incoming_.end()) return;
  IncomingJob job = dropIncoming(found);
  job.fileHandle.close();
  const std::string digest = job.hasher.hexDigest();

  if (digest != lowercased(job.expectedSHA256)) {
    removePartial(job.tempURL, job.metaURL);
    updateItem(transferID, [&](TransferItem& updated) {
      updated.status = TransferStatus::failed;
      updated.errorMessage = std::string(checksumMismatchMessage);
    });
    send(ControlMessage::fileComplete(FileTransferComplete{
        .transferID = transferID, .success = false, .sha256Hex = digest, .error = std::string(checksumMismatchError)}));
    return;
  }

  // Never replace what is at the destination: when its name was taken meanwhile, take the next free one.
  fs::path destination = job.destinationURL;
  int moveError = moveWithoutReplacing(job.tempURL, destination);
  for (int attempt = 1; moveError == EEXIST && attempt < maxMoveAttempts; ++attempt) {
    destination = uniqueDestinationURL(job.folder, job.fileName);
    moveError = moveWithoutReplacing(job.tempURL, destination);
  }
  if (moveError != 0) {
    removePartial(job.tempURL, job.metaURL);
    const std::string description = describe(moveError);
    updateItem(transferID, [&](TransferItem& updated) {
      updated.status = TransferStatus::failed;
      updated.errorMessage = description;
    });
    send(ControlMessage::fileComplete(
        FileTransferComplete{.transferID = transferID, .success = false, .error = description}));
    return;
  }
  removeQuietly(job.metaURL);
  partialOrigins_.erase(job.tempURL);  // the partial file has become the destination
  forgetEmptiedPartialFolders();
  const std::string savedPath = destination.string();
  updateItem(transferID, [&](TransferItem& updated) {
    updated.status = TransferStatus::completed;
    updated.transferredBytes = job.fileSize;
    updated.savedPath = savedPath;
  });
  send(ControlMessage::fileComplete(
      FileTransferComplete{.transferID = transferID, .success = true, .sha256Hex = digest, .savedPath = savedPath}));
  writePeerLine("received", job.peer.source,
              formatted("received '%s' (resumed=%lluB) verified SHA-256 -> %s", peerText(job.offeredName).c_str(),
                        static_cast<unsigned long long>(job.resumedFromOffset), peerText(savedPath).c_str()));
}

// MARK: - Cancel, pause and clear

void FileTransferManager::dropUploadSlot(const std::string& transferID) {
  if (const auto job = outgoing_.find(transferID); job != outgoing_.end()) job->second.cancelled = true;
  activeUploads_.erase(transferID);
  uploadQueue_.erase(std::remove(uploadQueue_.begin(), uploadQueue_.end(), transferID), uploadQueue_.end());
}

void FileTransferManager::cancelOne(const std::string& transferID, bool preservePartialForResume) {
  dropUploadSlot(transferID);
  bool stoppedDownload = false;
  if (const auto job = incoming_.find(transferID); job != incoming_.end()) {
    const IncomingJob dropped = dropIncoming(job);
    if (preservePartialForResume) {
      keepPartial(dropped);
    } else {
      removePartial(dropped.tempURL, dropped.metaURL);
    }
    stoppedDownload = true;
  }
  const auto item = items_.find(transferID);
  // Kept for a resume, this is a pause: a transfer that had already ended keeps its outcome.
  if (item != items_.end() && !(preservePartialForResume && item->second.isFinished())) {
    updateItem(transferID, [&](TransferItem& updated) {
      updated.status = TransferStatus::cancelled;
      if (preservePartialForResume && stoppedDownload) updated.errorMessage = std::string(pausedForReconnectMessage);
    });
  }
  if (!preservePartialForResume) {
    send(ControlMessage::fileCancel(
        FileTransferCancel{.transferID = transferID, .reason = std::string(userCancelledReason)}));
  }
}

void FileTransferManager::cancel(std::string transferID, bool preservePartialForResume) {
  enqueue([transferID = std::move(transferID), preservePartialForResume](FileTransferManager& self) {
    self.cancelOne(transferID, preservePartialForResume);
    self.dispatchQueuedUploads();
  });
}

void FileTransferManager::cancel(std::vector<std::string> transferIDs, bool preservePartialForResume) {
  enqueue([transferIDs = std::move(transferIDs), preservePartialForResume](FileTransferManager& self) {
    for (const auto& id : transferIDs) self.cancelOne(id, preservePartialForResume);
    self.dispatchQueuedUploads();
  });
}

void FileTransferManager::handleCancel(FileTransferCancel cancel) {
  enqueue([cancel = std::move(cancel)](FileTransferManager& self) {
    const std::string id = cancel.transferID.str();
    self.dropUploadSlot(id);
    if (const auto job = self.incoming_.find(id); job != self.incoming_.end()) {
      // A transfer the sender gave up cannot be resumed later.
      const fs::path tempURL = job->second.tempURL;
      const fs::path metaURL = job->second.metaURL;
      self.dropIncoming(job);
      self.removePartial(tempURL, metaURL);
    }
    self.updateItem(id, [&](TransferItem& updated) {
      updated.status = TransferStatus::cancelled;
      updated.errorMessage = cancel.reason.str();
    });
    self.dispatchQueuedUploads();
  });
}

void FileTransferManager::pauseAllForReconnect() {
  enqueue([](FileTransferManager& self) {
    for (auto& [id, job] : self.incoming_) {
      fsync(job.fileHandle.get());
      job.fileHandle.close();
      self.keepPartial(job);
      self.updateItem(id, [&](TransferItem& updated) {
        updated.status = TransferStatus::cancelled;
        updated.errorMessage = std::string(pausedForReconnectMessage);
      });
    }
    self.incoming_.clear();
    self.writerOf_.clear();
    self.outgoing_.clear();
    self.activeUploads_.clear();
    self.uploadQueue_.clear();
  });
}

void FileTransferManager::clearCompleted() {
  enqueue([](FileTransferManager& self) {
    std::deque<std::string> kept;
    for (const auto& id : self.itemOrder_) {
      const auto item = self.items_.find(id);
      if (item == self.items_.end()) continue;
      if (item->second.isFinished()) {
        self.items_.erase(item);
        continue;
      }
      kept.push_back(id);
    }
    self.itemOrder_ = std::move(kept);
    self.finishedOrder_.clear();
    if (self.onTransfersChanged) self.onTransfersChanged(self.orderedItems());
  });
}

}  // namespace kelvarin
