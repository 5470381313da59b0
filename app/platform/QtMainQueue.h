#pragma once

#include "platform/MainQueue.h"

class QObject;

namespace ondabar {

// The engine's main queue on the Qt event loop: every task runs on the thread of `context` (the
// application object), queued, in the order posted. `context` must outlive the queue: install
// another queue (or none) before the application object goes away.
class QtMainQueue final : public MainQueue {
public:
    explicit QtMainQueue(QObject* context);
    void post(std::function<void()> task) override; // any thread

private:
    QObject* const context_;
};

} // namespace ondabar
