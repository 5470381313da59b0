// ICY in-stream metadata: the block parser, the demuxer however the bytes are split, and whole
// streams through the fault server (splits, drops, extreme intervals and blocks, bad text, and a
// server that announces an interval but sends no blocks).
#include "datasources/RPLAutoRecoveringHTTPDataSource.h"
#include "datasources/RPLIcyMetadata.h"

#include "platform/Reachability.h"
#include "tests/datasources/ReadingDelegate.h"
#include "tests/datasources/ScriptedHttpStream.h"
#include "tests/support/HttpFaultServer.h"

#include <gtest/gtest.h>

#include <map>

namespace ondabar {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using test::HttpFaultServer;
using test::Resource;

std::span<const uint8_t> bytesOf(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// One block as a server writes it: the length byte, the text, NUL padding to a multiple of 16.
std::string block(const std::string& text) {
    // Rounds up to whole 16-byte units: the 18 characters of StreamTitle='One'; give (18 + 15) /
    // 16 = 2, so 32 bytes follow the length byte. Empty text gives 0 and a block of one NUL. The
    // text may not exceed 255 * 16 = 4080 bytes, because a larger count would not fit in the one
    // length byte.
    const size_t units = (text.size() + 15) / 16;
    std::string out(1, static_cast<char>(units));
    out += text;
    out.resize(1 + units * 16, '\0');
    return out;
}

// `audio` with a block after every `interval` bytes: the given text at the given interval
// numbers (counted from 1), empty blocks elsewhere.
std::string interleave(const std::string& audio, size_t interval,
                       const std::map<size_t, std::string>& texts) {
    std::string out;
    size_t number = 0;
    // The interval must be above zero, or `at` would not advance. 200,000 bytes at 16,000 give
    // twelve full intervals, with a block after each, and a tail of 8,000 bytes.
    for (size_t at = 0; at < audio.size(); at += interval) {
        out += audio.substr(at, interval);
        // A short last piece gets no block, while audio that ends exactly on an interval still
        // gets one after its last byte.
        if (at + interval > audio.size())
            break;
        ++number;
        const auto it = texts.find(number);
        out += it == texts.end() ? std::string(1, '\0') : block(it->second);
    }
    return out;
}

TEST(IcyMetadataBlock, ParsesTitlesAndUrlsAsStationsWriteThem) {
    struct Case {
        std::string text;
        std::optional<std::string> title;
        std::optional<std::string> url;
    };
    // A value does not end at the first quote and semicolon: in the second case `';` stands inside
    // the title and belongs to it. A title that is not valid UTF-8 is read whole as Latin-1: C3
    // followed by 28 lacks a continuation byte, so C3 becomes C3 83 and 28 stays a bracket. An
    // empty title is a present value, not a missing one, and the escape byte turns into a space.
    const Case cases[] = {
        {"StreamTitle='Artist - Song';", "Artist - Song", std::nullopt},
        {"StreamTitle='It's; a ';test';StreamUrl='http://radio.example/';", "It's; a ';test",
         "http://radio.example/"},
        {std::string("StreamTitle='Padded';") + std::string(10, '\0'), "Padded", std::nullopt},
        {"StreamTitle='';", "", std::nullopt},
        {"StreamTitle='Caf\xe9 \xabLatin\xbb';", "Caf\xc3\xa9 \xc2\xabLatin\xc2\xbb", std::nullopt},
        {"StreamTitle='Caf\xc3\xa9';", "Caf\xc3\xa9", std::nullopt},
        {"StreamTitle='Bad \xc3\x28 UTF-8';", "Bad \xc3\x83( UTF-8", std::nullopt},
        {"StreamTitle='a\x1b[2Jb\x7f';", "a [2Jb", std::nullopt},
        {"StreamTitle='No semicolon'", "No semicolon", std::nullopt},
        {"StreamUrl='u';StreamTitle='  spaced  ';", "spaced", "u"},
        {"StreamTitle='\"Quoted\" title';Other='x';", "\"Quoted\" title", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto fields = parseIcyMetadataBlock(bytesOf(c.text));
        ASSERT_TRUE(fields) << c.text;
        EXPECT_EQ(fields->title, c.title) << c.text;
        EXPECT_EQ(fields->url, c.url) << c.text;
    }
    // Text without a title or URL field is refused, not returned with both values missing. The
    // third string needs its explicit length of 17, because a plain literal would stop at the
    // inner NUL, which unlike NUL padding at the end must make the block invalid.
    for (const std::string& notMetadata : {std::string("\xff\xfb\x90\x64 audio"), std::string("hello world"),
                                           std::string("Stream\0Title='x';", 17)})
        EXPECT_FALSE(parseIcyMetadataBlock(bytesOf(notMetadata))) << notMetadata;
}

TEST(IcyMetadataDemuxer, RemovesEveryBlockHoweverTheBytesAreSplit) {
    const std::string audio = test::patternBytes(0, 200'000);
    // 13 characters stand before the title and 2 after it, so 4065 of x make a text of exactly
    // 4080 bytes, the largest block, with length byte 255.
    const std::string longTitle = "StreamTitle='" + std::string(4080 - 15, 'x') + "';";
    // Three texts need three full intervals, and at the largest interval they just fit: 3 * 65536
    // = 196,608 of 200,000 bytes.
    for (const size_t interval : {size_t{1}, size_t{16000}, size_t{65536}}) {
        const std::map<size_t, std::string> texts = {
            {1, "StreamTitle='First';"}, {2, longTitle}, {3, "StreamTitle='Third';StreamUrl='u';"}};
        const std::string stream = interleave(audio, interval, texts);
        for (const size_t chunk : {size_t{1}, size_t{7}, size_t{4096}, stream.size()}) {
            // The demuxer carries its place in the interval or block from call to call, so each
            // run over the stream needs a new one.
            RPLIcyMetadataDemuxer demuxer(static_cast<uint32_t>(interval));
            std::string out;
            std::vector<std::vector<uint8_t>> blocks;
            for (size_t at = 0; at < stream.size(); at += chunk) {
                std::string piece = stream.substr(at, chunk);
                // The buffer is rewritten in place: the audio ends up at its front and n says how
                // much there is, 0 if the piece lies wholly inside a block. Finished blocks are
                // added to `blocks`, which gathers them over all the calls; empty ones are not,
                // hence three at the end even with an interval of 1.
                const size_t n =
                    demuxer.demux(reinterpret_cast<uint8_t*>(piece.data()), piece.size(), blocks);
                out.append(piece.data(), n);
            }
            // Compared as a bool, so that a failure does not print 200,000 bytes twice.
            ASSERT_TRUE(out == audio) << "interval " << interval << ", chunks of " << chunk;
            ASSERT_EQ(blocks.size(), 3u);
            EXPECT_EQ(parseIcyMetadataBlock(blocks[0])->title, "First");
            EXPECT_EQ(parseIcyMetadataBlock(blocks[1])->title, std::string(4080 - 15, 'x'));
            EXPECT_EQ(parseIcyMetadataBlock(blocks[2])->url, "u");
            EXPECT_FALSE(demuxer.passingThrough());
        }
    }
}

// A server that announces an interval but sends plain audio: the byte at the interval is not a
// length byte of a metadata block, so everything reaches the reader as audio.
TEST(IcyMetadataDemuxer, AnAnswerWithoutBlocksPassesOnAsAudio) {
    const std::string audio = test::patternBytes(0, 100'000);
    const size_t interval = 8192;
    // A zero here would pass for the length byte of an empty block and be removed, so the test
    // needs a pattern with another value at this offset.
    ASSERT_NE(audio[interval], '\0');
    // With 8193 the first chunk ends exactly on the byte taken for a length. With 100 that byte is
    // at index 92 of the 82nd chunk, so the supposed block can run on into later calls.
    for (const size_t chunk : {size_t{100}, size_t{8193}, audio.size()}) {
        RPLIcyMetadataDemuxer demuxer(interval);
        std::string out;
        std::vector<std::vector<uint8_t>> blocks;
        for (size_t at = 0; at < audio.size(); at += chunk) {
            std::string piece = audio.substr(at, chunk);
            const size_t n = demuxer.demux(reinterpret_cast<uint8_t*>(piece.data()), piece.size(), blocks);
            out.append(piece.data(), n);
            // Bytes held back as a supposed block come out here once they prove to be audio. They
            // follow the n bytes of the same call, so the two appends must stay in this order.
            const auto returned = demuxer.takeReturnedAudio();
            out.append(returned.begin(), returned.end());
        }
        EXPECT_TRUE(out == audio) << "chunks of " << chunk;
        EXPECT_TRUE(blocks.empty());
        EXPECT_TRUE(demuxer.passingThrough());
    }
}

// Whole streams from the fault server, read through the auto-recovering source as the player
// reads (its position must count audio only).
class AlwaysReachable : public NetworkReachability {
public:
    bool startNotifier(const std::shared_ptr<RunLoop>&, ChangeCallback) override { return true; }
    void stopNotifier() override {}
    bool isReachable() override { return true; }
};

// The cases below fill the fields by position, so the order matters. The name becomes part of the
// test's name, for which gtest wants unique names of letters and digits.
struct StreamCase {
    std::string name;
    size_t interval;
    std::map<size_t, std::string> texts;
    int32_t readSize = 64 * 1024;
    // Counts the bytes as sent, metadata blocks included, so that a drop can fall inside a block.
    std::optional<uint64_t> dropAfterWireBytes; // first connection only
    bool icyStatusLine = true;
    std::vector<std::string> titles; // announced, in order
};

class IcyStreams : public ::testing::TestWithParam<StreamCase> {};

TEST_P(IcyStreams, TheReaderGetsExactlyTheAudioAndTheTitles) {
    const StreamCase& c = GetParam();
    const std::string audio = test::patternBytes(0, 300'000);
    const std::string wire = interleave(audio, c.interval, c.texts);
    HttpFaultServer server;
    ASSERT_TRUE(server.start());
    auto resource = c.icyStatusLine
                        ? Resource::icy(test::StatusLineKind::kIcyCrlf, "Test FM", "audio/mpeg", wire)
                        : Resource::file(wire);
    resource.headers.emplace_back("icy-metaint", std::to_string(c.interval));
    // Makes the plain HTTP answer look like a live stream: the body ends when the connection
    // closes and no range support is advertised.
    if (!c.icyStatusLine) {
        resource.framing = test::BodyFraming::kCloseDelimited;
        resource.ranges = test::RangeHandling::kNotAdvertised;
    }
    if (c.dropAfterWireBytes)
        resource.drop = test::DropFault{*c.dropAfterWireBytes};
    server.add("/live", resource);

    // After a drop the stream goes on with the next connection's audio from its start.
    std::string expected = audio;
    // The demuxer itself works out how much audio came before the cut. The drop case sends 16000 +
    // 33 + 16000 + 5 = 32,038 bytes, of which 32,000 are audio, so 332,000 bytes are expected in
    // all.
    if (c.dropAfterWireBytes) {
        const std::string cut = wire.substr(0, *c.dropAfterWireBytes);
        RPLIcyMetadataDemuxer demuxer(static_cast<uint32_t>(c.interval));
        std::string piece = cut;
        std::vector<std::vector<uint8_t>> ignored;
        expected =
            piece.substr(0, demuxer.demux(reinterpret_cast<uint8_t*>(piece.data()), piece.size(), ignored)) +
            audio;
    }

    auto inner = std::make_shared<RPLHTTPDataSource>(server.url("/live"));
    testing::SourceRun<RPLAutoRecoveringHTTPDataSource> run(std::make_shared<RPLAutoRecoveringHTTPDataSource>(
        inner, RPLAutoRecoveringHTTPDataSource::Options{1, 2}, std::make_shared<AlwaysReachable>()));
    run.onLoop([&] { run.delegate.readSize = c.readSize; });
    run.seek(0);
    ASSERT_TRUE(run.thread.waitFor([&] { return run.delegate.bytes.size() >= expected.size(); }, 30s))
        << run.onLoop([&] { return run.delegate.bytes.size(); }) << " of " << expected.size();
    // Copied in one turn of the loop, so that no read can come between the bytes and the position.
    const auto [bytes, position, metadata] = run.onLoop(
        [&] { return std::tuple(run.delegate.bytes, run.source().position(), run.delegate.metadata); });
    // The wait ends at or beyond the expected size, so only that much is compared, while the
    // position has to match everything received.
    EXPECT_TRUE(bytes.compare(0, expected.size(), expected) == 0);
    EXPECT_EQ(position, static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(server.requests().at(0).header("Icy-MetaData"), "1");
    std::vector<std::string> titles;
    for (const auto& m : metadata)
        titles.push_back(m.title);
    // Titles beyond the expected ones are cut off, as the stream may have gone on. A missing title
    // still fails, because the lists then differ in length.
    titles.resize(std::min(titles.size(), c.titles.size()));
    EXPECT_EQ(titles, c.titles);
}

INSTANTIATE_TEST_SUITE_P(
    FaultServer, IcyStreams,
    ::testing::Values(
        StreamCase{"SplitAcrossSmallReads",
                   1000,
                   {{1, "StreamTitle='One';"}, {5, "StreamTitle='Two';"}},
                   7,
                   std::nullopt,
                   true,
                   {"One", "Two"}},
        // The first connection ends inside the second block; the next one starts its interval afresh.
        StreamCase{"SplitAcrossADrop",
                   16000,
                   {{1, "StreamTitle='One';"}, {2, "StreamTitle='Two is long';"}},
                   64 * 1024,
                   16000 + block("StreamTitle='One';").size() + 16000 + 5,
                   true,
                   {"One", "Two is long"}},
        StreamCase{"LengthByte255",
                   8192,
                   {{1, "StreamTitle='" + std::string(4080 - 15, 'L') + "';"}},
                   64 * 1024,
                   std::nullopt,
                   true,
                   {std::string(4080 - 15, 'L')}},
        StreamCase{"IntervalOfOne", 1, {{3, "StreamTitle='Tiny';"}}, 64 * 1024, std::nullopt, true, {"Tiny"}},
        StreamCase{
            "IntervalOf65536", 65536, {{2, "StreamTitle='Wide';"}}, 64 * 1024, std::nullopt, false, {"Wide"}},
        StreamCase{"InvalidUtf8TitleReadAsLatin1",
                   4000,
                   {{1, "StreamTitle='Se\xf1or \xc3';"}},
                   64 * 1024,
                   std::nullopt,
                   true,
                   {"Se\xc3\xb1or \xc3\x83"}},
        // Blocks that are not metadata text are skipped by their length; the titles after them
        // still arrive and none of their bytes reach the reader.
        StreamCase{"ABlockWithANulInsideIsSkipped",
                   4000,
                   {{1, "StreamTitle='One';"}, {2, "StreamTitle='B\0d';"s}, {4, "StreamTitle='Three';"}},
                   64 * 1024,
                   std::nullopt,
                   true,
                   {"One", "Three"}},
        StreamCase{"ADamagedFirstBlockIsSkipped",
                   4000,
                   {{1, "StreamTitle='\0\x01';"s}, {3, "StreamTitle='Two';"}},
                   1000,
                   std::nullopt,
                   true,
                   {"Two"}},
        StreamCase{
            "ABlockOfBinaryBytesAfterTitlesIsSkipped",
            4000,
            {{1, "StreamTitle='One';"}, {2, "\xff\xfb\x90\x64\0\0\x01 no text"s}, {3, "StreamTitle='Two';"}},
            64 * 1024,
            std::nullopt,
            true,
            {"One", "Two"}}),
    [](const ::testing::TestParamInfo<StreamCase>& param) { return param.param.name; });

TEST(IcyStreamsWithoutBlocks, AnAnnouncedIntervalWithoutBlocksLosesNoAudio) {
    const std::string audio = test::patternBytes(0, 300'000);
    // This is the first byte after the interval, where a length byte would stand; a zero would be
    // dropped as an empty block.
    ASSERT_NE(audio[16000], '\0');
    HttpFaultServer server;
    ASSERT_TRUE(server.start());
    auto resource = Resource::icy(test::StatusLineKind::kIcyCrlf, "Test FM", "audio/mpeg", audio);
    resource.headers.emplace_back("icy-metaint", "16000");
    server.add("/live", resource);
    auto inner = std::make_shared<RPLHTTPDataSource>(server.url("/live"));
    // The HTTP source runs without the recovering one around it, so the end of the body reaches
    // the test as the end of the stream.
    testing::SourceRun<RPLHTTPDataSource> run(inner);
    run.seek(0);
    ASSERT_TRUE(run.waitForEof());
    EXPECT_TRUE(run.bytes() == audio);
    EXPECT_EQ(run.onLoop([&] { return inner->position(); }), static_cast<int64_t>(audio.size()));
    EXPECT_TRUE(run.onLoop([&] { return run.delegate.metadata.empty(); }));
}

// When the stream turns out to carry no blocks, the bytes that were taken for one are handed back
// as audio, by reads that do not touch the stream: the source itself must announce them, and
// what the stream still holds after them, and report the end only after the last of them. Here
// the first read ends inside the would-be block, and the rest of the answer has arrived before
// the next read, so the network raises no further event.
TEST(IcyStreamsWithoutBlocks, BytesHandedBackAfterASplitBlockAreAnnouncedUntilTheEnd) {
    constexpr size_t kInterval = 16000;
    constexpr size_t kFirstArrival = kInterval + 5; // the length byte and 4 bytes of the "block"
    struct Case {
        const char* name;
        size_t totalBytes;
    };
    const Case cases[] = {
        {"the stream holds more than a read after the handed-back bytes", 300'000},
        {"the read that finds no block takes the stream's last bytes", kFirstArrival + 30'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string audio = test::patternBytes(0, c.totalBytes);
        ASSERT_NE(audio[kInterval], '\0');
        auto source =
            std::make_shared<testing::ScriptedHttpDataSource>(std::string("http://radio.invalid/live"));
        testing::ScriptedHttpStream::Script script;
        script.response = HttpResponse{200, {{"icy-metaint", std::to_string(kInterval)}}};
        script.body = audio.substr(0, kFirstArrival);
        script.ending = testing::ScriptedHttpStream::Script::Ending::kNone;
        source->addScript(script);
        testing::SourceRun<testing::ScriptedHttpDataSource> run(source);
        run.seek(0);
        ASSERT_TRUE(run.thread.waitFor([&] { return run.delegate.bytes.size() == kInterval; }));
        run.onLoop([&] {
            source->lastStream()->feed(audio.substr(kFirstArrival));
            source->lastStream()->finish();
        });
        if (!run.waitForEof(10s)) {
            ADD_FAILURE() << run.onLoop([&] { return run.delegate.bytes.size(); }) << " of " << audio.size()
                          << " bytes read, and no end";
            continue;
        }
        run.onLoop([&] {
            EXPECT_TRUE(run.delegate.bytes == audio);
            EXPECT_EQ(run.delegate.bytesAtEof, audio.size());
            EXPECT_EQ(run.delegate.eofs, 1);
            EXPECT_EQ(source->position(), static_cast<int64_t>(audio.size()));
        });
    }
}

} // namespace
} // namespace ondabar
