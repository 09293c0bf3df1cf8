// The note window: the live canvas and its timer, snapping slides, the slide list with its
// selection and delete mode, the sticker editor, the new-note form, the meeting labels and the
// export (to a file and as an upload with sign-in on demand); and the portal's wiring of it
// against a real receiver on loopback.
#include "tests/RecordingWindowDelegate.h"
#include "Beamwright/KwDeviceController.h"
#include "PortalGrid/PortalServiceItems.h"
#include "Shell/KwTavloWindowedSubViewController.h"
#include "TestSupport.h"
#include "ZyNote/Classes/ZyNote.h"
#include "ZyNote/NoteTableView.h"
#include "ZyNote/ZyNotePortalWiring.h"
#include "ZyNote/ZyNoteViewController.h"
#include "ZyScreenService/testing/KitFixture.h"
#include "ZyScreenService/testing/ReceiverFixture.h"
#include "core/Log.h"
#include "ui/Alert.h"
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QVariantAnimation>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <csignal>
#include <sys/resource.h>

namespace {
QImage solid(QColor c)
{
    QImage i(320, 180, QImage::Format_RGB32);
    i.fill(c);
    return i;
}

// A slide of the archive made directly (distinct names, no waiting for a new second).
void addSlide(const QString &name, QColor c)
{
    ZyNote::createSnapSlideJson(name);
    solid(c).save(ZyNote::noteFilePath(name), "PNG");
}

using Host = apptest::RecordingWindowDelegate;

// A picture that PNG cannot make small.
QImage noise(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    QRandomGenerator random(7);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.setPixel(x, y, random.generate());
    return image;
}

// From here on no file of this process grows beyond `bytes`: a write past it fails (EFBIG)
// instead of raising SIGXFSZ. Only for the child runs of failedWrites.
void limitFileSize(rlim_t bytes)
{
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit;
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = bytes;
    QVERIFY(setrlimit(RLIMIT_FSIZE, &limit) == 0);
}

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
} // namespace

class TestNoteWindow : public QObject
{
    Q_OBJECT
    std::shared_ptr<ui::ScriptedAlertPresenter> m_alerts;
    std::unique_ptr<ZyNoteWindowController> m_window;
    ZyNoteViewController *m_note = nullptr;
    int m_asked = 0;

    QString cellText(int row) const
    {
        QWidget *cell = m_note->snapItemsList()->cellWidget(row, 0);
        auto *l = cell ? cell->findChild<QLabel *>(QStringLiteral("tag101")) : nullptr;
        return l ? l->text() : QStringLiteral("<none>");
    }
    QPushButton *deleteButton(int row) const
    {
        QWidget *cell = m_note->snapItemsList()->cellWidget(row, 0);
        return cell ? cell->findChild<QPushButton *>(QStringLiteral("tag102")) : nullptr;
    }
    int rows() const { return m_note->snapItemsList()->rowCount(); }
    void select(int row) { m_note->snapItemsList()->selectRow(row); }

private slots:
    void initTestCase()
    {
        m_alerts = std::make_shared<ui::ScriptedAlertPresenter>();
        ui::AlertPresenter::setCurrent(m_alerts);
    }

    void init()
    {
        ZyNote::createNoteJSON();
        m_alerts->clear();
        m_window = std::make_unique<ZyNoteWindowController>();
        m_note = m_window->note();
        m_note->shouldEnableSnap = true;
        m_asked = 0;
        m_note->getImageHandler = [this] {
            ++m_asked;
            m_note->setCanvasImage(solid(QColor::fromHsv((m_asked * 40) % 360, 200, 200)));
        };
    }
    void cleanup() { m_window.reset(); }

    // The first image is asked for as the view comes on screen, then every cycle; a running
    // timer is not started twice; selecting a slide stops the fetching, deselecting restarts it.
    // The note window has the portal's look: the dark surface, and the slide list dark too,
    // not the platform's white.
    void noteWindowHasThePortalsLook()
    {
        m_window->resize(1000, 640);
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
        const QImage shot = m_window->grab().toImage();
        auto gray = [&](QWidget *w, QPoint p) { return qGray(shot.pixel(w->mapTo(m_window.get(), p))); };
        QWidget *list = m_note->snapItemsList()->viewport();
        QVERIFY2(gray(list, QPoint(list->width() / 2, list->height() - 4)) < 80, "the slide list is light");
        QVERIFY2(gray(m_note, QPoint(2, m_note->height() - 3)) < 80, "the note window is light");
    }

    void liveCanvasTimer()
    {
        testsupport::ClockDriver clock;
        m_window->show();
        QCOMPARE(m_asked, 1);
        m_note->startImageTimer();
        QCOMPARE(m_asked, 1);
        clock.advance(std::chrono::milliseconds(5000), std::chrono::milliseconds(100));
        QTRY_COMPARE(m_asked, 2);
        clock.advance(std::chrono::milliseconds(5000), std::chrono::milliseconds(100));
        QTRY_COMPARE(m_asked, 3);
        addSlide(QStringLiteral("a.png"), Qt::red);
        m_note->reloadData();
        select(0);
        QVERIFY(!m_note->isImageTimerRunning());
        QCOMPARE(m_note->canvasImage().pixelColor(5, 5), QColor(Qt::red));
        clock.advance(std::chrono::milliseconds(10000), std::chrono::milliseconds(100));
        QCOMPARE(m_asked, 3);
        // A click on the selected slide deselects it; the live image is asked for at once.
        const QRect r = m_note->snapItemsList()->visualRect(m_note->snapItemsList()->model()->index(0, 0));
        QTest::mouseClick(m_note->snapItemsList()->viewport(), Qt::LeftButton, {}, r.center());
        QTRY_COMPARE(m_asked, 4);
        QVERIFY(m_note->snapItemsList()->selectionModel()->selectedRows().isEmpty());
        m_window->hide();
        QVERIFY(!m_note->isImageTimerRunning());
    }

    // A snap keeps the canvas as the newest slide (row 0); an empty canvas adds nothing and
    // prints nothing; a second snap in the same second adds nothing.
    void snapping()
    {
        m_note->getImageHandler = [] {};
        m_window->show();
        core::ConsoleCapture console;
        m_note->snapClicked();
        QCOMPARE(rows(), 0);
        QVERIFY(console.lines().filter(QStringLiteral("snap-")).isEmpty());
        addSlide(QStringLiteral("older.png"), Qt::green);
        m_note->reloadData();
        m_note->setCanvasImage(solid(Qt::blue));
        m_note->snapClicked();
        QCOMPARE(rows(), 2);
        QCOMPARE(ZyNote::imageForIndexPath(0)->pixelColor(3, 3), QColor(Qt::blue));
        QCOMPARE(ZyNote::imageForIndexPath(1)->pixelColor(3, 3), QColor(Qt::green));
        const QStringList snapped = console.lines().filter(QRegularExpression(QStringLiteral("^snap-\\d")));
        QCOMPARE(snapped.size(), 1);
        // The same second: a file of that name is there already.
        for (;;) {
            const QString name = ZyNote::currentTime() + QStringLiteral(".png");
            QFile(ZyNote::noteFilePath(name)).open(QIODevice::WriteOnly);
            console.clear();
            const int before = rows();
            m_note->snapClicked();
            if (console.lines().contains(QStringLiteral("snap-") + name)) {
                QCOMPARE(rows(), before);
                break;
            }
        }
    }

    // Delete mode: no selection, every row shows its delete button and wiggles, the toolbar is
    // held; a delete removes that slide; leaving restarts the fetching even with a selection,
    // and leaving the window in delete mode turns it off.
    void deleteMode()
    {
        addSlide(QStringLiteral("one.png"), Qt::red);
        addSlide(QStringLiteral("two.png"), Qt::green);
        m_note->reloadData();
        m_window->show();
        select(1);
        QVERIFY(!m_note->isImageTimerRunning());
        m_note->snapDeleteButton()->click();
        QVERIFY(!m_note->snapButton()->isEnabled() && !m_note->editButton()->isEnabled()
                && !m_note->exportButton()->isEnabled() && !m_note->newNoteButton()->isEnabled()
                && !m_note->backToViewerButton()->isEnabled());
        QVERIFY(m_note->backButton()->isEnabled());
        for (int r = 0; r < 2; ++r) {
            QVERIFY(!deleteButton(r)->isHidden());
            QVERIFY(NoteTableView::isWiggling(m_note->snapItemsList()->cellWidget(r, 0)->findChild<QWidget *>(QStringLiteral("tag100"))));
        }
        QVERIFY(!m_note->shouldSelectRow(0));
        core::ConsoleCapture console;
        deleteButton(0)->click();
        QCOMPARE(console.lines().filter(QStringLiteral("delete-clicked-index:")), QStringList{QStringLiteral("delete-clicked-index:0")});
        QCOMPARE(rows(), 1);
        QCOMPARE(ZyNote::snapFileList(), QStringList{QStringLiteral("one.png")});
        m_note->snapDeleteButton()->click();
        QVERIFY(m_note->isImageTimerRunning());
        QVERIFY(deleteButton(0)->isHidden());
        QVERIFY(!NoteTableView::isWiggling(m_note->snapItemsList()->cellWidget(0, 0)->findChild<QWidget *>(QStringLiteral("tag100"))));
        m_note->snapDeleteButton()->click();
        m_window->hide();
        QVERIFY(!m_note->snapDeleteButton()->isChecked());
        QVERIFY(!m_note->isImageTimerRunning());
    }

    // The slide selected before delete mode is still selected during it and after it.
    void deleteModeKeepsTheSelection()
    {
        addSlide(QStringLiteral("one.png"), Qt::red);
        addSlide(QStringLiteral("two.png"), Qt::green);
        m_note->reloadData();
        m_window->show();
        select(1);
        const auto selected = [this] {
            const QModelIndexList rows = m_note->snapItemsList()->selectionModel()->selectedRows();
            return rows.size() == 1 ? rows.first().row() : -1;
        };
        m_note->snapDeleteButton()->click();
        QCOMPARE(selected(), 1);
        m_note->snapDeleteButton()->click();
        QCOMPARE(selected(), 1);
        QVERIFY(m_note->isImageTimerRunning());
        m_note->editButton()->click(); // edits the selected slide, snaps nothing
        QCOMPARE(rows(), 2);
        QCOMPARE(m_note->snapItemsList()->selectionModel()->selectedRows().value(0).row(), 1);
    }

    // A sticker text longer than the list is wide is cut with an ellipsis in its cell, all of
    // it in the cell's tooltip; the cell never needs more than the list's width.
    void longStickerTextFitsItsCell()
    {
        const QString text = QStringLiteral("Budget slide: check the Q3 numbers with finance before Friday's review");
        addSlide(QStringLiteral("one.png"), Qt::red);
        ZyNote::writeJsonNote(text, ZyNote::imagePathForIndexPath(0));
        m_note->reloadData();
        m_window->resize(1000, 640);
        m_window->show();
        QWidget *cell = m_note->snapItemsList()->cellWidget(0, 0);
        auto *label = cell->findChild<QLabel *>(QStringLiteral("tag101"));
        QCOMPARE(label->text(), text);
        QCOMPARE(cell->toolTip(), text);
        QVERIFY(cell->minimumSizeHint().width() <= m_note->snapItemsList()->viewport()->width());
        QVERIFY(label->fontMetrics().horizontalAdvance(text) > label->width());
        m_note->snapDeleteButton()->click();
        cell = m_note->snapItemsList()->cellWidget(0, 0);
        QVERIFY(cell->minimumSizeHint().width() <= m_note->snapItemsList()->viewport()->width());
        QVERIFY(m_note->snapItemsList()->viewport()->rect().contains(
            deleteButton(0)->mapTo(m_note->snapItemsList()->viewport(), deleteButton(0)->rect().bottomRight())));
    }

    // The window may go while shown in delete mode.
    void destroyedInDeleteMode()
    {
        addSlide(QStringLiteral("one.png"), Qt::red);
        m_note->reloadData();
        m_window->show();
        m_note->snapDeleteButton()->click();
        m_window.reset();
    }

    // A demo receiver: snap never enabled, edit only while a slide is selected.
    void demoReceiverButtons()
    {
        m_note->shouldEnableSnap = false;
        addSlide(QStringLiteral("one.png"), Qt::red);
        m_note->reloadData();
        m_window->show();
        QVERIFY(!m_note->snapButton()->isEnabled());
        QVERIFY(!m_note->editButton()->isEnabled());
        select(0);
        QVERIFY(m_note->editButton()->isEnabled());
        m_note->backToViewerClicked();
        QVERIFY(!m_note->editButton()->isEnabled());
        QVERIFY(!m_note->snapButton()->isEnabled());
    }

    // The back button runs the back closure before the dealloc handler.
    void backOrder()
    {
        QStringList order;
        m_note->backButtonClosure = [&] { order << "back"; };
        m_note->deallocHandler = [&](ZyNoteViewController *c) { order << (c == m_note ? "dealloc" : "other"); };
        m_note->backButton()->click();
        QCOMPARE(order, (QStringList{"back", "dealloc"}));
    }

    // Edit with nothing selected snaps and opens the editor on the new top slide; OK writes the
    // sticker text; edit again closes without saving; Cancel changes nothing.
    void stickerEditor()
    {
        m_window->show();
        m_note->setCanvasImage(solid(Qt::yellow));
        m_note->editButton()->click();
        QCOMPARE(rows(), 1);
        QCOMPARE(m_note->snapItemsList()->selectionModel()->selectedRows().value(0).row(), 0);
        QVERIFY(!m_note->noteView()->isHidden());
        QVERIFY(m_note->noteTextField()->text().isEmpty());
        m_note->noteTextField()->setText(QStringLiteral("Budget slide"));
        m_note->noteOKButton()->click();
        QVERIFY(m_note->noteView()->isHidden());
        QCOMPARE(ZyNote::readJsonTextField(ZyNote::imagePathForIndexPath(0)), QStringLiteral("Budget slide"));
        QCOMPARE(cellText(0), QStringLiteral("Budget slide"));
        m_note->editButton()->click();
        QCOMPARE(m_note->noteTextField()->text(), QStringLiteral("Budget slide"));
        m_note->noteTextField()->setText(QStringLiteral("not kept"));
        m_note->editButton()->click();
        QVERIFY(m_note->noteView()->isHidden());
        m_note->editButton()->click();
        m_note->noteTextField()->setText(QStringLiteral("not kept either"));
        m_note->noteCancelButton()->click();
        QCOMPARE(ZyNote::readJsonTextField(ZyNote::imagePathForIndexPath(0)), QStringLiteral("Budget slide"));
    }

    // Cancelling the alert or the form keeps the note; the form's OK with empty fields makes a
    // new, empty note with the archive's defaults, dated when the form opened.
    void newNote()
    {
        addSlide(QStringLiteral("keep.png"), Qt::red);
        m_note->reloadData();
        m_window->show();
        m_alerts->addAnswer(ui::AlertSecondButtonReturn);
        m_note->newNoteButton()->click();
        QTRY_COMPARE(m_alerts->count(), 1);
        QCOMPARE(m_alerts->last().alert.messageText, QStringLiteral("Discard previous note?"));
        QTest::qWait(50);
        QVERIFY(m_note->newNoteView()->isHidden());
        m_alerts->addAnswer(ui::AlertFirstButtonReturn);
        m_note->newNoteButton()->click();
        QTRY_VERIFY(!m_note->newNoteView()->isHidden());
        QVERIFY(!m_note->backButton()->isEnabled() && !m_note->snapButton()->isEnabled()
                && !m_note->snapDeleteButton()->isEnabled());
        const QDateTime opened = *m_note->newNoteDate();
        QCOMPARE(m_note->newNoteTimeLabel()->text(), ZyNote::dateToTimeString(opened));
        m_note->newNoteCancel()->click();
        QCOMPARE(rows(), 1);
        QVERIFY(m_note->backButton()->isEnabled() && m_note->snapButton()->isEnabled());
        m_alerts->addAnswer(ui::AlertFirstButtonReturn);
        m_note->newNoteButton()->click();
        QTRY_VERIFY(!m_note->newNoteView()->isHidden());
        m_note->newNoteOK()->click();
        QCOMPARE(rows(), 0);
        QVERIFY(ZyNote::snapFileList().isEmpty());
        QCOMPARE(m_note->titleLabel()->text(), QStringLiteral("Title: Note"));
        QCOMPARE(m_note->locationLabel()->text(), QStringLiteral("Location: Meeting room"));
        QCOMPARE(m_note->timeLabel()->text(), QStringLiteral("Time: ") + ZyNote::dateToTimeString(*m_note->newNoteDate()));
    }

    // Export: Cancel does nothing; Local asks where a third of a second later and replaces a
    // file that is there.
    void exportLocal()
    {
        addSlide(QStringLiteral("one.png"), Qt::red);
        m_window->show();
        const QString destination = QDir(testsupport::homeDir()).filePath(QStringLiteral("exported.zip"));
        QFile old(destination);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("old");
        old.close();
        QString proposed;
        ZyNoteViewController::setSavePanel([&](QWidget *, const QString &name, std::function<void(std::optional<QString>)> done) {
            proposed = name;
            done(destination);
        });
        m_alerts->addAnswer(ui::AlertFirstButtonReturn);
        m_note->exportButton()->click();
        QTRY_COMPARE(m_alerts->count(), 1);
        QCOMPARE(m_alerts->last().alert.buttons, (QStringList{"Cancel", "Local", "ZyKeep"}));
        testsupport::ClockDriver clock;
        m_alerts->addAnswer(ui::AlertSecondButtonReturn);
        m_note->exportButton()->click();
        QTRY_COMPARE(m_alerts->count(), 2);
        QTest::qWait(20);
        QVERIFY(proposed.isEmpty());
        clock.advance(std::chrono::milliseconds(340), std::chrono::milliseconds(20));
        QTRY_COMPARE(proposed, QStringLiteral("archive.zip"));
        QFile zip(destination);
        QVERIFY(zip.open(QIODevice::ReadOnly));
        QCOMPARE(zip.read(2), QByteArray("PK"));
        ZyNoteViewController::setSavePanel({});
    }

    // Upload: with a token at once; signed out, Cancel does nothing and OK opens the sign-in
    // page, and the upload runs by itself once, when that sign-in's token arrives; a later
    // token update (another sign-in) uploads nothing.
    void upload()
    {
        testsupport::HttpFixture keep;
        addSlide(QStringLiteral("one.png"), Qt::red);
        m_window->show();
        m_note->zymeetingHost = keep.url(QStringLiteral("/api/upload/package")).toString();
        std::optional<QString> token;
        int logins = 0;
        m_note->getUgcTokenHandler = [&] { return token; };
        m_note->ugcTokenLoginHandler = [&] { ++logins; };
        const auto uploads = [&] { return keep.requests(QStringLiteral("/api/upload/package")).size(); };

        m_alerts->addAnswer(ui::AlertThirdButtonReturn);
        m_alerts->addAnswer(ui::AlertFirstButtonReturn); // sign in? Cancel
        m_note->exportButton()->click();
        QTRY_COMPARE(m_alerts->count(), 2);
        QCOMPARE(m_alerts->last().alert.informativeText, QStringLiteral("Sign in Tavlo account to access ZyKeep"));
        QCOMPARE(logins, 0);

        m_alerts->addAnswer(ui::AlertThirdButtonReturn);
        m_alerts->addAnswer(ui::AlertSecondButtonReturn); // OK
        m_note->exportButton()->click();
        QTRY_COMPARE(logins, 1);
        m_note->ugcTokenUpdate(); // still no token: nothing
        token = QStringLiteral("tok-1");
        m_note->ugcTokenUpdate();
        QTRY_COMPARE(uploads(), 1);
        QVERIFY(keep.requests(QStringLiteral("/api/upload/package")).first().body.contains("tok-1"));
        QVERIFY(!m_note->ugcTokenLoginCompleteHandler);
        token = QStringLiteral("tok-2"); // someone else signs in later
        m_note->ugcTokenUpdate();
        QTest::qWait(300);
        QCOMPARE(uploads(), 1);

        // Signed in: no question.
        const int alerts = m_alerts->count();
        m_alerts->addAnswer(ui::AlertThirdButtonReturn);
        m_note->exportButton()->click();
        QTRY_COMPARE(uploads(), 2);
        QCOMPARE(m_alerts->count(), alerts + 1);
    }

    // The sign-in page takes the window's place: closing it without signing in forgets the
    // waiting upload; signing in uploads once, even when the window is back before the
    // token's notification.
    void signInPageClosed()
    {
        testsupport::HttpFixture keep;
        addSlide(QStringLiteral("one.png"), Qt::red);
        m_window->show();
        m_note->zymeetingHost = keep.url(QStringLiteral("/api/upload/package")).toString();
        std::optional<QString> token;
        m_note->getUgcTokenHandler = [&] { return token; };
        m_note->ugcTokenLoginHandler = [&] { m_window->hide(); }; // the page flips in
        const auto uploads = [&] { return keep.requests(QStringLiteral("/api/upload/package")).size(); };
        const auto agreeToSignIn = [&] {
            m_alerts->addAnswer(ui::AlertThirdButtonReturn);
            m_alerts->addAnswer(ui::AlertSecondButtonReturn);
            m_note->exportButton()->click();
            QTRY_VERIFY(m_window->isHidden());
            QVERIFY(m_note->ugcTokenLoginCompleteHandler);
        };

        agreeToSignIn();
        m_window->show(); // closed without signing in
        QVERIFY(!m_note->ugcTokenLoginCompleteHandler);
        token = QStringLiteral("later");
        m_note->ugcTokenUpdate();
        QTest::qWait(300);
        QCOMPARE(uploads(), 0);

        token.reset();
        agreeToSignIn();
        m_note->ugcTokenUpdate(); // a sign-out elsewhere: still waiting
        QVERIFY(m_note->ugcTokenLoginCompleteHandler);
        token = QStringLiteral("tok");
        m_window->show(); // signed in; the notification comes after
        QTRY_COMPARE(uploads(), 1);
        m_note->ugcTokenUpdate();
        QTest::qWait(300);
        QCOMPARE(uploads(), 1);
    }

    // What the portal hears of an upload is its real outcome: uploaded only for a 2xx answer.
    void wiringReportsTheRealOutcome_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("failed");
        QTest::addColumn<bool>("uploaded");
        QTest::newRow("200") << 200 << false << true;
        QTest::newRow("201") << 201 << false << true;
        QTest::newRow("403") << 403 << false << false;
        QTest::newRow("500") << 500 << false << false;
        QTest::newRow("refused") << 0 << true << false;
        QTest::newRow("cut off after the status") << 200 << true << false;
    }
    void wiringReportsTheRealOutcome()
    {
        QFETCH(int, status);
        QFETCH(bool, failed);
        QFETCH(bool, uploaded);
        const std::optional<PortalNoteWindow> made = zynoteportal::makeNoteWindow();
        QVERIFY(made && made->applyHandlers);
        std::unique_ptr<QWidget> window(made->window.data());
        auto *note = qobject_cast<ZyNoteViewController *>(made->note.data());
        std::optional<bool> heard;
        PortalNoteWindowHandlers h;
        h.exportDoneHandler = [&](bool ok) { heard = ok; };
        made->applyHandlers(h);
        std::optional<core::HttpResponse> response;
        if (status) {
            response = core::HttpResponse();
            response->status = status;
        }
        const core::OptionalError error = failed ? core::OptionalError(core::Error(core::HttpErrorDomain, 2, "cut"))
                                                 : std::nullopt;
        note->exportDoneHandler(QByteArray("{}"), response, error);
        QCOMPARE(heard, std::optional<bool>(uploaded));
    }

    // A note that cannot be sent at all (the address is none) says so.
    void uploadThatCannotStartSaysSo()
    {
        addSlide(QStringLiteral("one.png"), Qt::red);
        m_window->show();
        m_note->zymeetingHost = QStringLiteral("http://127.0.0.1:9/up load");
        m_note->getUgcTokenHandler = [] { return std::optional<QString>(QStringLiteral("tok")); };
        int begun = 0;
        m_note->exportBeginningHandler = [&](const core::HttpRequest &) { ++begun; };
        m_alerts->addAnswer(ui::AlertThirdButtonReturn);
        m_note->exportButton()->click();
        QTRY_COMPARE(m_alerts->count(), 2);
        QCOMPARE(m_alerts->last().alert.messageText, QStringLiteral("Upload failed"));
        QCOMPARE(begun, 0);
    }

    // The window's log names the folder the notes are kept in.
    void logNamesTheNoteFolder()
    {
        core::ConsoleCapture console;
        ZyNoteWindowController window;
        QVERIFY(console.lines().contains(ZyNote::noteDirPath()));
        QVERIFY(QFileInfo(ZyNote::manifestJsonPath()).absolutePath() == ZyNote::noteDirPath());
    }

    // A snapshot is a slide only once its image is on disk and the note holds it: without a
    // manifest there is no row, no image left behind, and the user is told.
    void snapWithoutAManifestAddsNothing()
    {
        m_note->getImageHandler = [] {};
        m_window->show();
        QVERIFY(QFile::remove(ZyNote::manifestJsonPath()));
        m_note->setCanvasImage(solid(Qt::blue));
        m_note->snapClicked();
        QCOMPARE(rows(), 0);
        QCOMPARE(QDir(ZyNote::noteDirPath()).entryList(QDir::Files), QStringList());
        QTRY_COMPARE(m_alerts->count(), 1);
        QCOMPARE(m_alerts->last().alert.messageText, QStringLiteral("Snapshot not saved"));
    }

    // Failed writes, shown under a file-size limit in a child run of this test program: the
    // snapshot whose image cannot be written adds no slide; the local export that cannot be
    // written leaves the file that was there as it was, nothing beside it, and says so.
    void failedWrites_data()
    {
        QTest::addColumn<QString>("child");
        QTest::newRow("snapshot") << QStringLiteral("snapUnderAFileSizeLimit");
        QTest::newRow("local export") << QStringLiteral("exportLocalUnderAFileSizeLimit");
    }
    void failedWrites()
    {
        QFETCH(QString, child);
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TAVLO_NOTE_LIMITED_CHILD"), QStringLiteral("1"));
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QCoreApplication::applicationFilePath(), {child});
        QVERIFY(process.waitForFinished(60000));
        const QString output = QString::fromLocal8Bit(process.readAll());
        QVERIFY2(process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0, qPrintable(output));
        QVERIFY2(output.contains(QStringLiteral("PASS   : TestNoteWindow::%1()").arg(child)), qPrintable(output));
    }

    void snapUnderAFileSizeLimit()
    {
        if (!qEnvironmentVariableIsSet("TAVLO_NOTE_LIMITED_CHILD"))
            QSKIP("run by failedWrites in a child process");
        m_note->getImageHandler = [] {};
        addSlide(QStringLiteral("kept.png"), Qt::green);
        m_note->reloadData();
        m_window->show();
        m_note->setCanvasImage(noise(400, 400)); // far beyond the limit as a PNG
        limitFileSize(64 * 1024);
        m_note->snapClicked();
        QCOMPARE(rows(), 1);
        QCOMPARE(ZyNote::snapFileList(), QStringList{QStringLiteral("kept.png")});
        QCOMPARE(QDir(ZyNote::noteDirPath()).entryList(QDir::Files),
                 (QStringList{QStringLiteral("kept.png"), QStringLiteral("manifest.json")}));
        QTRY_COMPARE(m_alerts->count(), 1);
        QCOMPARE(m_alerts->last().alert.messageText, QStringLiteral("Snapshot not saved"));
    }

    void exportLocalUnderAFileSizeLimit()
    {
        if (!qEnvironmentVariableIsSet("TAVLO_NOTE_LIMITED_CHILD"))
            QSKIP("run by failedWrites in a child process");
        ZyNote::createSnapSlideJson(QStringLiteral("big.png"));
        QVERIFY(noise(400, 400).save(ZyNote::noteFilePath(QStringLiteral("big.png")), "PNG"));
        m_window->show();
        const QString folder = QDir(testsupport::homeDir()).filePath(QStringLiteral("exports"));
        QVERIFY(QDir().mkpath(folder));
        const QString destination = folder + QStringLiteral("/archive.zip");
        QFile old(destination);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("the user's old archive");
        old.close();
        ZyNoteViewController::setSavePanel([&](QWidget *, const QString &, std::function<void(std::optional<QString>)> done) {
            done(destination);
        });
        testsupport::ClockDriver clock;
        limitFileSize(64 * 1024);
        m_alerts->addAnswer(ui::AlertSecondButtonReturn);
        m_note->exportButton()->click();
        QTRY_COMPARE(m_alerts->count(), 1);
        QTest::qWait(50); // the answer is delivered, the export is due a third of a second later
        clock.advance(std::chrono::milliseconds(340), std::chrono::milliseconds(20));
        QTRY_COMPARE(m_alerts->count(), 2);
        QCOMPARE(m_alerts->last().alert.messageText, QStringLiteral("Export failed"));
        QVERIFY(old.open(QIODevice::ReadOnly));
        QCOMPARE(old.readAll(), QByteArray("the user's old archive"));
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("archive.zip")});
        ZyNoteViewController::setSavePanel({});
    }

    // Dates are stored the same in every locale and shown in the user's: a note from
    // 2018-05-04 21:05 shows that day and time in each of Qt's locales, and a note written by
    // an earlier version (another offset, no colon in it, UTC as "Z") still reads.
    void datesInEveryLocale()
    {
        const QDateTime when(QDate(2018, 5, 4), QTime(21, 5));
        ZyNote::createNoteJSON(when, QStringLiteral("Weekly"), QStringLiteral("Room 7"));
        QFile manifest(ZyNote::manifestJsonPath());
        const QByteArray stored = fileBytes(ZyNote::manifestJsonPath());
        QStringList garbled;
        const QList<QLocale> locales = QLocale::matchingLocales(QLocale::AnyLanguage, QLocale::AnyScript, QLocale::AnyTerritory);
        QVERIFY(locales.size() > 100);
        for (const QLocale &locale : locales) {
            QLocale::setDefault(locale);
            ZyNote::createNoteJSON(when, QStringLiteral("Weekly"), QStringLiteral("Room 7"));
            // Stored the same whatever the locale.
            if (fileBytes(ZyNote::manifestJsonPath()) != stored) {
                garbled << locale.name() + QStringLiteral(" stores it differently");
                continue;
            }
            m_note->timeLabel()->clear();
            m_note->dateLabel()->clear();
            m_note->initInfoLabels();
            const QString time = m_note->timeLabel()->text();
            const QString day = m_note->dateLabel()->text();
            if (time != QStringLiteral("Time: ") + locale.toString(QTime(21, 5), QLocale::ShortFormat)) {
                garbled << locale.name() + QStringLiteral(": ") + time;
                continue;
            }
            const QLocale plain = [&] { QLocale l = locale; l.setNumberOptions(QLocale::OmitGroupSeparator); return l; }();
            const bool hasYear = day.contains(plain.toString(2018)) || day.contains(QStringLiteral("18"));
            const bool hasMonth = day.contains(locale.monthName(5, QLocale::ShortFormat))
                || day.contains(locale.monthName(5, QLocale::LongFormat))
                || day.contains(locale.standaloneMonthName(5, QLocale::ShortFormat))
                || day.contains(locale.standaloneMonthName(5, QLocale::LongFormat))
                || day.contains(plain.toString(5));
            static const QRegularExpression pattern(QStringLiteral("MMM|yyyy|dd|[A-Za-z]'|'[A-Za-z]"));
            if (!hasYear || !hasMonth || !day.contains(plain.toString(4)) || day.contains(pattern)
                || day.contains(locale.dayName(5, QLocale::LongFormat)))
                garbled << locale.name() + QStringLiteral(": ") + day;
        }
        QLocale::setDefault(QLocale::c());
        QVERIFY2(garbled.isEmpty(), qPrintable(garbled.join(QLatin1Char('\n'))));

        // Written by earlier versions: the same moment in other forms.
        for (const QString &created : {QStringLiteral("2018-05-04T21:05:00Z"), QStringLiteral("2018-05-04T23:05:00+02:00"),
                                       QStringLiteral("2018-05-04T17:05:00-0400")}) {
            QJsonObject doc{{QStringLiteral("created"), created}, {QStringLiteral("title"), QStringLiteral("Old")},
                            {QStringLiteral("meeting-location"), QStringLiteral("Room")}};
            QVERIFY(manifest.open(QIODevice::WriteOnly | QIODevice::Truncate));
            manifest.write(QJsonDocument(doc).toJson());
            manifest.close();
            m_note->timeLabel()->clear();
            m_note->initInfoLabels();
            const QDateTime utc(QDate(2018, 5, 4), QTime(21, 5), Qt::UTC);
            QCOMPARE(m_note->timeLabel()->text(), QStringLiteral("Time: ") + ZyNote::dateToTimeString(utc));
        }
    }

    // Each time the view comes on screen it starts live: no slide selected, the sticker
    // editor closed, the image asked for at once.
    void comesOnScreenLive()
    {
        addSlide(QStringLiteral("one.png"), Qt::red);
        m_note->reloadData();
        m_window->show();
        select(0);
        m_note->editButton()->click();
        QVERIFY(!m_note->noteView()->isHidden());
        QVERIFY(!m_note->isImageTimerRunning());
        m_window->hide();
        const int asked = m_asked;
        m_window->show();
        QVERIFY(m_note->snapItemsList()->selectionModel()->selectedRows().isEmpty());
        QVERIFY(m_note->noteView()->isHidden());
        QVERIFY(m_note->isImageTimerRunning());
        QCOMPARE(m_asked, asked + 1);
    }

    // A snap while a slide is selected keeps what the canvas shows, that slide, as a new slide
    // at the top; the selected slide stays selected one row further down.
    void snapWhileASlideIsSelected()
    {
        addSlide(QStringLiteral("older.png"), Qt::magenta);
        m_note->reloadData();
        m_window->show();
        select(0);
        QCOMPARE(m_note->canvasImage().pixelColor(4, 4), QColor(Qt::magenta));
        m_note->snapClicked();
        QCOMPARE(rows(), 2);
        QCOMPARE(ZyNote::imageForIndexPath(0)->pixelColor(4, 4), QColor(Qt::magenta));
        QCOMPARE(m_note->snapItemsList()->selectionModel()->selectedRows().value(0).row(), 1);
        QVERIFY(!m_note->isImageTimerRunning());
    }

    // A selected row is painted "ff9999" over the whole row.
    void selectedRowColour()
    {
        addSlide(QStringLiteral("one.png"), Qt::blue);
        addSlide(QStringLiteral("two.png"), Qt::blue);
        m_note->reloadData();
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
        select(1);
        QWidget *viewport = m_note->snapItemsList()->viewport();
        const QImage shot = viewport->grab().toImage();
        const auto rowRect = [this](int row) {
            return m_note->snapItemsList()->visualRect(m_note->snapItemsList()->model()->index(row, 0));
        };
        const qreal dpr = shot.devicePixelRatio();
        const auto at = [&](QPoint p) { return QColor(shot.pixel(int(p.x() * dpr), int(p.y() * dpr))); };
        QCOMPARE(at(rowRect(1).topLeft() + QPoint(1, 1)), QColor(0xff, 0x99, 0x99));
        QCOMPARE(at(rowRect(1).bottomRight() - QPoint(1, 1)), QColor(0xff, 0x99, 0x99));
        QVERIFY(at(rowRect(0).topLeft() + QPoint(1, 1)) != QColor(0xff, 0x99, 0x99));
    }

    // Delete mode's wiggle: a rotation of 0.005 radians each way and a bounce of half a point,
    // both forever, with periods drawn anew around 0.1 s and 0.12 s.
    void wiggle()
    {
        for (int i = 0; i < 200; ++i) {
            const double rotation = NoteTableView::randomizeInterval(0.1, 0.005);
            const double bounce = NoteTableView::randomizeInterval(0.12, 0.025);
            QVERIFY(rotation >= 0.095 && rotation < 0.105);
            QVERIFY(bounce >= 0.095 && bounce < 0.145);
        }
        NoteSlideImageView view;
        NoteTableView::addWiggleAnimationToCell(&view);
        QVERIFY(NoteTableView::isWiggling(&view));
        struct Expected
        {
            const char *name;
            double amplitude;
            int shortest, longest; // ms
        };
        for (const Expected &e : {Expected{"rotation", 0.005, 95, 105}, Expected{"bounce", 0.5, 95, 145}}) {
            auto *a = view.findChild<QVariantAnimation *>(QString::fromLatin1(e.name), Qt::FindDirectChildrenOnly);
            QVERIFY2(a, e.name);
            QCOMPARE(a->startValue().toDouble(), e.amplitude);
            QCOMPARE(a->endValue().toDouble(), -e.amplitude);
            QCOMPARE(a->loopCount(), -1);
            QVERIFY(a->duration() >= e.shortest && a->duration() <= e.longest);
            QCOMPARE(a->state(), QAbstractAnimation::Running);
        }
        // A second call adds no second pair; removing stops it and puts the image straight.
        NoteTableView::addWiggleAnimationToCell(&view);
        QCOMPARE(view.findChildren<QVariantAnimation *>().size(), 2);
        NoteTableView::removeAllAnimations(&view);
        QVERIFY(!NoteTableView::isWiggling(&view));
        QCOMPARE(view.rotation(), 0.0);
        QCOMPARE(view.bounce(), 0.0);
    }

    // The meeting labels: a "created" value that is no date leaves the time and date labels
    // as they were; the others follow the manifest.
    void meetingLabelsWithAnUnreadableDate()
    {
        ZyNote::createNoteJSON(QDateTime(QDate(2024, 3, 5), QTime(9, 30)), QStringLiteral("Weekly"),
                               QStringLiteral("Room 7"));
        m_note->initInfoLabels();
        QCOMPARE(m_note->titleLabel()->text(), QStringLiteral("Title: Weekly"));
        QCOMPARE(m_note->locationLabel()->text(), QStringLiteral("Location: Room 7"));
        const QString time = m_note->timeLabel()->text(), date = m_note->dateLabel()->text();
        QVERIFY(time.startsWith(QStringLiteral("Time: ")) && time.size() > 6);
        QVERIFY(date.size() > 0);
        QFile manifest(ZyNote::manifestJsonPath());
        QVERIFY(manifest.open(QIODevice::ReadOnly));
        QJsonObject doc = QJsonDocument::fromJson(manifest.readAll()).object();
        manifest.close();
        doc.insert(QStringLiteral("created"), QStringLiteral("sometime"));
        doc.insert(QStringLiteral("title"), QStringLiteral("Retro"));
        QVERIFY(manifest.open(QIODevice::WriteOnly | QIODevice::Truncate));
        manifest.write(QJsonDocument(doc).toJson());
        manifest.close();
        m_note->initInfoLabels();
        QCOMPARE(m_note->titleLabel()->text(), QStringLiteral("Title: Retro"));
        QCOMPARE(m_note->timeLabel()->text(), time);
        QCOMPARE(m_note->dateLabel()->text(), date);
    }

    // A slide selected while the new-note form is open goes with the old note: the canvas
    // returns to the live picture once the new note is made.
    void newNoteWhileASlideIsSelected()
    {
        addSlide(QStringLiteral("old.png"), Qt::red);
        m_note->reloadData();
        m_window->show();
        m_alerts->addAnswer(ui::AlertFirstButtonReturn);
        m_note->newNoteButton()->click();
        QTRY_VERIFY(!m_note->newNoteView()->isHidden());
        select(0);
        QVERIFY(!m_note->isImageTimerRunning());
        QCOMPARE(m_note->canvasImage().pixelColor(4, 4), QColor(Qt::red));
        const int asked = m_asked;
        m_note->newNoteOK()->click();
        QCOMPARE(rows(), 0);
        QVERIFY(m_note->isImageTimerRunning());
        QCOMPARE(m_asked, asked + 1);
        QVERIFY(m_note->canvasImage().pixelColor(4, 4) != QColor(Qt::red));
    }

    // The initial end-of-upload report: the status when it is not 200, the reply's text when it
    // is UTF-8, the error when there is one.
    void exportDoneReport()
    {
        core::ConsoleCapture console;
        core::HttpResponse response;
        response.status = 403;
        response.finalUrl = QUrl(QStringLiteral("https://meeting.example/api/upload/package"));
        m_note->exportDoneHandler(QByteArray("{\"ok\":false}"), response, std::nullopt);
        QStringList lines = console.lines();
        QVERIFY(lines.contains(QStringLiteral("statusCode should be 200, but is 403")));
        QVERIFY(!lines.filter(QRegularExpression(QStringLiteral("^response = .*meeting\\.example.*403"))).isEmpty());
        QVERIFY(lines.contains(QStringLiteral("responseString = {\"ok\":false}")));

        console.clear();
        response.status = 200;
        m_note->exportDoneHandler(QByteArray("\xff\xfe\x80", 3), response, std::nullopt);
        lines = console.lines();
        QVERIFY(lines.filter(QStringLiteral("statusCode")).isEmpty());
        QVERIFY(lines.filter(QStringLiteral("responseString")).isEmpty());

        console.clear();
        m_note->exportDoneHandler(std::nullopt, std::nullopt, core::Error(QStringLiteral("Http"), 7, QStringLiteral("refused")));
        QVERIFY(!console.lines().filter(QRegularExpression(QStringLiteral("^error=.*refused"))).isEmpty());
        console.clear();
        m_note->exportDoneHandler(std::nullopt, std::nullopt, std::nullopt);
        QVERIFY(console.lines().contains(QStringLiteral("error=")));
    }

    // The canvas fits its picture to its size, also after the window was resized.
    void canvasFollowsItsSize()
    {
        m_note->getImageHandler = [] {};
        m_window->resize(1000, 640);
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
        m_note->setCanvasImage(solid(Qt::blue)); // 16:9
        const auto shown = [this] { return m_note->canvasImageView()->pixmap().deviceIndependentSize().toSize(); };
        const QSize area = m_note->canvasImageView()->size();
        QVERIFY(shown().width() == area.width() || shown().height() == area.height());
        m_window->resize(1400, 900);
        QTRY_VERIFY(m_note->canvasImageView()->size() != area);
        const QSize larger = m_note->canvasImageView()->size();
        QTRY_VERIFY(shown().width() == larger.width() || shown().height() == larger.height());
    }

    // The portal's upload address replaces the note's own; without one the note keeps its own
    // instead of being left with no address at all.
    void wiringKeepsAnUploadAddress()
    {
        for (const QString &given : {QString(), QStringLiteral("http://127.0.0.1:9/api/upload/package")}) {
            const std::optional<PortalNoteWindow> made = zynoteportal::makeNoteWindow();
            QVERIFY(made && made->window && made->applyHandlers);
            std::unique_ptr<QWidget> window(made->window.data());
            auto *note = qobject_cast<ZyNoteViewController *>(made->note.data());
            QVERIFY(note);
            const QString initial = note->zymeetingHost;
            QVERIFY(QUrl(initial).isValid() && initial.endsWith(QStringLiteral("/api/upload/package")));
            PortalNoteWindowHandlers h;
            h.zymeetingHost = given;
            h.shouldEnableSnap = true;
            made->applyHandlers(h);
            QCOMPARE(note->zymeetingHost, given.isNull() ? initial : given);
            QVERIFY(note->shouldEnableSnap);
        }
    }

    // The portal's note item opens the note window made here: a demo receiver's canvas is the
    // built-in picture and snap is held; a real receiver's screen is fetched with its host
    // name as the body. Back (or closing the window) returns to the portal and the window goes.
    void portalWiring()
    {
        Host host;
        KwTavloWindowedSubViewController portal(QStringLiteral("portal"), &host, &host);
        PortalServiceItems items(&portal);
        zynoteportal::installNoteWindowFactory();
        auto openedWindow = [] () -> ZyNoteWindowController * {
            for (QWidget *w : QApplication::topLevelWidgets())
                if (auto *note = qobject_cast<ZyNoteWindowController *>(w); note && note->isVisible())
                    return note;
            return nullptr;
        };
        kitfixture::useDiscovery(KwDiscoverySettings(), true);
        KwDeviceController::sharedDeviceController().connect(KwDemoDeviceScanner::offlineDevice());
        QTRY_VERIFY(KwDeviceController::sharedDeviceController().connectedDevice());
        items.openNoteWindow();
        QPointer<ZyNoteWindowController> demo = openedWindow();
        QVERIFY(demo);
        // The window came on screen before the portal wired it: the wiring still reaches it.
        QCOMPARE(demo->note()->canvasImage(), PortalServiceItems::demoNoteBackground());
        QVERIFY(!demo->note()->snapButton()->isEnabled());
        QVERIFY(!demo->note()->editButton()->isEnabled());
        demo->note()->getImageHandler();
        QVERIFY(!demo->note()->shouldEnableSnap);
        QCOMPARE(demo->note()->canvasImage(), PortalServiceItems::demoNoteBackground());
        demo->note()->backClicked();
        QTRY_VERIFY(!demo);

        ReceiverFixture rx;
        const int room = rx.start({{"name", "Room N"}, {"hostName", "room-n"}});
        QVERIFY2(room >= 0, qPrintable(rx.lastError()));
        kitfixture::useDiscovery(kitfixture::quickLoopbackDiscovery(rx), true);
        const KwDevicePtr device = kitfixture::discover(QStringLiteral("Room N"));
        QVERIFY(device && kitfixture::connectTo(device));
        items.openNoteWindow();
        QPointer<ZyNoteWindowController> live = openedWindow();
        QVERIFY(live);
        QVERIFY(live->note()->shouldEnableSnap);
        // Snap and edit are offered, and the receiver's screen is asked for at once.
        QVERIFY(live->note()->snapButton()->isEnabled());
        QVERIFY(live->note()->editButton()->isEnabled());
        QVERIFY(!rx.waitForRecord(room, QStringLiteral("http.snapshot"), {}, 2500).isEmpty());
        QTRY_VERIFY(!live->note()->canvasImage().isNull());
        live->note()->setCanvasImage(QImage());
        live->note()->getImageHandler();
        QVERIFY(!rx.waitForRecord(room, QStringLiteral("http.snapshot"), [](const QJsonObject &r) {
                       return r["params"]["body"].toString() == QLatin1String("room-n");
                   }).isEmpty());
        QTRY_VERIFY(!live->note()->canvasImage().isNull());
        QVERIFY(live->close() == false); // closing is going back
        QTRY_VERIFY(!live);
        PortalServiceItems::setNoteWindowFactory({});
    }
};

TAVLO_GUI_TEST_MAIN(TestNoteWindow)
#include "tst_notewindow.moc"
