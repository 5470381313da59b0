#pragma once

#include "app/MenuModel.h"

#include <QMenu>

#include <memory>
#include <vector>

class QAction;
class QActionGroup;

namespace ondabar {

// A QMenu that shows a menu model: one QAction per entry (title, key equivalent as shortcut,
// enabled, check mark, separator), a mirrored submenu for an entry that has one, and the entry's
// command when the action is triggered. The menu's exclusive entries form one exclusive action
// group, so Qt draws them as radio items, here and in the menu it exports over D-Bus. It follows the model's
// changes: an entry's change updates its action, entries added or removed rebuild the actions (a QMenu
// updates itself while open).
//
// Thread contract: main thread only.
class MenuMirror : public QMenu {
public:
    explicit MenuMirror(std::shared_ptr<Menu> menu, QWidget* parent = nullptr);
    ~MenuMirror() override;

    const std::shared_ptr<Menu>& model() const { return menu_; }

private:
    struct Entry {
        std::shared_ptr<MenuItem> item;
        QAction* action;                     // owned by this QMenu
        std::unique_ptr<MenuMirror> submenu; // the entry's submenu, when it has one
    };
    void rebuild();
    void update(Entry& entry);

    std::shared_ptr<Menu> menu_;
    std::vector<Entry> entries_;
    QActionGroup* choice_; // owned by this QMenu
    Menu::Subscription subscription_;
};

} // namespace ondabar
