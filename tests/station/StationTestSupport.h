#pragma once

#include "tests/common/BuildPaths.h"
#include "tests/common/TempFolder.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace ondabar::station::test {

using TempFolder = testing::TempFolder;

struct HttpAnswer {
    bool isComplete = false; // the connection gave a full head
    std::string statusLine;
    int status = 0;
    std::map<std::string, std::string> headers; // names lower-cased
    std::string body;
    std::string header(const std::string& lowerName) const;
};

// Sends `requestText` as it stands over a new loopback connection and reads until the server
// closes it, or only until the response head is complete (an endless stream), or until `timeout`
// passes.
enum class ReadUntil { kClose, kHead };
HttpAnswer rawExchange(uint16_t port, const std::string& requestText,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10),
                       ReadUntil until = ReadUntil::kClose);
// GET `target` (sent exactly as given) with extra header lines.
HttpAnswer rawGet(uint16_t port, const std::string& target, const std::vector<std::string>& headerLines = {},
                  const std::string& method = "GET");
// GET through libcurl, optionally with a Range value ("0-99").
HttpAnswer curlGet(const std::string& url, const std::string& range = "");

// Runs a shell command; answers its exit status and puts its standard output into `output`.
int runCommand(const std::string& command, std::string* output = nullptr);
std::string shellQuote(const std::string& text);
bool haveFfmpeg();

// A short tone (sine) as MP3 (128 kbps) or any format ffmpeg writes, with optional tags.
void makeTone(const std::filesystem::path& path, double seconds, int hz,
              const std::map<std::string, std::string>& tags = {});
std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& bytes);

// The station command running as a child process with its standard output on a pipe; killed on
// destruction if still running.
class StationProcess {
public:
    // Starts `program` with `arguments`, XDG_CACHE_HOME=`cacheHome` and the variables of
    // `environment`, and waits (up to a minute) for its first line of output.
    StationProcess(const std::string& program, std::vector<std::string> arguments,
                   const std::string& cacheHome, const std::map<std::string, std::string>& environment = {});
    ~StationProcess();
    StationProcess(const StationProcess&) = delete;
    StationProcess& operator=(const StationProcess&) = delete;

    const std::string& firstLine() const { return firstLine_; }
    // The base URL from the "listening on" line, or empty.
    std::string url() const;
    // Sends `signal` and answers the exit status, or -1 when it did not end within a minute;
    // `elapsedMs` gets the time from the signal to the end, polled every millisecond.
    int stop(int signal, double* elapsedMs = nullptr);
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    std::string firstLine_;
};

// The test library:
//   Alpha/  a1.mp3 (tags: Ann / First / Album A), "Bob - Second.mp3" (no tags), a3.wav, cover.jpg
//   Beta/   deep/b1.mp3, b2.flac
//   Empty/  notes.txt only (no channel)
//   Gamma/  inside.mp3 -> ../Alpha/a1.mp3, outside.mp3 -> a file outside the root
//   My/     m1.mp3
//   loose.mp3 (the root's own channel)
// and `outsideFile`, a secret beside the root.
struct TestLibrary {
    TestLibrary();
    TempFolder folder;
    std::filesystem::path root;
    std::filesystem::path outsideFile;
    std::string coverBytes;
};

} // namespace ondabar::station::test
