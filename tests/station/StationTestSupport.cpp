#include "StationTestSupport.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace ondabar::station::test {

// The lookup is exact, so the name must be given in lower case, as parseHead stores it. A missing
// header and an empty one both give an empty string.
std::string HttpAnswer::header(const std::string& lowerName) const {
    const auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
}

namespace {

// Splits a head at its CRLFs: the first line becomes the status line, the others become headers. A
// name that occurs twice keeps its last value.
void parseHead(const std::string& head, HttpAnswer& answer) {
    size_t start = 0;
    bool isFirst = true;
    while (start < head.size()) {
        size_t end = head.find("\r\n", start);
        if (end == std::string::npos) {
            end = head.size();
        }
        const std::string line = head.substr(start, end - start);
        // On a last line without CRLF this goes past the end of the head, which ends the loop.
        start = end + 2;
        if (isFirst) {
            answer.statusLine = line;
            const size_t blank = line.find(' ');
            // For "HTTP/1.1 404 Not Found" the number is read after the first blank and atoi stops
            // at the next one, giving 404.
            answer.status = blank == std::string::npos ? 0 : std::atoi(line.c_str() + blank + 1);
            isFirst = false;
            continue;
        }
        const size_t colon = line.find(':');
        // This also skips the empty line that ends the head collected by libcurl.
        if (colon == std::string::npos) {
            continue;
        }
        std::string name = line.substr(0, colon);
        for (char& c : name) {
            // tolower is undefined for negative values, which a plain char can hold, hence the
            // cast to unsigned char.
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        answer.headers[name] = value;
    }
}

} // namespace

HttpAnswer rawExchange(uint16_t port, const std::string& requestText, std::chrono::milliseconds timeout,
                       ReadUntil until) {
    HttpAnswer answer;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return answer;
    }
    ::send(fd, requestText.data(), requestText.size(), MSG_NOSIGNAL);
    std::string bytes;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        char buffer[65536];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            break;
        }
        bytes.append(buffer, static_cast<size_t>(got));
        if (until == ReadUntil::kHead && bytes.find("\r\n\r\n") != std::string::npos) {
            break;
        }
    }
    ::close(fd);
    const size_t headEnd = bytes.find("\r\n\r\n");
    if (headEnd == std::string::npos) {
        return answer;
    }
    answer.isComplete = true;
    parseHead(bytes.substr(0, headEnd), answer);
    answer.body = bytes.substr(headEnd + 4);
    return answer;
}

HttpAnswer rawGet(uint16_t port, const std::string& target, const std::vector<std::string>& headerLines,
                  const std::string& method) {
    std::string request = method + " " + target + " HTTP/1.1\r\n";
    // A Host line is added only when the caller gives none, so a test can send a Host of its own
    // choosing.
    if (std::none_of(headerLines.begin(), headerLines.end(),
                     [](const std::string& line) { return line.rfind("Host:", 0) == 0; })) {
        request += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    }
    for (const std::string& line : headerLines) {
        request += line + "\r\n";
    }
    request += "\r\n";
    return rawExchange(port, request);
}

namespace {

// libcurl's global set-up runs once, before any test starts clients on several threads.
const bool kCurlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;

// libcurl's data is not zero-terminated, so the length must be passed on. Returning anything other
// than the full size would make libcurl abort the transfer.
size_t appendTo(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

} // namespace

// An HTTP error such as 404 still counts as a complete answer. Only a failed transfer leaves
// isComplete false, with libcurl's error text in statusLine.
HttpAnswer curlGet(const std::string& url, const std::string& range) {
    HttpAnswer answer;
    if (!kCurlReady) {
        answer.statusLine = "libcurl could not be set up";
        return answer;
    }
    CURL* curl = curl_easy_init();
    std::string head;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendTo);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, appendTo);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &head);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    // The "*" turns off proxies for every host, so proxy settings in the environment cannot divert
    // requests to the local station.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    if (!range.empty()) {
        curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
    }
    const CURLcode result = curl_easy_perform(curl);
    if (result == CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        answer.isComplete = true;
        parseHead(head, answer);
        // The head may contain interim responses, and parseHead takes the first status it finds,
        // so libcurl's final code replaces it.
        answer.status = static_cast<int>(status);
    } else {
        answer.statusLine = curl_easy_strerror(result);
    }
    curl_easy_cleanup(curl);
    return answer;
}

std::string shellQuote(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        // Inside single quotes the shell has no escape, so a quote closes the string, adds an
        // escaped quote and reopens it: it's becomes 'it'\''s'.
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

// Answers -1 when the shell cannot be started or is ended by a signal. Standard error is not
// captured unless the command redirects it.
int runCommand(const std::string& command, std::string* output) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        return -1;
    }
    std::string text;
    char buffer[4096];
    size_t got = 0;
    // The pipe is read to its end before pclose, since a child with much output would otherwise
    // block or be cut off.
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        text.append(buffer, got);
    }
    const int status = ::pclose(pipe);
    if (output) {
        *output = text;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool haveFfmpeg() {
    return runCommand("command -v ffmpeg >/dev/null && command -v ffprobe >/dev/null") == 0;
}

// The extension picks the format, and only MP3 gets fixed encoder settings. A failed ASSERT leaves
// just this function, so the caller carries on.
void makeTone(const fs::path& path, double seconds, int hz, const std::map<std::string, std::string>& tags) {
    std::string command = "ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=" + std::to_string(hz) +
                          ":sample_rate=44100:duration=" + std::to_string(seconds) + " -ac 2";
    if (path.extension() == ".mp3") {
        command += " -c:a libmp3lame -b:a 128k";
    }
    for (const auto& [key, value] : tags) {
        command += " -metadata " + shellQuote(key + "=" + value);
    }
    command += " " + shellQuote(path.string()) + " 2>&1";
    std::string output;
    ASSERT_EQ(runCommand(command, &output), 0) << output;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes;
    char buffer[65536];
    // The last, shorter block makes read fail, yet gcount still reports its bytes; without that
    // second test the end of the file would be lost.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        bytes.append(buffer, static_cast<size_t>(in.gcount()));
    }
    return bytes;
}

void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

StationProcess::StationProcess(const std::string& program, std::vector<std::string> arguments,
                               const std::string& cacheHome,
                               const std::map<std::string, std::string>& environment) {
    int out[2];
    if (::pipe(out) != 0) {
        return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        ::setenv("XDG_CACHE_HOME", cacheHome.c_str(), 1);
        for (const auto& [name, value] : environment) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
        std::vector<char*> argv{const_cast<char*>("ondabar-station")};
        for (std::string& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    pollfd p{out[0], POLLIN, 0};
    while (firstLine_.find('\n') == std::string::npos && ::poll(&p, 1, 60000) > 0) {
        char buffer[256];
        const ssize_t got = ::read(out[0], buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        firstLine_.append(buffer, static_cast<size_t>(got));
    }
    ::close(out[0]);
}

StationProcess::~StationProcess() {
    // The guard matters because kill with -1 addresses every process the user may signal.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::string StationProcess::url() const {
    const std::string prefix = "listening on ";
    if (firstLine_.rfind(prefix, 0) != 0 || firstLine_.find('\n') == std::string::npos) {
        return {};
    }
    // A read may bring in more than the first line, so the address is cut at the first newline.
    return firstLine_.substr(prefix.size(), firstLine_.find('\n') - prefix.size());
}

int StationProcess::stop(int signal, double* elapsedMs) {
    const auto start = std::chrono::steady_clock::now();
    ::kill(pid_, signal);
    int status = 0;
    while (std::chrono::steady_clock::now() - start < std::chrono::minutes(1)) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            if (elapsedMs) {
                *elapsedMs =
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                        .count();
            }
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        ::usleep(1000);
    }
    return -1;
}

// Requires ffmpeg. The folder member is declared before root, so it already exists when the path
// is built here.
TestLibrary::TestLibrary() {
    root = folder.path() / "Music";
    for (const char* sub : {"Alpha", "Beta/deep", "Empty", "Gamma", "My"}) {
        fs::create_directories(root / sub);
    }
    makeTone(root / "Alpha" / "a1.mp3", 1.5, 440,
             {{"artist", "Ann"}, {"title", "First"}, {"album", "Album A"}});
    makeTone(root / "Alpha" / "Bob - Second.mp3", 1.0, 550);
    makeTone(root / "Alpha" / "a3.wav", 0.5, 660);
    makeTone(root / "Beta" / "deep" / "b1.mp3", 1.0, 330, {{"artist", "Cy"}, {"title", "Deep"}});
    makeTone(root / "Beta" / "b2.flac", 0.5, 220, {{"artist", "Di"}, {"title", "Lossless"}});
    makeTone(root / "My" / "m1.mp3", 0.5, 770);
    makeTone(root / "loose.mp3", 0.5, 880);
    writeFile(root / "Empty" / "notes.txt", "no music here");
    // The 3004 bytes are kept in coverBytes, so a cover that is served can be compared with them.
    coverBytes = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(3000, 'j');
    writeFile(root / "Alpha" / "cover.jpg", coverBytes);
    outsideFile = folder.path() / "secret.mp3";
    makeTone(outsideFile, 0.5, 990);
    // A relative target is resolved from the link's own folder, Gamma, so this link stays within
    // the root while the next one leads out of it.
    fs::create_symlink("../Alpha/a1.mp3", root / "Gamma" / "inside.mp3");
    fs::create_symlink(outsideFile, root / "Gamma" / "outside.mp3");
}

} // namespace ondabar::station::test
