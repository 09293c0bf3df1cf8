#pragma once
// Runs real `tavlo-receiver` processes on loopback for end-to-end tests.
//
//   ReceiverFixture rx;                        // picks a free discovery port for this test
//   int a = rx.start({{"name", "Room 1"}, {"passcode", "1234"}});   // on 127.0.0.2
//   int b = rx.start({{"name", "Room 2"}});                          // on 127.0.0.3
//   KwDiscoverySettings s; s.port = rx.discoveryPort(); s.broadcastAllInterfaces = false;
//   ...
//   rx.waitForRecord(a, "key.send", [](const QJsonObject &r) { return r["params"]["code"] == 100; });
//   rx.command(a, {{"cmd", "message"}, {"text", "SETTING_CHANGE_TO"}});
//
// Receiver i binds 127.0.0.(2 + i) unless the configuration names a "bindAddress"; its
// "discoveryPort" defaults to the fixture's. start() waits until the receiver listens (its
// ready line) and answers its index, or -1 (the reason in lastError()). Each receiver keeps a
// record of everything it receives: one JSON object per event, {"seq", "time", "kind",
// "sender", "params"}, where kind is the protocol method ("key.send", "key.vendor",
// "image.show", "conference.setHostName", "split.set", "media.play", …) or one of the tool's
// own: "conference.answer" (a sender's answer to an "ask" command), "conference.autoImage",
// "http.snapshot", "http.page", "link.closed", "auth.locked". command() drives the receiver's
// control socket (see platform/ZyScreenService/tool/ReceiverTool.h for the commands).
//
// Every process is stopped when the fixture goes away. Receivers only ever bind loopback
// addresses. Not thread-safe: use it from the test's thread.
#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>

class ReceiverFixture
{
public:
    explicit ReceiverFixture(quint16 discoveryPort = 0); // 0: a free port
    ~ReceiverFixture();
    ReceiverFixture(const ReceiverFixture &) = delete;
    ReceiverFixture &operator=(const ReceiverFixture &) = delete;

    quint16 discoveryPort() const;
    // Starts one receiver with the given configuration; its index, or -1.
    int start(const QJsonObject &config = {}, int timeoutMs = 10000);
    // Graceful stop (the receiver says goodbye); waits for the process to end.
    bool stop(int index, int timeoutMs = 5000);
    // Ends the process at once (SIGKILL): no goodbye, links just break.
    void kill(int index);
    bool isRunning(int index) const;
    int count() const;

    QString address(int index) const;     // "127.0.0.2", ...
    quint16 controlPort(int index) const;
    quint16 webPort(int index) const;
    QUrl webRoot(int index) const;         // http://127.0.0.2:port
    QString deviceId(int index) const;
    QString controlSocketPath(int index) const; // the receiver's local control socket

    // The record so far (optionally only events of one kind).
    QList<QJsonObject> records(int index, const QString &kind = {}) const;
    // Waits (processing events) until an event of `kind` matching `match` (may be empty) is
    // recorded; answers it, or an empty object on time-out.
    QJsonObject waitForRecord(int index, const QString &kind,
                              const std::function<bool(const QJsonObject &)> &match = {}, int timeoutMs = 5000) const;
    // Sends one control command and waits for its answer ({"ok": …}); empty on failure.
    QJsonObject command(int index, const QJsonObject &cmd, int timeoutMs = 5000) const;
    // What the receiver's media channel received and decoded so far (the "media" command's
    // "media" object: "framesDecoded", "audioPackets", "frames", …); empty on failure.
    QJsonObject media(int index, int timeoutMs = 5000) const;

    QString lastError() const;
    // The receiver's stderr so far (diagnostics).
    QByteArray diagnostics(int index) const;

    // Path of the tavlo-receiver program (TAVLO_BIN_DIR, else beside the test program).
    static QString programPath();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
