// XSPF: an XML <playlist> whose <trackList> holds <track> elements, each with one or more
// <location> URIs (alternatives, tried in order) and an optional <title>.
//
// The XML reader is a small one of our own: elements, text, CDATA, comments and processing
// instructions, and the five predefined entities plus character references. A document type
// declaration is skipped and nothing it declares is ever expanded, so a hostile playlist cannot
// make the reader grow anything beyond its own size.

#include "datasources/playlists/Playlist.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ondabar::playlist {

namespace {

constexpr size_t kMaxElementDepth = 64;

void appendUtf8(std::string& out, uint32_t codePoint) {
    if (codePoint < 0x80) {
        out += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        out += static_cast<char>(0xC0 | (codePoint >> 6));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        out += static_cast<char>(0xE0 | (codePoint >> 12));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (codePoint >> 18));
        out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

bool isNameChar(char c) {
    return c != '>' && c != '/' && c != '=' && c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '<';
}

std::string_view localName(std::string_view name) {
    const size_t colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

class XspfReader {
public:
    explicit XspfReader(std::string_view text)
        : text_(text) {}

    ParseResult run() {
        while (pos_ < text_.size() && error_.empty()) {
            if (text_[pos_] == '<')
                markup();
            else
                characters();
        }
        if (error_.empty() && !stack_.empty())
            fail("the document ends inside <" + stack_.back() + ">");
        if (error_.empty() && !sawRoot_)
            error_ = "not an XSPF playlist (no <playlist> element)";
        if (!error_.empty())
            return {{}, error_};
        if (result_.entries.empty())
            result_.error = "no entries";
        return std::move(result_);
    }

private:
    void fail(const std::string& what) {
        if (error_.empty())
            error_ = "malformed XML at byte " + std::to_string(pos_) + ": " + what;
    }

    // Skips to just past `terminator`; false (and an error) when it never comes.
    bool skipPast(std::string_view terminator, const char* what) {
        const size_t end = text_.find(terminator, pos_);
        if (end == std::string_view::npos) {
            fail(std::string("unterminated ") + what);
            return false;
        }
        pos_ = end + terminator.size();
        return true;
    }

    void markup() {
        const std::string_view rest = text_.substr(pos_);
        if (rest.starts_with("<?")) {
            skipPast("?>", "processing instruction");
        } else if (rest.starts_with("<!--")) {
            skipPast("-->", "comment");
        } else if (rest.starts_with("<![CDATA[")) {
            const size_t start = pos_ + 9;
            pos_ = start;
            if (skipPast("]]>", "CDATA section"))
                addText(text_.substr(start, pos_ - 3 - start));
        } else if (rest.starts_with("<!")) {
            doctype();
        } else if (rest.starts_with("</")) {
            endTag();
        } else {
            startTag();
        }
    }

    // "<!DOCTYPE name [internal subset]>": skipped whole, brackets and quotes respected.
    void doctype() {
        int brackets = 0;
        char quote = 0;
        for (size_t i = pos_ + 2; i < text_.size(); ++i) {
            const char c = text_[i];
            if (quote) {
                if (c == quote)
                    quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '[') {
                ++brackets;
            } else if (c == ']') {
                --brackets;
            } else if (c == '>' && brackets <= 0) {
                pos_ = i + 1;
                return;
            }
        }
        fail("unterminated document type declaration");
    }

    std::string_view name() {
        const size_t start = pos_;
        while (pos_ < text_.size() && isNameChar(text_[pos_]))
            ++pos_;
        return text_.substr(start, pos_ - start);
    }

    void startTag() {
        ++pos_;
        const std::string_view tag = name();
        if (tag.empty()) {
            fail("a '<' that starts no element");
            return;
        }
        // Attributes are skipped; quoted values may hold '>' and '/'.
        char quote = 0;
        bool selfClosing = false;
        for (; pos_ < text_.size(); ++pos_) {
            const char c = text_[pos_];
            if (quote) {
                if (c == quote)
                    quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                selfClosing = text_[pos_ - 1] == '/';
                break;
            }
        }
        if (pos_ >= text_.size()) {
            fail("unterminated tag <" + std::string(tag) + ">");
            return;
        }
        ++pos_;
        if (stack_.empty()) {
            if (sawRoot_) {
                fail("a second root element");
                return;
            }
            sawRoot_ = true;
            if (localName(tag) != "playlist") {
                error_ = "not an XSPF playlist (the root element is <" + std::string(tag) + ">)";
                return;
            }
        }
        if (stack_.size() == kMaxElementDepth) {
            fail("elements nested too deeply");
            return;
        }
        stack_.emplace_back(tag);
        opened();
        if (selfClosing)
            closed();
    }

    void endTag() {
        pos_ += 2;
        const std::string_view tag = name();
        while (pos_ < text_.size() &&
               (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\r' || text_[pos_] == '\n'))
            ++pos_;
        if (pos_ >= text_.size() || text_[pos_] != '>') {
            fail("unterminated end tag");
            return;
        }
        ++pos_;
        if (stack_.empty() || stack_.back() != tag) {
            fail("</" + std::string(tag) + "> closes no open element");
            return;
        }
        closed();
    }

    void characters() {
        const size_t end = text_.find('<', pos_);
        const std::string_view raw =
            text_.substr(pos_, end == std::string_view::npos ? std::string_view::npos : end - pos_);
        const size_t start = pos_;
        std::string decoded;
        decoded.reserve(raw.size());
        for (size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] != '&') {
                decoded += raw[i];
                continue;
            }
            const size_t semicolon = raw.find(';', i);
            if (semicolon == std::string_view::npos || semicolon - i > 12) {
                pos_ = start + i;
                fail("an '&' that starts no entity");
                return;
            }
            const std::string_view entity = raw.substr(i + 1, semicolon - i - 1);
            if (!decodeEntity(entity, decoded)) {
                pos_ = start + i;
                fail("unknown entity &" + std::string(entity) + ";");
                return;
            }
            i = semicolon;
        }
        pos_ = end == std::string_view::npos ? text_.size() : end;
        addText(decoded);
    }

    static bool decodeEntity(std::string_view entity, std::string& out) {
        static constexpr std::pair<std::string_view, char> kNamed[] = {
            {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
        for (const auto& [entityName, c] : kNamed) {
            if (entity == entityName) {
                out += c;
                return true;
            }
        }
        if (entity.size() < 2 || entity[0] != '#')
            return false;
        const bool hex = entity[1] == 'x' || entity[1] == 'X';
        const std::string_view digits = entity.substr(hex ? 2 : 1);
        if (digits.empty())
            return false;
        uint32_t codePoint = 0;
        for (const char c : digits) {
            uint32_t digit;
            if (c >= '0' && c <= '9')
                digit = static_cast<uint32_t>(c - '0');
            else if (hex && c >= 'a' && c <= 'f')
                digit = static_cast<uint32_t>(c - 'a' + 10);
            else if (hex && c >= 'A' && c <= 'F')
                digit = static_cast<uint32_t>(c - 'A' + 10);
            else
                return false;
            codePoint = codePoint * (hex ? 16 : 10) + digit;
            if (codePoint > 0x10FFFF)
                return false;
        }
        if (codePoint == 0 || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
            return false;
        appendUtf8(out, codePoint);
        return true;
    }

    // Where the reader stands: <playlist><trackList><track> and below.
    bool inTrack() const {
        return stack_.size() >= 3 && localName(stack_[0]) == "playlist" &&
               localName(stack_[1]) == "trackList" && localName(stack_[2]) == "track";
    }
    bool atTrackChild(std::string_view child) const {
        return stack_.size() == 4 && inTrack() && localName(stack_[3]) == child;
    }

    void opened() {
        if (stack_.size() == 3 && inTrack()) {
            trackLocations_.clear();
            trackTitle_.clear();
        }
        if (atTrackChild("location") || atTrackChild("title"))
            textBuffer_.clear();
    }

    void closed() {
        if (atTrackChild("location")) {
            const std::string_view location = trimmed(textBuffer_);
            if (!location.empty())
                trackLocations_.emplace_back(location);
        } else if (atTrackChild("title")) {
            trackTitle_ = utf8FromUtf8OrLatin1(trimmed(textBuffer_));
        } else if (stack_.size() == 3 && inTrack()) {
            for (auto& location : trackLocations_) {
                if (result_.entries.size() == kMaxPlaylistEntries) {
                    error_ = "more than 100 entries";
                    break;
                }
                result_.entries.push_back({std::move(location), trackTitle_});
            }
        }
        stack_.pop_back();
    }

    void addText(std::string_view text) {
        if (atTrackChild("location") || atTrackChild("title")) {
            if (textBuffer_.size() + text.size() <= kMaxPlaylistBytes)
                textBuffer_.append(text);
        }
    }

    std::string_view text_;
    size_t pos_ = 0;
    std::string error_;
    bool sawRoot_ = false;
    std::vector<std::string> stack_;
    std::string textBuffer_;
    std::vector<std::string> trackLocations_;
    std::string trackTitle_;
    ParseResult result_;
};

} // namespace

ParseResult parseXspf(std::string_view text) {
    if (text.size() > kMaxPlaylistBytes)
        return {{}, "larger than 1 MiB"};
    return XspfReader(withoutByteOrderMark(text)).run();
}

} // namespace ondabar::playlist
