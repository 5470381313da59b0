/*
 * Compares formatf's returned text for matching, object and mismatched arguments, then checks that
 * logf passes its formatted line to the installed observer.
 */
#include "platform/Log.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace ondabar {
namespace {

struct Described {
    std::string description() const { return "described"; }
};

TEST(LogFormat, ConversionsTakeTheirArguments) {
    EXPECT_EQ(formatf("%d %ld %lld", 1, -2L, 3000000000LL), "1 -2 3000000000");
    EXPECT_EQ(formatf("%f", 1.5), "1.500000");
    EXPECT_EQ(formatf("%.2f|%5d|%-3d|", 2.0, 42, 7), "2.00|   42|7  |");
    EXPECT_EQ(formatf("%s and %@", "text", std::string("more")), "text and more");
    EXPECT_EQ(formatf("100%%"), "100%");
    EXPECT_EQ(formatf("%u %x", 7u, 255u), "7 ff");
}

TEST(LogFormat, ObjectsShowTheirTextForm) {
    const Described d;
    auto p = std::make_shared<Described>();
    std::shared_ptr<Described> none;
    EXPECT_EQ(formatf("%@ %@ %@", d, p, none), "described described (null)");
    EXPECT_EQ(formatf("%@ %@", true, 12), "true 12");
}

TEST(LogFormat, WrongOrMissingArgumentsNeverCrash) {
    // A string under %d and an integer under %s print as themselves, while %f turns the integer 3
    // into 3.000000.
    EXPECT_EQ(formatf("%d", "not a number"), "not a number");
    EXPECT_EQ(formatf("%s", 12), "12");
    EXPECT_EQ(formatf("%f", 3), "3.000000");
    EXPECT_EQ(formatf("%d %d", 1), "1 (missing)");
    EXPECT_EQ(formatf("%s", static_cast<const char*>(nullptr)), "(null)");
    EXPECT_EQ(formatf("trailing %"), "trailing %");
    EXPECT_EQ(formatf("%n %p", 1, 2), "1 2");
}

TEST(Log, ObserverSeesEveryLine) {
    std::string seen;
    // The line arrives as a view, so it is copied to outlast the callback.
    setLogObserver([&](std::string_view line) { seen = std::string(line); });
    logf("%s %@", "op", 42);
    // The observer refers to the local string, so it must be removed before the test returns.
    setLogObserver({});
    EXPECT_EQ(seen, "op 42");
}

} // namespace
} // namespace ondabar
