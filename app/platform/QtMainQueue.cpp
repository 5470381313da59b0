/*
 * Hands each task to the context object's event loop as a queued call, even from that thread.
 */
#include "app/platform/QtMainQueue.h"

#include <QMetaObject>
#include <QObject>

namespace ondabar {

QtMainQueue::QtMainQueue(QObject* context)
    : context_(context) {}

void QtMainQueue::post(std::function<void()> task) {
    QMetaObject::invokeMethod(
        context_, [task = std::move(task)] { task(); }, Qt::QueuedConnection);
}

} // namespace ondabar
