#pragma once

// The `stream` mode of bench_load_client: many listeners of one endless stream (a live channel of
// the station, an Icecast mount), each counting what it receives against the bit rate.

#include <cstddef>
#include <cstdint>
#include <string>

// COUNT listeners connect (500 a second; one without an answer after 5 s connects again, at
// most twice) and read all that comes. Once every one has
// its answer and three more seconds have passed, each counts its bytes for `seconds` against
// `kbps`. Prints one line: how many were held to the end, refused (an answer other than 200) or
// failed (no answer, or the stream ended), the lowest, 1st-percentile and median share of the
// bit rate the held ones received, and how many got less than 0.98 of it.
int streamListeners(uint16_t port, const std::string& target, size_t count, double seconds, double kbps);
