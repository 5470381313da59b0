#include "app/views/TerminalMenuView.h"
#include "tests/app/AppFixture.h"

namespace ondabar::test {
namespace {

TEST_F(AppFixture, TerminalViewShowsAndDrivesTheSameMenu) {
    launch(false);
    ASSERT_TRUE(waitForSavedSong(1));
    TerminalMenuView view(delegate->menu, QStringLiteral("Ondabar"));
    QString screen = view.render();
    const QStringList lines = screen.split('\n');
    ASSERT_GE(lines.size(), 16);
    EXPECT_EQ(lines[0], "Ondabar");
    EXPECT_TRUE(lines[1].contains("Play") && lines[1].endsWith("[p]")) << lines[1].toStdString();
    EXPECT_TRUE(lines[2].contains("Next") && lines[2].endsWith("[n]"));
    EXPECT_TRUE(lines[3].contains("Hz \u25B8") && lines[3].endsWith("[h]"));
    EXPECT_TRUE(lines[5].contains("Volume (100 %) \u25B8") && lines[5].endsWith("[v]"))
        << lines[5].toStdString();
    EXPECT_TRUE(lines[9].contains("Sleep \u25B8") && lines[9].endsWith("[s]")) << lines[9].toStdString();
    EXPECT_TRUE(lines[10].contains("\u2713 Notify on new song") && lines[10].endsWith("[o]"));
    EXPECT_TRUE(lines[12].contains("Press Play")) << lines[12].toStdString();
    EXPECT_TRUE(lines[14].contains("Quit") && lines[14].endsWith("[q]"));
    EXPECT_FALSE(screen.contains("Uno"));

    EXPECT_TRUE(view.handleKey('p'));
    EXPECT_EQ(player->played.size(), 1u);
    screen = view.render();
    EXPECT_TRUE(screen.contains("Pause"));
    EXPECT_TRUE(screen.contains("Connecting to Uno..."));
    audioStarts();
    EXPECT_TRUE(view.render().contains("Artist 1-1 - [Title 1-1]"));

    EXPECT_TRUE(view.handleKey('h'));
    screen = view.render();
    EXPECT_TRUE(screen.contains(QString::fromUtf8("1 \u2713 Uno")));
    EXPECT_TRUE(screen.contains("2   Due"));
    EXPECT_TRUE(screen.contains("3   Tre"));
    EXPECT_TRUE(screen.contains("Type 1-3 to choose, Esc to close"));
    EXPECT_TRUE(view.handleKey(TerminalMenuView::kEscape));
    EXPECT_FALSE(view.isSubmenuOpen());
    EXPECT_FALSE(view.render().contains("Due"));

    view.handleKey('h');
    EXPECT_TRUE(view.handleKey('2'));
    EXPECT_FALSE(view.isSubmenuOpen());
    EXPECT_EQ(checkedTitles(), QStringList{"Due"});
    EXPECT_EQ(DefConfig::sharedInstance().getHz(), "2");
    EXPECT_TRUE(delegate->needNext);
    ASSERT_TRUE(waitUntil([&] { return player->played.size() == 2; }));

    EXPECT_TRUE(view.handleKey('o'));
    EXPECT_FALSE(delegate->notifyMenuItem->isChecked());
    EXPECT_FALSE(view.handleKey('x'));
    EXPECT_TRUE(view.handleKey('n'));
    EXPECT_EQ(player->played.size(), 3u);
    EXPECT_TRUE(view.handleKey('q'));
    EXPECT_EQ(terminations, 1);
}

// The view knows no domain: the keys, titles and submenus it shows are the model's, and every
// title is made printable.
TEST(TerminalMenu, RendersWhateverTheModelHolds) {
    auto menu = std::make_shared<Menu>();
    int played = 0;
    auto play = menu->addItem(std::make_shared<MenuItem>("Start", "s"));
    play->setAction([&] { ++played; });
    auto stations = menu->addItem(std::make_shared<MenuItem>("My stations"));
    stations->setAccessKey("m");
    auto list = std::make_shared<Menu>("My stations");
    stations->setSubmenu(list);
    QString chosen;
    for (const QString& name :
         {QStringLiteral("\x1b]0;pwned\x07\x1b[2J\x1b[31mRed FM"), QStringLiteral("Line\r\nBreak")}) {
        auto entry = list->addItem(std::make_shared<MenuItem>(name));
        entry->setAction([&chosen, name] { chosen = name; });
    }
    TerminalMenuView view(menu, QStringLiteral("Title\x1b[2J"));
    view.setStatus(StatusIcon::Problem, QStringLiteral("Red\x1b[31m FM: connection refused - retrying"));

    EXPECT_FALSE(view.handleKey('h')); // nothing is bound to it here
    EXPECT_TRUE(view.handleKey('m'));
    const QString screen = view.render();
    EXPECT_FALSE(screen.contains(QChar(0x1B))) << screen.toStdString();
    EXPECT_FALSE(screen.contains(QChar(0x07)));
    EXPECT_FALSE(screen.contains('\r'));
    EXPECT_TRUE(screen.startsWith(QStringLiteral("Title\uFFFD\n"))) << screen.toStdString();
    EXPECT_TRUE(screen.contains(QStringLiteral("1   \uFFFD\uFFFD\uFFFDRed FM\n"))) << screen.toStdString();
    EXPECT_TRUE(screen.contains(QStringLiteral("2   Line Break\n")));
    EXPECT_TRUE(screen.contains(QStringLiteral("\nRed\uFFFD FM: connection refused - retrying\n")));
    EXPECT_TRUE(screen.contains(QStringLiteral("My stations \u25B8")));
    EXPECT_TRUE(view.handleKey('2'));
    EXPECT_EQ(chosen, "Line\r\nBreak"); // the model's own text
    EXPECT_TRUE(view.handleKey('s'));
    EXPECT_EQ(played, 1);
}

// Any number of entries: a number chooses at once when no longer number starts with it, else after
// Enter; a submenu longer than the screen shows in pages.
TEST(TerminalMenu, AnyNumberOfEntriesIsReachedByNumberAndPage) {
    auto menu = std::make_shared<Menu>();
    auto channels = menu->addItem(std::make_shared<MenuItem>("Channels"));
    channels->setAccessKey("c");
    auto list = std::make_shared<Menu>("Channels");
    channels->setSubmenu(list);
    std::vector<int> chosen;
    for (int i = 1; i <= 25; ++i) {
        auto entry = list->addItem(std::make_shared<MenuItem>(QStringLiteral("Station %1").arg(i)));
        entry->setAction([&chosen, i] { chosen.push_back(i); });
        if (i == 12) {
            list->addSeparator(); // not numbered
        }
    }
    TerminalMenuView view(menu, QStringLiteral("Ondabar"));
    view.setScreenRows(17); // 17 - (title, one entry, five below) = 10 a page

    const auto open = [&] {
        if (!view.isSubmenuOpen()) {
            view.handleKey('c');
        }
    };
    struct Case {
        const char* keys;
        int chosen; // 0: none yet
    };
    const Case cases[] = {
        {"3", 3},   // 30 is past the end: at once
        {"25", 25}, // two digits
        {"1\r", 1}, // 1, not 10-19: Enter
        {"1\x7f"
         "4",
         4}, // Backspace takes the 1 back
        {"12", 12},
        {"13", 13}, // after the separator, still numbered on
        {"26", 0},  // no such entry: 2 waits, 6 is refused
        {"0", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        chosen.clear();
        open();
        for (const char* key = c.keys; *key; ++key) {
            view.handleKey(*key);
        }
        EXPECT_EQ(chosen, c.chosen ? std::vector<int>{c.chosen} : std::vector<int>{});
        EXPECT_EQ(view.isSubmenuOpen(), c.chosen == 0);
        view.handleKey(TerminalMenuView::kEscape); // forgets what was typed
        view.handleKey(TerminalMenuView::kEscape); // closes
        EXPECT_FALSE(view.isSubmenuOpen());
    }

    open();
    QString screen = view.render();
    EXPECT_TRUE(screen.contains(" 1   Station 1\n"));
    EXPECT_TRUE(screen.contains("10   Station 10\n"));
    EXPECT_FALSE(screen.contains("Station 11"));
    EXPECT_TRUE(screen.contains("Page 1 of 3"));
    EXPECT_FALSE(view.handleKey(TerminalMenuView::kPageUpKey));
    EXPECT_TRUE(view.handleKey(TerminalMenuView::kPageDownKey));
    EXPECT_TRUE(view.handleKey(TerminalMenuView::kPageDownKey));
    EXPECT_FALSE(view.handleKey(TerminalMenuView::kPageDownKey));
    screen = view.render();
    EXPECT_TRUE(screen.contains("25   Station 25\n"));
    EXPECT_FALSE(screen.contains("Station 20\n"));
    EXPECT_TRUE(screen.contains("Page 3 of 3"));
    view.handleKey('1');
    EXPECT_TRUE(view.render().contains("Typed 1: Enter chooses it"));

    // Without a screen size (a pipe) every entry is listed.
    view.setScreenRows(0);
    screen = view.render();
    EXPECT_TRUE(screen.contains(" 1   Station 1\n") && screen.contains("25   Station 25\n"));
    EXPECT_FALSE(screen.contains("Page "));
}

} // namespace
} // namespace ondabar::test
