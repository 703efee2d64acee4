/*
 * Prints a document by writing it to a temporary folder and running the spooler command on it. The
 * request passes through name cleaning, file creation, argument building and the process run, and
 * any failure on the way becomes a refused result carrying an error text. The folder and file
 * belong to a local object whose destructor removes them on every return path, after the spooler
 * run is over. No state is kept between jobs.
 */
#include "KelvarinCore/RemotePrintManager.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "KelvarinPlatform/ProcessRunner.h"
#include "KelvarinProtocol/Text.h"

namespace kelvarin {

namespace fs = std::filesystem;

namespace {

std::string describe(int error) { return std::system_category().message(error); }

PrintJobResult refused(const PrintJobRequest& request, std::string error) {
  return PrintJobResult{.jobID = request.jobID, .accepted = false, .error = std::move(error)};
}

// The job's private folder and file, removed when the job is done whatever happened.
struct JobFiles {
  fs::path folder;
  fs::path document;
  // The file goes first because rmdir removes only an empty folder. An empty path means that step
  // was never reached.
  ~JobFiles() {
    if (!document.empty()) unlink(document.c_str());
    if (!folder.empty()) rmdir(folder.c_str());
  }
};

// Writes the document; returns 0 or the errno.
int writeDocument(const fs::path& path, const Bytes& data) {
  // O_EXCL makes the open fail if anything already has this name, a symbolic link included, and
  // mode 0600 keeps the document readable by its owner only.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  const std::uint8_t* next = data.data();
  std::size_t left = data.size();
  // write() may take fewer bytes than asked, so the loop goes on from where it stopped; a call
  // interrupted by a signal is simply repeated.
  while (left > 0) {
    const ssize_t n = ::write(fd, next, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close() may overwrite errno.
      const int error = errno;
      close(fd);
      return error;
    }
    next += n;
    left -= static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  return close(fd) == 0 ? 0 : errno;
}

}  // namespace

// Also decides the document format given to the spooler. The match ignores ASCII case and looks
// anywhere in the type: "Application/PDF" gives pdf, while "text/plain" gives txt.
std::string RemotePrintManager::fileExtension(std::string_view mimeType) {
  std::string lower(mimeType);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : static_cast<char>(c);
  });
  return lower.find("pdf") != std::string::npos ? "pdf" : "txt";
}

// Makes the ID usable as part of a single file name: a slash would otherwise start another path
// component, and a zero byte would end the C string early.
std::string RemotePrintManager::cleanedJobID(std::string_view jobID) {
  std::string cleaned(jobID);
  for (char& c : cleaned) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/' || byte < 0x20 || byte == 0x7F) c = '_';
  }
  if (cleaned.size() <= maxJobIDBytes) return cleaned;
  // Steps back while the first byte cut off is a UTF-8 continuation byte, so no character is
  // split. If the limit were 10 and a three-byte character filled bytes 8 to 10, the cut would
  // move to 8.
  std::size_t end = maxJobIDBytes;
  while (end > 0 && (static_cast<unsigned char>(cleaned[end]) & 0xC0) == 0x80) --end;
  return cleaned.substr(0, end);
}

// The file path comes after all options. Three copies of a duplex PDF give -n 3, -t with the name,
// -o with the sides, -o with the format, then the path; a copy count below 2 is sent as 1.
std::vector<std::string> RemotePrintManager::spoolerArguments(const PrintJobRequest& request, const fs::path& document) {
  std::vector<std::string> arguments = {"-n", std::to_string(request.copies < 2 ? 1 : request.copies), "-t",
                                        request.documentName.str()};
  if (request.duplex) {
    arguments.push_back("-o");
    arguments.push_back("sides=two-sided-long-edge");
  }
  arguments.push_back("-o");
  arguments.push_back(fileExtension(request.mimeType.str()) == "pdf" ? "document-format=application/pdf"
                                                                     : "document-format=text/plain");
  arguments.push_back(document.string());
  return arguments;
}

PrintJobResult RemotePrintManager::executePrintJob(const PrintJobRequest& request) {
  return executePrintJob(request, fs::path(defaultSpoolerPath));
}

PrintJobResult RemotePrintManager::executePrintJob(const PrintJobRequest& request, const fs::path& spoolerPath,
                                                   const std::optional<fs::path>& temporaryDirectory,
                                                   const Limits& limits) {
  fs::path base;
  if (temporaryDirectory) {
    base = *temporaryDirectory;
  } else {
    std::error_code error;
    base = fs::temp_directory_path(error);
    if (error) return refused(request, error.message());
  }

  JobFiles files;
  std::string folderTemplate = (base / "kelvarin_print_XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place and creates the folder for its owner only. The path is
  // handed to the cleanup object after success, so a failed call leaves nothing to remove.
  if (!mkdtemp(folderTemplate.data())) return refused(request, describe(errno));
  files.folder = folderTemplate;
  const fs::path document =
      files.folder / ("kelvarin_print_" + cleanedJobID(request.jobID.str()) + "." + fileExtension(request.mimeType.str()));
  // Recorded before writing, so that a partly written file is removed as well.
  files.document = document;
  if (const int error = writeDocument(document, request.data); error != 0) return refused(request, describe(error));

  platform::ProcessOutput output;
  try {
    output = platform::ProcessRunner::run(spoolerPath, spoolerArguments(request, document),
                                          {.timeout = limits.timeLimit, .abandon = limits.abandon});
  } catch (const std::system_error& failure) {
    return refused(request, failure.code().message());
  }
  // Checked ahead of the timeout and exit status, so a stopped job is reported as stopped whatever
  // the process returned.
  if (limits.abandon && *limits.abandon) return refused(request, "printing was stopped");
  if (output.timedOut) {
    return refused(request, "lp did not finish within " +
                                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limits.timeLimit).count()) +
                                " s");
  }

  // The spooler's own message becomes the error, but only as valid UTF-8; otherwise the exit
  // status stands in for it.
  if (output.exitStatus != 0) {
    if (!isValidUTF8(output.standardError)) return refused(request, "lp exited with " + std::to_string(output.exitStatus));
    return refused(request, std::string(trimmedWhitespace(output.standardError)));
  }
  const std::string printer = isValidUTF8(output.standardOutput) ? std::string(trimmedWhitespace(output.standardOutput))
                                                                  : std::string(unnamedPrinter);
  return PrintJobResult{.jobID = request.jobID, .accepted = true, .printerName = printer};
}

}  // namespace kelvarin
