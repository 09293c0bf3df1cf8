#include "TavloSSOProxy/Classes/TavloSSOTokenStore.h"
#include "TavloSSOProxy/Classes/TavloSSOLog.h"
#include "core/AppInfo.h"
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QHash>
#include <QMutex>
#include <QThread>
#include <QTimer>
#include <QWaitCondition>
#include <functional>
#include <qt6keychain/keychain.h>

namespace tavlo::sso {

QString userDataStoreName()
{
    const QString identifier = core::AppInfo::bundleIdentifier();
    return identifier.isEmpty() ? QStringLiteral("com.Korvane.Tavlo-Summit") : identifier;
}

namespace {

QString serviceName()
{
    return userDataStoreName();
}

bool onGuiThread()
{
    return QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread();
}

// Runs `block` on the GUI thread and waits for it.
void runOnGuiThread(const std::function<void()> &block)
{
    if (onGuiThread() || !QCoreApplication::instance()) {
        block();
        return;
    }
    QMetaObject::invokeMethod(QCoreApplication::instance(), block, Qt::BlockingQueuedConnection);
}

} // namespace

struct TavloSSOTokenStore::Impl
{
    QMutex mutex;
    QWaitCondition writesDone;
    // Loaded values per "service/key": nullopt inside means "known absent".
    QHash<QString, std::optional<QString>> loaded;
    int pendingWrites = 0;

    // A store (a value) or a removal (nullopt) of `key`: the loaded value changes at once, and
    // the secret store job made by `makeJob` runs on the GUI thread (queued from other
    // threads), counted as pending until it finishes. Failures other than `ignored` are logged
    // after `failure`.
    void write(const QString &service, const QString &key, const std::optional<QString> &value,
               std::function<QKeychain::Job *()> makeJob, const char *failure,
               QKeychain::Error ignored = QKeychain::NoError)
    {
        {
            QMutexLocker lock(&mutex);
            loaded.insert(service + QLatin1Char('/') + key, value);
            ++pendingWrites;
        }
        auto start = [this, key, makeJob, failure, ignored] {
            QKeychain::Job *job = makeJob();
            job->setAutoDelete(true);
            job->setInsecureFallback(false);
            job->setKey(key);
            QObject::connect(job, &QKeychain::Job::finished, [this, failure, ignored](QKeychain::Job *finished) {
                if (finished->error() != QKeychain::NoError && finished->error() != ignored)
                    qCWarning(lcTavloSSO).noquote() << failure << finished->errorString();
                QMutexLocker lock(&mutex);
                --pendingWrites;
                writesDone.wakeAll();
            });
            job->start();
        };
        if (onGuiThread() || !QCoreApplication::instance())
            start();
        else
            QMetaObject::invokeMethod(QCoreApplication::instance(), start, Qt::QueuedConnection);
    }
};

TavloSSOTokenStore::TavloSSOTokenStore() : d(new Impl) {}

TavloSSOTokenStore &TavloSSOTokenStore::sharedInstance()
{
    static TavloSSOTokenStore *instance = new TavloSSOTokenStore;
    return *instance;
}

std::optional<QString> TavloSSOTokenStore::token(const QString &key)
{
    const QString service = serviceName();
    const QString slot = service + QLatin1Char('/') + key;
    {
        QMutexLocker lock(&d->mutex);
        auto it = d->loaded.constFind(slot);
        if (it != d->loaded.constEnd())
            return *it;
    }
    std::optional<QString> value;
    bool answered = false;
    runOnGuiThread([&] {
        // The job lives on the heap and deletes itself when it finishes, so a secret store
        // that answers after the time-out finds nothing of this call left to touch.
        auto *job = new QKeychain::ReadPasswordJob(service);
        job->setAutoDelete(true);
        job->setInsecureFallback(false);
        job->setKey(key);
        QEventLoop loop;
        QObject::connect(job, &QKeychain::Job::finished, &loop, [&](QKeychain::Job *) {
            answered = true;
            if (job->error() == QKeychain::NoError)
                value = job->textData();
            else if (job->error() != QKeychain::EntryNotFound)
                qCWarning(lcTavloSSO).noquote() << "secret store read failed:" << job->errorString();
            loop.quit();
        });
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        job->start();
        if (!answered)
            loop.exec(QEventLoop::ExcludeUserInputEvents);
        if (!answered)
            qCWarning(lcTavloSSO) << "secret store did not answer in time";
    });
    QMutexLocker lock(&d->mutex);
    // A write that happened meanwhile wins over what was read.
    auto it = d->loaded.constFind(slot);
    if (it != d->loaded.constEnd())
        return *it;
    if (!answered)
        return std::nullopt; // not remembered: the next call asks the secret store again
    if (value && value->isEmpty())
        value.reset();
    d->loaded.insert(slot, value);
    return value;
}

void TavloSSOTokenStore::setToken(const QString &key, const QString &token)
{
    const QString service = serviceName();
    d->write(service, key, token, [service, token] {
        auto *job = new QKeychain::WritePasswordJob(service);
        job->setTextData(token);
        return job;
    }, "secret store write failed:");
}

void TavloSSOTokenStore::removeToken(const QString &key)
{
    const QString service = serviceName();
    d->write(service, key, std::nullopt, [service] { return new QKeychain::DeletePasswordJob(service); },
             "secret store delete failed:", QKeychain::EntryNotFound);
}

bool TavloSSOTokenStore::waitForPendingWrites(int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    if (onGuiThread()) {
        while (!deadline.hasExpired()) {
            {
                QMutexLocker lock(&d->mutex);
                if (d->pendingWrites == 0)
                    return true;
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        QMutexLocker lock(&d->mutex);
        return d->pendingWrites == 0;
    }
    QMutexLocker lock(&d->mutex);
    while (d->pendingWrites > 0) {
        if (!d->writesDone.wait(&d->mutex, deadline))
            return false;
    }
    return true;
}

void TavloSSOTokenStore::forgetLoadedValues()
{
    QMutexLocker lock(&d->mutex);
    d->loaded.clear();
}

} // namespace tavlo::sso
