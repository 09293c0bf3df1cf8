/*
 * Runs both halves of a two-step key exchange over a KwRpcChannel and puts the agreed key on the
 * channel. run() drives the sender: it chains two requests, each continued in the callback of the
 * one before, and every path through those callbacks ends in one call of done. handle() answers
 * the matching requests on the receiver and keeps the half-finished KwPake in m_pending between
 * them. The two sides must change keys at the same point of the frame order, so the order of
 * replying, holding, keying and releasing matters.
 */
#include "Beamwright/KwJoinExchange.h"
#include <QPointer>

namespace {
QString encode(const QByteArray &b) { return QString::fromLatin1(b.toBase64()); }
// Gives exactly size bytes or an empty array, so callers have one failure to handle; a value that
// is not a string also ends up empty. The length is checked before decoding: 32 bytes take 44
// base64 characters, and text past 128 is turned away undecoded.
QByteArray decode(const QJsonValue &v, int size)
{
    const QString s = v.toString();
    if (s.size() > 4 * size)
        return {};
    const QByteArray b = QByteArray::fromBase64(s.toLatin1());
    return b.size() == size ? b : QByteArray();
}
} // namespace

void KwJoinExchange::run(KwRpcChannel *channel, const QString &token, const QString &code, bool withCode, Done done)
{
    // The KwPake is shared because both callbacks need it after run() has returned. Without
    // withCode the exchange uses an empty code, whatever code holds.
    auto pake = std::make_shared<KwPake>(KwPake::Sender, withCode ? code : QString(), token, channel->keyBinding());
    // The channel may be destroyed before a reply comes, so the callbacks watch it through a
    // QPointer and do not keep it alive.
    QPointer<KwRpcChannel> ch(channel);
    ch->request(QStringLiteral("pake.start"),
                QJsonObject{{"share", encode(pake->share())}, {"code", withCode}},
                [ch, pake, done](const QJsonValue &r, const std::optional<KwRpcError> &e) {
        if (e || !ch) {
            done({}, e ? e : KwRpcError{-1, QStringLiteral("link closed"), {}});
            return;
        }
        if (!pake->setPeerShare(decode(r.toObject().value("share"), KwPake::kShareBytes))) {
            ch->close(QStringLiteral("bad key share"));
            done({}, KwRpcError{kErrorWrongCode, QStringLiteral("the receiver sent a bad key share"), {}});
            return;
        }
        // Queued before holdOutgoing() below, so this is the last request under the old keys.
        ch->request(QStringLiteral("pake.confirm"), QJsonObject{{"confirm", encode(pake->confirmation())}},
                    [ch, pake, done](const QJsonValue &r2, const std::optional<KwRpcError> &e2) {
            if (!ch) {
                done({}, KwRpcError{-1, QStringLiteral("link closed"), {}});
                return;
            }
            if (e2) {
                // A refused code leaves the keys as they were; anything else leaves the two
                // ends unsure which keys are in force.
                if (e2->code == kErrorWrongCode || e2->code == kErrorLocked)
                    ch->releaseOutgoing();
                else
                    ch->close(QStringLiteral("key exchange failed"));
                done({}, e2);
                return;
            }
            if (!pake->checkPeerConfirmation(decode(r2.toObject().value("confirm"), 32))) {
                ch->close(QStringLiteral("the receiver failed the key confirmation"));
                done({}, KwRpcError{kErrorWrongCode, QStringLiteral("the receiver failed the key confirmation"), {}});
                return;
            }
            // The receiver answered with the old keys and switched; so do we, before the next
            // frame is read.
            ch->setSessionKey(pake->sessionKey(), true);
            // Released after the new key is set, so the held frames go out under it.
            ch->releaseOutgoing();
            done(pake->sessionKey(), std::nullopt);
        });
        // Nothing else goes out until the receiver said which keys are in force.
        ch->holdOutgoing();
    });
}

KwJoinResponder::Outcome KwJoinResponder::handle(KwRpcChannel *c, const QString &method, const QJsonObject &p,
                                                 const std::optional<qint64> &id, const QString &token,
                                                 const QString &joinCode, const LockCheck &locked)
{
    Outcome out;
    // A call without an id is a notification and gets no answer; the Outcome still tells the
    // caller what happened.
    auto fail = [&](int code, const QString &msg, const QJsonValue &data = {}) {
        if (id)
            c->respondError(*id, code, msg, data);
    };
    if (method == QLatin1String("pake.start")) {
        out.handled = true;
        // A new start throws away an exchange that was still waiting for its confirmation.
        m_pending.reset();
        // A code counts when the sender asks for one and this side has one. If the sender sets
        // code but joinCode is empty, this side runs with the empty code and withCode stays false.
        const bool withCode = p.value("code").toBool() && !joinCode.isEmpty();
        if (withCode && locked) {
            if (const int wait = locked()) {
                fail(KwJoinExchange::kErrorLocked, QStringLiteral("too many wrong attempts"),
                     QJsonObject{{"retryAfter", wait}});
                return out;
            }
        }
        auto pake = std::make_unique<KwPake>(KwPake::Receiver, withCode ? joinCode : QString(), token, c->keyBinding());
        if (!pake->setPeerShare(decode(p.value("share"), KwPake::kShareBytes))) {
            fail(-32602, QStringLiteral("bad key share"));
            return out;
        }
        if (id)
            c->respond(*id, QJsonObject{{"share", encode(pake->share())}});
        // Stored after the peer's share was accepted, so a bad share leaves nothing to confirm.
        m_pending = std::move(pake);
        m_pendingWithCode = withCode;
        return out;
    }
    if (method == QLatin1String("pake.confirm")) {
        out.handled = true;
        // Moved out before any check, so each exchange allows one confirmation: after a wrong
        // code, a second pake.confirm finds nothing here and a new pake.start is needed.
        std::unique_ptr<KwPake> pake = std::move(m_pending);
        out.withCode = m_pendingWithCode;
        if (!pake) {
            fail(KwJoinExchange::kErrorNoExchange, QStringLiteral("no key exchange outstanding"));
            return out;
        }
        // Asked again because a lock may have begun since pake.start.
        if (out.withCode && locked) {
            if (const int wait = locked()) {
                fail(KwJoinExchange::kErrorLocked, QStringLiteral("too many wrong attempts"),
                     QJsonObject{{"retryAfter", wait}});
                return out;
            }
        }
        if (!pake->checkPeerConfirmation(decode(p.value("confirm"), 32))) {
            out.wrongCode = true;
            fail(KwJoinExchange::kErrorWrongCode, QStringLiteral("wrong join code"));
            return out;
        }
        if (id)
            c->respond(*id, QJsonObject{{"confirm", encode(pake->confirmation())}});
        // The answer went with the old keys; every frame after it, either way, uses the new.
        c->setSessionKey(pake->sessionKey(), false);
        out.confirmed = true;
        out.sessionKey = pake->sessionKey();
        return out;
    }
    return out;
}
