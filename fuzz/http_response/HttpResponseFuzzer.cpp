// Feeds arbitrary responses through the HTTP source's evaluation (parsed header fields, or a
// header searched for in the body) and its reads, and arbitrary bytes through the ICY header
// parser. Nothing may crash, and positions and lengths stay sane.
//
// Input: byte 0 chooses the shape: bit 0 set = the platform parsed a header, given as the text
// before the first blank line ("STATUS\nName: value\n..."); clear = the whole rest is body.
// Bit 1 set = the request is a reposition to byte 1000 after an answer that accepted ranges.
// Bits 2-7 vary the read sizes.
#include "datasources/RPLHTTPDataSource.h"
#include "tests/datasources/ScriptedHttpStream.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using ondabar::HttpResponse;
using ondabar::testing::ScriptedHttpDataSource;
using ondabar::testing::ScriptedHttpStream;

void check(bool condition) {
    if (!condition)
        std::abort();
}

ScriptedHttpStream::Script scriptFrom(uint8_t mode, std::string_view rest) {
    ScriptedHttpStream::Script script;
    if (!(mode & 1)) {
        script.response = HttpResponse{};
        script.body = std::string(rest);
        return script;
    }
    const size_t end = rest.find("\n\n");
    const std::string_view header = rest.substr(0, end);
    script.body = end == std::string_view::npos ? std::string() : std::string(rest.substr(end + 2));
    HttpResponse response;
    size_t start = 0;
    bool first = true;
    while (start <= header.size()) {
        const size_t next = header.find('\n', start);
        const std::string_view line = header.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
        start = next == std::string_view::npos ? header.size() + 1 : next + 1;
        if (first) {
            uint32_t status = 0;
            for (const char c : line.substr(0, 3))
                if (c >= '0' && c <= '9')
                    status = status * 10 + static_cast<uint32_t>(c - '0');
            response.statusCode = status;
            first = false;
            continue;
        }
        const size_t colon = line.find(':');
        if (colon != std::string_view::npos)
            response.headerFields.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
    }
    script.response = std::move(response);
    return script;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const uint8_t mode = data[0];
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

    {
        ondabar::RPLHTTPDataSource parser(std::string("http://fuzz.invalid/"));
        const auto fields = parser.parseIceHeader(std::vector<uint8_t>(rest.begin(), rest.end()));
        for (const auto& [name, value] : fields)
            check(name.find_first_of("\r\n:") == std::string::npos && value.find_first_of("\r\n") == std::string::npos);
    }

    auto source = std::make_shared<ScriptedHttpDataSource>(std::string("http://fuzz.invalid/stream"));
    if (mode & 2) {
        ScriptedHttpStream::Script first;
        first.response = HttpResponse{200, {{"Accept-Ranges", "bytes"}, {"Content-Length", "5000"}}};
        source->addScript(first);
    }
    source->addScript(scriptFrom(mode, rest));
    source->seekToOffset(0);
    if (mode & 2) {
        source->dataAvailable();
        source->seekToOffset(1000);
    }
    const int32_t readSize = 1 + (mode >> 2) * 97;
    std::vector<uint8_t> buffer(static_cast<size_t>(readSize));
    int64_t total = 0;
    for (int round = 0; round < 4096; ++round) {
        source->dataAvailable();
        const int32_t n = source->readIntoBuffer(buffer.data(), readSize);
        check(n <= readSize);
        if (n <= 0 && !source->hasBytesAvailable())
            break;
        if (n > 0)
            total += n;
        check(total <= static_cast<int64_t>(size) + 5000);
    }
    check(source->length() >= 0);
    check(source->position() >= 0);
    return 0;
}
