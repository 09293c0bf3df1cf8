#pragma once
// Serves local files handed to playback to the receiver over HTTP, under a random token path:
// only the files of the current grant, only while it lasts; every other path answers 404.
// GET and HEAD, with single byte ranges (206). Lives on the kit's network thread.
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QUrl>

class QTcpServer;

class KwLocalFileServer : public QObject
{
    Q_OBJECT
public:
    static KwLocalFileServer &sharedInstance(); // lives on the network thread

    struct Grant
    {
        QUrl media;     // http URL of the file
        QUrl subtitle;  // http URL of the subtitle (empty without one)
    };
    // Thread-safe. Replaces the previous grant. The server listens on `address` only (the
    // address the receiver reaches us on) and the URLs use it. An empty grant on failure.
    Grant grant(const QString &filePath, const QString &subtitlePath, const QHostAddress &address);
    void revoke();                    // thread-safe
    quint16 port() const;

private:
    KwLocalFileServer();
    bool listenOn(const QHostAddress &address);
    void onConnection();
    struct Impl;
    Impl *d;
};
