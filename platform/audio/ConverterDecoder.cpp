/*
 * Counts rejected packets and logs the first of each run, keeping a long damaged stretch to one
 * line.
 */
#include "platform/audio/ConverterDecoder.h"

#include "platform/Log.h"

namespace ondabar::audio {

void ConverterDecoder::noteSkippedPacket(const char* decoderName, const char* reason) {
    ++skippedPackets_;
    if (badPacketRun_++ == 0)
        logf("AudioConverter: skipping undecodable %s packet: %s", decoderName, reason);
}

} // namespace ondabar::audio
