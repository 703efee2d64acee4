#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "DesktopEnvironment.h"

namespace kelvarin::testing {

// A private CUPS scheduler on a socket of its own, with one raw printer "kvtest" (the default) whose back
// end keeps each job's bytes, title, copies, options and type. CUPS_SERVER points at it while the object
// lives, in this process and in the programs it starts. Needs root (the scheduler runs its back end as lp).
class PrivateCups {
 public:
  // Throws std::runtime_error when the scheduler or its printer cannot be set up.
  PrivateCups();
  ~PrivateCups();
  PrivateCups(const PrivateCups&) = delete;
  PrivateCups& operator=(const PrivateCups&) = delete;

  // What the back end kept of job `id` ("1", "2", …) once it is done with it: "data", "title", "copies",
  // "options" and "type". Waits up to 30 s; throws std::runtime_error when the job never comes.
  std::map<std::string, std::string> job(const std::string& id) const;
  std::string log() const;

 private:
  std::filesystem::path folder_;
  std::string socket_;
  ChildProcess daemon_;
  std::optional<std::string> previousServer_;
};

}  // namespace kelvarin::testing
