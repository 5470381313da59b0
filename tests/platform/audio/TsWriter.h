#pragma once

// A small MPEG transport stream writer for the parser tests: a program association table, a
// program map table with an AAC stream and, on request, an ID3 timed metadata stream, and PES
// packets of either cut into 188-byte packets (the last one of each filled by an adaptation
// field). Each packet goes out at once, so the test decides how the streams interleave.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace ondabar::audio::test {

class TsWriter {
public:
    static constexpr uint16_t kPmtPid = 0x1000;
    static constexpr uint16_t kAudioPid = 0x100;
    static constexpr uint16_t kMetadataPid = 0x101;

    explicit TsWriter(bool withMetadata) {
        section(0, {0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01, 0xF0, 0x00});
        std::vector<uint8_t> pmt = {0x02, 0xB0, 0x00, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1,
                                    0x00, 0xF0, 0x00, 0x0F, 0xE1, 0x00, 0xF0, 0x00};
        if (withMetadata) {
            // A metadata descriptor: application format and format both "ID3 ".
            const std::vector<uint8_t> descriptor = {0x26, 0x0F, 0xFF, 0xFF, 'I',  'D',  '3',  ' ', 0xFF,
                                                     'I',  'D',  '3',  ' ',  0x00, 0x0F, 0x00, 0x00};
            pmt.insert(pmt.end(), {0x15, 0xE1, 0x01, 0xF0, static_cast<uint8_t>(descriptor.size())});
            pmt.insert(pmt.end(), descriptor.begin(), descriptor.end());
        }
        pmt[2] = static_cast<uint8_t>(pmt.size() - 3 + 4); // the section length counts the CRC
        section(kPmtPid, pmt);
    }

    // One PES packet of `pid` (stream id 0xC0 for audio, 0xBD for metadata) with a time.
    void pes(uint16_t pid, uint64_t pts, const std::vector<uint8_t>& data) {
        std::vector<uint8_t> packet = {0x00, 0x00, 0x01,
                                       static_cast<uint8_t>(pid == kAudioPid ? 0xC0 : 0xBD)};
        const size_t length = 3 + 5 + data.size();
        packet.insert(packet.end(),
                      {static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 0x80, 0x80, 5});
        packet.insert(packet.end(),
                      {static_cast<uint8_t>(0x21 | ((pts >> 29) & 0x0E)), static_cast<uint8_t>(pts >> 22),
                       static_cast<uint8_t>(((pts >> 14) & 0xFE) | 1), static_cast<uint8_t>(pts >> 7),
                       static_cast<uint8_t>(((pts << 1) & 0xFE) | 1)});
        packet.insert(packet.end(), data.begin(), data.end());
        payload(pid, packet);
    }

    const std::vector<uint8_t>& bytes() const { return out_; }

private:
    static uint32_t crc32(const std::vector<uint8_t>& bytes) {
        uint32_t crc = 0xFFFFFFFF;
        for (const uint8_t b : bytes) {
            crc ^= static_cast<uint32_t>(b) << 24;
            for (int bit = 0; bit < 8; ++bit)
                crc = (crc & 0x80000000) ? (crc << 1) ^ 0x04C11DB7 : crc << 1;
        }
        return crc;
    }
    void section(uint16_t pid, std::vector<uint8_t> table) {
        const uint32_t crc = crc32(table);
        table.insert(table.end(), {static_cast<uint8_t>(crc >> 24), static_cast<uint8_t>(crc >> 16),
                                   static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)});
        table.insert(table.begin(), 0x00); // pointer field
        payload(pid, table, 0xFF);
    }
    // `stuffing` 0xFF fills a table's packet after its payload; PES packets are filled by an
    // adaptation field before it.
    void payload(uint16_t pid, const std::vector<uint8_t>& bytes, int stuffing = -1) {
        for (size_t at = 0; at < bytes.size();) {
            const size_t n = std::min<size_t>(184, bytes.size() - at);
            std::vector<uint8_t> packet = {0x47, static_cast<uint8_t>((at == 0 ? 0x40 : 0) | (pid >> 8)),
                                           static_cast<uint8_t>(pid), 0};
            const size_t fill = 184 - n;
            if (fill > 0 && stuffing < 0) {
                packet[3] = static_cast<uint8_t>(0x30 | (continuity_[pid] & 0x0F));
                packet.push_back(static_cast<uint8_t>(fill - 1));
                if (fill > 1) {
                    packet.push_back(0x00);
                    packet.insert(packet.end(), fill - 2, 0xFF);
                }
            } else {
                packet[3] = static_cast<uint8_t>(0x10 | (continuity_[pid] & 0x0F));
            }
            ++continuity_[pid];
            packet.insert(packet.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                          bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
            if (stuffing >= 0)
                packet.resize(188, static_cast<uint8_t>(stuffing));
            out_.insert(out_.end(), packet.begin(), packet.end());
            at += n;
        }
    }

    std::vector<uint8_t> out_;
    std::array<uint8_t, 8192> continuity_{};
};

} // namespace ondabar::audio::test
