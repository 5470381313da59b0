// The --icecast URL, the source password and the title call: what is accepted, and that the
// password is never repeated in an error.

#include "StationTestSupport.h"
#include "station/IcecastAdmin.h"
#include "station/IcecastTarget.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace ondabar::station {
namespace {

TEST(IcecastUrl, HostPortUserAndPrefix) {
    struct Case {
        const char* url;
        const char* host;
        uint16_t port;
        const char* user;
        const char* prefix;
        const char* publicUrl;
    };
    const Case cases[] = {
        {"http://source@127.0.0.1:8000/ondabar", "127.0.0.1", 8000, "source", "ondabar",
         "http://127.0.0.1:8000"},
        {"http://radio.example/live", "radio.example", 8000, "source", "live", "http://radio.example:8000"},
        {"http://dj@[::1]:8100/my.radio_1", "::1", 8100, "dj", "my.radio_1", "http://[::1]:8100"},
    };
    for (const Case& c : cases) {
        std::string error;
        const auto target = parseIcecastUrl(c.url, &error);
        ASSERT_TRUE(target) << c.url << ": " << error;
        EXPECT_EQ(target->host, c.host);
        EXPECT_EQ(target->port, c.port);
        EXPECT_EQ(target->user, c.user);
        EXPECT_EQ(target->mountPrefix, c.prefix);
        EXPECT_EQ(target->publicUrl, c.publicUrl);
        EXPECT_EQ(target->mountFor("3"), std::string("/") + c.prefix + "-3");
    }
}

TEST(IcecastUrl, RefusedWithAReasonAndNeverWithThePassword) {
    struct Case {
        const char* url;
        const char* reason;
    };
    const Case cases[] = {
        {"http://source:hackme-secret@127.0.0.1:8000/ondabar", "must not carry the password"},
        {"http://:hackme-secret@127.0.0.1:8000/ondabar", "must not carry the password"},
        {"http://source:@127.0.0.1:8000/ondabar", "must not carry the password"},
        {"https://source@127.0.0.1:8000/ondabar", "http://"},
        {"icecast://source@127.0.0.1:8000/ondabar", "http://"},
        {"http://source@127.0.0.1:8000/", "mount prefix"},
        {"http://source@127.0.0.1:8000", "mount prefix"},
        {"http://source@127.0.0.1:8000/a/b", "mount prefix"},
        {"http://source@127.0.0.1:8000/a?b", "mount prefix"},
        {"http://source@127.0.0.1:0/ondabar", "port"},
        {"http://source@127.0.0.1:99999/ondabar", "port"},
        {"http://source@127.0.0.1:/ondabar", "port"},
        {"http://source@/ondabar", "host"},
        {"http://so urce@127.0.0.1/ondabar", "user name"},
        {"http://source@[::1/ondabar", "host"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(parseIcecastUrl(c.url, &error)) << c.url;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.url << ": " << error;
        EXPECT_EQ(error.find("hackme-secret"), std::string::npos) << error;
    }
}

TEST(IcecastPassword, FromTheFileElseTheEnvironmentWhichIsForgottenEitherWay) {
    test::TempFolder folder;
    const auto file = folder.path() / "password";
    std::string error;

    test::writeFile(file, "file-secret\nsecond line\n");
    ::setenv(kIcecastPasswordVariable, "environment-secret", 1);
    EXPECT_EQ(readIcecastPassword(file.string(), &error), std::optional<std::string>("file-secret"));
    EXPECT_EQ(std::getenv(kIcecastPasswordVariable), nullptr) << "taken out even when the file was used";

    ::setenv(kIcecastPasswordVariable, "environment-secret", 1);
    EXPECT_EQ(readIcecastPassword("", &error), std::optional<std::string>("environment-secret"));
    EXPECT_EQ(std::getenv(kIcecastPasswordVariable), nullptr);

    EXPECT_FALSE(readIcecastPassword("", &error)) << "neither";
    EXPECT_NE(error.find("--icecast-password-file"), std::string::npos) << error;
    test::writeFile(file, "\nsecret on the second line\n");
    EXPECT_FALSE(readIcecastPassword(file.string(), &error));
    EXPECT_NE(error.find("first line"), std::string::npos) << error;
    EXPECT_EQ(error.find("secret on"), std::string::npos) << error;
    EXPECT_FALSE(readIcecastPassword((folder.path() / "missing").string(), &error));
    EXPECT_NE(error.find("cannot read"), std::string::npos) << error;
}

TEST(IcecastTitleCall, EncodesEveryValueAndAuthenticatesAsTheSource) {
    IcecastTarget target = *parseIcecastUrl("http://source@127.0.0.1:8000/ondabar", nullptr);
    target.password = "hackme";
    EXPECT_EQ(
        icecastTitleRequest(target, "/ondabar-1", "A & B - 50% off? #1"),
        "GET /admin/metadata?mode=updinfo&mount=%2Fondabar-1&song=A%20%26%20B%20-%2050%25%20off%3F%20%231"
        "&charset=UTF-8 HTTP/1.0\r\nHost: 127.0.0.1:8000\r\nAuthorization: Basic c291cmNlOmhhY2ttZQ==\r\n"
        "User-Agent: ondabar-station\r\n\r\n");
    // Nothing listens on a refused port: a failure in words, without the password.
    std::string error;
    target.port = 1;
    EXPECT_FALSE(updateIcecastTitle(
        target, "/ondabar-1", "T", 2000, [] { return false; }, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(error.find("hackme"), std::string::npos) << error;
}

} // namespace
} // namespace ondabar::station
