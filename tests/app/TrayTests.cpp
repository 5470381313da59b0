#include "app/MenuModel.h"
#include "app/views/TrayModuleLoader.h"
#include "app/views/tray/MenuMirror.h"
#include "app/views/tray/StatusItem.h"
#include "app/views/tray/TrayScroll.h"
#include "tests/app/AppTestSupport.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QKeySequence>
#include <QSystemTrayIcon>
#include <QWheelEvent>

#include <fstream>
#include <gtest/gtest.h>

namespace ondabar::test {
namespace {

TEST(Tray, TheApplicationObjectComesFromTheModule) {
    // QMenu is a widget and needs a QApplication; a bare QCoreApplication would make this cast
    // null.
    EXPECT_NE(qobject_cast<QApplication*>(QCoreApplication::instance()), nullptr);
    // The module is loaded at run time, so its version is compared with the one this binary was
    // compiled against.
    EXPECT_EQ(trayModule().version, TrayModule::kVersion);
}

// An XEmbed tray hands the wheel over its icon to the QSystemTrayIcon object.
TEST(Tray, TheWheelOverTheIconReachesTheScrollHandler) {
    QSystemTrayIcon icon;
    TrayScroll scroll(&icon);
    std::vector<int> deltas;
    scroll.setHandler([&](int delta) { deltas.push_back(delta); });
    for (const QPoint angle : {QPoint(0, 120), QPoint(0, -240), QPoint(120, 0), QPoint(0, 0)}) {
        QWheelEvent wheel(QPointF(), QPointF(), QPoint(), angle, Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(&icon, &wheel);
    }
    EXPECT_EQ(deltas, (std::vector<int>{120, -240, 120}));
}

TEST(Tray, MenuMirrorShowsTheModelAndFollowsIt) {
    auto menu = std::make_shared<Menu>();
    int plays = 0;
    auto play = menu->addItem(std::make_shared<MenuItem>("Play", "p"));
    play->setAction([&] { ++plays; });
    auto hz = menu->addItem(std::make_shared<MenuItem>("Hz"));
    auto channels = std::make_shared<Menu>("Hz");
    hz->setSubmenu(channels);
    menu->addSeparator();
    auto line = menu->addItem(std::make_shared<MenuItem>("Tom & Jerry - [Live]"));
    line->setEnabled(false);
    auto uno = channels->addItem(std::make_shared<MenuItem>("Uno"));
    uno->setCheckable(true);
    uno->setChecked(true);
    uno->setAction([] {}); // leaves its check mark as it is

    MenuMirror mirror(menu);
    QList<QAction*> actions = mirror.actions();
    ASSERT_EQ(actions.size(), 4);
    EXPECT_EQ(actions[0]->text(), "Play");
    EXPECT_EQ(actions[0]->shortcut(), QKeySequence("P"));
    EXPECT_TRUE(actions[1]->shortcut().isEmpty());
    ASSERT_NE(actions[1]->menu(), nullptr);
    EXPECT_TRUE(actions[2]->isSeparator());
    EXPECT_EQ(actions[3]->text(), "Tom && Jerry - [Live]"); // shown as it stands, no mnemonic
    EXPECT_FALSE(actions[3]->isEnabled());
    QMenu* submenu = actions[1]->menu();
    ASSERT_EQ(submenu->actions().size(), 1);
    EXPECT_TRUE(submenu->actions()[0]->isCheckable());
    EXPECT_TRUE(submenu->actions()[0]->isChecked());

    // Changes reach the actions; an entry added to the submenu appears in it.
    play->setTitle("Pause");
    EXPECT_EQ(actions[0]->text(), "Pause");
    channels->addItem(std::make_shared<MenuItem>("Due"));
    ASSERT_EQ(submenu->actions().size(), 2);
    EXPECT_EQ(submenu->actions()[1]->text(), "Due");

    // Triggering runs the model's command; a check mark stays the model's.
    actions[0]->trigger();
    EXPECT_EQ(plays, 1);
    submenu->actions()[0]->trigger();
    EXPECT_TRUE(submenu->actions()[0]->isChecked());

    // The exclusive choice is one exclusive action group: Qt draws radio items (and exports them
    // as such); only the model moves the check mark.
    uno->setExclusive(true);
    auto due = channels->items().back();
    due->setCheckable(true);
    due->setExclusive(true);
    QActionGroup* group = submenu->actions()[0]->actionGroup();
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(submenu->actions()[1]->actionGroup(), group);
    EXPECT_TRUE(group->isExclusive());
    due->setChecked(true);
    uno->setChecked(false);
    EXPECT_TRUE(submenu->actions()[1]->isChecked());
    EXPECT_FALSE(submenu->actions()[0]->isChecked());

    // Entries removed: the actions are rebuilt.
    menu->removeAllItems();
    EXPECT_TRUE(mirror.actions().isEmpty());
}

TEST(Tray, TheStatusItemShowsEachFormOfTheStatusAndItsText) {
    auto menu = std::make_shared<Menu>();
    menu->addItem(std::make_shared<MenuItem>("Quit", "q"));
    StatusItem item(menu, "Ondabar");
    // Three distinct pictures, each in the sizes of a status area.
    QList<QImage> pictures;
    for (const StatusIcon icon : {StatusIcon::Playing, StatusIcon::Idle, StatusIcon::Problem}) {
        SCOPED_TRACE(statusIconName(icon).toStdString());
        item.setStatus(icon, "Dead Station: connection refused - retrying");
        for (const int size : {16, 22, 24, 32}) {
            EXPECT_EQ(item.image().pixmap(size, size).size(), QSize(size, size));
        }
        pictures << item.image().pixmap(22, 22).toImage();
    }
    EXPECT_NE(pictures[0], pictures[1]);
    EXPECT_NE(pictures[1], pictures[2]);
    EXPECT_NE(pictures[0], pictures[2]);
    EXPECT_EQ(item.toolTip(), "Ondabar\nDead Station: connection refused - retrying");
    item.showMessage("Ondabar", "not shown: the item is not visible"); // must not fail
    // The module makes one too.
    EXPECT_TRUE(trayModule().createStatusView(menu, "Ondabar"));
}

TEST(Tray, LoadingSaysWhatFailed) {
    TemporaryFolder folder;
    const auto notAModule = folder.path() / "ondabar-tray.so";
    std::ofstream(notAModule) << "not a shared object";
    struct Case {
        std::filesystem::path file;
        std::string expected;
    };
    // One file does not exist and the other exists but is no shared object. Both must give null
    // and an error that names the file.
    const Case cases[] = {{folder.path() / "missing.so", "missing.so"}, {notAModule, "ondabar-tray.so"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.string());
        std::string error;
        EXPECT_EQ(TrayModuleLoader::loadFile(c.file, &error), nullptr);
        EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    }
}

} // namespace
} // namespace ondabar::test
