#pragma once

#include <cstddef>
#include <cstdint>

// The byte transport of one accepted connection: the socket itself, or a wrapper around it (TLS
// in the test servers). Every operation is non-blocking; a caller waits for the readiness the
// answer names and tries again. A transport is used by one thread at a time: the connection loop
// while the head arrives, then the thread that answers.

namespace ondabar::http {

class Transport {
public:
    enum class Io {
        kOk,
        kWantRead,  // try again once the socket is readable
        kWantWrite, // try again once the socket is writable
        kClosed,    // end of input, or the connection failed
    };

    // Takes ownership of the socket `fd`.
    explicit Transport(int fd);
    virtual ~Transport(); // closes the socket
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    int fd() const { return fd_; }

    // Takes the connection through any set-up of its own (a TLS handshake); plain sockets are
    // ready at once.
    virtual Io handshake() { return Io::kOk; }
    virtual Io receive(char* buffer, size_t capacity, size_t& received);
    virtual Io send(const char* bytes, size_t count, size_t& sent);
    // Sends up to `count` bytes of the open file `fileFd` from `offset`, which advances by what was
    // sent; the kernel copies them from the page cache (sendfile). `sent` 0 with kOk: the file
    // ends before `offset`. A transport that wraps the socket overrides it (it must never send
    // past its own framing), or answers kClosed when it cannot send files.
    virtual Io sendFile(int fileFd, int64_t& offset, size_t count, size_t& sent);
    // Says goodbye at the transport's own level (TLS close_notify) before the write side is shut.
    virtual void closeNotify() {}

    // Shuts the write side: the peer reads the end of the answer.
    void shutdownWrite();
    // Closes now, abortively (TCP RST) when `reset` is set.
    void close(bool reset = false);

private:
    int fd_; // -1 once closed
};

} // namespace ondabar::http
