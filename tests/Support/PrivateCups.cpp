/*
 * Runs a CUPS scheduler entirely from a temporary folder and records what it prints. The
 * constructor lays out the folders, writes a back end script and the two configuration files,
 * starts cupsd, waits until it answers and then adds the printer. Each printed job leaves files
 * named job-<id>.<part> in "out", and job() collects them once the ".done" marker is there.
 * CUPS_SERVER is what leads the command-line tools to this scheduler, so it has to be set before
 * they run.
 */
#include "PrivateCups.h"

#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "KelvarinPlatform/ProcessRunner.h"
#include "TestFiles.h"

namespace kelvarin::testing {

namespace {

namespace fs = std::filesystem;
using platform::ProcessRunner;

fs::path makeFolder(const std::string& prefix) { return makeTemporaryFolder(prefix); }
std::string readText(const fs::path& path) { return readWholeFile(path); }

}  // namespace

PrivateCups::PrivateCups() : folder_(makeFolder("kelvarin-cups")) {
  // The lp user must be able to pass through this folder to reach "out" and "tmp" below it.
  fs::permissions(folder_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  for (const char* sub : {"serverbin/backend", "out", "spool", "cache", "state", "tmp", "log"}) {
    fs::create_directories(folder_ / sub);
  }
  // The back end runs as the lp user: it must reach and write the output folder.
  fs::permissions(folder_ / "out", fs::perms::all);
  // Everyone may create files here, while the sticky bit keeps users from deleting each other's.
  fs::permissions(folder_ / "tmp", fs::perms::all | fs::perms::sticky_bit);
  // ServerBin points at our folder, so the system's helpers are linked into it, as far as they
  // exist. "backend" is a real folder instead, which leaves kvcapture as the only back end.
  for (const char* sub : {"daemon", "notifier", "filter", "cgi-bin", "monitor", "driver"}) {
    if (fs::exists(fs::path("/usr/lib/cups") / sub)) {
      fs::create_directory_symlink(fs::path("/usr/lib/cups") / sub, folder_ / "serverbin" / sub);
    }
  }
  // CUPS calls a back end without arguments to list devices, and otherwise with job id, user,
  // title, copies, options and perhaps a file; without the file, the data comes on stdin. With the
  // URI "kvcapture:/x/out", job 1 goes to /x/out/job-1.data and its siblings. The marker is
  // touched last, so whoever sees it finds the other files complete.
  const fs::path backend = folder_ / "serverbin" / "backend" / "kvcapture";
  std::ofstream(backend)
      << "#!/bin/sh\n"
      << "if [ $# -eq 0 ]; then echo 'direct kvcapture \"Unknown\" \"Kelvarin capture\"'; exit 0; fi\n"
      << "out=\"${DEVICE_URI#kvcapture:}\"\n"
      << "if [ -n \"$6\" ]; then cp \"$6\" \"$out/job-$1.data\"; else cat > \"$out/job-$1.data\"; fi\n"
      << "printf '%s' \"$3\" > \"$out/job-$1.title\"\n"
      << "printf '%s' \"$4\" > \"$out/job-$1.copies\"\n"
      << "printf '%s' \"$5\" > \"$out/job-$1.options\"\n"
      << "printf '%s' \"$CONTENT_TYPE\" > \"$out/job-$1.type\"\n"
      << "touch \"$out/job-$1.done\"\n";
  // Access for others also matters to CUPS: it would run a back end reserved to its owner as root
  // instead of lp.
  fs::permissions(backend, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  socket_ = (folder_ / "cups.sock").string();
  std::ofstream(folder_ / "cupsd.conf") << "Listen " << socket_ << "\nWebInterface No\nBrowsing No\n"
                                        << "DefaultAuthType None\nLogLevel warn\n"
                                        << "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n";
  // What the scheduler writes stays below folder_; only DataDir is the system's.
  std::ofstream(folder_ / "cups-files.conf")
      << "ServerRoot " << folder_.string() << "\nRequestRoot " << (folder_ / "spool").string() << "\nCacheDir "
      << (folder_ / "cache").string() << "\nStateDir " << (folder_ / "state").string() << "\nTempDir "
      << (folder_ / "tmp").string() << "\nAccessLog " << (folder_ / "log/access_log").string() << "\nErrorLog "
      << (folder_ / "log/error_log").string() << "\nPageLog " << (folder_ / "log/page_log").string()
      << "\nServerBin " << (folder_ / "serverbin").string() << "\nDataDir /usr/share/cups\n"
      << "User lp\nGroup lp\nSystemGroup root\n";
  // With -f cupsd stays in the foreground, so daemon_ is the scheduler itself and stopping it ends
  // the service.
  daemon_ = testing::spawnProcess("/usr/sbin/cupsd",
                                  {"-f", "-c", (folder_ / "cupsd.conf").string(), "-s",
                                   (folder_ / "cups-files.conf").string()},
                                  "", false);
  // An unset variable stays nullopt, so the destructor can tell it from one set to an empty
  // string.
  if (const char* previous = std::getenv("CUPS_SERVER")) previousServer_ = previous;
  // A value that begins with a slash is taken by CUPS as a domain socket path.
  setenv("CUPS_SERVER", socket_.c_str(), 1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The text is what counts here, asked again every 20 ms for up to 30 s.
  while (ProcessRunner::run("/usr/bin/lpstat", {"-r"}).standardOutput.find("scheduler is running") ==
         std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("cupsd did not start: " + log());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The order matters: a printer must exist before -d can make it the default. After -p, -E
  // enables it and lets it accept jobs; the raw model leaves the data unfiltered.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"-p", "kvtest", "-E", "-v", "kvcapture:" + (folder_ / "out").string(), "-m", "raw"},
        std::vector<std::string>{"-d", "kvtest"}}) {
    const auto added = ProcessRunner::run("/usr/sbin/lpadmin", arguments);
    if (added.exitStatus != 0) throw std::runtime_error("lpadmin failed: " + added.standardError);
  }
}

PrivateCups::~PrivateCups() {
  // Stopped first, because the scheduler still writes into the folder removed below.
  daemon_.stop();
  if (previousServer_) setenv("CUPS_SERVER", previousServer_->c_str(), 1);
  else unsetenv("CUPS_SERVER");
  std::error_code ignored;
  // Removes the links under "serverbin" without following them, so the system's CUPS files stay.
  fs::remove_all(folder_, ignored);
}

// What the back end kept of job `id` once it is done with it.
std::map<std::string, std::string> PrivateCups::job(const std::string& id) const {
  const fs::path out = folder_ / "out";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(out / ("job-" + id + ".done"))) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("job " + id + " not printed: " + log());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Reading leaves the files in place, so the same job can be asked for again.
  std::map<std::string, std::string> kept;
  for (const char* part : {"data", "title", "copies", "options", "type"}) {
    kept[part] = readText(out / ("job-" + id + "." + part));
  }
  return kept;
}

std::string PrivateCups::log() const { return readText(folder_ / "log/error_log"); }

}  // namespace kelvarin::testing
