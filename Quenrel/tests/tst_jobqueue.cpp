// The media-source job queue and the media lookup handler, through the page fake.
#include "QuenrelTestSupport.h"
#include "TestSupport.h"
#include <QRegularExpression>

using webview::ScriptBridgeFake;

// Drives an Abathur against a fake page that records its getMedia calls and answers them by index,
// and checks which lookup goes out, when, and whose completion runs. A typical test queues
// lookups, waits until the expected number of calls has reached the page, answers one by hand and
// then reads the completions, jobIDs and processingJob. The waits come before a call is read,
// because requests reach the page later than the call that queues them; a manual answer has taken
// effect by the time it returns. Every test builds its own Abathur, so no queue state passes from
// one to the next.
class TestJobQueue : public QObject
{
    Q_OBJECT

    static QString idOf(const ScriptBridgeFake::PageCall &call) { return call.data.toMap().value("id").toString(); }

private slots:
    // Both lookups are queued at once, but B is sent only after A has been answered. The single
    // call seen before the first answer and the two seen after it show that one request at a time
    // is in flight.
    void requestsOneAtATimeInOrder()
    {
        auto page = servedPage();
        auto abathur = Abathur::createWithWKBridge(page, page, Quillo_Sites::production);
        QStringList done;
        abathur->getSrcForVideoURL("http://a/", VideoQuality::low, false, [&](const QVariantMap &r) { done << "A:" + r.value("src").toString(); });
        // B records the number of entries instead of a value, so a completion that gets an empty
        // map leaves "B:0" and can be told from one that never ran.
        abathur->getSrcForVideoURL("http://b/", VideoQuality::normal, false, [&](const QVariantMap &r) { done << "B:" + QString::number(r.size()); });
        QVERIFY(testsupport::waitFor([&] { return page->pageCalls("getMedia").size() == 1; }));
        const auto first = page->pageCalls("getMedia").first();
        const QVariantMap request = first.data.toMap();
        QVERIFY(QRegularExpression("^[A-Za-z0-9]{24}$").match(idOf(first)).hasMatch());
        QCOMPARE(request.value("page").toString(), QStringLiteral("http://a/"));
        // A queued lookup goes by page address, yet the media_id key is still sent, holding an
        // explicit null. A missing key would give an invalid variant, whose type is not Nullptr,
        // so this line tells the two apart.
        QCOMPARE(request.value("media_id").typeId(), QMetaType::Nullptr);
        QCOMPARE(request.value("isLQ"), QVariant(true));
        // The queue's identifier for the job in flight is the same text the page receives as "id";
        // this is what ties a reply to its job.
        QCOMPARE(abathur->processingJob(), std::optional<QString>(idOf(first)));

        // The index counts page calls in the order they were made, so 0 is A's request. No wait
        // follows, since A's completion runs inside answer().
        QVERIFY(page->answer(0, QVariantMap{{"src", "http://a/v.mp4"}}));
        QCOMPARE(done, QStringList{"A:http://a/v.mp4"});
        // B was started before A's completion ran.
        QVERIFY(testsupport::waitFor([&] { return page->pageCalls("getMedia").size() == 2; }));
        const auto second = page->pageCalls("getMedia").at(1);
        // Low quality sends isLQ as true; normal quality leaves the key out altogether and does
        // not send false.
        QVERIFY(!second.data.toMap().contains("isLQ"));
        QVERIFY(idOf(second) != idOf(first));
        QVERIFY(page->answer(1, QVariantList{1, 2})); // not a dictionary
        // A reply of the wrong type still finishes the job: B's completion gets an empty map, and
        // the queue goes idle instead of waiting for a better answer.
        QCOMPARE(done, (QStringList{"A:http://a/v.mp4", "B:0"}));
        QVERIFY(!abathur->processingJob());
    }

    // Passing true as the fourth argument of createJobToQueue, or the third of getSrcForVideoURL,
    // removes the jobs still waiting but spares the one already sent. Here the queue goes from X,
    // B, C to X, D when D arrives, and the completions of B and C never run.
    void removePrecedingJobsKeepsTheOneInFlight()
    {
        auto page = servedPage();
        auto abathur = Abathur::createWithWKBridge(page, page, Quillo_Sites::production);
        QStringList done;
        // The name is captured by value because the parameter is gone by the time the completion
        // runs; the list is captured by reference so that all the jobs write to the same one.
        auto job = [&](const QString &name) { return [&done, name](const QVariantMap &) { done << name; }; };
        // Idle: nothing to remove.
        abathur->createJobToQueue("http://x/", std::nullopt, VideoQuality::normal, true, job("X"));
        QCOMPARE(abathur->jobIDs().size(), 1);
        // After createJobToQueue the test starts the queue itself, while getSrcForVideoURL needs
        // no such call.
        abathur->processJobs();
        abathur->getSrcForVideoURL("http://b/", VideoQuality::normal, false, job("B"));
        abathur->getSrcForVideoURL("http://c/", VideoQuality::normal, false, job("C"));
        // The job in flight stays at the head of jobIDs until it is answered. Its identifier is
        // read before D is queued, so that it can be compared afterwards.
        const QString inFlight = abathur->jobIDs().first();
        abathur->getSrcForVideoURL("http://d/", VideoQuality::normal, true, job("D"));
        QCOMPARE(abathur->jobIDs().size(), 2);
        QCOMPARE(abathur->jobIDs().first(), inFlight);
        QVERIFY(testsupport::waitFor([&] { return page->pageCalls("getMedia").size() == 1; }));
        page->answer(0, QVariantMap{});
        QVERIFY(testsupport::waitFor([&] { return page->pageCalls("getMedia").size() == 2; }));
        // With B and C gone, the second request the page sees is D's.
        QCOMPARE(page->pageCalls("getMedia").at(1).data.toMap().value("page").toString(), QStringLiteral("http://d/"));
        page->answer(1, QVariantMap{});
        QCOMPARE(done, (QStringList{"X", "D"}));
    }

    // With the debug log on, the queue tells what it does.
    void debugLogLines()
    {
        auto page = servedPage();
        auto abathur = Abathur::createWithWKBridge(page, page, Quillo_Sites::production);
        abathur->enableDebugLog();
        // Each ignoreMessage is also an expectation: Qt Test fails the function if the message has
        // not appeared by its end. It has to be registered before the call that logs the line, and
        // it does not check the order of the lines.
        QTest::ignoreMessage(QtDebugMsg, "No jobs, return.");
        abathur->processJobs();
        QTest::ignoreMessage(QtDebugMsg, "Abathur receive request video url: http://a/");
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression("^creating job: [A-Za-z0-9]{24} http://a/$"));
        // The removal is logged even when nothing was waiting, hence a count of 0 for the first
        // job.
        QTest::ignoreMessage(QtDebugMsg, "Remove 0 preceding jobs,");
        QTest::ignoreMessage(QtInfoMsg, QRegularExpression("^processing -> [A-Za-z0-9]{24}$"));
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression("^vureGetMedia: http://a/, id: [A-Za-z0-9]{24}$"));
        abathur->getSrcForVideoURL("http://a/", VideoQuality::normal, true, [](const QVariantMap &) {});
        for (const char *page : {"http://b/", "http://c/"}) {
            QTest::ignoreMessage(QtDebugMsg, QByteArray("Abathur receive request video url: ") + page);
            QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^creating job: [A-Za-z0-9]{24} ") + page + "$"));
            QTest::ignoreMessage(QtInfoMsg, "job created and queue");
            abathur->getSrcForVideoURL(page, VideoQuality::normal, false, [](const QVariantMap &) {});
        }
        QTest::ignoreMessage(QtDebugMsg, "Abathur receive request video url: http://d/");
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression("^creating job: [A-Za-z0-9]{24} http://d/$"));
        QTest::ignoreMessage(QtDebugMsg, "Remove 2 preceding jobs,");
        abathur->createJobToQueue("http://d/", std::nullopt, VideoQuality::normal, true, [](const QVariantMap &) {});
        QVERIFY(testsupport::waitFor([&] { return page->pageCalls("getMedia").size() == 1; }));

        const QString id = idOf(page->pageCalls("getMedia").first());
        QTest::ignoreMessage(QtDebugMsg, QByteArray("vureGetMedia-back: http://a/, id: ") + id.toLatin1());
        QTest::ignoreMessage(QtInfoMsg, QByteArray("processing get result: ") + id.toLatin1());
        QTest::ignoreMessage(QtDebugMsg, QByteArray("job came back: ") + id.toLatin1() + " http://a/");
        QTest::ignoreMessage(QtDebugMsg, "self.jobs.count: 1");
        QTest::ignoreMessage(QtInfoMsg, QRegularExpression("^processing -> [A-Za-z0-9]{24}$"));
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression("^vureGetMedia: http://d/, id: [A-Za-z0-9]{24}$"));
        QVERIFY(page->answer(0, QVariantMap{}));
        // Waiting for the second request gives the last expected lines time to be logged before
        // the function ends.
        QVERIFY(testsupport::waitFor([&] { return page->pageCalls("getMedia").size() == 2; }));
    }

    // A reply for no known job calls nothing, marks the queue idle and sends the head again.
    void replyForAnUnknownJob()
    {
        auto page = servedPage();
        auto abathur = Abathur::createWithWKBridge(page, page, Quillo_Sites::production);
        int completions = 0;
        abathur->getSrcForVideoURL("http://a/", VideoQuality::normal, false, [&](const QVariantMap &) { ++completions; });
        // The queued request has to reach the page first, so that index 0 belongs to it and index
        // 1 to the stray lookup made below.
        QVERIFY(testsupport::waitFor([&] { return page->pageCalls("getMedia").size() == 1; }));
        const QString id = idOf(page->pageCalls("getMedia").first());
        bool stray = false;
        abathur->vureGetMedia(QStringLiteral("http://z/"), QStringLiteral("stray"), std::nullopt, std::nullopt,
                              [&](const std::optional<QString> &, const QString &, const std::optional<qint64> &, const QVariant &) { stray = true; });
        QVERIFY(testsupport::waitFor([&] { return page->pageCalls("getMedia").size() == 2; }));
        page->answer(1, QVariantMap{});
        QVERIFY(stray);
        // The direct lookup has its own callback, so its reply does not complete the queued job.
        QCOMPARE(completions, 0);
    }

    // A page that never answers no longer blocks the queue: the job fails after 20 s.
    void timeOutMovesOn()
    {
        testsupport::ClockDriver clock;
        auto page = servedPage();
        auto abathur = Abathur::createWithWKBridge(page, page, Quillo_Sites::production);
        QList<QVariantMap> results;
        abathur->getSrcForVideoURL("http://slow/", VideoQuality::normal, false, [&](const QVariantMap &r) { results << r; });
        abathur->getSrcForVideoURL("http://next/", VideoQuality::normal, false, [&](const QVariantMap &r) { results << r; });
        QVERIFY(testsupport::waitFor([&] { return page->pageCalls("getMedia").size() == 1; }));
        // Nineteen seconds stay below the 20 s limit and two more make 21, so the two steps close
        // in on the limit from both sides without depending on the exact moment.
        clock.advance(std::chrono::seconds(19), std::chrono::seconds(1));
        QVERIFY(results.isEmpty());
        clock.advance(std::chrono::seconds(2), std::chrono::seconds(1));
        QCOMPARE(results.size(), 1);
        // A timeout is reported through the job's ordinary completion, as a map whose "error"
        // entry holds errorCode -1.
        QCOMPARE(results.first().value("error").toMap().value("errorCode").toInt(), -1);
        // The failure itself starts the next job; the page has answered nothing so far.
        QVERIFY(testsupport::waitFor([&] { return page->pageCalls("getMedia").size() == 2; }));
        // The late reply of the failed job is dropped; the next job is still the one in flight.
        page->answer(0, QVariantMap{{"src", "late"}});
        QCOMPARE(results.size(), 1);
        QCOMPARE(abathur->processingJob(), std::optional<QString>(idOf(page->pageCalls("getMedia").at(1))));
        page->answer(1, QVariantMap{{"src", "ok"}});
        QCOMPARE(results.size(), 2);
        QCOMPARE(results.last().value("src").toString(), QStringLiteral("ok"));
    }

    // A page that asks for lookups without ever answering one cannot grow the queue without
    // end: the newest jobs stay, the oldest waiting ones fail at once.
    void waitingJobsAreCapped()
    {
        auto page = servedPage();
        auto abathur = Abathur::createWithWKBridge(page, page, Quillo_Sites::production);
        const int cap = Abathur::kMaximumWaitingJobs;
        QStringList failed;
        for (int i = 0; i < cap + 40; ++i) {
            // The name is made inside the loop and captured by value, so each completion reports
            // its own number.
            const QString name = QString::number(i);
            abathur->getSrcForVideoURL("http://p/" + name, VideoQuality::normal, false, [&failed, name](const QVariantMap &r) {
                if (r.value("error").toMap().value("errorCode").toInt() == -1)
                    failed << name;
            });
        }
        // The limit counts waiting jobs only, so the one in flight comes on top. Job 0 is in
        // flight and cap + 39 jobs follow it; cap of them may wait, so the 39 oldest, 1 to 39,
        // fail and 40 onwards stay.
        QCOMPARE(abathur->jobIDs().size(), cap + 1);
        // The dropped jobs fail while later ones are being queued, which is why no wait is needed
        // before reading the list.
        QCOMPARE(failed.size(), 39);
        QCOMPARE(failed.first(), QStringLiteral("1")); // the job in flight stays
        QCOMPARE(failed.last(), QStringLiteral("39"));
        QVERIFY(testsupport::waitFor([&] { return page->pageCalls("getMedia").size() == 1; }));
        QCOMPARE(page->pageCalls("getMedia").first().data.toMap().value("page").toString(), QStringLiteral("http://p/0"));
        page->answer(0, QVariantMap{});
        QVERIFY(testsupport::waitFor([&] { return page->pageCalls("getMedia").size() == 2; }));
        // Once job 0 is answered, the oldest job that survived goes next: 40, because 1 to 39 were
        // dropped.
        QCOMPARE(page->pageCalls("getMedia").at(1).data.toMap().value("page").toString(), QStringLiteral("http://p/40"));

        // The same through the page's own play messages.
        auto flooded = servedPage();
        auto other = Abathur::createWithWKBridge(flooded, flooded, Quillo_Sites::production);
        for (int i = 0; i < 1000; ++i)
            flooded->sendFromPage("vure.onPlay", QVariantMap{{"page", "http://p/" + QString::number(i)}});
        QCOMPARE(other->jobIDs().size(), cap + 1);
    }

    // The request is out before the object is released, so a reply really is pending. When it
    // comes, the completion must not run, as it may refer to things that went away with its owner.
    void releasedObjectCallsNothing()
    {
        auto page = servedPage();
        auto abathur = Abathur::createWithWKBridge(page, page, Quillo_Sites::production);
        bool called = false;
        abathur->getSrcForVideoURL("http://a/", VideoQuality::normal, false, [&](const QVariantMap &) { called = true; });
        QVERIFY(testsupport::waitFor([&] { return page->pageCalls("getMedia").size() == 1; }));
        abathur.reset();
        page->answer(0, QVariantMap{});
        QVERIFY(!called);
    }

    void noBridgeSendsNothing()
    {
        auto abathur = Abathur::createWithWKBridge(nullptr, nullptr, Quillo_Sites::production);
        abathur->getSrcForVideoURL("http://a/", VideoQuality::normal, false, [](const QVariantMap &) {});
        // Even with no page to send to, the job is taken as the one in flight and stays so right
        // after the call.
        QVERIFY(abathur->processingJob().has_value());
    }

    // The delegate's probe script runs before each request, in the legacy view and then in the
    // newer one; without probe text nothing is evaluated.
    void probeBeforeEachRequest()
    {
        auto legacy = servedPage();
        auto wk = servedPage();
        auto abathur = Abathur::create(legacy, legacy, Quillo_Sites::production);
        abathur->setMywkWebView(wk);
        auto delegate = std::make_shared<AbathurDelegate>();
        std::optional<QString> probe = QStringLiteral("window.probed = 1");
        // The probe is read through a reference at each request, so the test can change the
        // delegate's answer later without replacing the delegate.
        delegate->abathurVureWillProbeSrc = [&] { return probe; };
        abathur->setDelegate(delegate);
        abathur->getSrcForVideoURL("http://a/", VideoQuality::normal, false, [](const QVariantMap &) {});
        // No wait is needed: the probe is evaluated during the call that starts the job, before
        // the request has reached the page.
        QCOMPARE(legacy->evaluatedScripts(), QStringList{"window.probed = 1"});
        QCOMPARE(wk->evaluatedScripts(), QStringList{"window.probed = 1"});
        QVERIFY(testsupport::waitFor([&] { return legacy->pageCalls("getMedia").size() == 1; }));
        QVERIFY(wk->pageCalls().isEmpty()); // the request goes to the legacy bridge only

        probe.reset();
        abathur->getSrcForVideoURL("http://b/", VideoQuality::normal, false, [](const QVariantMap &) {});
        QVERIFY(legacy->answer(0, QVariantMap{}));
        QVERIFY(testsupport::waitFor([&] { return legacy->pageCalls("getMedia").size() == 2; }));
        QCOMPARE(legacy->evaluatedScripts().size(), 1);
        QCOMPARE(wk->evaluatedScripts().size(), 1);
    }

    void onPlayLookupsWithoutDelegate()
    {
        auto page = servedPage();
        auto abathur = Abathur::createWithWKBridge(page, page, Quillo_Sites::production);
        page->setPageHandler("getMedia", [](const QVariant &, const webview::Reply &reply) { reply(QVariantMap{{"src", "x"}}); });
        // A page alone still queues a lookup; its result goes nowhere.
        page->sendFromPage("vure.onPlay", QVariantMap{{"page", "http://p/"}});
        QVERIFY(testsupport::waitFor([&] { return page->pageCalls("getMedia").size() == 1; }));
        QCOMPARE(page->pageCalls("getMedia").first().data.toMap().value("page").toString(), QStringLiteral("http://p/"));
        QVERIFY(testsupport::waitFor([&] { return !abathur->processingJob(); }));
        QVERIFY(abathur->jobIDs().isEmpty());

        // Two media ids in a row: two direct lookups side by side, each with its own identifier,
        // neither through the queue.
        page->clearPageCalls();
        // This handler never replies, so the second lookup can show up only if it was sent without
        // waiting for the first.
        page->setPageHandler("getMedia", [](const QVariant &, const webview::Reply &) {});
        page->sendFromPage("vure.onPlay", QVariantMap{{"media_id", 1}});
        page->sendFromPage("vure.onPlay", QVariantMap{{"media_id", 2}});
        QVERIFY(testsupport::waitFor([&] { return page->pageCalls("getMedia").size() == 2; }));
        const auto calls = page->pageCalls("getMedia");
        // The two calls may arrive in either order; the sum 1 + 2 = 3 holds for both.
        QCOMPARE(calls.at(0).data.toMap().value("media_id").toInt() + calls.at(1).data.toMap().value("media_id").toInt(), 3);
        QVERIFY(idOf(calls.at(0)) != idOf(calls.at(1)));
        QVERIFY(QRegularExpression("^[A-Za-z0-9]{24}$").match(idOf(calls.at(1))).hasMatch());
        // Both lookups are still unanswered here, yet the queue is idle, which shows that they
        // went round it.
        QVERIFY(!abathur->processingJob());
    }

    // With a delegate, each play message is first reported to it, and the function it returns
    // receives the result. A numeric media_id leads to a direct lookup, otherwise the page address
    // is looked up, and a message with neither gets an empty result with no request.
    void onPlayLookups()
    {
        auto page = servedPage();
        auto abathur = Abathur::createWithWKBridge(page, page, Quillo_Sites::production);
        auto delegate = std::make_shared<AbathurDelegate>();
        QList<QVariantMap> results;
        QList<std::optional<QString>> pages;
        delegate->abathurVureOnPlay = [&](Abathur &, const std::optional<QString> &p, const std::optional<QString> &) {
            pages << p;
            return AbathurDelegate::MediaResult([&](const QVariantMap &r) { results << r; });
        };
        abathur->setDelegate(delegate);
        // The page echoes the request it got, so each result also shows what was sent.
        page->setPageHandler("getMedia", [](const QVariant &data, const webview::Reply &reply) {
            reply(QVariantMap{{"echo", data}});
        });

        page->sendFromPage("vure.onPlay", QVariantMap{{"media_id", 42}, {"page", "http://p/"}});
        QVERIFY(testsupport::waitFor([&] { return results.size() == 1; }));
        QCOMPARE(pages.last(), std::optional<QString>("http://p/"));
        QVariantMap sent = results.last().value("echo").toMap();
        QCOMPARE(sent.value("media_id").toInt(), 42);
        // When media_id is used the page address is sent as null, although the delegate was given
        // it.
        QCOMPARE(sent.value("page").typeId(), QMetaType::Nullptr);
        QVERIFY(!abathur->processingJob());

        // A media_id given as text is not converted to a number: it is sent as null, and the
        // lookup goes by page address.
        page->sendFromPage("vure.onPlay", QVariantMap{{"media_id", "42"}, {"page", "http://p/"}});
        QVERIFY(testsupport::waitFor([&] { return results.size() == 2; }));
        sent = results.last().value("echo").toMap();
        QCOMPARE(sent.value("media_id").typeId(), QMetaType::Nullptr);
        QCOMPARE(sent.value("page").toString(), QStringLiteral("http://p/"));

        page->clearPageCalls();
        page->sendFromPage("vure.onPlay", QVariantMap{});
        // The empty result arrives before sendFromPage returns, so there is nothing to wait for.
        QCOMPARE(results.size(), 3);
        QVERIFY(results.last().isEmpty());
        QCOMPARE(pages.last(), std::nullopt);
        page->sendFromPage("vure.onPlay", QStringLiteral("text"));
        // A message that is not a map never reaches the delegate; the count stays at the three
        // earlier messages.
        QCOMPARE(pages.size(), 3);
        // Requests are sent with a delay, so the event loop runs for 20 ms to let an unwanted one
        // show up before the list is checked.
        QTest::qWait(20);
        QVERIFY(page->pageCalls().isEmpty());
    }
};

TAVLO_TEST_MAIN(TestJobQueue)
#include "tst_jobqueue.moc"
