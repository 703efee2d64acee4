/*
 * Tells whether the sound server offers a microphone and echo cancellation, and opens the
 * recording itself. The two queries share one cached connection under mutex_ and block the caller
 * until callbacks on the connection's thread have filled local variables. Starting takes neither
 * that lock nor that connection: it turns the request into a PulseRecordSpec, and the stream
 * connects for itself. None of the three calls needs another to have been made first.
 */
#include "KelvarinPlatform/Linux/PulseMicrophoneSource.h"

#include <set>
#include <vector>

#include "KelvarinPlatform/Linux/PulseConnection.h"
#include "KelvarinPlatform/Linux/PulseRecordStream.h"

namespace kelvarin::platform {

namespace {

constexpr const char* kStreamName = "Microphone";
// The modules that turn a stream's wish for echo cancellation into a canceller in front of it.
constexpr const char* kHeuristicsModule = "module-filter-heuristics";
constexpr const char* kFilterModule = "module-filter-apply";

}  // namespace

PulseMicrophoneSource::PulseMicrophoneSource(std::string server, std::string applicationName)
    : server_(std::move(server)), applicationName_(std::move(applicationName)) {}

PulseMicrophoneSource::~PulseMicrophoneSource() = default;

// Callers hold mutex_. Moving connection_ out leaves it empty if connecting throws, so the next
// query starts afresh rather than from a broken connection.
PulseConnection& PulseMicrophoneSource::connection() {
  connection_ = PulseConnection::reuseOrConnect(std::move(connection_), server_, applicationName_);
  return *connection_;
}

void PulseMicrophoneSource::checkVoiceProcessing() {
  std::lock_guard lock(mutex_);
  std::set<std::string> loaded;
  try {
    PulseConnection& server = connection();
    PulseConnection::Locked locked(server);
    auto collect = [](pa_context*, const pa_module_info* info, int eol, void* userdata) {
      auto* context = static_cast<std::pair<std::set<std::string>*, PulseConnection*>*>(userdata);
      // eol is 0 for each module, positive at the end of the list and negative on an error; either
      // nonzero value wakes the waiting thread.
      if (eol == 0 && info && info->name) context->first->insert(info->name);
      if (eol != 0) context->second->signal();
    };
    std::pair<std::set<std::string>*, PulseConnection*> context{&loaded, &server};
    server.awaitOperation("pa_context_get_module_info_list",
                          pa_context_get_module_info_list(server.context(), collect, &context));
  } catch (const PulseConnection::Error& error) {
    throw AudioSourceError(error.what());
  }
  std::vector<std::string> missing;
  for (const char* module : {kHeuristicsModule, kFilterModule}) {
    if (!loaded.count(module)) missing.emplace_back(module);
  }
  if (missing.empty()) return;
  std::string text = "the sound server has not loaded " + missing.front();
  if (missing.size() > 1) text += " and " + missing.back();
  throw AudioSourceError(text);
}

std::optional<AudioFormat> PulseMicrophoneSource::inputFormat() {
  std::lock_guard lock(mutex_);
  try {
    PulseConnection& server = connection();
    PulseConnection::Locked locked(server);
    struct Query {
      PulseConnection* server;
      std::string defaultSource;
      bool found = false;
    } query{&server};
    auto serverInfo = [](pa_context*, const pa_server_info* info, void* userdata) {
      auto* q = static_cast<Query*>(userdata);
      // The name is copied because info is valid only during the callback.
      if (info && info->default_source_name) q->defaultSource = info->default_source_name;
      q->server->signal();
    };
    server.awaitOperation("pa_context_get_server_info", pa_context_get_server_info(server.context(), serverInfo, &query));
    if (query.defaultSource.empty()) return std::nullopt;
    auto sourceInfo = [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
      auto* q = static_cast<Query*>(userdata);
      // An unknown name brings no entry, only a nonzero eol, so found stays false and the result
      // is no microphone.
      if (eol == 0 && info) q->found = true;
      if (eol != 0) q->server->signal();
    };
    server.awaitOperation(
        "pa_context_get_source_info_by_name",
        pa_context_get_source_info_by_name(server.context(), query.defaultSource.c_str(), sourceInfo, &query));
    if (!query.found) return std::nullopt;
  } catch (const PulseConnection::Error&) {
    return std::nullopt;  // no server: no microphone
  }
  return AudioFormat{AudioSampleFormat::float32, sampleRate, channels};
}

std::shared_ptr<AudioStream> PulseMicrophoneSource::start(const AudioInputSpec& spec, SerialQueue& queue,
                                                          BufferHandler onBuffer, StopHandler onStopped) {
  PulseRecordSpec record;
  record.server = server_;
  record.applicationName = applicationName_;
  record.device = "@DEFAULT_SOURCE@";
  record.streamName = kStreamName;
  record.sampleRate = spec.format.sampleRate;
  record.channels = spec.format.channels;
  // This is only a request: start does not look whether the modules are loaded, which is what
  // checkVoiceProcessing answers.
  if (spec.voiceProcessing) record.properties.emplace_back("filter.want", "echo-cancel");
  // The fallback rate keeps the division below from dividing by zero. Multiplying first, in 64
  // bits, preserves precision: 960 frames at 48000 Hz give 960 * 1,000,000 / 48000 = 20000
  // microseconds.
  const int rate = spec.format.sampleRate > 0 ? spec.format.sampleRate : sampleRate;
  record.fragmentMicros = static_cast<std::uint64_t>(std::max(spec.framesPerBuffer, 1)) * 1'000'000 /
                          static_cast<std::uint64_t>(rate);
  return PulseRecordStream::open(record, queue, std::move(onBuffer), std::move(onStopped));
}

}  // namespace kelvarin::platform
