/*
 * Starts a real pulseaudio process in a temporary folder, waits until its socket takes
 * connections, and then answers questions about it as an ordinary client. The constructor sets
 * PULSE_SERVER for the whole test process and the destructor puts the old value back, so objects
 * that overlap must end in reverse order of creation. Loading a module or listing names opens a
 * new connection, runs one operation to its end in the calling thread and closes again. No
 * connection is held between calls, and these queries throw when the server is gone.
 */
#include "PulseAudioServer.h"

#include <pulse/pulseaudio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kelvarin::testing {

namespace {

// At one probe per 10 ms this allows at most about 1500 probes before the start counts as failed.
constexpr auto kStartLimit = std::chrono::seconds(15);
constexpr auto kPollStep = std::chrono::milliseconds(10);

// Tests a real connect, as the socket's file can exist without anyone listening on it. Each probe
// closes its connection at once.
bool acceptsConnections(const std::string& socketPath) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The copy leaves the last byte of the zeroed array alone, so the path stays terminated. The
  // paths used here have 33 characters, far below the limit.
  socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
  const bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

// Gives an empty string when the file cannot be opened, so a server that died before logging still
// yields an error message.
std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

PulseAudioServer::PulseAudioServer() {
  char pattern[] = "/tmp/kelvarin-pulse-XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("sound server: cannot make a temporary folder");
  folder_ = pattern;
  namespace fs = std::filesystem;
  // Parents come first: create_directory makes one level only, so "runtime" must exist before
  // "runtime/pulse".
  for (const char* sub : {"home", "runtime", "runtime/pulse", "state"}) fs::create_directory(folder_ + "/" + sub);
  fs::permissions(folder_ + "/runtime", fs::perms::owner_all, fs::perm_options::replace);
  std::ofstream(folder_ + "/daemon.conf").flush();  // empty: the built-in defaults, nothing from /etc
  std::ofstream(folder_ + "/client.conf").flush();
  const std::string socketPath = folder_ + "/native";
  server_ = "unix:" + socketPath;
  const std::string logPath = folder_ + "/log";

  const std::vector<std::string> environment{
      "HOME=" + folder_ + "/home",
      "XDG_RUNTIME_DIR=" + folder_ + "/runtime",
      "XDG_CONFIG_HOME=" + folder_ + "/home/.config",
      "PULSE_RUNTIME_PATH=" + folder_ + "/runtime/pulse",
      "PULSE_STATE_PATH=" + folder_ + "/state",
      "PULSE_CONFIG=" + folder_ + "/daemon.conf",
      "PULSE_CLIENTCONFIG=" + folder_ + "/client.conf",
  };
  // Root may run a per-user server too (not --system, which is the shared system-wide mode); it only warns.
  daemon_ = spawnProcess("pulseaudio",
                         {"--daemonize=no", "-n", "--system=no", "--exit-idle-time=-1", "--use-pid-file=no",
                          "--no-cpu-limit=yes", "--realtime=no", "--high-priority=no", "--log-level=info",
                          "--log-target=file:" + logPath,
                          std::string("--load=module-null-sink sink_name=") + sinkName +
                              " sink_properties=device.description=Kelvarin-test-output",
                          "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socketPath},
                         "", false, environment);

  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (!acceptsConnections(socketPath)) {
    // Checking the process too makes a server that exits early fail at once, not after the full 15
    // s.
    if (!daemon_.running() || std::chrono::steady_clock::now() > deadline) {
      // The log is read before its folder goes. The cleanup is done by hand because a constructor
      // that throws never reaches the destructor.
      const std::string log = fileText(logPath);
      daemon_.stop();
      std::filesystem::remove_all(folder_);
      throw std::runtime_error("sound server: pulseaudio did not start (run scripts/setup); its log:\n" + log);
    }
    std::this_thread::sleep_for(kPollStep);
  }
  // Done only after a successful start, so a failed one leaves the variable untouched. An unset
  // variable stays distinct from one set to an empty value.
  if (const char* previous = std::getenv("PULSE_SERVER")) previousServer_ = previous;
  setenv("PULSE_SERVER", server_.c_str(), 1);
}

PulseAudioServer::~PulseAudioServer() {
  if (previousServer_) {
    setenv("PULSE_SERVER", previousServer_->c_str(), 1);
  } else {
    unsetenv("PULSE_SERVER");
  }
  daemon_.stop();
  std::error_code ignored;
  // The error_code form reports a failed removal without throwing, which would end the program in
  // a destructor.
  std::filesystem::remove_all(folder_, ignored);
}

std::vector<std::string> PulseAudioServer::environment() const { return {"PULSE_SERVER=" + server_}; }

// The folder and PULSE_SERVER stay until destruction, so clients keep pointing at a server that no
// longer answers.
void PulseAudioServer::kill() { daemon_.stop(); }

// ---- Queries ----------------------------------------------------------------------------------------

namespace {

// A blocking connection for one query: runs its own main loop until the query's callback says it is done.
class Query {
 public:
  explicit Query(const std::string& server) : loop_(pa_mainloop_new()) {
    context_ = pa_context_new(pa_mainloop_get_api(loop_), "kelvarin-test-query");
    // Without autospawn, a dead server shows up as a failure; the library may not start another in
    // its place.
    if (!context_ || pa_context_connect(context_, server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      fail("pa_context_connect");
    }
    // Connecting is asynchronous: each blocking iteration handles events that move the state on,
    // until it is ready or has failed or terminated.
    while (pa_context_get_state(context_) != PA_CONTEXT_READY) {
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) fail("pa_context_connect");
      pa_mainloop_iterate(loop_, 1, nullptr);
    }
  }
  ~Query() {
    if (context_) {
      // The context uses the loop's API, so it is released before the loop.
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    pa_mainloop_free(loop_);
  }

  pa_context* context() { return context_; }
  // Takes over the caller's reference to the operation. A null operation means the request could
  // not be issued. The wait ends on completion or cancellation, so a caller that needs a result
  // must check it, as loadModule does.
  void run(pa_operation* operation, const char* step) {
    if (!operation) fail(step);
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_mainloop_iterate(loop_, 1, nullptr);
    pa_operation_unref(operation);
  }
  [[noreturn]] void fail(const char* step) {
    throw std::runtime_error(std::string("sound server: ") + step + " failed: " +
                             pa_strerror(context_ ? pa_context_errno(context_) : PA_ERR_UNKNOWN));
  }

 private:
  pa_mainloop* loop_;
  pa_context* context_ = nullptr;
};

// The names of one kind of server object (modules, sinks, sources), in the server's order.
template <typename Info>
std::vector<std::string> listNames(const std::string& server,
                                   pa_operation* (*list)(pa_context*, void (*)(pa_context*, const Info*, int, void*), void*),
                                   const char* step) {
  Query query(server);
  std::vector<std::string> names;
  // Called once per object with eol 0, then once more with a nonzero eol and no object. It
  // captures nothing, so it converts to a C function pointer and reaches the vector through
  // userdata.
  auto add = [](pa_context*, const Info* info, int eol, void* userdata) {
    if (eol == 0 && info && info->name) static_cast<std::vector<std::string>*>(userdata)->emplace_back(info->name);
  };
  query.run(list(query.context(), add, &names), step);
  return names;
}

}  // namespace

std::uint32_t PulseAudioServer::loadModule(const std::string& name, const std::string& arguments) {
  Query query(server_);
  // This value survives if the callback never runs, and the library also passes it when loading
  // fails, so one check below covers both.
  std::uint32_t index = PA_INVALID_INDEX;
  query.run(pa_context_load_module(
                query.context(), name.c_str(), arguments.c_str(),
                [](pa_context*, std::uint32_t idx, void* userdata) { *static_cast<std::uint32_t*>(userdata) = idx; },
                &index),
            "pa_context_load_module");
  if (index == PA_INVALID_INDEX) query.fail("pa_context_load_module");
  return index;
}

std::vector<std::string> PulseAudioServer::modules() const {
  return listNames<pa_module_info>(server_, &pa_context_get_module_info_list, "pa_context_get_module_info_list");
}

std::vector<std::string> PulseAudioServer::sinks() const {
  return listNames<pa_sink_info>(server_, &pa_context_get_sink_info_list, "pa_context_get_sink_info_list");
}

std::vector<std::string> PulseAudioServer::sources() const {
  return listNames<pa_source_info>(server_, &pa_context_get_source_info_list, "pa_context_get_source_info_list");
}

// Several streams may share a name; duplicates are kept, so the size counts the named streams.
std::vector<std::string> PulseAudioServer::playbackStreams() const {
  return listNames<pa_sink_input_info>(server_, &pa_context_get_sink_input_info_list,
                                       "pa_context_get_sink_input_info_list");
}

std::vector<std::string> PulseAudioServer::recordStreams() const {
  return listNames<pa_source_output_info>(server_, &pa_context_get_source_output_info_list,
                                          "pa_context_get_source_output_info_list");
}

}  // namespace kelvarin::testing
