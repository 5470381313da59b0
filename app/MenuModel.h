#pragma once

#include <QString>
#include <QVariant>

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace ondabar {

class Menu;

// One entry of a menu: a command with a title and a key equivalent, a check mark (on its own, or
// one of the menu's exclusive choice, drawn as a radio item), an enabled state, a submenu, or a
// separator. A change of any of them is announced to the observers of the menu that holds the
// entry.
//
// The model is header-only: the tray module (app/views/tray/) renders it without linking the
// program, so every function it calls must be defined here.
//
// Thread contract: main thread only.
class MenuItem {
public:
    explicit MenuItem(QString title = {}, QString keyEquivalent = {})
        : title_(std::move(title))
        , keyEquivalent_(std::move(keyEquivalent)) {}
    static std::shared_ptr<MenuItem> separator() {
        auto item = std::make_shared<MenuItem>();
        item->isSeparator_ = true;
        item->isEnabled_ = false;
        return item;
    }
    MenuItem(const MenuItem&) = delete;
    MenuItem& operator=(const MenuItem&) = delete;

    const QString& title() const { return title_; }
    // One lower-case character, or empty: the entry's shortcut wherever the menu is shown.
    const QString& keyEquivalent() const { return keyEquivalent_; }
    // One lower-case character, or empty: the key that runs the entry, or opens its submenu, in a
    // view driven by single keys (the terminal menu) when it has no key equivalent.
    const QString& accessKey() const { return accessKey_; }
    // The key a single-key view uses: the key equivalent, else the access key.
    const QString& key() const { return keyEquivalent_.isEmpty() ? accessKey_ : keyEquivalent_; }
    bool isSeparator() const { return isSeparator_; }
    bool isEnabled() const { return isEnabled_; }
    bool isCheckable() const { return isCheckable_; }
    bool isChecked() const { return isChecked_; }
    // A checkable entry that is one of the exclusive choice of its menu (its exclusive entries):
    // the commands keep one of them checked, and views draw them as radio items.
    bool isExclusive() const { return isExclusive_; }
    const std::shared_ptr<Menu>& submenu() const { return submenu_; }
    // What the entry stands for (a channel's record); not shown.
    const QVariant& representedObject() const { return representedObject_; }

    void setTitle(const QString& title) { update(title_, title); }
    void setEnabled(bool enabled) { update(isEnabled_, enabled); }
    void setCheckable(bool checkable) { update(isCheckable_, checkable); }
    void setChecked(bool checked) { update(isChecked_, checked); }
    void setExclusive(bool exclusive) { update(isExclusive_, exclusive); }
    void setAccessKey(const QString& key) { update(accessKey_, key); }
    inline void setSubmenu(std::shared_ptr<Menu> submenu);
    void setRepresentedObject(QVariant object) { representedObject_ = std::move(object); }
    // The command `trigger` runs.
    void setAction(std::function<void()> action) { action_ = std::move(action); }

    // Runs the command when the entry is enabled and has one; true when it ran. A check mark is
    // the command's business: triggering does not toggle it.
    bool trigger() {
        if (!isEnabled_ || !action_) {
            return false;
        }
        auto action = action_; // the command may replace itself
        action();
        return true;
    }

private:
    friend class Menu;
    template <typename T> void update(T& field, const T& value) {
        if (field == value) {
            return;
        }
        field = value;
        changed();
    }
    inline void changed();

    QString title_;
    QString keyEquivalent_;
    QString accessKey_;
    bool isSeparator_ = false;
    bool isEnabled_ = true;
    bool isCheckable_ = false;
    bool isChecked_ = false;
    bool isExclusive_ = false;
    std::shared_ptr<Menu> submenu_;
    QVariant representedObject_;
    std::function<void()> action_;
    Menu* menu_ = nullptr; // the menu that holds the entry, if any
};

// An ordered list of entries, with observers that hear of every change: an entry's title, state
// or submenu (the entry is named), and entries added or removed (no entry named). A submenu's
// changes reach the observers of the submenu, not of the menu above it.
//
// Thread contract: main thread only. Observers run synchronously inside the change; they may
// change the menu (that change is announced at once, inside the current announcement) and
// subscribe or unsubscribe (an observer unsubscribed meanwhile is not called again). They must not
// destroy the menu.
class Menu : public std::enable_shared_from_this<Menu> {
public:
    using Observer = std::function<void(const MenuItem* changedItem)>;

    // Ends the observation when destroyed (the menu may be gone by then).
    class Subscription {
    public:
        Subscription() = default;
        Subscription(std::weak_ptr<Menu> menu, int id)
            : menu_(std::move(menu))
            , id_(id) {}
        Subscription(Subscription&& other) noexcept
            : menu_(std::move(other.menu_))
            , id_(std::exchange(other.id_, 0)) {}
        Subscription& operator=(Subscription&& other) noexcept {
            if (this != &other) {
                reset();
                menu_ = std::move(other.menu_);
                id_ = std::exchange(other.id_, 0);
            }
            return *this;
        }
        ~Subscription() { reset(); }
        void reset() {
            if (auto menu = menu_.lock(); menu && id_ != 0) {
                menu->unsubscribe(id_);
            }
            menu_.reset();
            id_ = 0;
        }

    private:
        std::weak_ptr<Menu> menu_;
        int id_ = 0;
    };

    explicit Menu(QString title = {})
        : title_(std::move(title)) {}
    Menu(const Menu&) = delete;
    Menu& operator=(const Menu&) = delete;
    ~Menu() {
        for (const auto& item : items_) {
            item->menu_ = nullptr;
        }
    }

    const QString& title() const { return title_; }
    const std::vector<std::shared_ptr<MenuItem>>& items() const { return items_; }

    // Appends `item` (which must not be in another menu) and returns it.
    std::shared_ptr<MenuItem> addItem(std::shared_ptr<MenuItem> item) {
        item->menu_ = this;
        items_.push_back(item);
        announce(nullptr);
        return item;
    }
    std::shared_ptr<MenuItem> addSeparator() { return addItem(MenuItem::separator()); }
    // Inserts `item` right after `after` (at the end when `after` is not in this menu).
    std::shared_ptr<MenuItem> insertItem(std::shared_ptr<MenuItem> item, const MenuItem* after) {
        auto at =
            std::find_if(items_.begin(), items_.end(), [after](const auto& i) { return i.get() == after; });
        item->menu_ = this;
        items_.insert(at == items_.end() ? at : at + 1, item);
        announce(nullptr);
        return item;
    }
    void removeAllItems() {
        if (items_.empty()) {
            return;
        }
        for (const auto& item : items_) {
            item->menu_ = nullptr;
        }
        items_.clear();
        announce(nullptr);
    }

    // The menu must be held by a shared_ptr.
    [[nodiscard]] Subscription subscribe(Observer observer) {
        const int id = ++lastObserverId_;
        observers_.emplace_back(id, std::make_shared<Observer>(std::move(observer)));
        return Subscription(weak_from_this(), id);
    }

private:
    friend class MenuItem;
    void unsubscribe(int id) {
        std::erase_if(observers_, [id](const auto& entry) { return entry.first == id; });
    }
    void announce(const MenuItem* item) {
        // A copy, so that observers may subscribe and unsubscribe; the ids tell who is still
        // subscribed when its turn comes.
        const auto observers = observers_;
        for (const auto& [id, observer] : observers) {
            const bool stillSubscribed =
                std::any_of(observers_.begin(), observers_.end(),
                            [id = id](const auto& entry) { return entry.first == id; });
            if (stillSubscribed) {
                (*observer)(item);
            }
        }
    }

    QString title_;
    std::vector<std::shared_ptr<MenuItem>> items_;
    std::vector<std::pair<int, std::shared_ptr<Observer>>> observers_;
    int lastObserverId_ = 0;
};

// Observes a menu and, at every depth, its entries' submenus as one tree: the observer hears of
// every change in any of them (the entry that changed, or none when entries were added or
// removed), after the subscriptions have followed it (entries added or removed, or a submenu
// replaced, subscribe anew). Ends with the object. Main thread only.
class MenuTreeSubscription {
public:
    MenuTreeSubscription(std::shared_ptr<Menu> menu, Menu::Observer observer)
        : menu_(std::move(menu))
        , observer_(std::move(observer)) {
        subscribe();
    }
    MenuTreeSubscription(const MenuTreeSubscription&) = delete;
    MenuTreeSubscription& operator=(const MenuTreeSubscription&) = delete;

private:
    void subscribe() {
        subscriptions_.clear();
        subscribeTo(menu_);
    }
    void subscribeTo(const std::shared_ptr<Menu>& menu) {
        subscriptions_.push_back(menu->subscribe([this](const MenuItem* item) {
            if (!item || item->submenu()) {
                subscribe();
            }
            observer_(item);
        }));
        for (const auto& item : menu->items()) {
            if (item->submenu()) {
                subscribeTo(item->submenu());
            }
        }
    }

    std::shared_ptr<Menu> menu_;
    Menu::Observer observer_;
    std::vector<Menu::Subscription> subscriptions_;
};

void MenuItem::setSubmenu(std::shared_ptr<Menu> submenu) {
    if (submenu_ == submenu) {
        return;
    }
    submenu_ = std::move(submenu);
    changed();
}

void MenuItem::changed() {
    if (menu_) {
        menu_->announce(this);
    }
}

} // namespace ondabar
