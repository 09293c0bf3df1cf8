// The media-source job queue: one "getMedia" request in flight per bridge object, matched to
// its job by a 24-character identifier. A job whose page does not answer within
// kJobTimeoutSeconds fails with an error reply and the queue moves on.
#include "Quenrel/Pod/Classes/Core/Abathur.h"
#include "Quenrel/Pod/Classes/Core/QuenrelLog.h"

namespace {

// Feeds media requests to the page one at a time. createJobToQueue appends a job and processJobs
// starts the first one, which stays in m_jobs, named by m_processingJob, until handleJobReply or
// jobTimedOut removes it. Both then start the next job before running the finished job's callback.
// Adding a job does not start it, so callers follow up with processJobs. vureGetMedia does the
// actual asking and can also be used without a job.
QVariant nullValue()
{
    return QVariant::fromValue(nullptr);
}

} // namespace

void Abathur::getSrcForVideoURL(const QString &page, VideoQuality quality, bool removePrecedingJobs,
                                AbathurJobCompletion completionHandler)
{
    createJobToQueue(page, std::nullopt, quality, removePrecedingJobs, std::move(completionHandler));
    processJobs();
}

void Abathur::createJobToQueue(const QString &page, const std::optional<QVariantMap> &, VideoQuality quality,
                               bool removePrecedingJobs, AbathurJobCompletion completionHandler)
{
    debugLog(QStringLiteral("Abathur receive request video url: ") + page);
    const QString id = quenrel::randomAlphaNumericString(24);
    debugLog(QStringLiteral("creating job: ") + id + QLatin1Char(' ') + page);
    if (removePrecedingJobs) {
        int removed = 0;
        if (m_processingJob) {
            // The loop walks a copy because m_jobs shrinks inside it, and each index is looked up
            // afresh since earlier removals shift the positions. The job in flight stays, as its
            // reply is still to be matched.
            const QList<Job> copy = m_jobs;
            for (const Job &job : copy) {
                if (job.id == *m_processingJob)
                    continue;
                const int index = searchJobByID(job.id);
                if (index >= 0) {
                    m_jobs.removeAt(index);
                    ++removed;
                }
            }
        }
        debugLog(QStringLiteral("Remove ") + QString::number(removed) + QStringLiteral(" preceding jobs,"));
    }
    m_jobs.append(Job{id, page, std::nullopt, quality, std::move(completionHandler)});

    // A page asking faster than it answers must not grow the queue without end: the oldest
    // waiting jobs give way to the newest.
    QList<Job> dropped;
    // The job in flight does not count as waiting, and the inner loop steps over it: if it stands
    // at index 0, the job at index 1 is dropped. Removing it would leave its reply without a job.
    while (m_jobs.size() - (m_processingJob ? 1 : 0) > kMaximumWaitingJobs) {
        int oldest = 0;
        while (oldest < m_jobs.size() && m_processingJob && m_jobs.at(oldest).id == *m_processingJob)
            ++oldest;
        dropped.append(m_jobs.takeAt(oldest));
    }
    // The callbacks run after the queue is back within its limit, so one that queues another
    // request does not meet a half-trimmed list.
    for (const Job &job : dropped) {
        qCWarning(quenrel::lcQuenrel).noquote() << "media source request dropped, too many waiting:" << job.id;
        if (job.callbackClosure) {
            job.callbackClosure(QVariantMap{
                {QStringLiteral("error"),
                 QVariantMap{{QStringLiteral("errorCode"), -1},
                             {QStringLiteral("description"), QStringLiteral("Too many media requests are waiting.")}}}});
        }
    }
}

int Abathur::searchJobByID(const QString &id) const
{
    for (int i = 0; i < m_jobs.size(); ++i) {
        if (m_jobs.at(i).id == id)
            return i;
    }
    return -1;
}

QStringList Abathur::jobIDs() const
{
    QStringList ids;
    for (const Job &job : m_jobs)
        ids.append(job.id);
    return ids;
}

void Abathur::processJobs()
{
    if (m_jobs.isEmpty()) {
        debugLog(QStringLiteral("No jobs, return."));
        return;
    }
    if (m_processingJob) {
        infoLog(QStringLiteral("job created and queue"));
        return;
    }
    // A copy, because the list can change while the job is being started. The entry itself stays
    // in m_jobs, where the reply will look for it.
    const Job job = m_jobs.first();
    infoLog(QStringLiteral("processing -> ") + job.id);
    // Set before the page is asked, so a further processJobs call returns early instead of
    // starting a second job.
    m_processingJob = job.id;

    if (const auto d = delegate(); d && d->abathurVureWillProbeSrc) {
        if (const std::optional<QString> probe = d->abathurVureWillProbeSrc()) {
            if (m_myOldFasionWebView)
                m_myOldFasionWebView->evaluateJavaScript(*probe);
            if (m_mywkWebView)
                m_mywkWebView->evaluateJavaScript(*probe);
        }
    }

    // Each start gets a new number and its timer remembers it. Timers are not cancelled when a
    // reply arrives; an outdated one is recognised by its number and does nothing.
    const quint64 serial = ++m_jobSerial;
    std::weak_ptr<Abathur> weak = weak_from_this();
    core::MainQueue::after(std::chrono::seconds(kJobTimeoutSeconds), [weak, id = job.id, serial] {
        if (auto self = weak.lock())
            self->jobTimedOut(id, serial);
    });
    vureGetMedia(job.page, job.id, std::nullopt, job.quality,
                 [weak](const std::optional<QString> &, const QString &id, const std::optional<qint64> &,
                        const QVariant &reply) {
                     if (auto self = weak.lock())
                         self->handleJobReply(id, reply);
                 });
}

void Abathur::handleJobReply(const QString &id, const QVariant &reply)
{
    // Tested before anything else is touched: by now another job may be in flight, and clearing
    // m_processingJob for this old reply would let a third one start beside it. The identifier is
    // removed at the same time, as it has served its purpose.
    if (m_timedOutJobs.removeOne(id)) {
        debugLog(QStringLiteral("late reply for a timed-out job dropped: ") + id);
        return;
    }
    m_processingJob.reset();
    infoLog(QStringLiteral("processing get result: ") + id);
    const int index = searchJobByID(id);
    if (index < 0) {
        debugLog(QStringLiteral("No corresponding job for id: ") + id);
        processJobs();
        return;
    }
    // Copied before removeAt, since a reference into the list would not survive the removal and
    // the callback is still needed.
    const Job job = m_jobs.at(index);
    debugLog(QStringLiteral("job came back: ") + id + QLatin1Char(' ') + job.page);
    m_jobs.removeAt(index);
    debugLog(QStringLiteral("self.jobs.count: ") + QString::number(m_jobs.size()));
    // The finished job is already out of the list, so this starts the next one. The callback comes
    // after it, and a request made from there queues behind the job now in flight.
    processJobs();
    if (job.callbackClosure)
        job.callbackClosure(reply.typeId() == QMetaType::QVariantMap ? reply.toMap() : QVariantMap());
}

void Abathur::jobTimedOut(const QString &id, quint64 serial)
{
    // Lets the timer act only for the job it was started with. If the reply has come,
    // m_processingJob is empty or names another job, and both compare unequal to id.
    if (serial != m_jobSerial || m_processingJob != id)
        return;
    const int index = searchJobByID(id);
    m_processingJob.reset();
    qCWarning(quenrel::lcQuenrel).noquote() << "media source request timed out:" << id;
    if (index < 0) {
        processJobs();
        return;
    }
    const Job job = m_jobs.takeAt(index);
    // Remembered so that handleJobReply can drop an answer that still arrives. The list keeps the
    // latest 64 identifiers; the 65th pushes out the oldest, so pages that stay silent do not make
    // it grow without end.
    m_timedOutJobs.append(id);
    if (m_timedOutJobs.size() > 64)
        m_timedOutJobs.removeFirst();
    processJobs();
    if (job.callbackClosure) {
        job.callbackClosure(QVariantMap{
            {QStringLiteral("error"),
             QVariantMap{{QStringLiteral("errorCode"), -1},
                         {QStringLiteral("description"), QStringLiteral("The page did not answer the media request in time.")}}}});
    }
}

void Abathur::vureGetMedia(const std::optional<QString> &page, const QString &id, const std::optional<qint64> &mediaID,
                           const std::optional<VideoQuality> &quality, MediaCompletion completionHandler)
{
    if (m_log)
        qCDebug(quenrel::lcQuenrel).noquote() << QStringLiteral("vureGetMedia: ") + page.value_or(QStringLiteral("(none)"))
                                                     + QStringLiteral(", id: ") + id;
    std::weak_ptr<Abathur> weak = weak_from_this();
    m_lockQueue->async([weak, page, id, mediaID, quality, completionHandler] {
        // All three members are always sent, with null for the one not known, so the page can rely
        // on their being there. "isLQ" is added only for low quality; normal quality leaves it
        // out.
        QVariantMap request{{QStringLiteral("id"), id},
                            {QStringLiteral("media_id"), mediaID ? QVariant(*mediaID) : nullValue()},
                            {QStringLiteral("page"), page ? QVariant(*page) : nullValue()}};
        if (quality && *quality == VideoQuality::low)
            request.insert(QStringLiteral("isLQ"), true);
        auto self = weak.lock();
        if (!self)
            return;
        // Without a bridge nothing is sent and the completion is not called. A queued job then
        // ends through its timer.
        const BridgePtr bridge = self->pageBridge();
        if (!bridge)
            return;
        // Gives up this closure's hold on the object before the page is called. The bridge has its
        // own pointer, and the reply callback locks the weak one again, so a page that is slow to
        // answer does not keep the object alive.
        self.reset();
        bridge->callHandler(QStringLiteral("getMedia"), request, [weak, page, id, mediaID, completionHandler](const QVariant &reply) {
            auto self = weak.lock();
            if (!self)
                return;
            if (self->m_log)
                qCDebug(quenrel::lcQuenrel).noquote() << QStringLiteral("vureGetMedia-back: ")
                                                             + page.value_or(QStringLiteral("(none)"))
                                                             + QStringLiteral(", id: ") + id;
            if (completionHandler)
                completionHandler(page, id, mediaID, reply);
        });
    });
}
