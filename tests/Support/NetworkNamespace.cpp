/*
 * Keeps tests that change interfaces inside a network namespace of their own. Everything rests on
 * isPrivate(), which compares this process's namespace with those of its ancestors; prepare() and
 * the VethPair constructor both throw when it says no, so neither changes an interface first.
 * Interface changes go through ip(), which runs the iproute2 program and turns a failure into an
 * exception, except for loopback, which prepare() raises by ioctl.
 */
#include "NetworkNamespace.h"

#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <stdexcept>

namespace kelvarin::testing {
namespace NetworkNamespace {
namespace {

std::optional<ino_t> namespaceOf(const std::string& path) {
  // stat follows the /proc link to the namespace itself, so two processes in the same namespace
  // give the same inode number.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return info.st_ino;
}

std::optional<pid_t> parentOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The number follows a tab, which stol skips: "PPid:\t200" gives 200.
    if (line.rfind("PPid:", 0) == 0) return static_cast<pid_t>(std::stol(line.substr(5)));
  }
  return std::nullopt;
}

}  // namespace

// `unshare -n <binary>` replaces itself with the binary, so some process that started us (ctest, a shell,
// a debugger's parent) is still in the namespace we left.
bool isPrivate() {
  const auto own = namespaceOf("/proc/self/ns/net");
  if (!own) throw std::runtime_error("cannot tell which network namespace this is");
  // Climbs from parent to parent and stops before process 1, at parent 0 or when a status file
  // cannot be read. If we are 300, started by 200, and the two inodes differ, the first step
  // already answers true.
  for (auto pid = parentOf(::getpid()); pid && *pid > 1; pid = parentOf(*pid)) {
    // An ancestor whose namespace cannot be read proves nothing, so it is passed over.
    const auto theirs = namespaceOf("/proc/" + std::to_string(*pid) + "/ns/net");
    if (theirs && *theirs != *own) return true;
  }
  return false;
}

void prepare() {
  if (!isPrivate()) {
    throw std::runtime_error("this test changes network interfaces and binds fixed ports: run it in a private "
                             "network namespace (unshare -n <binary>, as CTest does)");
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("no socket for interface control");
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  // SIOCSIFFLAGS replaces the whole flag word, so the present flags are read first and IFF_UP is
  // added to them.
  const bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                  (request.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &request) == 0);
  ::close(fd);
  if (!ok) throw std::runtime_error("cannot bring loopback up");
}

void ip(const std::vector<std::string>& arguments) {
  int output[2];
  // Close-on-exec keeps the pipe's own descriptors out of `ip`; the copies dup2 makes on stdout
  // and stderr do not inherit the flag.
  if (::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> words{"ip"};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // argv points into the strings of `words`, so `words` must not change between here and the exec.
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(output[1], STDOUT_FILENO);
    ::dup2(output[1], STDERR_FILENO);
    ::execvp("ip", argv.data());
    ::_exit(127);
  }
  ::close(output[1]);
  // Read to the end before waiting: a child with more output than the pipe holds would block, and
  // waitpid with it. The end only comes because our copy of the write end is closed.
  std::string text;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(output[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  ::close(output[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Also covers a child killed by a signal and the 127 of a failed exec, where `text` is empty.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string command;
    for (const auto& word : words) command += word + " ";
    throw std::runtime_error("'" + command + "' failed: " + text + " (is iproute2 installed? run scripts/setup)");
  }
}

}  // namespace NetworkNamespace

VethPair::VethPair(std::string first, std::string second) : first_(std::move(first)), second_(std::move(second)) {
  if (!NetworkNamespace::isPrivate()) throw std::runtime_error("a veth pair is only made in a private namespace");
  NetworkNamespace::ip({"link", "add", first_, "type", "veth", "peer", "name", second_});
  NetworkNamespace::ip({"link", "set", first_, "up"});
  NetworkNamespace::ip({"link", "set", second_, "up"});
}

// Deleting one end of a veth pair removes its peer too, so naming the first is enough.
VethPair::~VethPair() {
  try {
    NetworkNamespace::ip({"link", "del", first_});
  } catch (const std::exception&) {
    // The namespace goes with the process anyway.
  }
}

void VethPair::addAddress(const std::string& interface, const std::string& cidr) {
  NetworkNamespace::ip({"addr", "add", cidr, "dev", interface});
}

}  // namespace kelvarin::testing
