#include "recording/Id3Tag.h"

#include <taglib/commentsframe.h>
#include <taglib/id3v2tag.h>
#include <taglib/textidentificationframe.h>

#include <algorithm>

namespace ondabar::recording {

namespace {

void addText(TagLib::ID3v2::Tag& tag, const char* id, const std::string& text) {
    if (text.empty())
        return;
    auto* frame = new TagLib::ID3v2::TextIdentificationFrame(id, TagLib::String::UTF8);
    frame->setText(TagLib::String(text, TagLib::String::UTF8));
    tag.addFrame(frame); // the tag owns it
}

} // namespace

std::vector<uint8_t> id3v2Tag(const TagFields& fields, size_t totalBytes) {
    TagLib::ID3v2::Tag tag;
    addText(tag, "TIT2", fields.title);
    addText(tag, "TPE1", fields.artist);
    if (fields.partial) {
        auto* comment = new TagLib::ID3v2::CommentsFrame(TagLib::String::UTF8);
        comment->setLanguage("eng");
        comment->setText("Partial recording: the stream was not recorded from the title's start to its end");
        tag.addFrame(comment);
    }
    const TagLib::ByteVector rendered = tag.render(TagLib::ID3v2::v4);
    // The rendered tag is its 10-byte header, the frames, then padding: keep the first two.
    size_t used = 10;
    for (const TagLib::ID3v2::Frame* frame : tag.frameList())
        used += frame->render().size();
    if (used > totalBytes || totalBytes < 10 || totalBytes - 10 >= (1u << 28))
        return {};
    std::vector<uint8_t> out(totalBytes, 0);
    std::copy_n(reinterpret_cast<const uint8_t*>(rendered.data()), used, out.begin());
    // The header's size (frames and padding, without the header) as a synchsafe integer.
    const auto size = static_cast<uint32_t>(totalBytes - 10);
    out[6] = static_cast<uint8_t>((size >> 21) & 0x7F);
    out[7] = static_cast<uint8_t>((size >> 14) & 0x7F);
    out[8] = static_cast<uint8_t>((size >> 7) & 0x7F);
    out[9] = static_cast<uint8_t>(size & 0x7F);
    return out;
}

} // namespace ondabar::recording
