#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "KelvarinCore/CryptoSession.h"
#include "KelvarinCore/FileTransferManager.h"

namespace kelvarin::testing {

namespace fs = std::filesystem;

// A fresh folder for one test, removed with everything in it afterwards.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (fs::temp_directory_path() / "kelvarin-ft-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

inline Bytes patternBytes(std::size_t size, std::uint8_t seed = 7) {
  Bytes bytes(size);
  std::uint32_t state = seed * 2654435761u + 1;
  for (auto& b : bytes) {
    state = state * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(state >> 24);
  }
  return bytes;
}

inline void writeFile(const fs::path& path, const Bytes& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline Bytes readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::string digestOf(const Bytes& bytes) { return CryptoSession::sha256Hex(ByteView(bytes)); }

// Hands a file-transfer message to the manager as its owner would.
inline void deliver(FileTransferManager& manager, const ControlMessage& message) {
  EXPECT_TRUE(manager.handleMessage(message)) << "not a file-transfer message: " << message.typeName();
}

// Drops the test's reference and waits until the manager is gone: work it was doing (which holds it)
// may still report through the callbacks until then, so recorders must outlive this.
inline void release(std::shared_ptr<FileTransferManager>& manager) {
  std::weak_ptr<FileTransferManager> weak = manager;
  manager.reset();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!weak.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(weak.expired());
}

// What one manager sent and published, for assertions from the test thread.
class TransferRecorder {
 public:
  using Forward = std::function<void(const ControlMessage&)>;

  // Records the manager's messages and lists; `forward` (if set) gets each message as it would travel:
  // through its JSON text.
  void attach(FileTransferManager& manager, Forward forward = {}) {
    manager.onSendMessage = [this, forward](const ControlMessage& message) {
      const ControlMessage travelled = ControlMessage::fromJson(message.toJson());
      {
        std::lock_guard lock(mutex_);
        messages_.push_back(travelled);
      }
      changed_.notify_all();
      if (forward) forward(travelled);
    };
    manager.onTransfersChanged = [this](const std::vector<TransferItem>& items) {
      {
        std::lock_guard lock(mutex_);
        items_ = items;
        ++listChanges_;
        for (const auto& item : items) {
          auto& states = history_[item.id];
          if (states.empty() || !(states.back() == item)) states.push_back(item);
        }
      }
      changed_.notify_all();
    };
  }

  std::vector<ControlMessage> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  template <ControlKind K>
  std::vector<ControlMessage::PayloadOf<K>> sent() const {
    std::vector<ControlMessage::PayloadOf<K>> out;
    for (const auto& m : messages()) {
      if (const auto* p = m.getIf<K>()) out.push_back(*p);
    }
    return out;
  }
  std::vector<TransferItem> items() const {
    std::lock_guard lock(mutex_);
    return items_;
  }
  std::optional<TransferItem> item(const std::string& id) const {
    for (const auto& item : items()) {
      if (item.id == id) return item;
    }
    return std::nullopt;
  }
  // Every state an item went through, in order.
  std::vector<TransferItem> history(const std::string& id) const {
    std::lock_guard lock(mutex_);
    const auto found = history_.find(id);
    return found == history_.end() ? std::vector<TransferItem>{} : found->second;
  }
  int listChanges() const {
    std::lock_guard lock(mutex_);
    return listChanges_;
  }

  // Waits until `condition` (checked under the recorder's lock) holds; false after `timeout`.
  bool waitUntil(const std::function<bool()>& condition, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    // The condition reads through the accessors, which take the (recursive) lock again.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, condition);
  }
  bool waitForStatus(const std::string& id, TransferStatus status) {
    return waitUntil([&] {
      const auto found = item(id);
      return found && found->status == status;
    });
  }

 private:
  mutable std::recursive_mutex mutex_;
  std::condition_variable_any changed_;
  std::vector<ControlMessage> messages_;
  std::vector<TransferItem> items_;
  std::map<std::string, std::vector<TransferItem>> history_;
  int listChanges_ = 0;
};

}  // namespace kelvarin::testing
