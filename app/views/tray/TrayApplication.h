#pragma once

#include "app/views/TrayModule.h"

#include <QApplication>

namespace ondabar {

// The tray's application object: a QApplication whose event dispatch first hands every event to
// the program's hook (TrayHost::applicationEvent), and turns media keys pressed while one of its
// windows (the menu) has the keyboard into the host's media-key events instead of dispatching
// them. Main thread.
class TrayApplication final : public QApplication {
public:
    TrayApplication(int& argc, char** argv, TrayHost* host);

    bool notify(QObject* receiver, QEvent* event) override;

private:
    TrayHost* const host_;
};

} // namespace ondabar
