#pragma once
// The bridge's HTTP request manager for pages: requests a page asks the application to make.
// Only http and https addresses with a host are fetched (redirects too, never from https down to
// http); a response body larger than the cap fails; the time-out covers the whole exchange.
// Any HTTP status is a response. A header whose name is not a token or whose value holds a line
// break or NUL is left out of the request. Requests run on the GUI thread's network access manager;
// send() may be called from any thread and completions run on the GUI thread.
#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>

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
        // A page's request: the host's resolved addresses must all be public (no loopback,
        // link-local, private, unique-local or unspecified address), checked before the request
        // and again before every redirect is followed; `allowedAddress` (the connected
        // receiver's, for a page it served) is let through. A refused address fails the request.
        bool publicAddressesOnly = false;
        QHostAddress allowedAddress;
        // Zero or less: the manager's time-out.
        double timeoutSeconds = 0;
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
        // The same, or nothing when the body is not valid text in that encoding.
        std::optional<QString> strictBodyText() const;
    };

    using Completion = std::function<void(const Response &)>;

    // Setting: the largest response body in bytes (default 8 MiB).
    static inline const QString kMaximumBodySizeKey = QStringLiteral("Quenrel.ProxyMaximumBodyBytes");
    static qint64 maximumBodySize();

    // A manager whose requests time out after `timeoutSeconds` (zero or less: 20 s).
    static std::shared_ptr<AbathurRequestManager> newRequestManager(double timeoutSeconds);

    // At most this many requests of one manager run at once; later ones wait, in order.
    static constexpr int kMaximumRunningRequests = 16;

    // Whether a page's request may reach `address` (see Request::publicAddressesOnly).
    static bool isPublicAddress(const QHostAddress &address);
    // Tests: loopback addresses on these ports count as public (the fixtures' servers).
    static void setLoopbackPortsReachableForTesting(const QList<quint16> &ports);
    ~AbathurRequestManager();

    double timeoutSeconds() const { return m_timeoutSeconds; }
    // GUI thread: requests running now (address checks included) and those waiting their turn.
    int runningRequests() const;
    int waitingRequests() const;
    void send(const Request &request, Completion completion);

    // The body of a page's POST: exactly the UTF-8 bytes of its "body" text, no Content-Type.
    static QByteArray CustomPostEncoding(const QVariantMap &parameters);

private:
    explicit AbathurRequestManager(double timeoutSeconds);
    void issue(const Request &request, const QUrl &url, Completion completion, Response failure);
    struct Impl;
    std::shared_ptr<Impl> d;
    double m_timeoutSeconds;
};
