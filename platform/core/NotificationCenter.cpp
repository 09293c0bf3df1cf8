#include "core/NotificationCenter.h"
#include "core/Log.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace core {

namespace {

// One registration. `mutex` orders the start of every call against removal: a call begins
// only while the observer is not removed, and removeObserver() waits until the calls that
// began on other threads have ended.
struct Observer
{
    ObserverToken token = 0;
    QString name;
    const void *object = nullptr;
    DispatchQueuePtr queue;
    NotificationCenter::Handler handler;

    std::mutex mutex;
    std::condition_variable idle;
    bool removed = false;
    int running = 0;
};

// Observers whose handler runs on this thread (a handler may post, or remove itself).
thread_local std::vector<const Observer *> t_running;

void invoke(const std::shared_ptr<Observer> &observer, const Notification &note)
{
    {
        std::lock_guard lk(observer->mutex);
        if (observer->removed)
            return;
        ++observer->running;
    }
    t_running.push_back(observer.get());
    try {
        observer->handler(note);
    } catch (const std::exception &e) {
        qCCritical(lcCore) << "uncaught exception in an observer of" << note.name << ":"
                           << e.what();
    } catch (...) {
        qCCritical(lcCore) << "uncaught exception in an observer of" << note.name;
    }
    t_running.pop_back();
    std::lock_guard lk(observer->mutex);
    if (--observer->running == 0)
        observer->idle.notify_all();
}

} // namespace

struct NotificationCenter::Impl
{
    std::mutex mutex;
    std::map<ObserverToken, std::shared_ptr<Observer>> observers; // in order of registration
    ObserverToken nextToken = 1;
};

NotificationCenter &NotificationCenter::defaultCenter()
{
    // Never destroyed: other threads may still post while the process exits.
    static auto *center = new NotificationCenter;
    return *center;
}

NotificationCenter::NotificationCenter() : d(std::make_unique<Impl>()) {}

NotificationCenter::~NotificationCenter() = default;

ObserverToken NotificationCenter::addObserver(const QString &name, const void *object,
                                              DispatchQueuePtr queue, Handler handler)
{
    auto observer = std::make_shared<Observer>();
    observer->name = name;
    observer->object = object;
    observer->queue = std::move(queue);
    observer->handler = std::move(handler);
    std::lock_guard lk(d->mutex);
    observer->token = d->nextToken++;
    d->observers.emplace(observer->token, observer);
    return observer->token;
}

void NotificationCenter::removeObserver(ObserverToken token)
{
    std::shared_ptr<Observer> observer;
    {
        std::lock_guard lk(d->mutex);
        auto it = d->observers.find(token);
        if (it == d->observers.end())
            return;
        observer = std::move(it->second);
        d->observers.erase(it);
    }
    // Calls of this observer running on this very thread (it removes itself from its own
    // handler, perhaps nested) are not waited for.
    const int own = int(std::count(t_running.begin(), t_running.end(), observer.get()));
    std::unique_lock lk(observer->mutex);
    observer->removed = true;
    observer->idle.wait(lk, [&] { return observer->running <= own; });
    if (own == 0)
        observer->handler = nullptr; // let go of what it captured; queued calls skip it
}

void NotificationCenter::post(const QString &name, const void *object,
                              const QVariantMap &userInfo)
{
    std::vector<std::shared_ptr<Observer>> matching;
    {
        std::lock_guard lk(d->mutex);
        for (const auto &[token, observer] : d->observers) {
            if (!observer->name.isEmpty() && observer->name != name)
                continue;
            if (observer->object && observer->object != object)
                continue;
            matching.push_back(observer);
        }
    }
    if (matching.empty())
        return;
    const Notification note{name, object, userInfo};
    for (const auto &observer : matching) {
        if (observer->queue)
            observer->queue->async([observer, note] { invoke(observer, note); });
        else
            invoke(observer, note);
    }
}

} // namespace core
