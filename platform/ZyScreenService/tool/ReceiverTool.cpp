/*
 * Runs a receiver from a JSON configuration: start() brings up the web root, the service, the
 * media channel, an optional window and a local control socket, then prints one ready line on
 * stdout. Service events and web requests are appended to a record file as JSON lines, and control
 * commands come in as JSON lines that are turned into notifications, questions or state queries.
 * The last still image and the decoded-frame count at its arrival are kept under m_mutex, so that
 * a snapshot request can tell whether the still or the stream is newer. The record file shares
 * that mutex, so record() must be called without holding it. shutdown() serves both the stop
 * command and the destructor.
 */
#include "ReceiverTool.h"
#include "TavloBitmask/TavloBitmask.h"
#include <QBuffer>
#include <QCoreApplication>
#include <QDateTime>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPainter>
#include <QRegularExpression>
#include <cstdio>

namespace {
// 1 MiB. It is compared with what is left in the socket after complete lines were taken out, so it
// bounds one unfinished line, not the total traffic of a client.
constexpr qint64 kMaxCommandBytes = 1024 * 1024;

// Flattens a JSON object to text values: true becomes "true" and 5 becomes "5", while a nested
// object becomes an empty string. Anything that is not an object gives an empty map.
QVariantMap stringMap(const QJsonValue &v)
{
    QVariantMap out;
    const QJsonObject o = v.toObject();
    for (auto it = o.begin(); it != o.end(); ++it)
        out.insert(it.key(), it.value().toVariant().toString());
    return out;
}

// The fallback applies only when the value is not an array. An empty array is kept as an empty
// list, so a configuration can switch a default list off. Elements that are not strings become
// empty strings.
QStringList stringList(const QJsonValue &v, const QStringList &fallback)
{
    if (!v.isArray())
        return fallback;
    QStringList out;
    for (const QJsonValue &x : v.toArray())
        out << x.toString();
    return out;
}
} // namespace

// Only stores its arguments. Nothing is opened or bound until start().
ReceiverTool::ReceiverTool(const QJsonObject &c, const QString &recordPath, const QString &controlPath)
    : m_config(c), m_record(recordPath), m_controlPath(controlPath)
{
}

ReceiverTool::~ReceiverTool() { shutdown(); }

// Returns false at the first part that cannot start and leaves the earlier ones as they are; the
// destructor's shutdown() copes with such a half-started state.
bool ReceiverTool::start()
{
    const QJsonObject &c = m_config;
    KwZyScreenConfig cfg;
    // A reference into cfg, so what is set on id below, including the web port found later, is
    // part of the configuration handed to the service.
    KwDeviceRecord &id = cfg.identity;
    id.name = c.value("name").toString(QStringLiteral("Tavlo Receiver"));
    id.deviceId = c.value("deviceid").toString();
    if (id.deviceId.isEmpty())
        id.deviceId = QStringLiteral("rx-%1").arg(QString(c.value("bindAddress").toString(QStringLiteral("0.0.0.0"))).replace(QLatin1Char('.'), QLatin1Char('-')));
    id.deviceClass = c.value("class").toString(QStringLiteral("generic"));
    id.vendor = c.value("vendor").toString(QStringLiteral("tavlo"));
    id.model = c.value("model").toInt(kKwReceiverTypeSummitOne);
    id.family = c.value("family").toString(QStringLiteral("summit"));
    const QJsonObject lines = c.value("lines").toObject();
    id.lineTavlo = lines.value("tavlo").toBool(true);
    id.lineSummit = lines.value("summit").toBool(true);
    id.lineWire = lines.value("wire").toBool(false);
    id.lineOfficial = lines.value("official").toBool(true);
    id.wifi = c.value("wifi").toInt(2000);
    // Without a service list the receiver offers what it does: mirroring and extending.
    id.services = c.contains(QStringLiteral("services")) ? stringMap(c.value("services"))
                                                         : QVariantMap{{kRemoteServiceTavlo, kRemoteServiceEnable}};
    // Read as a double because toInt() covers only the int range; whole numbers stay exact up to
    // 2^53.
    id.legacyBitmask = qint64(c.value("legacyBitmask").toDouble(0));
    id.srcvers = c.value("srcvers").toString(QStringLiteral("1.0.0"));
    id.hostName = c.value("hostName").toString(id.name);
    id.analyticHostname = c.value("analyticHostname").toString(id.hostName);
    id.analyticDongleAddress = c.value("analyticDongleAddress").toString();
    id.parameters = stringMap(c.value("parameters"));
    // A deviceid given explicitly in the parameters wins over the identity's own.
    if (!id.parameters.contains(QStringLiteral("deviceid")))
        id.parameters.insert(QStringLiteral("deviceid"), id.deviceId);
    const QJsonArray res = c.value("maxResolution").toArray();
    // An array of any other length leaves the identity's preset resolution in place.
    if (res.size() == 2)
        id.maxResolution = QSize(res[0].toInt(1920), res[1].toInt(1080));
    // "audio" may be false for no codecs or an array naming them. True or a missing value is not
    // an array, so stringList() falls back to opus and pcm.
    if (c.value("audio").isBool() && !c.value("audio").toBool())
        id.audioCodecs = {};
    else
        id.audioCodecs = stringList(c.value("audio"), {QStringLiteral("opus"), QStringLiteral("pcm")});
    id.videoFormats = stringList(c.value("videoFormats"), {QStringLiteral("mp4"), QStringLiteral("mov"), QStringLiteral("mkv")});
    id.audioFormats = stringList(c.value("audioFormats"), {QStringLiteral("mp3"), QStringLiteral("aac"), QStringLiteral("wav")});
    cfg.bindAddress = c.value("bindAddress").toString(QStringLiteral("127.0.0.2"));
    cfg.discoveryPort = quint16(c.value("discoveryPort").toInt(48690));
    cfg.controlPort = quint16(c.value("controlPort").toInt(0));
    cfg.passcode = c.value("passcode").toString();
    cfg.goodbyeTargets = stringList(c.value("goodbyeTargets"), {});
    cfg.otaContent = c.value("firmware").toObject().value("content").toObject();
    cfg.otaTotalBytes = qint64(c.value("firmware").toObject().value("totalBytes").toDouble(4096));
    cfg.keepAliveIntervalMs = c.value("keepAliveMs").toInt(2000);
    cfg.idleTimeoutMs = c.value("idleTimeoutMs").toInt(6000);
    cfg.maxWrongAttempts = c.value("maxWrongAttempts").toInt(5);
    cfg.lockSeconds = c.value("lockSeconds").toInt(60);
    cfg.helloTimeoutMs = c.value("helloTimeoutMs").toInt(5000);
    cfg.maxLockSeconds = c.value("maxLockSeconds").toInt(900);

    m_recordLimit = qint64(c.value("recordLimitBytes").toDouble(double(m_recordLimit)));
    // An empty path means no record: the file stays closed and record() returns early. Append mode
    // keeps the lines of earlier runs, and these count towards the size limit.
    if (!m_record.fileName().isEmpty() && !m_record.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
        std::fprintf(stderr, "cannot open the record file\n");
        return false;
    }

    // Web root.
    m_http = new ReceiverWebRoot(this);
    ReceiverWebRoot::Limits webLimits;
    webLimits.idleTimeoutMs = c.value("webIdleTimeoutMs").toInt(webLimits.idleTimeoutMs);
    m_http->setLimits(webLimits);
    // Set before listen(), so that the handler is in place when the first request arrives.
    m_http->setHandler([this](const ReceiverWebRoot::Request &req) { return webRequest(req); });
    m_webPort = m_http->listen(QHostAddress(cfg.bindAddress), quint16(c.value("webPort").toInt(0)));
    if (m_webPort == 0) {
        std::fprintf(stderr, "web root cannot listen\n");
        return false;
    }
    // Must come after listen(), because a configured port of 0 gives no number to announce, and
    // before setConfig(), which is given the finished identity.
    id.webPort = m_webPort;

    m_service.setConfig(cfg);
    m_service.setEventObserver([this](const QString &method, const QJsonObject &params, const QString &sender) {
        if (method == QLatin1String("image.show")) {
            // The frame count is stored with the still image. If it is 120 now, currentJpeg()
            // prefers the still until the stream has decoded frame 121.
            const qint64 frames = m_media ? m_media->receiver().record().framesDecoded : 0;
            const QByteArray jpeg = QByteArray::fromBase64(params.value("jpeg").toString().toLatin1());
            {
                // The inner scope releases the mutex before record() below, which locks it again;
                // holding it across that call would deadlock on a plain QMutex.
                QMutexLocker l(&m_mutex);
                m_lastJpeg = jpeg;
                m_framesAtLastJpeg = frames;
            }
            // The window shows the still image too, in place of the last streamed picture.
            showStill(jpeg);
        }
        record(method, params, sender);
    });
    // Media channel: decodes what senders stream; shown in a window when there is a display.
    m_media = KwMediaStreamEndpoint::attach(&m_service, QHostAddress(cfg.bindAddress));
    if (!m_media) {
        std::fprintf(stderr, "media channel cannot listen\n");
        return false;
    }
    const QString platform = QGuiApplication::platformName();
    // These two platforms have no visible screen. Without a surface the media channel still runs,
    // while showStill() does nothing and "saveShown" answers "no window".
    if (platform != QLatin1String("offscreen") && platform != QLatin1String("minimal")) {
        auto surface = std::make_shared<KwMediaDisplaySurface>();
        m_media->setDisplaySurface(surface);
        m_window = std::make_unique<KwMediaDisplayWindow>(surface);
        m_window->setTitle(id.name);
        m_window->resize(960, 540);
        m_window->show();
    }
    // Started only after the configuration, the observer and the media channel are in place, so
    // early events already find them.
    m_service.start();
    if (!m_service.waitUntilStarted(5000)) {
        std::fprintf(stderr, "receiver service did not start\n");
        return false;
    }

    // Control socket.
    m_control = new QLocalServer(this);
    // On Unix a socket file left by a process that ended abruptly would make listen() fail, so it
    // is removed first.
    QLocalServer::removeServer(m_controlPath);
    if (!m_controlPath.isEmpty() && !m_control->listen(m_controlPath)) {
        std::fprintf(stderr, "control socket cannot listen\n");
        return false;
    }
    connect(m_control, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *s = m_control->nextPendingConnection()) {
            connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
            // The socket is also the context object, so the connection ends with it and the
            // captured pointer is not used after deleteLater() has run.
            connect(s, &QLocalSocket::readyRead, s, [this, s] {
                // One readyRead can bring several commands or half of one. Each complete line gets
                // one answer line, in order, and a partial line waits for the next signal.
                while (s->canReadLine()) {
                    // Text that is not a JSON object becomes an empty object, which command()
                    // answers with "unknown command".
                    const QJsonObject cmd = QJsonDocument::fromJson(s->readLine()).object();
                    const QJsonObject answer = command(cmd);
                    s->write(QJsonDocument(answer).toJson(QJsonDocument::Compact) + '\n');
                    // Pushes the answer towards the client now, since after "stop" the event loop
                    // may not run long enough to send it.
                    s->flush();
                    // Queued, so that the quit happens after this handler has returned.
                    if (cmd.value("cmd").toString() == QLatin1String("stop"))
                        QMetaObject::invokeMethod(qApp, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
                }
                // Commands are short lines: a client that goes on without ending its line would
                // otherwise have all of it buffered here.
                if (s->bytesAvailable() > kMaxCommandBytes)
                    s->abort();
            });
        }
    });

    // Printed last, so whoever reads it can connect at once. The control port is asked from the
    // service, because the configured value may be 0.
    const QJsonObject ready{{"ready", true}, {"address", cfg.bindAddress}, {"controlPort", m_service.controlPort()},
                            {"webPort", m_webPort}, {"discoveryPort", cfg.discoveryPort}, {"deviceid", id.deviceId}};
    std::printf("%s\n", QJsonDocument(ready).toJson(QJsonDocument::Compact).constData());
    // Standout is usually block-buffered when it is a pipe, and a waiting parent process would
    // otherwise not see the line.
    std::fflush(stdout);
    return true;
}

ReceiverWebRoot::Response ReceiverTool::webRequest(const ReceiverWebRoot::Request &req)
{
    using Response = ReceiverWebRoot::Response;
    const Response notFound{404, "text/plain", "not found\n"};
    const QString &path = req.path;
    // Handled before the method check below, because this is the one path that takes POST.
    if (path == QLatin1String("/cgi-bin/get_jpg.cgi")) {
        if (req.method != "POST")
            return Response{405, "text/plain", "POST only\n"};
        // Only the first 256 bytes of the body go into the record, so a large request cannot fill
        // it.
        record(QStringLiteral("http.snapshot"), QJsonObject{{"body", QString::fromUtf8(req.body.left(256))}}, {});
        return Response{200, "image/jpeg", currentJpeg()};
    }
    if (req.method != "GET" && req.method != "HEAD")
        return Response{405, "text/plain", "GET only\n"};
    // Has to precede the "/theme/" prefix case, which would look for theme.json among the images.
    if (path == QLatin1String("/theme/theme.json")) {
        if (!m_config.value("theme").isObject())
            return notFound;
        return Response{200, "application/json", QJsonDocument(m_config.value("theme").toObject()).toJson(QJsonDocument::Compact)};
    }
    if (path.startsWith(QLatin1String("/theme/"))) {
        static const QRegularExpression ok(QStringLiteral("^[A-Za-z0-9._-]{1,128}$"));
        const QString file = path.mid(7);
        const QJsonObject images = m_config.value("themeImages").toObject();
        // The name is a key into the configured images, not a path on disk. "/theme/bg.png" is cut
        // after its 7-character prefix to "bg.png"; slashes, a leading dot and unknown names give
        // 404.
        if (!ok.match(file).hasMatch() || file.startsWith(QLatin1Char('.')) || !images.contains(file))
            return notFound;
        const QByteArray data = QByteArray::fromBase64(images.value(file).toString().toLatin1());
        return Response{200, file.endsWith(QLatin1String(".png")) ? "image/png" : "image/jpeg", data};
    }
    if (path == QLatin1String("/firmware/ota.json")) {
        // A missing or non-object entry reads as an empty object, and so as 404.
        const QJsonObject fw = m_config.value("firmware").toObject();
        if (fw.isEmpty())
            return notFound;
        return Response{200, "application/json",
                        QJsonDocument(QJsonObject{{"version", fw.value("version")}, {"content", fw.value("content")}})
                            .toJson(QJsonDocument::Compact)};
    }
    if (path.startsWith(QLatin1String("/pages/"))) {
        // The name is placed in the HTML below without escaping. That works because the pattern
        // admits no markup characters; widening it would call for escaping.
        static const QRegularExpression ok(QStringLiteral("^[A-Za-z0-9_-]{1,64}$"));
        const QString name = path.mid(7);
        if (!ok.match(name).hasMatch())
            return notFound;
        record(QStringLiteral("http.page"), QJsonObject{{"name", name}}, {});
        return Response{200, "text/html",
                        "<!DOCTYPE html><html><head><title>" + name.toUtf8() + "</title></head><body><h1>"
                            + name.toUtf8() + "</h1></body></html>"};
    }
    return notFound;
}

// Can run twice, from the "stop" command and again from the destructor: resetting an empty
// pointer, the isRunning() check and closing a closed server make the second pass harmless.
void ReceiverTool::shutdown()
{
    m_window.reset();
    if (m_service.isRunning())
        m_service.stop();
    if (m_control) {
        m_control->close();
        QLocalServer::removeServer(m_controlPath);
    }
}

// Writes one event as one JSON line. The mutex keeps lines whole and their sequence numbers in
// file order when callers are on different threads.
void ReceiverTool::record(const QString &kind, const QJsonObject &params, const QString &sender)
{
    QMutexLocker l(&m_mutex);
    if (!m_record.isOpen() || m_recordFull)
        return;
    const QJsonObject line{{"seq", double(++m_seq)}, {"time", double(QDateTime::currentMSecsSinceEpoch())},
                           {"kind", kind}, {"sender", sender}, {"params", params}};
    QByteArray text = QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n';
    // The record stops growing at its limit, and says so once: in the record and on stderr.
    if (m_record.size() + text.size() > m_recordLimit) {
        // With a limit of 1000, a file of 950 bytes and a line of 80, 1030 is too much: the event
        // is dropped and the closing line takes over its sequence number. From then on the flag
        // turns every call away.
        m_recordFull = true;
        const QJsonObject full{{"seq", double(m_seq)}, {"time", double(QDateTime::currentMSecsSinceEpoch())},
                               {"kind", "record.full"}, {"sender", QString()},
                               {"params", QJsonObject{{"limit", double(m_recordLimit)}}}};
        text = QJsonDocument(full).toJson(QJsonDocument::Compact) + '\n';
        std::fprintf(stderr, "the record file reached its limit of %lld bytes: later events are not recorded\n",
                     static_cast<long long>(m_recordLimit));
    }
    m_record.write(text);
    // Flushed per line, so a reader following the file sees each event right away and little is
    // lost if the process dies.
    m_record.flush();
}

// Puts a still image on the same surface that the stream uses. Data that cannot be decoded returns
// early and leaves the current picture on screen.
void ReceiverTool::showStill(const QByteArray &jpeg)
{
    const auto surface = m_media ? m_media->displaySurface() : nullptr;
    if (!surface)
        return;
    auto image = std::make_unique<QImage>(QImage::fromData(jpeg, "JPEG").convertToFormat(QImage::Format_RGB32));
    if (image->isNull())
        return;
    // The pixel buffer uses the QImage's memory without a copy, so the image must live as long as
    // the buffer. The raw pointer goes into the deleter, which frees the image with its pixels.
    QImage *held = image.get();
    KwMediaSampleBuffer still;
    still.size = held->size();
    still.image = KwPixelBuffer::wrap(held->bits(), held->width(), held->height(), int(held->bytesPerLine()),
                                      [held](std::uint8_t *) { delete held; });
    // The unique_ptr still owns the image here, so a failed wrap frees it on return. Calling
    // release() before this check would leak it.
    if (!still.image)
        return;
    image.release(); // the buffer owns it now
    surface->enqueue(still);
}

// Picks the newest source: a stream that has advanced since the still, then the still, then a
// plain dark picture. A snapshot request therefore has an image even before anything was sent.
QByteArray ReceiverTool::currentJpeg()
{
    // A stream that decoded pictures after the last still image is what is shown.
    if (m_media) {
        qint64 framesAtJpeg;
        {
            QMutexLocker l(&m_mutex);
            // With no still image the threshold is 0, so a single decoded frame is enough to
            // choose the stream.
            framesAtJpeg = m_lastJpeg.isEmpty() ? 0 : m_framesAtLastJpeg;
        }
        if (m_media->receiver().record().framesDecoded > framesAtJpeg) {
            // Frames may have been counted while no picture is available; the code then falls
            // through to the still image.
            if (auto picture = m_media->receiver().latestPicture()) {
                // This QImage only borrows the picture's pixels, so the picture has to stay held
                // until save() is done.
                const QImage image(picture->baseAddress(), picture->width(), picture->height(),
                                   picture->bytesPerRow(), QImage::Format_RGB32);
                QByteArray out;
                QBuffer buf(&out);
                buf.open(QIODevice::WriteOnly);
                image.save(&buf, "JPEG", 85);
                return out;
            }
        }
    }
    {
        QMutexLocker l(&m_mutex);
        if (!m_lastJpeg.isEmpty())
            return m_lastJpeg;
    }
    QImage img(640, 360, QImage::Format_RGB32);
    img.fill(QColor(20, 20, 30));
    QByteArray out;
    QBuffer buf(&out);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "JPEG", 80);
    return out;
}

// Carries out one control command and returns its answer. For the commands that notify or ask
// senders, "ok" means the request was handed to the service, not that a sender received or
// accepted it.
QJsonObject ReceiverTool::command(const QJsonObject &c)
{
    const QString cmd = c.value("cmd").toString();
    if (cmd == QLatin1String("message")) {
        m_service.notifySenders(QStringLiteral("message"), QJsonObject{{"text", c.value("text").toString()}});
    } else if (cmd == QLatin1String("mouse")) {
        // Values are passed on unconverted. A field missing from the command is undefined, and
        // QJsonObject leaves such a key out instead of sending null.
        m_service.notifySenders(QStringLiteral("hid.mouse"),
                                QJsonObject{{"event", c.value("event")}, {"dx", c.value("dx")}, {"dy", c.value("dy")}});
    } else if (cmd == QLatin1String("touch")) {
        m_service.notifySenders(QStringLiteral("hid.touch"),
                                QJsonObject{{"phase", c.value("phase")}, {"x", c.value("x")}, {"y", c.value("y")},
                                            {"baseWidth", c.value("baseWidth")}, {"baseHeight", c.value("baseHeight")}});
    } else if (cmd == QLatin1String("role")) {
        // Unlike the mouse and touch values, these are forced to integers, with 2 standing in for
        // a missing or non-numeric one.
        m_service.notifySenders(QStringLiteral("conference.role"),
                                QJsonObject{{"role", c.value("role").toInt(2)}, {"version", c.value("version").toInt(2)}},
                                c.value("sender").toString());
    } else if (cmd == QLatin1String("ask")) {
        const QJsonObject params{{"guest", c.value("guest").toString()}, {"name", c.value("name")},
                                 {"fullscreen", c.value("fullscreen").toBool()}};
        // The reply is written to the record as "conference.answer", not returned to the control
        // client. An answer of {"allowed": true, "mode": 1} is recorded as given, while
        // {"allowed": "yes"} is no boolean and becomes a refusal with mode 2. params is captured
        // by value because the callback needs the guest after this function's locals are gone.
        m_service.askSender(QStringLiteral("conference.ask"), params, c.value("sender").toString(),
                            [this, params](const QJsonObject &answer) {
                                // No answer (or no usable one) is a refusal, as the protocol says.
                                QJsonObject rec{{"allowed", answer.value("allowed").toBool(false)},
                                                {"mode", answer.value("allowed").isBool() ? answer.value("mode").toInt(2) : 2}};
                                // Keeps a failed question distinguishable from a plain refusal,
                                // since both are recorded with allowed false.
                                if (answer.contains("error"))
                                    rec.insert("error", answer.value("error"));
                                rec.insert("guest", params.value("guest"));
                                record(QStringLiteral("conference.answer"), rec, {});
                            },
                            c.value("timeoutMs").toInt(60000));
    } else if (cmd == QLatin1String("autoImage")) {
        m_service.askSender(QStringLiteral("conference.autoDisplayImage"), {}, c.value("sender").toString(),
                            [this](const QJsonObject &answer) {
                                // Only the decoded size is recorded, not the image; an answer
                                // without a jpeg shows up as size 0.
                                const QByteArray jpeg = QByteArray::fromBase64(answer.value("jpeg").toString().toLatin1());
                                record(QStringLiteral("conference.autoImage"), QJsonObject{{"size", int(jpeg.size())}}, {});
                            });
    } else if (cmd == QLatin1String("split")) {
        m_service.notifySenders(QStringLiteral("split.state"), QJsonObject{{"screenNumber", c.value("screenNumber").toInt()},
                                                                           {"position", c.value("position").toInt()}},
                                c.value("sender").toString());
    } else if (cmd == QLatin1String("notify")) {
        // Passes any method and parameters through, for notifications that have no command of
        // their own.
        m_service.notifySenders(c.value("method").toString(), c.value("params").toObject(), c.value("sender").toString());
    } else if (cmd == QLatin1String("drop")) {
        m_service.dropSenders();
    } else if (cmd == QLatin1String("stopReading")) {
        // Pauses the service and the media channel together; "mediaReading" switches the media
        // channel alone.
        m_service.setReadingPaused(true);
        if (m_media)
            m_media->receiver().setReading(false);
    } else if (cmd == QLatin1String("resumeReading")) {
        m_service.setReadingPaused(false);
        if (m_media)
            m_media->receiver().setReading(true);
    } else if (cmd == QLatin1String("mediaReading")) {
        if (m_media)
            m_media->receiver().setReading(c.value("on").toBool(true));
    } else if (cmd == QLatin1String("clearMedia")) {
        if (m_media)
            m_media->receiver().clearRecord();
    } else if (cmd == QLatin1String("media")) {
        return QJsonObject{{"ok", m_media != nullptr},
                           {"port", m_media ? int(m_media->port()) : 0},
                           {"media", m_media ? m_media->receiver().record().toJson() : QJsonObject()}};
    } else if (cmd == QLatin1String("savePicture")) {
        // Saves the latest decoded stream picture, so it works without a window. "saveShown" below
        // saves what the surface displays, which can also be a still image.
        auto picture = m_media ? m_media->receiver().latestPicture() : nullptr;
        const QString path = c.value("path").toString();
        if (!picture || path.isEmpty())
            return QJsonObject{{"ok", false}, {"error", QStringLiteral("no picture")}};
        const QImage image(picture->baseAddress(), picture->width(), picture->height(),
                           picture->bytesPerRow(), QImage::Format_RGB32);
        if (!image.save(path, "PNG"))
            return QJsonObject{{"ok", false}, {"error", QStringLiteral("cannot write the file")}};
        return QJsonObject{{"ok", true}, {"width", picture->width()}, {"height", picture->height()}};
    } else if (cmd == QLatin1String("saveShown")) {
        const auto surface = m_media ? m_media->displaySurface() : nullptr;
        const QString path = c.value("path").toString();
        if (!surface || path.isEmpty())
            return QJsonObject{{"ok", false}, {"error", QStringLiteral("no window")}};
        const QImage shown = surface->snapshot();
        // A surface can exist before any picture has reached it, which is reported separately from
        // having no window.
        if (shown.isNull())
            return QJsonObject{{"ok", false}, {"error", QStringLiteral("nothing shown")}};
        if (!shown.save(path, "PNG"))
            return QJsonObject{{"ok", false}, {"error", QStringLiteral("cannot write the file")}};
        return QJsonObject{{"ok", true}, {"width", shown.width()}, {"height", shown.height()}};
    } else if (cmd == QLatin1String("senders")) {
        return QJsonObject{{"ok", true}, {"senders", QJsonArray::fromStringList(m_service.connectedSenders())}};
    } else if (cmd == QLatin1String("stop")) {
        // Only shuts the parts down. The socket handler in start() sends the answer and then quits
        // the application.
        shutdown();
    } else {
        return QJsonObject{{"ok", false}, {"error", QStringLiteral("unknown command")}};
    }
    return QJsonObject{{"ok", true}};
}
