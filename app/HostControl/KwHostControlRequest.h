#pragma once
// One guest's waiting request to show its screen (a share or a fullscreen request), as the
// host's application queues it until the user answers its sheet.
#include <QString>
#include <functional>
#include <memory>

class KwHostControlRequest
{
public:
    // The answer: (allowed, mode). Mode 1 shares the screen, 2 shows it full screen.
    using CompletionBlock = std::function<void(bool allowed, int mode)>;

    // A request with a new identifier (a UUID string).
    KwHostControlRequest();

    // The guest as the kit names it (its network address).
    QString clientIP() const { return m_clientIP; }
    void setClientIP(const QString &clientIP) { m_clientIP = clientIP; }
    // The guest's display name; a null string when it gave none.
    QString clientName() const { return m_clientName; }
    void setClientName(const QString &clientName) { m_clientName = clientName; }
    bool requestingFullscreen() const { return m_requestingFullscreen; }
    void setRequestingFullscreen(bool fullscreen) { m_requestingFullscreen = fullscreen; }

    // The stored answer is never empty: it forwards to `completion` only when one was given.
    CompletionBlock completionblock() const { return m_completionblock; }
    void setCompletionblock(CompletionBlock completion);

    QString identifier() const { return m_identifier; }

    // Requests are equal when their identifiers are.
    bool isEqual(const KwHostControlRequest &other) const { return m_identifier == other.m_identifier; }
    bool operator==(const KwHostControlRequest &other) const { return isEqual(other); }

    // "0x…, ip:…, name:…, requestingFullScreen:true|false, completionBlock:… , identifier:…"
    QString description() const;

private:
    QString m_clientIP;
    QString m_clientName;
    bool m_requestingFullscreen = false;
    CompletionBlock m_completionblock;
    QString m_identifier;
};

using KwHostControlRequestPtr = std::shared_ptr<KwHostControlRequest>;
