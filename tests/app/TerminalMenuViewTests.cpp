#include "app/platform/TerminalMenuView.h"
#include "tests/app/AppFixture.h"

namespace ondabar::test {
namespace {

TEST_F(AppFixture, TerminalViewShowsAndDrivesTheSameMenu) {
    launch(false);
    ASSERT_TRUE(waitForSavedSong(1));
    TerminalMenuView view(delegate->menu, QStringLiteral("Ondabar"));
    QString screen = view.render();
    const QStringList lines = screen.split('\n');
    ASSERT_GE(lines.size(), 14);
    EXPECT_EQ(lines[0], "Ondabar");
    EXPECT_TRUE(lines[1].contains("Play") && lines[1].endsWith("[p]")) << lines[1].toStdString();
    EXPECT_TRUE(lines[2].contains("Next") && lines[2].endsWith("[n]"));
    EXPECT_TRUE(lines[3].contains("Hz") && lines[3].endsWith("[h]"));
    EXPECT_TRUE(lines[5].contains("Volume (100 %)") && lines[5].endsWith("[v]")) << lines[5].toStdString();
    EXPECT_TRUE(lines[9].contains("Sleep") && lines[9].endsWith("[s]")) << lines[9].toStdString();
    EXPECT_TRUE(lines[13].contains("Quit") && lines[13].endsWith("[q]")) << lines[13].toStdString();
    EXPECT_FALSE(screen.contains("Uno"));

    EXPECT_TRUE(view.handleKey('p'));
    EXPECT_EQ(player->played.size(), 1u);
    screen = view.render();
    EXPECT_TRUE(screen.contains("Pause"));
    EXPECT_TRUE(screen.contains("Artist 1-1 - [Title 1-1]"));

    EXPECT_TRUE(view.handleKey('h'));
    screen = view.render();
    EXPECT_TRUE(screen.contains(QString::fromUtf8("1 \u2713 Uno")));
    EXPECT_TRUE(screen.contains("2   Due"));
    EXPECT_TRUE(screen.contains("3   Tre"));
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

    EXPECT_FALSE(view.handleKey('x'));
    EXPECT_TRUE(view.handleKey('n'));
    EXPECT_EQ(player->played.size(), 3u);
    EXPECT_TRUE(view.handleKey('q'));
    EXPECT_EQ(terminations, 1);
}

} // namespace
} // namespace ondabar::test
