#pragma once

#include "datasources/RPLCoreFoundationDataSource.h"
#include "datasources/RPLIcyMetadata.h"
#include "platform/HttpReadStream.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ondabar {

// Reads one audio resource over HTTP or HTTPS. Every (re)open builds a GET request for the URL
// the provider delivers; repositioning reopens with an open-ended byte range once a response
// has shown that the server accepts ranges. The first data event of each request evaluates the
// response (status, header fields, or an ICY header at the start of the body) before any byte
// reaches the reader.
//
// Every request from the first byte asks for in-stream metadata ("Icy-MetaData: 1"; a request
// for a range does not, so its offsets stay audio offsets). When a response announces an
// interval ("icy-metaint"), its metadata blocks are taken out of the bytes before the reader sees
// them: positions count audio bytes only (the length is then unknown, since the server's counts
// the blocks), and the interval starts afresh with every response. A new title or URL is raised as
// `dataSourceMetadataChanged`, during the read that took its block out, with the position of the
// audio byte that followed the block (a response's first block: of the response's first byte,
// since it names what has been playing all along).
//
// The evaluation of a response (dataAvailable, parseHttpHeader, parseIceHeader and what they set)
// is in RPLHTTPDataSourceResponse.cpp.
//
// Threads: as for every data source, everything runs on the registered run loop's thread; the
// URL provider is expected to answer there.
class RPLHTTPDataSource : public RPLCoreFoundationDataSource {
public:
    using Url = std::optional<std::string>;
    using HeaderFields = std::map<std::string, std::string>;
    using UrlProvider = std::function<Url()>;
    using UrlCompletion = std::function<void(Url url)>;
    // (the source, whether the open serves a reposition, completion): answers by calling the
    // completion with the URL to request, at once or later.
    using AsyncUrlProvider =
        std::function<void(RPLHTTPDataSource* source, bool forSeek, UrlCompletion completion)>;

    // The longest header searched for at the start of a body; past it the search ends as if no
    // header were there.
    static constexpr size_t kMaxBodyHeaderBytes = 16 * 1024;

    explicit RPLHTTPDataSource(std::string url);
    RPLHTTPDataSource(std::string url, HeaderFields httpRequestHeaders);
    explicit RPLHTTPDataSource(UrlProvider urlProvider);
    explicit RPLHTTPDataSource(AsyncUrlProvider asyncUrlProvider);
    ~RPLHTTPDataSource() override;

    // The container registry's file type code for `mimeType` (exact, case-sensitive); 0 for none.
    static uint32_t audioFileTypeHintFromMimeType(std::optional<std::string_view> mimeType);

    void open() override;
    void openForSeek(bool forSeek);
    // Without range support (no "Accept-Ranges", or a 200 to a request for a range) a seek of a
    // resource of known length requests it from byte 0 at once and drops the bytes before the
    // offset; of one of unknown length it opens nothing.
    void seekToOffset(int64_t offset) override;
    // Reopens at the current position. Without range support the request starts at byte 0: for a
    // resource of known length the bytes up to the position are skipped, for one of unknown
    // length (a live stream) the new bytes follow on.
    void reconnect();
    int32_t readIntoBuffer(uint8_t* buffer, int32_t size) override;
    // The stream's bytes, and audio bytes handed back by the metadata demuxer.
    bool hasBytesAvailable() override;

    int64_t position() const override { return seekStart_ + relativePosition_; }
    // Bytes handed to the reader since the current request started.
    int64_t relativePosition() const { return relativePosition_; }
    int64_t length() const override { return fileLength_ >= 0 ? fileLength_ : 0; }
    bool supportsSeek() const override { return supportsSeek_; }
    // Whether a request for a range gets one: the server said it takes ranges and has not
    // answered a request for one with the whole resource.
    bool rangesHonoured() const { return supportsSeek_ && !rangesIgnored_; }
    uint32_t audioFileTypeHint() const override { return audioFileTypeHint_; }
    std::string contentType() const override { return contentType_; }
    uint32_t httpStatusCode() const { return httpStatusCode_; }
    const Url& url() const { return currentUrl_; }
    // The URL the current response came from once it has been evaluated: `url()`, or where the
    // server's redirects led. Relative references in the body resolve against it. Empty before
    // the evaluation (and when the stream cannot tell).
    const std::optional<std::string>& effectiveUrl() const { return effectiveUrl_; }
    std::string description() const override;

    // True once a response of unknown length showed itself as a live stream (an ICY status line,
    // or an "icy-*" or "ice-*" header field): such a stream has no natural end, so the end of one
    // of its responses is a lost connection. Kept until a later response says otherwise.
    bool isLiveStream() const override { return liveStream_; }
    // The metadata the stream announced last (empty fields until it announces any).
    const RPLStreamMetadata& streamMetadata() const { return metadata_; }
    // The metadata interval of the current response; 0 when it carries no metadata.
    uint32_t metadataInterval() const { return icyDemuxer_ ? icyDemuxer_->metadataInterval() : 0; }
    // Monotonic milliseconds of the last moment a request of this source did not wait for the
    // network in vain: a byte arrived, or the transfer was held back because our buffers were full
    // (or had completed). 0 while nothing has arrived yet. The time since is how long the source
    // has wanted bytes and got none.
    uint64_t lastIncomingActivityMs();

    // Certificate authorities trusted for this source's https requests in addition to the
    // system's (a PEM file). Verification itself always stays on.
    void setAdditionalCaFilePath(std::string path) { additionalCaFilePath_ = std::move(path); }
    // The header fields of the current response once it has been evaluated (those of an ICY
    // header in the body too); field names as the server sent them.
    const std::optional<HeaderFields>& responseHeaderFields() const { return httpHeaders_; }
    // The request of the current stream (for inspection).
    const std::optional<HttpRequest>& currentRequest() const { return currentRequest_; }

    // Once a response has failed the request (a status of 300 or above) or ended it (416), the
    // rest of that request (an error page, its end) is not handed on: the failure or the end
    // has been reported once, and the next open starts afresh.
    void dataAvailable() override;
    void eof() override;
    void errorOccured() override;
    // Evaluates the current response; true when this request's bytes may flow to the reader.
    bool parseHttpHeader();
    // Parses header bytes collected from the body; may set the status code.
    HeaderFields parseIceHeader(const std::vector<uint8_t>& headerData);

protected:
    // Creates the stream for a request. Tests replace it with a scripted stream.
    virtual std::shared_ptr<HttpStream> makeStream(const HttpRequest& request);

private:
    void openRequest(int32_t serial, Url url);
    HttpRequest buildRequest() const;
    int32_t privateReadIntoBuffer(uint8_t* buffer, int32_t size);
    // Stream bytes with the metadata blocks taken out; raises the metadata events.
    int32_t readAudio(uint8_t* buffer, int32_t size);
    // Sets up the metadata demuxer and the live-stream flag for a response that lets bytes flow.
    void evaluateStreamFields();
    // A block that sat before the audio byte at `position`.
    void handleMetadataBlock(std::span<const uint8_t> block, int64_t position);
    // Queues one data event (or the held-back end) for bytes the stream will not announce: audio
    // the demuxer handed back, and what the stream still holds after a read that did not touch it.
    void announceUnseenBytes();
    // Reads and drops stream bytes the reader must not see; false while some remain.
    bool skipPendingBytes();
    void closeKeepingRunLoop();
    HttpStream* httpStream() const { return static_cast<HttpStream*>(stream().get()); }

    bool supportsSeek_ = false;
    uint32_t httpStatusCode_ = 0;
    int64_t seekStart_ = 0;
    int64_t relativePosition_ = 0;
    int64_t fileLength_ = -1;
    int32_t discontinuous_ = 0;
    int32_t requestSerialNumber_ = 0;
    int32_t prefixBytesRead_ = 0;
    std::optional<std::vector<uint8_t>> prefixBytes_;
    std::optional<std::vector<uint8_t>> iceHeaderData_;
    bool iceHeaderSearchComplete_ = false;
    bool iceHeaderAvailable_ = false;
    bool httpHeaderNotAvailable_ = false;
    Url currentUrl_;
    std::optional<std::string> effectiveUrl_; // of the current response, once evaluated
    AsyncUrlProvider asyncUrlProvider_;
    std::optional<HeaderFields> httpHeaders_;
    uint32_t audioFileTypeHint_ = 0;
    std::string contentType_; // of the last 200 response, checked to be a plain media type
    std::optional<HeaderFields> requestHeaders_;

    // Stream bytes of the current response that precede `seekStart` (a server that ignored the
    // range, or a reopen from byte 0) and are dropped before any byte is handed on.
    int64_t bytesToSkip_ = 0;
    bool rangeRequested_ = false;   // the current request carried a Range field
    bool rangesIgnored_ = false;    // a request for a range was answered with the whole resource
    bool requestConcluded_ = false; // the evaluation failed or ended the current request
    std::string additionalCaFilePath_;
    std::optional<HttpRequest> currentRequest_;

    bool icyStatusLine_ = false; // the last body header began with an ICY status line
    bool liveStream_ = false;
    std::optional<RPLIcyMetadataDemuxer> icyDemuxer_;  // the current response's, when it has one
    std::vector<std::vector<uint8_t>> metadataBlocks_; // scratch for one read
    std::vector<size_t> metadataBlockOffsets_;         // scratch: where in the read each block sat
    int64_t responseStart_ = 0;                        // the position of the current response's first byte
    std::vector<uint8_t> returnedAudio_;               // audio the demuxer handed back, not yet read
    bool endHeldBack_ = false;        // the stream ended while `returnedAudio_` was still unread
    bool announcementQueued_ = false; // an `announceUnseenBytes` event waits on the loop
    RPLStreamMetadata metadata_;
    uint64_t lastActivityMs_ = 0;
};

} // namespace ondabar
