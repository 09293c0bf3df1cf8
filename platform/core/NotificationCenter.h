#pragma once
// Process-wide notifications by string name, with an optional object filter and a user-info
// map. Safe from any thread. An observer added with a queue is called on that queue; without
// one it is called synchronously on the poster's thread.
#include "core/Dispatch.h"
#include <QString>
#include <QVariantMap>
#include <functional>

namespace core {

struct Notification
{
    QString name;
    const void *object = nullptr;
    QVariantMap userInfo;
};

using ObserverToken = quint64; // 0 is never a valid token

class NotificationCenter
{
public:
    using Handler = std::function<void(const Notification &)>;

    static NotificationCenter &defaultCenter();
    NotificationCenter();
    ~NotificationCenter();

    // `name` empty: every name. `object` null: any object. `queue` null: poster's thread.
    ObserverToken addObserver(const QString &name, const void *object, DispatchQueuePtr queue,
                              Handler handler);
    ObserverToken addObserver(const QString &name, Handler handler)
    {
        return addObserver(name, nullptr, nullptr, std::move(handler));
    }
    // After this returns no new call of the handler begins, and no call is still running on
    // another thread (it waits for those; a handler may remove itself, the call running on
    // the remover's own thread is not waited for). Do not remove an observer while holding
    // something its running handler waits for. Unknown or repeated tokens are ignored.
    void removeObserver(ObserverToken token);
    // Calls every matching observer: those without a queue at once on this thread, in order
    // of registration; the others through their queue. Observers added while it runs are not
    // called by it.
    void post(const QString &name, const void *object = nullptr, const QVariantMap &userInfo = {});

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace core
