#pragma once

// Points one standard descriptor (standard output, standard error) at a temporary file for the life of
// the object, so a test can read what the program's log wrote.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace kelvarin::test {

class CapturedDescriptor {
 public:
  explicit CapturedDescriptor(int fd) : fd_(fd), path_(tempPath()) {
    std::fflush(stdout);
    saved_ = ::dup(fd_);
    const int file = ::open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    ::dup2(file, fd_);
    ::close(file);
  }
  ~CapturedDescriptor() {
    restore();
    ::unlink(path_.c_str());
  }
  CapturedDescriptor(const CapturedDescriptor&) = delete;
  CapturedDescriptor& operator=(const CapturedDescriptor&) = delete;

  // What has reached the descriptor so far (without flushing any stdio buffer).
  std::string contents() const {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // How many bytes have reached it so far.
  std::size_t size() const {
    std::ifstream in(path_, std::ios::ate | std::ios::binary);
    return in ? static_cast<std::size_t>(in.tellg()) : 0;
  }
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  static std::string tempPath() {
    char name[] = "/tmp/kelvarin-log-XXXXXX";
    const int fd = ::mkstemp(name);
    ::close(fd);
    return name;
  }
  int fd_;
  std::string path_;
  int saved_ = -1;
};

}  // namespace kelvarin::test
