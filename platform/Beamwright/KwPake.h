#pragma once
// The join-code exchange's key agreement: CPace over ristretto255 (libsodium's group
// operations), as PROTOCOL.md section 2.5 lays it out byte by byte.
//
// Both ends derive a generator from the join code and the session binding, each sends its
// share (a random scalar times the generator), and both compute the same secret from the
// other's share only when they used the same code. A recorded exchange holds nothing a guesser
// can test a code against; an active attacker gets one guess per exchange. The session key
// then gives confirmation codes (each side proves that it knew the code) and the channel keys.
//
// Not thread-safe; one object per exchange.
#include <QByteArray>
#include <QString>

class KwPake
{
public:
    enum Role { Sender, Receiver };
    static constexpr int kShareBytes = 32;
    static constexpr int kKeyBytes = 32;

    // `token` is the control session's token from hello; `binding` the binding value of the
    // channel's current session key (empty before the first exchange).
    KwPake(Role role, const QString &code, const QString &token, const QByteArray &binding);
    ~KwPake();
    KwPake(const KwPake &) = delete;
    KwPake &operator=(const KwPake &) = delete;

    // This side's share (32 bytes).
    QByteArray share() const { return m_share; }
    // Takes the other side's share; false when it is not a valid group element or the result
    // is the identity (the exchange then fails).
    bool setPeerShare(const QByteArray &peer);

    // After setPeerShare: the confirmation this side sends, and the check of the other's.
    QByteArray confirmation() const;
    bool checkPeerConfirmation(const QByteArray &mac) const;

    // After setPeerShare: the session key (32 bytes).
    QByteArray sessionKey() const { return m_isk; }

    // Sub-keys of a session key (crypto_kdf_derive_from_key, context "TavloKey").
    enum KeyId {
        ControlToReceiver = 1,
        ControlToSender = 2,
        MediaToReceiver = 3,
        MediaToSender = 4,
        ConfirmSender = 5,
        ConfirmReceiver = 6,
        Binding = 7,
    };
    static QByteArray subKey(const QByteArray &sessionKey, KeyId id);

    // Test hooks: the generator of a code (32 bytes) and the shared point of a scalar.
    static QByteArray generatorFor(const QString &code, const QString &token, const QByteArray &binding);

private:
    QByteArray transcript() const;
    Role m_role;
    QByteArray m_sid;
    unsigned char m_scalar[32];
    QByteArray m_share, m_peer, m_isk;
};
