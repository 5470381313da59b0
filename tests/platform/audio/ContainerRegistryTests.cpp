// The container registry's rows: each parser is chosen by at least one file type, and every name a
// row gives a file type (an extension, a media type) leads back to that file type, so that no row
// shadows another and the file source, the HTTP source and the station agree on what a name is.

#include "platform/audio/ContainerFileTypes.h"
#include "platform/audio/ContainerParser.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace ondabar::audio {
namespace {

std::vector<std::string> wordsOf(std::string_view list) {
    std::vector<std::string> words;
    std::istringstream in{std::string(list)};
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words)
        text += (text.empty() ? "" : " ") + word;
    return text;
}

TEST(ContainerRegistry, EveryNameLeadsBackToItsFileType) {
    std::map<std::string, uint32_t> extensions, mimeTypes;
    for (const ContainerParserEntry& entry : containerParsers()) {
        ASSERT_FALSE(entry.fileTypes.empty()) << entry.name;
        EXPECT_TRUE((entry.sniffSignature != nullptr) != (entry.sniffSync != nullptr)) << entry.name;
        for (const ContainerFileType& type : entry.fileTypes) {
            const auto typeExtensions = wordsOf(type.extensions);
            const auto typeMimeTypes = wordsOf(type.mimeTypes);
            // Words with single blanks between them, which is what the lookups split at.
            EXPECT_EQ(joined(typeExtensions), type.extensions) << entry.name;
            EXPECT_EQ(joined(typeMimeTypes), type.mimeTypes) << entry.name;
            for (const std::string& extension : typeExtensions) {
                EXPECT_TRUE(extensions.emplace(extension, type.code).second)
                    << extension << " is named twice";
                for (const char c : extension)
                    EXPECT_TRUE(std::islower(static_cast<unsigned char>(c)) || std::isdigit(c)) << extension;
                EXPECT_EQ(fileTypeForFileExtension(extension), type.code) << extension;
                ASSERT_FALSE(typeMimeTypes.empty()) << extension << " has no media type to be served with";
                EXPECT_EQ(mimeTypeForFileExtension(extension), typeMimeTypes.front()) << extension;
            }
            for (const std::string& mimeType : typeMimeTypes) {
                EXPECT_TRUE(mimeTypes.emplace(mimeType, type.code).second) << mimeType << " is named twice";
                EXPECT_EQ(fileTypeForMimeType(mimeType), type.code) << mimeType;
            }
        }
    }
    for (const char* unknown : {"", "MP3", ".mp3", "mp3 ", "txt", "m3u"}) {
        EXPECT_EQ(fileTypeForFileExtension(unknown), 0u) << unknown;
        EXPECT_EQ(mimeTypeForFileExtension(unknown), "") << unknown;
    }
    EXPECT_EQ(fileTypeForMimeType("audio/mpeg audio/mp3"), 0u);
    EXPECT_EQ(fileTypeForMimeType(""), 0u);
}

} // namespace
} // namespace ondabar::audio
