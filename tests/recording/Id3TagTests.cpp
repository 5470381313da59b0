// The tag a recording starts with, against what a tag library renders and reads for the same
// fields: the same bytes frame for frame, UTF-8 text read back whole, padding to the reserved size.

#include "recording/Id3Tag.h"
#include "tests/common/TempFolder.h"

#include <gtest/gtest.h>

#include <taglib/commentsframe.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/textidentificationframe.h>

#include <algorithm>
#include <fstream>

namespace ondabar::recording {
namespace {

// The frames a tag library renders for the fields, in the order of ours (ID3v2.4, UTF-8).
std::vector<uint8_t> libraryFrames(const TagFields& fields) {
    TagLib::ID3v2::Tag tag;
    const auto addText = [&](const char* id, const std::string& text) {
        if (text.empty())
            return;
        auto* frame = new TagLib::ID3v2::TextIdentificationFrame(id, TagLib::String::UTF8);
        frame->setText(TagLib::String(text, TagLib::String::UTF8));
        tag.addFrame(frame);
    };
    addText("TIT2", fields.title);
    addText("TPE1", fields.artist);
    if (fields.partial) {
        auto* comment = new TagLib::ID3v2::CommentsFrame(TagLib::String::UTF8);
        comment->setLanguage("eng");
        comment->setText("Partial recording: the stream was not recorded from the title's start to its end");
        tag.addFrame(comment);
    }
    tag.render(TagLib::ID3v2::v4); // sets each frame's version for the rendering below
    std::vector<uint8_t> out;
    for (const TagLib::ID3v2::Frame* frame : tag.frameList()) {
        const TagLib::ByteVector bytes = frame->render();
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    return out;
}

TEST(Id3Tag, IsWhatATagLibraryRendersAndReadsForTheSameFields) {
    const TagFields cases[] = {
        {"", "Only A Title", false},
        {"Artist", "Title", false},
        {"Café Ünïcode", "東京 – “Nights”", true},
        {"", "Joined late", true},
    };
    for (const TagFields& fields : cases) {
        SCOPED_TRACE(fields.title);
        const std::vector<uint8_t> tag = id3v2Tag(fields, kReservedTagBytes);
        ASSERT_EQ(tag.size(), kReservedTagBytes);
        // "ID3", version 2.4.0, no flags, and the size after the header as a synchsafe integer.
        const uint32_t size = kReservedTagBytes - 10;
        const std::vector<uint8_t> header{'I',
                                          'D',
                                          '3',
                                          4,
                                          0,
                                          0,
                                          static_cast<uint8_t>((size >> 21) & 0x7F),
                                          static_cast<uint8_t>((size >> 14) & 0x7F),
                                          static_cast<uint8_t>((size >> 7) & 0x7F),
                                          static_cast<uint8_t>(size & 0x7F)};
        EXPECT_TRUE(std::equal(header.begin(), header.end(), tag.begin()));
        const std::vector<uint8_t> frames = libraryFrames(fields);
        ASSERT_LE(10 + frames.size(), tag.size());
        EXPECT_TRUE(std::equal(frames.begin(), frames.end(), tag.begin() + 10)) << "frames differ";
        EXPECT_TRUE(std::all_of(tag.begin() + 10 + static_cast<std::ptrdiff_t>(frames.size()), tag.end(),
                                [](uint8_t b) { return b == 0; }))
            << "the padding is not zeros";

        // Read back from a file that starts with it, as a player reads a recording.
        ondabar::testing::TempFolder folder("id3");
        const auto path = folder / "tagged.mp3";
        {
            std::ofstream out(path, std::ios::binary);
            out.write(reinterpret_cast<const char*>(tag.data()), static_cast<std::streamsize>(tag.size()));
            out << "audio";
        }
        TagLib::MPEG::File file(path.c_str());
        ASSERT_TRUE(file.ID3v2Tag());
        EXPECT_EQ(file.ID3v2Tag()->title().to8Bit(true), fields.title);
        EXPECT_EQ(file.ID3v2Tag()->artist().to8Bit(true), fields.artist);
        EXPECT_EQ(file.ID3v2Tag()->comment().isEmpty(), !fields.partial);
    }
}

TEST(Id3Tag, FieldsThatDoNotFitGiveNoTag) {
    EXPECT_TRUE(id3v2Tag({"Artist", std::string(kReservedTagBytes, 'x'), false}, kReservedTagBytes).empty());
    EXPECT_TRUE(id3v2Tag({"", "Title", false}, 9).empty()); // smaller than the header
    // Exactly full: the header and one frame (ID, size, flags, the encoding byte, the text).
    EXPECT_EQ(id3v2Tag({"", std::string(100, 'x'), false}, 10 + 10 + 1 + 100).size(), 121u);
    EXPECT_TRUE(id3v2Tag({"", std::string(100, 'x'), false}, 10 + 10 + 1 + 99).empty());
}

} // namespace
} // namespace ondabar::recording
