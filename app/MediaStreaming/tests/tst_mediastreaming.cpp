// The media player without a receiver: playlist items, the playlist and its current item, the
// title shown, the subtitle beside a local video, the web items' media lookups through a
// bridge object over a page fake, and the start failures.
#include "MediaStreamingTestSupport.h"
#include "Beamwright/KwConstants.h"
#include "MediaStreaming/KwMediaStreamingWebWindowPlayer.h"
#include "Beamwright/KwDeviceController.h"
#include "Quenrel/Pod/Classes/Core/Abathur.h"
#include "Shell/KwSubViewIdentifiers.h"
#include "Shell/PortalLook.h"
#include "TestSupport.h"
#include "webview/ScriptBridgeFake.h"
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>

using mediatest::item;
using mediatest::RecordingHost;
using Controller = KwTavloMediaStreamingViewController;
using webview::ScriptBridgeFake;

// Runs the player's controller against a recording host and, for web items, a page fake, and
// judges it by its state, the indicator texts, the sub-views asked for and the lookups sent. The
// placeholder device is connected once for the whole run, while host and player are new for every
// test and data row. A web test calls makeWebPlayer(), sets the playlist and then the index,
// starts playback, waits for the getMedia call and answers it by hand. Replies and display resets
// come later than the call that causes them, so expected results are polled, and a result of
// "nothing happens" is checked after a short wait.
class TestMediaStreaming : public QObject
{
    Q_OBJECT

    std::unique_ptr<RecordingHost> m_host;
    // Keeps plain pointers to the host, so the host has to outlive it. Being declared after
    // m_host, it is also destroyed first if the test object goes without a cleanup().
    std::unique_ptr<Controller> m_player;
    // Shared with the bridge object; this reference lets a test read the recorded calls and answer
    // them. Null unless the test called makeWebPlayer().
    std::shared_ptr<ScriptBridgeFake> m_page;

    // A web player whose lookups go to the page fake.
    void makeWebPlayer()
    {
        // Replaces the player init() made. The new one is built before the old one is destroyed,
        // so for a moment both exist on the same host.
        m_player = std::make_unique<Controller>(m_host.get(), m_host.get());
        m_player->setIsVideoStreaming(true);
        m_player->setIsLocalMedia(false);
        m_page = ScriptBridgeFake::create(Abathur::offlinePageBaseURL());
        // Must come before playback starts: srcExtractor() makes a bridge of its own on first use,
        // and lookups would then miss the fake. The one fake serves as both of the bridge's first
        // two arguments.
        m_player->setSrcExtractor(Abathur::createWithWKBridge(m_page, m_page, Quillo_Sites::production));
    }

    // The page address a lookup asked about. A call without it gives an empty string, so the
    // comparison in the test fails instead of crashing.
    static QString pageOf(const ScriptBridgeFake::PageCall &call) { return call.data.toMap().value("page").toString(); }

    // A QVERIFY that fails here marks the test as failed but returns from this helper only, so the
    // calling test goes on. The file is flushed and closed when f goes out of scope, before the
    // caller looks for it.
    static void touch(const QString &path, const QByteArray &content = "x")
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(content);
    }

private slots:
    void initTestCase()
    {
        // The offline placeholder: a transmitter that reaches no receiver.
        KwDeviceController &dc = KwDeviceController::sharedDeviceController();
        // Ties the scanner, transmitter and device classes of the placeholder together, ahead of
        // the connect() that relies on them.
        dc.registerScanner(KwScannerClass::KwDemoDeviceScanner, KwTransmitterClass::KwDemoDataTransmitter,
                           KwDeviceClass::KwDemoDevice);
        dc.connect(KwDemoDeviceScanner::offlineDevice());
        // The connection may be made after connect() has returned, so it is polled; the null check
        // covers the time before. The controller is a shared object and cleanup() leaves it alone,
        // so later tests start already connected.
        QTRY_VERIFY(dc.connectedDevice() && dc.connectedDevice()->isDemoDevice());
    }

    // Qt Test calls this before every test function and again for every data row, so no indicator
    // text or sub-view recorded by one row is seen by the next.
    void init()
    {
        m_host = std::make_unique<RecordingHost>();
        m_player = std::make_unique<Controller>(m_host.get(), m_host.get());
    }

    void cleanup()
    {
        // The player goes before the host it points to. The page may follow last because it is
        // reference counted.
        m_player.reset();
        m_host.reset();
        m_page.reset();
    }

    void playlistItemKeepsWhatItWasGiven()
    {
        QVariantMap info{{"src", "http://v/1.mp4"}, {"page", "http://p/1"}};
        auto full = KwMediaPlayerPlaylistObjectOSX::create(QUrl("http://v/1.mp4"), QUrl("http://p/1"), "One", info);
        info.insert("later", 1); // the item has a copy of its own
        // Two and not three: "later" went into the test's map after the item was made.
        QCOMPARE(full->userInfo().size(), 2);
        QVERIFY(!full->isPlayed());
        // The text runs title, page, media, which is not the order of create()'s arguments (media,
        // page, title). A missing value prints as "(null)", as the next item shows for its title
        // and media address.
        QCOMPARE(full->description(), QStringLiteral("---\nOne\nhttp://p/1\nhttp://v/1.mp4\n---"));

        auto web = KwMediaPlayerPlaylistObjectOSX::create(QUrl(), QUrl("http://p/2"), QString());
        QCOMPARE(web->description(), QStringLiteral("---\n(null)\nhttp://p/2\n(null)\n---"));

        // Without either address the item keeps nothing.
        auto empty = KwMediaPlayerPlaylistObjectOSX::create(QUrl(), QUrl(), "Title", info);
        // create() still returns an object here, so callers get no null to test for. The title and
        // info that were passed are dropped too, though they were valid.
        QVERIFY(empty->title().isNull());
        QVERIFY(empty->userInfo().isEmpty());
        QVERIFY(empty->mediaURL().isEmpty() && empty->webPageURL().isEmpty());
        QVERIFY(!empty->isPlayed());
    }

    // The player has the portal's look: its dark surface behind light text, not the platform's
    // light grey; the item's name shows in the middle.
    void playerHasThePortalsLook()
    {
        m_player->setPlaylist({item(QUrl("http://v/a.mp4"), QUrl(), QStringLiteral("Holiday clip"))});
        m_player->setPlaylistCurrentIndex(0);
        QTRY_COMPARE(m_player->displayString(), QStringLiteral("Holiday clip"));
        m_player->resize(800, 500);
        const QImage shot = m_player->grab().toImage();
        // A pixel three in from the left edge at half height shows the background as painted,
        // which a check of the palette alone would not prove. grab() renders the widget without it
        // being shown.
        QCOMPARE(shot.pixelColor(3, shot.height() / 2), portallook::surfaceColor());
        auto *title = m_player->findChild<QLabel *>(QStringLiteral("displayString"));
        QVERIFY(title);
        QCOMPARE(title->text(), QStringLiteral("Holiday clip"));
        QCOMPARE(title->palette().color(title->foregroundRole()), QColor(Qt::white));
    }

    void nextAndPreviousHiddenForOneItem_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("hidden");
        QTest::newRow("one") << 1 << true;
        QTest::newRow("two") << 2 << false;
        QTest::newRow("three") << 3 << false;
        // An empty playlist does not hide the buttons; the rule is exactly one item, not fewer
        // than two.
        QTest::newRow("none") << 0 << false;
    }
    void nextAndPreviousHiddenForOneItem()
    {
        QFETCH(int, count);
        QFETCH(bool, hidden);
        // Starts from hidden buttons, so the rows that expect them visible prove that a later
        // playlist brings them back. mid(0, 1) keeps the first of the two items.
        m_player->setPlaylist(mediatest::webPlaylist({"http://p/a", "http://p/b"}).mid(0, 1)); // first one item
        QVERIFY(m_player->playNextBtn()->isHidden());
        Controller::Playlist list;
        // The addresses differ from the first playlist's item, so even the row with one item
        // stores a new list.
        for (int i = 0; i < count; ++i)
            list << item(QUrl(QStringLiteral("http://v/%1.mp4").arg(i)));
        m_player->setPlaylist(list);
        QCOMPARE(m_player->playNextBtn()->isHidden(), hidden);
        QCOMPARE(m_player->playPrevBtn()->isHidden(), hidden);
    }

    void currentIndexPastTheEndChangesNothing()
    {
        const auto list = mediatest::webPlaylist({"http://p/a", "http://p/b", "http://p/c"});
        m_player->setPlaylist(list);
        // Storing a playlist makes no item current; an index has to be set afterwards, which is
        // why the other tests call the two in this order.
        QCOMPARE(m_player->playlistCurrentIndex(), Controller::kNoItem);
        m_player->setPlaylistCurrentIndex(5);
        QCOMPARE(m_player->playlistCurrentIndex(), Controller::kNoItem);
        QVERIFY(!m_player->currentPlayingObject());
        m_player->setPlaylistCurrentIndex(1);
        // With three items 3 is the first index past the end, so this tests the boundary itself,
        // where 5 above was well beyond it. Index 1 and its item stay.
        m_player->setPlaylistCurrentIndex(3);
        QCOMPARE(m_player->playlistCurrentIndex(), std::size_t(1));
        QCOMPARE(m_player->currentPlayingObject(), list.at(1));
    }

    // The same media, page and title keep the current item; a missing value is never equal.
    void currentItemChangesOnlyForAnotherItem()
    {
        auto a = item(QUrl("http://v/a.mp4"), QUrl("http://p/a"), "A");
        // The second item is another object with equal values. The comparisons below are of
        // pointers, so they tell which of the two objects the player kept.
        const Controller::Playlist list{a, item(QUrl("http://v/a.mp4"), QUrl("http://p/a"), "A")};
        // The player holds its current item weakly, so the playlist that owns the item is set
        // first.
        m_player->setPlaylist(list);
        m_player->setCurrentPlayingObject(a);
        m_player->setCurrentPlayingObject(list.at(1));
        QCOMPARE(m_player->currentPlayingObject(), a);

        auto b = item(QUrl("http://v/b.mp4"));
        auto b2 = item(QUrl("http://v/b.mp4")); // no page and no title: not the same
        m_player->setPlaylist({b, b2});
        m_player->setCurrentPlayingObject(b);
        m_player->setCurrentPlayingObject(b2);
        // Both items have the same media address, yet b2 replaces b, because their empty page and
        // title do not count as equal.
        QCOMPARE(m_player->currentPlayingObject(), b2);
    }

    void displayStringOfTheCurrentItem_data()
    {
        QTest::addColumn<QUrl>("media");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("shown");
        QTest::newRow("title") << QUrl("http://v/a.mp4") << "Holiday" << "Holiday";
        // Without a title a local file shows its name with the extension, while the stream in the
        // next row shows nothing rather than a piece of its address.
        QTest::newRow("file name") << QUrl::fromLocalFile("/music/Song Title.mp3") << QString() << "Song Title.mp3";
        QTest::newRow("stream without title") << QUrl("http://v/a.mp4") << QString() << "";
    }
    void displayStringOfTheCurrentItem()
    {
        QFETCH(QUrl, media);
        QFETCH(QString, title);
        QFETCH(QString, shown);
        m_player->setPlaylist({item(media, QUrl(), title)});
        m_player->setPlaylistCurrentIndex(0);
        // The reset follows on the main queue.
        QTRY_COMPARE(m_player->displayString(), shown);
        // Compares the label as well as the property, since a changed value that never reached the
        // widget would pass the line above.
        QCOMPARE(m_player->findChild<QLabel *>("displayString")->text(), shown);
        QCOMPARE(m_player->videoPlayTime(), qint64(0));
        QCOMPARE(m_player->videoTotalTime(), qint64(0));
    }

    // A title wider than the player, with or without blanks, wraps onto more lines inside
    // the player instead of running off both of its sides.
    void longTitleStaysInsideThePlayer_data()
    {
        QTest::addColumn<QString>("title");
        // 150 letters without a blank can only wrap inside the word; the other row wraps between
        // words.
        QTest::newRow("one long word") << QStringLiteral("Recording_") + QString(150, QLatin1Char('x')) + QStringLiteral(".mkv");
        QTest::newRow("many words") << QStringLiteral("Ein sehr langer Videotitel mit vielen W\u00f6rtern, "
                                                       "der kaum in eine Zeile passt, und noch mehr Text.mkv");
    }
    void longTitleStaysInsideThePlayer()
    {
        QFETCH(QString, title);
        m_player->resize(860, 520); // the main window's smallest content
        m_player->show();
        // The sizes and line breaks measured below need a window that is really laid out.
        QVERIFY(QTest::qWaitForWindowExposed(m_player.get()));
        m_player->setPlaylist({item(QUrl::fromLocalFile(QStringLiteral("/films/") + title))});
        m_player->setPlaylistCurrentIndex(0);
        QTRY_COMPARE(m_player->displayString(), title);
        auto *label = m_player->findChild<QLabel *>("displayString");
        QCOMPARE(label->text(), title); // the whole title
        // Lets layout changes caused by the new title take effect before anything is measured.
        QCoreApplication::processEvents();
        // The title does not widen the player beyond the window, nor the label beyond it.
        QVERIFY(m_player->minimumSizeHint().width() <= 860);
        // resize() alone would not hold this width: a label that asked for its whole text on one
        // line would raise the minimum and push the window wider.
        QCOMPARE(m_player->width(), 860);
        QVERIFY(label->width() <= m_player->width());
        const QImage shot = label->grab().toImage();
        QRect ink;
        // The corner pixel stands for the background. A pixel counts as ink when its grey value
        // differs from it by more than 96, which leaves out faint edge smoothing.
        const QColor background = shot.pixelColor(0, 0);
        // Grows ink into the smallest rectangle round the text: uniting with the empty start
        // rectangle gives the first pixel, and later pixels widen it.
        for (int y = 0; y < shot.height(); ++y)
            for (int x = 0; x < shot.width(); ++x)
                if (qAbs(qGray(shot.pixel(x, y)) - qGray(background.rgb())) > 96)
                    ink |= QRect(x, y, 1, 1);
        // Guards the checks that follow: an empty rectangle would fail them with numbers that say
        // nothing about the real cause.
        QVERIFY(!ink.isEmpty());
        // Not cut at either side, and on more than one line.
        QVERIFY2(ink.left() > 0 && ink.right() < shot.width() - 1,
                 qPrintable(QStringLiteral("ink %1..%2 in %3").arg(ink.left()).arg(ink.right()).arg(shot.width())));
        // One line of text is no taller than the font's height, so ink over one and a half times
        // that needs a second line. With a font height of 20 the ink has to exceed 30.
        QVERIFY(ink.height() > label->fontMetrics().height() * 3 / 2);
        QVERIFY(ink.bottom() < shot.height()); // the label is as tall as its lines
        QVERIFY(label->height() >= label->heightForWidth(label->width()));
        mediatest::screenshot(m_player.get(), QStringLiteral("media-player-long-title"));
    }

    void subtitleBesideTheVideo_data()
    {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QStringList>("dirs");
        QTest::addColumn<QString>("media");
        QTest::addColumn<QString>("found");
        QTest::newRow("srt before smi") << QStringList{"film.srt", "film.smi"} << QStringList() << "film.mp4" << "film.srt";
        // An existing path is not enough: the folder named film.srt is passed over and the search
        // goes on to smi.
        QTest::newRow("srt is a folder") << QStringList{"film.smi"} << QStringList{"film.srt"} << "film.mp4" << "film.smi";
        // cdg is created and listed first, yet ssa wins, so the order of the extensions decides
        // and not that of the files.
        QTest::newRow("ssa before cdg") << QStringList{"film.cdg", "film.ssa"} << QStringList() << "film.mkv" << "film.ssa";
        // my.film.mp4 loses ".mp4" and gives my.film.srt. Cutting at the first dot would give
        // my.srt, which is there to catch that.
        QTest::newRow("only the last extension goes") << QStringList{"my.film.srt", "my.srt"} << QStringList()
                                                      << "my.film.mp4" << "my.film.srt";
        QTest::newRow("spaces and non-ASCII") << QStringList{"Ünïcode film.srt"} << QStringList()
                                              << "Ünïcode film.mp4" << "Ünïcode film.srt";
        // Neither file may match: other.srt has another base name, and film.txt has an extension
        // that is not searched for.
        QTest::newRow("none") << QStringList{"other.srt", "film.txt"} << QStringList() << "film.mp4" << "";
    }
    void subtitleBesideTheVideo()
    {
        QFETCH(QStringList, files);
        QFETCH(QStringList, dirs);
        QFETCH(QString, media);
        QFETCH(QString, found);
        QTemporaryDir dir;
        for (const QString &f : files)
            touch(dir.filePath(f));
        for (const QString &d : dirs)
            QVERIFY(QDir(dir.path()).mkdir(d));
        // The media file itself is never created, so the search has to work from its name and
        // folder alone.
        const QUrl subtitle = Controller::findSubtitleFileForMedia(QUrl::fromLocalFile(dir.filePath(media)));
        QCOMPARE(subtitle, found.isEmpty() ? QUrl() : QUrl::fromLocalFile(dir.filePath(found)));
    }

    void noSubtitleForAStream()
    {
        QTemporaryDir dir;
        touch(dir.filePath("film.srt"));
        QUrl http("http://127.0.0.1/film.mp4");
        QCOMPARE(Controller::findSubtitleFileForMedia(http), QUrl());
    }

    // ---- web items ----

    void lookupErrorShowsCannotGetMediaSource_data()
    {
        QTest::addColumn<QVariant>("error");
        QTest::newRow("error dictionary") << QVariant(QVariantMap{{"errorCode", -1}, {"description", "x"}});
        // An error entry fails the lookup by being there, even when it holds nothing.
        QTest::newRow("empty error dictionary") << QVariant(QVariantMap{});
    }
    void lookupErrorShowsCannotGetMediaSource()
    {
        QFETCH(QVariant, error);
        makeWebPlayer();
        const auto list = mediatest::webPlaylist({"http://p/a"});
        m_player->setPlaylist(list);
        m_player->setPlaylistCurrentIndex(0);
        m_player->mediaStreamingPlay(m_host.get());
        // The lookup reaches the page some time after play, so the test waits for the call before
        // it reads or answers it.
        QVERIFY(testsupport::waitFor([&] { return m_page->pageCalls("getMedia").size() == 1; }));
        QCOMPARE(pageOf(m_page->pageCalls("getMedia").first()), QStringLiteral("http://p/a"));
        QCOMPARE(m_host->indicators, QStringList{"Loading"});
        // The reply also carries a playable source, so the test proves that the error wins; below,
        // the item's media address is still empty. The 0 is the position of the call being
        // answered.
        QVERIFY(m_page->answer(0, QVariantMap{{"error", error}, {"playlist", QVariantList{QVariantMap{{"src", "http://v/a.mp4"}}}}}));
        QTRY_COMPARE(m_host->indicators, (QStringList{"Loading", "Cannot get media source"}));
        QVERIFY(list.first()->mediaURL().isEmpty());
        QVERIFY(!m_player->hasDisconnectAction()); // nothing was started
    }

    void lookupPlaylistReplacesTheItem()
    {
        makeWebPlayer();
        const auto list = mediatest::webPlaylist({"http://p/before", "http://p/channel", "http://p/after"});
        m_player->setPlaylist(list);
        m_player->setPlaylistCurrentIndex(1);
        m_player->mediaStreamingPlay(m_host.get());
        QVERIFY(testsupport::waitFor([&] { return m_page->pageCalls("getMedia").size() == 1; }));
        // The first entry has no "src" on purpose: it becomes current, and so has to cause a
        // second lookup.
        const QVariantList entries{
            QVariantMap{{"page", "http://p/e1"}, {"title", "E1"}},
            QVariantMap{{"page", "http://p/e2"}, {"title", "E2"}, {"src", "http://v/e2.mp4"}},
            QVariantMap{{"page", "http://p/e3"}, {"title", "E3"}, {"src", "http://v/e3.mp4"}},
        };
        QVERIFY(m_page->answer(0, QVariantMap{{"playlist", entries}}));
        // The looked-up item gives way to the three entries: 3 - 1 + 3 = 5.
        QTRY_COMPARE(m_player->playlist().size(), 5);
        const auto now = m_player->playlist();
        QCOMPARE(now.at(0), list.at(0));
        // The neighbours are the same objects as before; the one after the replaced item moves
        // from index 2 to 4.
        QCOMPARE(now.at(4), list.at(2));
        QCOMPARE(now.at(1)->title(), QStringLiteral("E1"));
        QVERIFY(now.at(1)->mediaURL().isEmpty());
        QCOMPARE(now.at(2)->mediaURL(), QUrl("http://v/e2.mp4"));
        QCOMPARE(now.at(3)->webPageURL(), QUrl("http://p/e3"));
        auto *e3 = dynamic_cast<KwMediaPlayerPlaylistObjectOSX *>(now.at(3).get());
        QVERIFY(e3);
        // The item keeps the page's whole entry, not just the fields it has members for.
        QCOMPARE(e3->userInfo(), entries.at(2).toMap());
        // The index does not move, but it now names the first entry of the reply instead of the
        // item that was looked up.
        QCOMPARE(m_player->playlistCurrentIndex(), std::size_t(1));
        QCOMPARE(m_player->currentPlayingObject(), now.at(1));
        // The first of them, without a source, is looked up next.
        QVERIFY(testsupport::waitFor([&] { return m_page->pageCalls("getMedia").size() == 2; }));
        QCOMPARE(pageOf(m_page->pageCalls("getMedia").at(1)), QStringLiteral("http://p/e1"));
    }

    // One item grown into three: next and previous show up.
    void lookupPlaylistShowsNextAndPrevious()
    {
        makeWebPlayer();
        m_player->setPlaylist(mediatest::webPlaylist({"http://p/channel"}));
        m_player->setPlaylistCurrentIndex(0);
        QVERIFY(m_player->playNextBtn()->isHidden());
        m_player->mediaStreamingPlay(m_host.get());
        QVERIFY(testsupport::waitFor([&] { return m_page->pageCalls("getMedia").size() == 1; }));
        QVERIFY(m_page->answer(0, QVariantMap{{"playlist", QVariantList{QVariantMap{{"page", "http://p/1"}},
                                                                        QVariantMap{{"page", "http://p/2"}}}}}));
        // One item minus itself plus two entries makes 2, and the buttons hidden for a single item
        // have to return.
        QTRY_COMPARE(m_player->playlist().size(), 2);
        QVERIFY(!m_player->playNextBtn()->isHidden());
        QVERIFY(!m_player->playPrevBtn()->isHidden());
    }

    // Each lookup answers a playlist whose first entry needs a lookup again: three levels are
    // expanded, the fourth fails as a lookup that found nothing, and no more lookups go out.
    void nestedPlaylistsStopThreeLevelsDown()
    {
        makeWebPlayer();
        m_player->setPlaylist(mediatest::webPlaylist({"http://p/0"}));
        m_player->setPlaylistCurrentIndex(0);
        m_player->mediaStreamingPlay(m_host.get());
        // Lookup number n asks for page n - 1 and is answered with two entries, the first of which
        // is page n. Every expansion replaces one item by two, so the playlist has n + 1 items
        // after it: 2, 3, then 4.
        for (int level = 1; level <= 4; ++level) {
            QVERIFY(testsupport::waitFor([&] { return m_page->pageCalls("getMedia").size() == level; }));
            QCOMPARE(pageOf(m_page->pageCalls("getMedia").last()), QStringLiteral("http://p/%1").arg(level - 1));
            const QVariantList entries{QVariantMap{{"page", QStringLiteral("http://p/%1").arg(level)}},
                                       QVariantMap{{"page", QStringLiteral("http://p/x%1").arg(level)}}};
            // answer() counts over every page call, not just getMedia, so the last call is
            // addressed by the length of the full list.
            QVERIFY(m_page->answer(int(m_page->pageCalls().size()) - 1, QVariantMap{{"playlist", entries}}));
            // The fourth answer has the same form but is not expanded, so no growth may be waited
            // for; the size of 4 is checked after the loop.
            if (level <= 3)
                QTRY_COMPARE(m_player->playlist().size(), level + 1);
        }
        QTRY_COMPARE(m_host->indicators.last(), QStringLiteral("Cannot get media source"));
        // Leaves time for a fifth lookup or a late expansion to show up before the final counts
        // are compared.
        QTest::qWait(100);
        QCOMPARE(m_player->playlist().size(), 4);
        QCOMPARE(m_page->pageCalls("getMedia").size(), 4);
        // Page 3 came out of the third expansion and is the item whose own lookup was the fourth;
        // it stays current after the failure.
        QCOMPARE(m_player->currentPlayingObject()->webPageURL(), QUrl("http://p/3"));
        QVERIFY(!m_player->hasDisconnectAction());
    }

    void lookupOfOneEntryWithoutSourcePlaysNothing()
    {
        makeWebPlayer();
        const auto list = mediatest::webPlaylist({"http://p/a"});
        m_player->setPlaylist(list);
        m_player->setPlaylistCurrentIndex(0);
        m_player->mediaStreamingPlay(m_host.get());
        QVERIFY(testsupport::waitFor([&] { return m_page->pageCalls("getMedia").size() == 1; }));
        // A single entry without a source is neither expanded, unlike the two in the tests above,
        // nor reported as an error: the old item stays and no further lookup goes out.
        QVERIFY(m_page->answer(0, QVariantMap{{"playlist", QVariantList{QVariantMap{{"page", "http://p/1"}}}}}));
        QTest::qWait(50);
        QCOMPARE(m_player->playlist(), list);
        QCOMPARE(m_host->indicators, QStringList{"Loading"});
        QCOMPARE(m_page->pageCalls("getMedia").size(), 1);
        QVERIFY(!m_player->hasDisconnectAction());
    }

    void replyForAReplacedItemIsDropped()
    {
        makeWebPlayer();
        // Holding the old list keeps its item alive after the player has let it go. The late reply
        // therefore cannot be dropped just because the item is gone; it has to be recognised as
        // belonging to an item that is no longer current.
        const auto old = mediatest::webPlaylist({"http://p/old"});
        m_player->setPlaylist(old);
        m_player->setPlaylistCurrentIndex(0);
        m_player->mediaStreamingPlay(m_host.get());
        QVERIFY(testsupport::waitFor([&] { return m_page->pageCalls("getMedia").size() == 1; }));
        const auto fresh = mediatest::webPlaylist({"http://p/new1", "http://p/new2"});
        m_player->setPlaylist(fresh);
        m_player->setPlaylistCurrentIndex(0);
        // The source must end up neither in the old item nor in the new current one, and no
        // failure is shown, as the user is already on something else.
        QVERIFY(m_page->answer(0, QVariantMap{{"playlist", QVariantList{QVariantMap{{"src", "http://v/old.mp4"}}}}}));
        QTest::qWait(50);
        QCOMPARE(m_player->playlist(), fresh);
        QVERIFY(old.first()->mediaURL().isEmpty());
        QVERIFY(fresh.first()->mediaURL().isEmpty());
        QVERIFY(!m_player->hasDisconnectAction());
        QCOMPARE(m_host->indicators, QStringList{"Loading"});
    }

    // The source found becomes the item's and the start goes to the connected transmitter:
    // the offline placeholder reaches no receiver, which leaves for the portal.
    void sourceFoundStartsPlaybackOnTheTransmitter()
    {
        makeWebPlayer();
        const auto list = mediatest::webPlaylist({"http://p/a"});
        m_player->setPlaylist(list);
        m_player->setPlaylistCurrentIndex(0);
        m_player->mediaStreamingPlay(m_host.get());
        QVERIFY(testsupport::waitFor([&] { return m_page->pageCalls("getMedia").size() == 1; }));
        QVERIFY(m_page->answer(0, QVariantMap{{"playlist", QVariantList{QVariantMap{{"src", "http://v/a.mp4"}}}}}));
        // With one entry that has a source, the existing item is filled in and not replaced, so
        // the object in the test's own list changes.
        QTRY_COMPARE(list.first()->mediaURL(), QUrl("http://v/a.mp4"));
        // Set by the start request itself, so it shows that playback was asked for before the
        // failure of the placeholder arrives.
        QVERIFY(m_player->hasDisconnectAction());
        QTRY_COMPARE(m_host->shown, QStringList{kWindowedSubViewPortalGrid});
        QCOMPARE(m_host->indicators, (QStringList{"Loading", "No receiver is connected"}));
    }

    // A page cannot have a web player hand a local file to the receiver, whether the page's
    // playlist names it or its lookup answers with it: nothing starts.
    void webPlayerPlaysNoLocalFile_data()
    {
        QTest::addColumn<bool>("fromLookup");
        QTest::newRow("in the playlist") << false;
        QTest::newRow("from the lookup") << true;
    }
    void webPlayerPlaysNoLocalFile()
    {
        QFETCH(bool, fromLookup);
        QTemporaryDir dir;
        touch(dir.filePath("private.mp4"));
        const QUrl local = QUrl::fromLocalFile(dir.filePath("private.mp4"));
        makeWebPlayer();
        // An item that already has a media address goes straight to the start, so that row expects
        // no "Loading". The other row leaves it empty to force a lookup.
        const Controller::Playlist list{item(fromLookup ? QUrl() : local, QUrl("http://p/a"), "A")};
        m_player->setPlaylist(list);
        m_player->setPlaylistCurrentIndex(0);
        m_player->mediaStreamingPlay(m_host.get());
        if (fromLookup) {
            QVERIFY(testsupport::waitFor([&] { return m_page->pageCalls("getMedia").size() == 1; }));
            QVERIFY(m_page->answer(0, QVariantMap{{"playlist", QVariantList{QVariantMap{{"src", local.toString()}}}}}));
            // The local address is accepted into the item; the refusal comes afterwards, when the
            // item is to be started, so one check covers both ways in.
            QTRY_COMPARE(list.first()->mediaURL(), local);
        }
        const QStringList expected = fromLookup ? QStringList{"Loading", "Cannot get media source"}
                                                : QStringList{"Cannot get media source"};
        QTRY_COMPARE(m_host->indicators, expected);
        // The placeholder transmitter was not asked: it would have left for the portal.
        QTest::qWait(50);
        QVERIFY(!m_player->hasDisconnectAction());
        QVERIFY(m_host->shown.isEmpty());
        // Compared again after the wait, since a start that had slipped through would add "No
        // receiver is connected" a little later.
        QCOMPARE(m_host->indicators, expected);
    }

    // A local player plays the file it was given: the start reaches the transmitter (the
    // offline placeholder, which reaches no receiver).
    void localPlayerPlaysItsFile()
    {
        QTemporaryDir dir;
        touch(dir.filePath("song.wav"));
        // The one setting that lets a file address through; a player without it refuses the same
        // kind of address in the test above.
        m_player->setIsLocalMedia(true);
        m_player->setPlaylist({item(QUrl::fromLocalFile(dir.filePath("song.wav")))});
        m_player->setPlaylistCurrentIndex(0);
        m_player->mediaStreamingPlay(m_host.get());
        QVERIFY(m_player->hasDisconnectAction());
        QTRY_COMPARE(m_host->shown, QStringList{kWindowedSubViewPortalGrid});
        // No "Loading" comes first, because a file needs no lookup.
        QCOMPARE(m_host->indicators, QStringList{"No receiver is connected"});
    }

    void startFailures_data()
    {
        QTest::addColumn<bool>("hasError");
        QTest::addColumn<QString>("domain");
        QTest::addColumn<int>("code");
        QTest::addColumn<QStringList>("indicators");
        QTest::addColumn<QStringList>("shown");
        QTest::newRow("no error") << false << QString() << 0 << QStringList{"Connection fail"} << QStringList();
        // A cancelled start is silent: no text, and the player stays on screen.
        QTest::newRow("user cancelled") << true << kKwGenericDeviceDataTransmitterErrorDomain << int(kKwErrorUserCancelled)
                                        << QStringList() << QStringList();
        // The one row that leaves for the portal; it takes both this domain and this code.
        QTest::newRow("not connected") << true << kKwGenericDeviceDataTransmitterErrorDomain
                                       << int(kKwErrorDeviceNotConnected) << QStringList{"Oops"}
                                       << QStringList{kWindowedSubViewPortalGrid};
        // The same code from the media streaming domain shows the message but does not leave the
        // player.
        QTest::newRow("1000 of another domain") << true << kKwMediaStreamingStandardErrorDomain
                                                << int(kKwErrorDeviceNotConnected) << QStringList{"Oops"} << QStringList();
        QTest::newRow("user cancelled at the receiver") << true << kKwMediaStreamingStandardErrorDomain
                                                       << int(kKwErrorUserCancelled) << QStringList() << QStringList();
        // The cancel code is silent in the two domains above only; from elsewhere the same number
        // is an ordinary error and its text is shown.
        QTest::newRow("3072 of another domain") << true << QStringLiteral("NSURLErrorDomain")
                                                << int(kKwErrorUserCancelled) << QStringList{"Oops"} << QStringList();
        QTest::newRow("3072 of an HTTP reply") << true << QStringLiteral("HTTP")
                                               << int(kKwErrorUserCancelled) << QStringList{"Oops"} << QStringList();
    }
    void startFailures()
    {
        QFETCH(bool, hasError);
        QFETCH(QString, domain);
        QFETCH(int, code);
        QFETCH(QStringList, indicators);
        QFETCH(QStringList, shown);
        // Called directly, so no start has to fail first. The results are compared at once,
        // without polling, because the report is made within the call.
        m_player->playOnDeviceDidFail(hasError ? core::OptionalError(core::Error(domain, code, "Oops")) : std::nullopt);
        QCOMPARE(m_host->indicators, indicators);
        QCOMPARE(m_host->shown, shown);
    }

    // A local player without an item asks for a file when it appears; the panel offers the
    // receiver's file types (none from the placeholder: every file).
    void localPlayerAppearingOpensThePanel()
    {
        m_player->setIsLocalMedia(true);
        m_player->setIsVideoStreaming(false);
        m_player->viewWillAppear();
        // The panel opens some time after the player appears, hence the polling.
        QTRY_VERIFY(m_player->openPanel());
        QCOMPARE(m_player->openPanel()->objectName(), QStringLiteral("openPanel"));
        QVERIFY(m_player->openPanel()->isVisible());
        // A second request raises the same panel.
        QFileDialog *panel = m_player->openPanel();
        m_player->mediaStreamingOpenFile();
        QCOMPARE(m_player->openPanel(), panel);
        QMetaObject::invokeMethod(panel, "reject", Qt::DirectConnection);
        // Closing the panel also lets go of it, so openPanel() is null again and a later request
        // can make a new one.
        QTRY_VERIFY(!m_player->openPanel());
        QVERIFY(m_player->playlist().isEmpty());
    }

    // Leaving the player (back to the portal, or any other sub-view) closes its file panel:
    // nothing can be chosen for a player that is no longer shown.
    void leavingThePlayerClosesItsPanel()
    {
        m_player->setIsLocalMedia(true);
        m_player->setIsVideoStreaming(true);
        m_player->viewWillAppear();
        QTRY_VERIFY(m_player->openPanel());
        // Taken before leaving, so that the check below proves the dialog was destroyed and not
        // just forgotten by the player.
        QPointer<QFileDialog> panel = m_player->openPanel();
        m_player->findChild<QPushButton *>("backButtonClicked")->click();
        // The button only asks the host for the portal. The recording host switches nothing, so
        // the test has to make the viewWillDisappear() call itself.
        QCOMPARE(m_host->shown, QStringList{kWindowedSubViewPortalGrid});
        m_player->viewWillDisappear(); // as the window does when it switches to the portal
        QTRY_VERIFY(panel.isNull());
        QVERIFY(!m_player->openPanel());
        QVERIFY(m_player->playlist().isEmpty());
        // Without a panel it does nothing.
        m_player->viewWillDisappear();
    }

    // The web player never opens a panel and looks nothing up without a page.
    void webPlayerWithoutItemsDoesNothing()
    {
        // Neither a playlist nor a current item is set, so there is no page address to look up
        // when the player appears.
        makeWebPlayer();
        m_player->viewWillAppear();
        QTest::qWait(50);
        QVERIFY(!m_player->openPanel());
        QVERIFY(m_page->pageCalls().isEmpty());
        QVERIFY(m_host->indicators.isEmpty());
    }

    // The web windows' player: made through their factory, with the page's entries as items.
    void webWindowPlayer()
    {
#ifdef TAVLO_MEDIA_STREAMING_WEB_WINDOW_PLAYER
        // Sets the factory that make() uses, so it has to come first. Builds without the web
        // window player take the other branch, where installing reports false.
        QVERIFY(mediastreaming::installWebWindowPlayer());
        std::unique_ptr<KwWebWindowPlayer> made = KwWebWindowPlayer::make(Controller::kNibName, m_host.get(), m_host.get());
        QVERIFY(made);
        // Watches the player without owning it, which lets the last check see that it was
        // destroyed.
        QPointer<Controller> player = qobject_cast<Controller *>(made->viewController());
        QVERIFY(player);
        made->setIsVideoStreaming(true);
        made->setIsLocalMedia(false);
        QVERIFY(player->isVideoStreaming());
        QVERIFY(!player->isLocalMedia());
        const QVariantMap second{{"page", "http://p/2"}, {"title", "Two"}, {"src", "http://v/2.mp4"}};
        // The fields of an entry are media, page, title and info, the order create() takes.
        made->setPlaylist({{QUrl(), QUrl("http://p/1"), "One", QVariantMap{{"page", "http://p/1"}}},
                           {QUrl("http://v/2.mp4"), QUrl("http://p/2"), "Two", second}});
        QCOMPARE(player->playlist().size(), 2);
        // The wrapper takes a signed index, and -1 stands for no item: nothing becomes current.
        made->setPlaylistCurrentIndex(-1);
        QVERIFY(!player->currentPlayingObject());
        made->setPlaylistCurrentIndex(1);
        const auto current = std::dynamic_pointer_cast<KwMediaPlayerPlaylistObjectOSX>(player->currentPlayingObject());
        QVERIFY(current);
        QCOMPARE(current->mediaURL(), QUrl("http://v/2.mp4"));
        QCOMPARE(current->title(), QStringLiteral("Two"));
        QCOMPARE(current->userInfo(), second);
        made.reset(); // the sub-view goes with it
        QVERIFY(!player);
        // The factory is shared by the whole program, so it is cleared again for whatever runs
        // after this test.
        KwWebWindowPlayer::setFactory(nullptr);
#else
        QVERIFY(!mediastreaming::installWebWindowPlayer());
        QSKIP("the application has no web windows");
#endif
    }
};

// Supplies main(). The moc file has to be included below it because a class with Q_OBJECT is
// defined in this source file and not in a header.
TAVLO_GUI_TEST_MAIN(TestMediaStreaming)
#include "tst_mediastreaming.moc"
