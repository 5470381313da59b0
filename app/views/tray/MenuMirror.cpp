#include "app/views/tray/MenuMirror.h"

#include <QAction>
#include <QActionGroup>
#include <QKeySequence>
#include <QPointer>

namespace ondabar {

MenuMirror::MenuMirror(std::shared_ptr<Menu> menu, QWidget* parent)
    : QMenu(menu->title(), parent)
    , menu_(std::move(menu))
    , choice_(new QActionGroup(this)) {
    // Nothing checked is allowed (no channel may be the saved one).
    choice_->setExclusionPolicy(QActionGroup::ExclusionPolicy::ExclusiveOptional);
    rebuild();
    subscription_ = menu_->subscribe([this](const MenuItem* changed) {
        if (!changed) {
            rebuild();
            return;
        }
        for (Entry& entry : entries_) {
            if (entry.item.get() == changed) {
                update(entry);
            }
        }
    });
}

MenuMirror::~MenuMirror() {
    subscription_.reset();
    for (Entry& entry : entries_) {
        entry.action->setMenu(nullptr);
    }
}

void MenuMirror::rebuild() {
    for (Entry& entry : entries_) {
        entry.action->setMenu(nullptr);
    }
    clear(); // deletes the actions this menu owns
    entries_.clear();
    for (const auto& item : menu_->items()) {
        QAction* action = item->isSeparator() ? addSeparator() : addAction(QString());
        if (!item->isSeparator()) {
            // The model's command; a check mark is the command's business, so the one QAction
            // toggled by itself is set back to what the model says.
            std::weak_ptr<MenuItem> weak = item;
            QPointer<QAction> guarded = action;
            connect(action, &QAction::triggered, this, [weak, guarded] {
                if (auto target = weak.lock()) {
                    target->trigger();
                    if (guarded) {
                        guarded->setChecked(target->isChecked());
                    }
                }
            });
        }
        entries_.push_back(Entry{item, action, nullptr});
        update(entries_.back());
    }
}

void MenuMirror::update(Entry& entry) {
    const MenuItem& item = *entry.item;
    if (item.isSeparator()) {
        return;
    }
    QAction* action = entry.action;
    // A '&' in a title is shown as it stands, not taken as a mnemonic marker.
    QString title = item.title();
    title.replace(QLatin1Char('&'), QLatin1String("&&"));
    action->setText(title);
    action->setShortcut(item.keyEquivalent().isEmpty() ? QKeySequence()
                                                       : QKeySequence(item.keyEquivalent().toUpper()));
    action->setEnabled(item.isEnabled());
    action->setCheckable(item.isCheckable() || item.isExclusive());
    action->setActionGroup(item.isExclusive() ? choice_ : nullptr);
    action->setChecked(item.isChecked());
    if (!item.submenu()) {
        action->setMenu(nullptr);
        entry.submenu.reset();
    } else if (!entry.submenu || entry.submenu->model() != item.submenu()) {
        action->setMenu(nullptr);
        entry.submenu = std::make_unique<MenuMirror>(item.submenu());
        action->setMenu(entry.submenu.get());
    }
}

} // namespace ondabar
