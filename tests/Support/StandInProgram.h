#pragma once

// A program a test has another program start (an app to launch, a folder opener on PATH): a shell script
// that writes its process ID to a file and then becomes `sleep`, so it keeps whatever descriptors it was
// started with for the test to look at from outside. The test kills it by that process ID at the end.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "Support/Eventually.h"
#include "Support/TestFiles.h"

namespace kelvarin::testing {

class StandInProgram {
 public:
  // Writes the script to `folder / name`, executable.
  StandInProgram(const std::filesystem::path& folder, const std::string& name)
      : path_(folder / name), pidFile_(folder / (name + ".pid")) {
    std::ofstream(path_) << "#!/bin/sh\necho $$ > '" << pidFile_.string() << ".tmp'\n"
                         << "mv '" << pidFile_.string() << ".tmp' '" << pidFile_.string() << "'\n"
                         << "exec sleep 600\n";
    ::chmod(path_.c_str(), 0755);
  }
  ~StandInProgram() {
    if (pid_) ::kill(*pid_, SIGKILL);
  }
  StandInProgram(const StandInProgram&) = delete;
  StandInProgram& operator=(const StandInProgram&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Whether it started, became `sleep` and is asleep in it within `limit`: right after the exec the loader
  // still holds the libraries it maps open, so the descriptors are the program's own only once it sleeps.
  bool waitUntilRunning(std::chrono::milliseconds limit) {
    return test::eventually(
        [&] {
          if (!pid_) {
            std::ifstream in(pidFile_);
            pid_t pid = 0;
            if (!(in >> pid) || pid <= 0) return false;
            pid_ = pid;
          }
          std::ifstream comm("/proc/" + std::to_string(*pid_) + "/comm");
          std::string name;
          if (!std::getline(comm, name) || name != "sleep") return false;
          const auto fields = processStatFields(*pid_);
          return !fields.empty() && fields[0] == "S";  // asleep in its wait
        },
        limit, std::chrono::milliseconds(20));
  }

  // Its open descriptors and what each is ("socket:[…]", a path), read from /proc.
  std::map<int, std::string> descriptors() const {
    std::map<int, std::string> open;
    if (!pid_) return open;
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(*pid_) + "/fd", error), end;
         !error && it != end; it.increment(error)) {
      std::error_code ignored;
      open[std::stoi(it->path().filename().string())] = std::filesystem::read_symlink(it->path(), ignored).string();
    }
    return open;
  }

  // Those above standard error, one "n -> what" a line.
  std::string describeBeyondStandardStreams() const {
    std::string text;
    for (const auto& [fd, what] : descriptors()) {
      if (fd > 2) text += std::to_string(fd) + " -> " + what + "\n";
    }
    return text;
  }

 private:
  std::filesystem::path path_;
  std::filesystem::path pidFile_;
  std::optional<pid_t> pid_;
};

}  // namespace kelvarin::testing
