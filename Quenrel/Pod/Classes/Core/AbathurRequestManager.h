#pragma once
// The bridge's HTTP request manager for pages: requests a page asks the application to make.
// Only http and https addresses with a host are fetched (redirects too, never from https down to
// http); a response body larger than the cap fails; the time-out covers the whole exchange.
// Any HTTP status is a response. A header whose name is not a token or whose value holds a line
// break or NUL is left out of the request. Requests run on the GUI thread's network access manager;
// send() may be called from any thread and completions run on the GUI thread.
#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <memory>

class AbathurRequestManager : public std::enable_shared_from_this<AbathurRequestManager>
{
public:
    using Headers = QList<QPair<QByteArray, QByteArray>>;

    struct Request
    {
        QByteArray method = "GET";
        QString urlText;
        Headers headers;
        QByteArray body;
        // When false, the first redirect is the response (status 3xx) instead of being followed.
        bool followRedirects = true;
    };

    struct Response
    {
        bool received = false; // an HTTP response came (any status)
        int status = 0;
        Headers headers;
        QByteArray body;
        QString errorDescription; // when not received
        QString requestURL;       // absolute request URL, empty when none could be made

        QVariantMap headerDictionary() const; // name -> value; repeated names joined with ", "
        QString bodyText() const;             // decoded by the declared charset, else UTF-8
    };

    using Completion = std::function<void(const Response &)>;

    // Setting: the largest response body in bytes (default 8 MiB).
    static inline const QString kMaximumBodySizeKey = QStringLiteral("Quenrel.ProxyMaximumBodyBytes");
    static qint64 maximumBodySize();

    // A manager whose requests time out after `timeoutSeconds` (zero or less: 20 s).
    static std::shared_ptr<AbathurRequestManager> newRequestManager(double timeoutSeconds);
    ~AbathurRequestManager();

    double timeoutSeconds() const { return m_timeoutSeconds; }
    void send(const Request &request, Completion completion);

    // The body of a page's POST: exactly the UTF-8 bytes of its "body" text, no Content-Type.
    static QByteArray CustomPostEncoding(const QVariantMap &parameters);

private:
    explicit AbathurRequestManager(double timeoutSeconds);
    struct Impl;
    std::shared_ptr<Impl> d;
    double m_timeoutSeconds;
};
