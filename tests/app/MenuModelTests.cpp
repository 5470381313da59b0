/*
 * Pins down how the menu model tells its observers about changes and when an item runs its
 * command. An observer gets the changed item, or null when the menu's list of entries changed. The
 * announcements run inside the setter calls, so the tests read the results at once without an
 * event loop.
 */
#include "app/MenuModel.h"

#include <gtest/gtest.h>

#include <vector>

namespace ondabar::test {
namespace {

TEST(MenuModel, ObserversHearEachRealChangeOnce) {
    auto menu = std::make_shared<Menu>();
    std::vector<const MenuItem*> heard;
    auto subscription = menu->subscribe([&](const MenuItem* item) { heard.push_back(item); });

    auto play = menu->addItem(std::make_shared<MenuItem>("Play", "p"));
    auto separator = menu->addSeparator();
    EXPECT_EQ(heard, (std::vector<const MenuItem*>{nullptr, nullptr}));
    EXPECT_TRUE(separator->isSeparator());
    EXPECT_FALSE(separator->trigger());

    heard.clear();
    play->setTitle("Pause");
    play->setTitle("Pause"); // unchanged: not announced
    play->setChecked(true);
    play->setEnabled(false);
    play->setSubmenu(std::make_shared<Menu>("Hz"));
    play->setRepresentedObject(7); // not shown: not announced
    // Of the six calls four are heard: one title change, the check mark, the enabled flag and the
    // submenu.
    EXPECT_EQ(heard, (std::vector<const MenuItem*>(4, play.get())));

    // A submenu's changes reach the submenu's observers only.
    heard.clear();
    play->submenu()->addItem(std::make_shared<MenuItem>("Uno"));
    EXPECT_TRUE(heard.empty());

    menu->removeAllItems();
    EXPECT_EQ(heard, std::vector<const MenuItem*>{nullptr});
    heard.clear();
    play->setTitle("Gone"); // no longer in the menu
    EXPECT_TRUE(heard.empty());

    subscription.reset();
    menu->addSeparator();
    EXPECT_TRUE(heard.empty());
}

TEST(MenuModel, TriggerRunsTheCommandOnlyWhileEnabledAndLeavesTheCheckMark) {
    MenuItem item("Uno");
    int runs = 0;
    EXPECT_FALSE(item.trigger()); // no command
    item.setAction([&] { ++runs; });
    item.setCheckable(true);
    EXPECT_TRUE(item.trigger());
    EXPECT_FALSE(item.isChecked());
    item.setEnabled(false);
    EXPECT_FALSE(item.trigger());
    EXPECT_EQ(runs, 1);
}

TEST(MenuModel, ObserversMayChangeTheMenuAndSubscriptionsDuringAnAnnouncement) {
    auto menu = std::make_shared<Menu>();
    auto item = menu->addItem(std::make_shared<MenuItem>("a"));
    int secondCalls = 0;
    // Declared ahead of the first observer, whose callback captures it by reference and is to end
    // it.
    Menu::Subscription second;
    std::vector<QString> firstSaw;
    auto first = menu->subscribe([&](const MenuItem* changed) {
        firstSaw.push_back(changed ? changed->title() : QString("(entries)"));
        if (changed && changed->title() == "b") {
            second.reset();      // the later observer is not called for this change any more
            item->setTitle("c"); // announced at once, inside this announcement
        }
    });
    second = menu->subscribe([&](const MenuItem*) { ++secondCalls; });
    item->setTitle("b");
    // The nested change to "c" calls the first observer again before the outer call returns. "c"
    // does not match the test for "b", so the nesting stops there.
    EXPECT_EQ(firstSaw, (std::vector<QString>{"b", "c"}));
    EXPECT_EQ(secondCalls, 0);

    // A subscription that outlives its menu ends quietly.
    Menu::Subscription late = std::make_shared<Menu>()->subscribe([](const MenuItem*) {});
    late.reset();
}

} // namespace
} // namespace ondabar::test
