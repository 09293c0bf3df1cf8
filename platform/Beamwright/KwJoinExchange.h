#pragma once
// The join-code exchange on a control channel (PROTOCOL.md section 2.5): `pake.start` carries
// the sender's share and brings back the receiver's, `pake.confirm` carries the sender's
// confirmation and brings back the receiver's. When both check out, both ends seal the channel
// with the new session key. The sender runs it once right after hello with an empty code (a
// receiver without a join code is then joined; one with a code has an encrypted channel
// only), and again with the code the user typed.
//
// Both halves run on the channel's thread.
#include "Beamwright/KwPake.h"
#include "Beamwright/KwRpcChannel.h"
#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace KwJoinExchange {
// Error codes of the exchange (besides the JSON-RPC ones).
constexpr int kErrorWrongCode = 3;
constexpr int kErrorLocked = 4;       // data: {"retryAfter": seconds}
constexpr int kErrorNoExchange = 5;
constexpr int kErrorNotExchanged = 9; // a call that needs the sealed channel came first

// The sender's half. `done` gets the new session key, or the error (the receiver's, or -1
// when the link went, or 3 when the receiver failed to confirm: the link is then closed).
using Done = std::function<void(const QByteArray &sessionKey, const std::optional<KwRpcError> &error)>;
void run(KwRpcChannel *channel, const QString &sessionToken, const QString &code, bool withCode, Done done);
}

// The receiver's half, one per control connection.
class KwJoinResponder
{
public:
    struct Outcome
    {
        bool handled = false;   // the method was one of the exchange's
        bool confirmed = false; // the exchange ended well: the channel is sealed with a new key
        bool withCode = false;  // the sender used its join code (not the empty code)
        bool wrongCode = false; // a confirmation failed (a wrong guess when withCode)
        QByteArray sessionKey;
    };
    // Asked before a code exchange is started or confirmed: seconds left of a lock, or 0.
    using LockCheck = std::function<int()>;

    // Answers `pake.start` / `pake.confirm` on `channel`; other methods are left alone.
    Outcome handle(KwRpcChannel *channel, const QString &method, const QJsonObject &params,
                   const std::optional<qint64> &id, const QString &sessionToken, const QString &joinCode,
                   const LockCheck &locked);

private:
    std::unique_ptr<KwPake> m_pending;
    bool m_pendingWithCode = false;
};
