#pragma once
// The headless receiver: a KwZyScreenService configured from a JSON file, a web root over HTTP,
// a record of everything it receives (JSON lines) and a local control socket through which a
// test (or a demo script) makes it send events to its senders.
//
// Configuration keys (all optional): "name", "deviceid", "bindAddress", "discoveryPort",
// "controlPort", "webPort", "passcode", "class" ("generic" | "screen"), "vendor", "model",
// "family", "lines" {"tavlo","summit","wire","official"}, "wifi" (1000 | 2000 | 3000),
// "services" {key: value}, "legacyBitmask", "srcvers", "hostName", "analyticHostname",
// "analyticDongleAddress", "parameters" {key: value}, "firmware" {"version", "content" {...},
// "totalBytes"}, "theme" (the theme document), "themeImages" {file name: base64},
// "maxResolution" [w, h], "audio" (false, or a list of codecs; default ["opus", "pcm"]),
// "videoFormats", "audioFormats", "goodbyeTargets", "keepAliveMs", "idleTimeoutMs",
// "maxWrongAttempts", "lockSeconds", "maxLockSeconds", "helloTimeoutMs", "webIdleTimeoutMs"
// (web root, default 10000), "recordLimitBytes" (default 256 MiB: the record file stops there
// with a "record.full" line).
//
// Control commands, one JSON object a line, each answered with one JSON line:
//   {"cmd":"message","text":…}                      remote-host message
//   {"cmd":"mouse","event":…,"dx":…,"dy":…}          HID mouse event
//   {"cmd":"touch","phase":…,"x":…,"y":…,"baseWidth":…,"baseHeight":…}
//   {"cmd":"role","role":0|1|2,"version":2}          conference role of the senders
//   {"cmd":"ask","guest":…,"name":…,"fullscreen":bool}  host-control request; the answer is
//                                                    recorded as "conference.answer"
//   {"cmd":"autoImage"}                              asks for the automatic display image
//   {"cmd":"split","screenNumber":…,"position":…}    split-screen state report
//   {"cmd":"notify","method":…,"params":{…}}         any receiver notification
//   {"cmd":"drop"}                                   drops every control link at once
//   {"cmd":"stopReading"} / {"cmd":"resumeReading"}  the receiver hangs / recovers (media too)
//   {"cmd":"mediaReading","on":bool}                 only the media channel stops / resumes reading
//   {"cmd":"media"}                                  {"ok":true,"port":n,"media":{…}}: the media port; frames decoded with
//                                                    their sizes and latencies, audio packets, …
//   {"cmd":"clearMedia"}                             starts that record afresh
//   {"cmd":"savePicture","path":…}                   the latest decoded picture as PNG
//   {"cmd":"saveShown","path":…}                     what the window shows now as PNG (with a
//                                                    window only: QT_QPA_PLATFORM=xcb)
//   {"cmd":"senders"}                                connected sender addresses
//   {"cmd":"stop"}                                   says goodbye and exits
#include "ReceiverWebRoot.h"
#include "ZyScreenService/KwMediaStreamEndpoint.h"
#include "ZyScreenService/KwZyScreenService.h"
#include <QFile>
#include <QJsonObject>
#include <QMutex>
#include <QObject>
#include <memory>

class QLocalServer;

class ReceiverTool : public QObject
{
    Q_OBJECT
public:
    ReceiverTool(const QJsonObject &config, const QString &recordPath, const QString &controlPath);
    ~ReceiverTool() override;
    // Starts everything; prints the ready line on stdout. False on failure.
    bool start();
    void shutdown();

private:
    void record(const QString &kind, const QJsonObject &params, const QString &sender);
    QJsonObject command(const QJsonObject &cmd);
    ReceiverWebRoot::Response webRequest(const ReceiverWebRoot::Request &request);
    QByteArray currentJpeg();
    // Puts a still image the sender sent on the window (when there is one).
    void showStill(const QByteArray &jpeg);

    QJsonObject m_config;
    KwZyScreenService m_service;
    QFile m_record;
    qint64 m_seq = 0;
    qint64 m_recordLimit = 256LL * 1024 * 1024; // then one "record.full" line, and no more
    bool m_recordFull = false;
    QString m_controlPath;
    QLocalServer *m_control = nullptr;
    ReceiverWebRoot *m_http = nullptr;
    quint16 m_webPort = 0;
    QByteArray m_lastJpeg;
    qint64 m_framesAtLastJpeg = 0;  // a stream newer than the still image shows instead
    std::shared_ptr<KwMediaStreamEndpoint> m_media;
    std::unique_ptr<KwMediaDisplayWindow> m_window; // with a display (QT_QPA_PLATFORM=xcb)
    QMutex m_mutex;
};
