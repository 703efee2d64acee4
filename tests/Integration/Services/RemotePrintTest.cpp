// Remote printing through a stand-in for `lp` that records what it was given, and through the real `lp`
// into a private CUPS server whose only printer is a back end that keeps what it receives.

#include "KelvarinCore/RemotePrintManager.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "DesktopEnvironment.h"
#include "PrivateCups.h"
#include "TestFiles.h"
#include "KelvarinPlatform/ProcessRunner.h"

namespace kelvarin {
namespace {

namespace fs = std::filesystem;
using platform::ProcessRunner;

fs::path makeFolder(const std::string& prefix) { return testing::makeTemporaryFolder(prefix); }
std::string readText(const fs::path& path) { return testing::readWholeFile(path); }

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A stand-in `lp`: records its arguments (NUL-separated), the document's bytes, and the modes of the
// document and its folder, then prints the given output and exits with the given status.
class StubSpooler {
 public:
  StubSpooler() : folder_(makeFolder("kelvarin-lp")) {}
  // The error_code overload keeps a failed removal from throwing out of the destructor, which
  // would end the whole test program.
  ~StubSpooler() {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  // `stdoutCommand` and `stderrCommand` are shell commands whose output goes to the stream.
  fs::path script(const std::string& stdoutCommand, const std::string& stderrCommand, int status) const {
    // The script always has the same path, so calling this again replaces the earlier script. The
    // table test below relies on that to get new behaviour for each case.
    const fs::path path = folder_ / "lp";
    std::ofstream out(path);
    // The loop over the arguments leaves the last one in `last`, which is where the document's
    // path is expected. The copy and both modes must be taken while the script runs, because the
    // document and its folder are gone once the job returns.
    out << "#!/bin/sh\n"
        << "rec=" << folder_.string() << "\n"
        << "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$rec/args\"\n"
        << "for a in \"$@\"; do last=$a; done\n"
        << "cp \"$last\" \"$rec/document\"\n"
        << "stat -c %a \"$last\" > \"$rec/document-mode\"\n"
        << "stat -c %a \"$(dirname \"$last\")\" > \"$rec/folder-mode\"\n"
        << "(" << stdoutCommand << ")\n"
        << "(" << stderrCommand << ") >&2\n"
        << "exit " << status << "\n";
    // Closing writes out the buffered text and gives up the write handle; Linux refuses to execute
    // a file that is still open for writing.
    out.close();
    // Grants the execute bit, which a newly created file does not have.
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  // Each argument was written with a NUL after it, so "-n", "1" is stored as `-n\0` `1\0` and
  // splits into exactly two entries with no empty one at the end. NUL is a sound separator because
  // no argument can contain it, while spaces and newlines can occur.
  std::vector<std::string> arguments() const {
    std::vector<std::string> list;
    std::istringstream in(readText(folder_ / "args"));
    for (std::string a; std::getline(in, a, '\0');) list.push_back(a);
    return list;
  }
  const fs::path& folder() const { return folder_; }

 private:
  // Holds the script and, after a run, the files args, document, document-mode and folder-mode.
  // Every run overwrites those four, so read them before starting the next job.
  fs::path folder_;
};

PrintJobRequest request(std::string jobID = "job-1", std::string mimeType = "application/pdf", std::int64_t copies = 1,
                        bool duplex = false) {
  return PrintJobRequest{.jobID = jobID,
                         .documentName = "Quarterly report",
                         .mimeType = mimeType,
                         .copies = copies,
                         .duplex = duplex,
                         .data = bytes("%PDF-1.4 pretend")};
}

TEST(RemotePrintTest, ArgumentsNamesAndTheDocumentReachTheSpooler) {
  StubSpooler stub;
  const fs::path lp = stub.script("echo 'request id is kvtest-7 (1 file(s))'", "true", 0);
  struct Case {
    std::string jobID, mimeType;
    std::int64_t copies;
    bool duplex;
    std::string copiesArgument, fileName;
  };
  // Slashes and control characters in the job ID become underscores in the file name, and the MIME
  // type is matched without regard to case. A type that is neither PDF nor text still gets .txt,
  // and copies of 0 or -5 are raised to 1. In the last case the ID has 7 + 200 characters; the
  // name keeps `bad_id_` (7) and 121 of the x's, so 128 in all.
  const std::vector<Case> cases = {
      {"a/b/c", "application/PDF", 0, false, "1", "kelvarin_print_a_b_c.pdf"},
      {"j2", "text/plain", 1, true, "1", "kelvarin_print_j2.txt"},
      {"j3", "image/png", -5, false, "1", "kelvarin_print_j3.txt"},
      {"j4", "application/x-pdf", 3, true, "3", "kelvarin_print_j4.pdf"},
      {std::string("bad\nid\x7f") + std::string(200, 'x'), "application/pdf", 2, false, "2",
       "kelvarin_print_bad_id_" + std::string(121, 'x') + ".pdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.jobID);
    const auto result = RemotePrintManager::executePrintJob(request(c.jobID, c.mimeType, c.copies, c.duplex), lp);
    EXPECT_TRUE(result.accepted);
    // The result carries the caller's ID unchanged; only the file name uses the cleaned form.
    EXPECT_EQ(result.jobID, Text(c.jobID));
    // The whole confirmation line is returned as the printer name, without the newline that echo
    // adds.
    EXPECT_EQ(result.printerName, Text("request id is kvtest-7 (1 file(s))"));
    EXPECT_EQ(result.error, std::nullopt);
    const auto args = stub.arguments();
    ASSERT_FALSE(args.empty());
    // The folder part of the path is not known beforehand, so it is taken from the recorded
    // arguments and only the file name is checked against the table.
    const fs::path document = args.back();
    EXPECT_EQ(document.filename().string(), c.fileName);
    std::vector<std::string> expected = {"-n", c.copiesArgument, "-t", "Quarterly report"};
    // Order matters here, since the complete list is compared below: the sides option comes before
    // the document format, and the path comes last.
    if (c.duplex) expected.insert(expected.end(), {"-o", "sides=two-sided-long-edge"});
    expected.insert(expected.end(), {"-o", c.fileName.ends_with(".pdf") ? "document-format=application/pdf"
                                                                        : "document-format=text/plain"});
    expected.push_back(document.string());
    EXPECT_EQ(args, expected);
    EXPECT_EQ(readText(stub.folder() / "document"), "%PDF-1.4 pretend");
    // Owner-only access for both the file and its folder, so other users of the machine cannot
    // read a document waiting to be printed. The newline comes from stat.
    EXPECT_EQ(readText(stub.folder() / "document-mode"), "600\n");
    EXPECT_EQ(readText(stub.folder() / "folder-mode"), "700\n");
    EXPECT_FALSE(fs::exists(document)) << "removed once lp is done";
    EXPECT_FALSE(fs::exists(document.parent_path()));
  }
}

TEST(RemotePrintTest, ExitStatusAndOutputTexts) {
  StubSpooler stub;
  struct Case {
    const char* name;
    std::string out, err;
    int status;
    bool accepted;
    std::optional<std::string> printer, error;
  };
  // Output that cannot be decoded does not fail a job whose exit status is 0; a fixed printer name
  // takes its place. On failure an empty error stream gives an empty error text, while undecodable
  // bytes (octal 377 is never valid in UTF-8) give a text made from the exit status.
  const std::vector<Case> cases = {
      {"confirmation line", "printf 'request id is p-1 (1 file(s))\\n'", "true", 0, true,
       "request id is p-1 (1 file(s))", std::nullopt},
      {"output that is not UTF-8", "printf '\\377\\376'", "true", 0, true, "Default CUPS Printer", std::nullopt},
      {"one error line", "true", "printf 'lp: Error - The printer or class does not exist.\\n'", 1, false, std::nullopt,
       "lp: Error - The printer or class does not exist."},
      {"failure without text", "true", "true", 3, false, std::nullopt, ""},
      {"error that is not UTF-8", "true", "printf '\\377'", 2, false, std::nullopt, "lp exited with 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = RemotePrintManager::executePrintJob(request(), stub.script(c.out, c.err, c.status));
    EXPECT_EQ(result.accepted, c.accepted);
    EXPECT_EQ(result.printerName, c.printer ? std::optional<Text>(*c.printer) : std::nullopt);
    EXPECT_EQ(result.error, c.error ? std::optional<Text>(*c.error) : std::nullopt);
  }
}

TEST(RemotePrintTest, AHungSpoolerIsEndedAtItsTimeLimitOrWhenAbandoned) {
  StubSpooler stub;
  // The command runs inside parentheses, so exec replaces only that subshell. The script's own
  // shell stays waiting for sleep, and sleep holds the same output stream, so the job has a
  // process below lp to deal with as well.
  const fs::path lp = stub.script("exec sleep 600", "true", 0);
  const auto timed = [&](const RemotePrintManager::Limits& limits) {
    const auto begun = std::chrono::steady_clock::now();
    const auto result = RemotePrintManager::executePrintJob(request(), lp, std::nullopt, limits);
    return std::make_pair(result, std::chrono::steady_clock::now() - begun);
  };

  // The limit of 1 s must also appear in the error text. The bound of 10 s leaves room for a slow
  // machine, yet is far below the 600 s of the sleep.
  const auto [late, lateTook] = timed({.timeLimit = std::chrono::seconds(1)});
  EXPECT_FALSE(late.accepted);
  EXPECT_EQ(late.error, Text("lp did not finish within 1 s"));
  EXPECT_LT(lateTook, std::chrono::seconds(10));

  // Shared ownership keeps the flag alive for both the stopper thread and the limits, whichever
  // lets go last.
  auto abandon = std::make_shared<std::atomic<bool>>(false);
  // The delay gives the job time to get under way, so the flag is raised during the run and not
  // before it.
  std::thread stopper([abandon] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    *abandon = true;
  });
  const auto [stopped, stoppedTook] = timed({.abandon = abandon});
  // A thread must be joined before its object is destroyed, or the program is terminated.
  stopper.join();
  EXPECT_FALSE(stopped.accepted);
  EXPECT_EQ(stopped.error, Text("printing was stopped"));
  EXPECT_LT(stoppedTook, std::chrono::seconds(10));
}

TEST(RemotePrintTest, ChattySpoolerCannotBlockOnAFullPipe) {
  StubSpooler stub;
  // 100 KiB on each stream, interleaved: more than a pipe holds, so both must be read while lp runs.
  const std::string burst = "for i in 1 2 3 4 5 6 7 8 9 10; do head -c 10240 /dev/zero | tr '\\0' ";
  // `burst` stops right before the letter that tr writes, so `o` completes the half for standard
  // output and the rest adds the half for standard error. Ten rounds of 10,240 bytes give 102,400
  // on each stream.
  const fs::path lp = stub.script(burst + "o; head -c 10240 /dev/zero | tr '\\0' e >&2; done", "true", 0);
  const auto result = RemotePrintManager::executePrintJob(request(), lp);
  ASSERT_TRUE(result.accepted);
  EXPECT_EQ(result.printerName, Text(std::string(102'400, 'o')));
}

TEST(RemotePrintTest, FailuresBeforeTheSpoolerRuns) {
  StubSpooler stub;
  const fs::path lp = stub.script("true", "true", 0);
  const fs::path notAFolder = stub.folder() / "plain-file";
  std::ofstream(notAFolder) << "x";
  // A plain file where the working folder should be makes creating the job's folder fail, and the
  // system's own error text is passed on.
  const auto unwritable = RemotePrintManager::executePrintJob(request(), lp, notAFolder);
  EXPECT_FALSE(unwritable.accepted);
  EXPECT_EQ(unwritable.error, Text("Not a directory"));
  // Only a running script writes args, so its absence shows that the job stopped earlier.
  EXPECT_FALSE(fs::exists(stub.folder() / "args")) << "lp is not started";

  const fs::path scratch = makeFolder("kelvarin-print-tmp");
  // Here the document can be written and it is the start of lp that fails, so the clean-up on that
  // path is what the empty scratch folder proves.
  const auto missing = RemotePrintManager::executePrintJob(request(), stub.folder() / "no-such-lp", scratch);
  EXPECT_FALSE(missing.accepted);
  EXPECT_EQ(missing.error, Text("No such file or directory"));
  EXPECT_TRUE(fs::is_empty(scratch)) << "the job's file and folder are gone";
  fs::remove_all(scratch);
}

TEST(RemotePrintCupsTest, JobsReachThePrinterWithTitleCopiesSidesAndType) {
  // The jobs below name neither a spooler nor a server, so the private server has to be up before
  // the first of them and stay up until the last kept job has been read.
  testing::PrivateCups cups;
  PrintJobRequest pdf = request("cups-1", "application/pdf", 3, true);
  pdf.documentName = "-o evil";
  const auto first = RemotePrintManager::executePrintJob(pdf);
  ASSERT_TRUE(first.accepted) << first.error.value_or("") << cups.log();
  // A new server numbers its jobs from 1, and the same number is used to look up what the back end
  // kept.
  EXPECT_EQ(first.printerName, Text("request id is kvtest-1 (1 file(s))"));
  const auto kept = cups.job("1");
  EXPECT_EQ(kept.at("data"), "%PDF-1.4 pretend");
  EXPECT_EQ(kept.at("title"), "-o evil") << "a title is never read as an option";
  EXPECT_EQ(kept.at("copies"), "3");
  EXPECT_NE(kept.at("options").find("sides=two-sided-long-edge"), std::string::npos) << kept.at("options");
  EXPECT_EQ(kept.at("type"), "application/pdf");

  // A text document holding PostScript is printed as text, not handed to a PostScript interpreter.
  PrintJobRequest text = request("cups-2", "text/plain");
  // The first characters are the PostScript signature, which content detection would go by. The
  // stated format has to win over it for the type to stay text/plain.
  text.data = bytes("%!PS-Adobe-3.0\n/Helvetica findfont 12 scalefont setfont\nshowpage\n");
  const auto second = RemotePrintManager::executePrintJob(text);
  ASSERT_TRUE(second.accepted) << second.error.value_or("");
  const auto plain = cups.job("2");
  EXPECT_EQ(plain.at("type"), "text/plain");
  EXPECT_EQ(plain.at("data"), std::string(text.data.begin(), text.data.end()));
  EXPECT_EQ(plain.at("options").find("sides=two-sided"), std::string::npos);
}

}  // namespace
}  // namespace kelvarin
