/*
 * Turns a join code, the session token and a binding into a shared 32-byte session key, and that
 * into keys for separate uses. The constructor hashes the inputs to a generator and makes this
 * side's share; setPeerShare() combines the other share with the secret scalar and fills m_isk;
 * the confirmation calls then show that both sides hold the same key. Until setPeerShare()
 * succeeds m_isk is empty, and both confirmation calls test for that.
 */
#include "Beamwright/KwPake.h"
#include <QtEndian>
#include <sodium.h>

namespace {
const char kGeneratorLabel[] = "TavloCPace-ristretto255-2";
const char kSessionKeyLabel[] = "TavloSessionKey-2";
const char kKdfContext[crypto_kdf_CONTEXTBYTES + 1] = "TavloKey";

bool sodiumReady()
{
    // sodium_init() returns 1 when the library was already set up, so only a negative result is a
    // failure.
    static const bool ok = sodium_init() >= 0;
    return ok;
}

// u32 big-endian length, then the bytes.
void appendField(QByteArray &out, const QByteArray &field)
{
    // The length keeps neighbouring fields apart: "ab", "c" and "a", "bc" would otherwise join to
    // the same bytes. With it, "ab" is written as 00 00 00 02 61 62.
    char len[4];
    qToBigEndian<quint32>(quint32(field.size()), len);
    out.append(len, 4);
    out.append(field);
}

QByteArray sessionId(const QString &token, const QByteArray &binding)
{
    QByteArray sid;
    appendField(sid, token.toLatin1());
    appendField(sid, binding);
    return sid;
}

const unsigned char *bytes(const QByteArray &b) { return reinterpret_cast<const unsigned char *>(b.constData()); }
unsigned char *bytes(QByteArray &b) { return reinterpret_cast<unsigned char *>(b.data()); }
} // namespace

QByteArray KwPake::generatorFor(const QString &code, const QString &token, const QByteArray &binding)
{
    sodiumReady();
    QByteArray input;
    appendField(input, QByteArray(kGeneratorLabel));
    appendField(input, code.toUtf8());
    appendField(input, sessionId(token, binding));
    unsigned char hash[crypto_hash_sha512_BYTES];
    crypto_hash_sha512(hash, bytes(input), quint64(input.size()));
    QByteArray g(crypto_core_ristretto255_BYTES, '\0');
    crypto_core_ristretto255_from_hash(bytes(g), hash);
    // Both buffers derive from the join code. A plain memset on memory that is about to be
    // released may be optimised away; sodium_memzero is not.
    sodium_memzero(hash, sizeof hash);
    sodium_memzero(input.data(), size_t(input.size()));
    return g;
}

KwPake::KwPake(Role role, const QString &code, const QString &token, const QByteArray &binding)
    : m_role(role), m_sid(sessionId(token, binding))
{
    sodiumReady();
    const QByteArray g = generatorFor(code, token, binding);
    m_share = QByteArray(kShareBytes, '\0');
    // A zero product only comes with a zero scalar; draw again then.
    do {
        crypto_core_ristretto255_scalar_random(m_scalar);
    } while (crypto_scalarmult_ristretto255(bytes(m_share), m_scalar, bytes(g)) != 0);
}

KwPake::~KwPake()
{
    sodium_memzero(m_scalar, sizeof m_scalar);
    if (!m_isk.isEmpty())
        sodium_memzero(m_isk.data(), size_t(m_isk.size()));
}

bool KwPake::setPeerShare(const QByteArray &peer)
{
    if (peer.size() != kShareBytes || !crypto_core_ristretto255_is_valid_point(bytes(peer)))
        return false;
    unsigned char k[crypto_scalarmult_ristretto255_BYTES];
    // The call returns non-zero when the product is the identity. Both refusals leave before
    // m_peer and m_isk are written, so a failed first call leaves the object without a key.
    if (crypto_scalarmult_ristretto255(k, m_scalar, bytes(peer)) != 0)
        return false;
    m_peer = peer;
    QByteArray input;
    appendField(input, QByteArray(kSessionKeyLabel));
    appendField(input, m_sid);
    input += transcript();
    appendField(input, QByteArray(reinterpret_cast<const char *>(k), sizeof k));
    m_isk = QByteArray(kKeyBytes, '\0');
    crypto_generichash(bytes(m_isk), size_t(m_isk.size()), bytes(input), quint64(input.size()), nullptr, 0);
    sodium_memzero(k, sizeof k);
    sodium_memzero(input.data(), size_t(input.size()));
    return true;
}

// The sender's share first, whichever side computes it.
QByteArray KwPake::transcript() const
{
    QByteArray t;
    appendField(t, m_role == Sender ? m_share : m_peer);
    appendField(t, m_role == Sender ? m_peer : m_share);
    return t;
}

QByteArray KwPake::subKey(const QByteArray &sessionKey, KeyId id)
{
    sodiumReady();
    QByteArray out(kKeyBytes, '\0');
    // The derivation reads crypto_kdf_KEYBYTES bytes from the pointer, so any other size, the
    // empty key included, gives an empty result instead.
    if (sessionKey.size() != crypto_kdf_KEYBYTES)
        return {};
    crypto_kdf_derive_from_key(bytes(out), size_t(out.size()), quint64(id), kKdfContext, bytes(sessionKey));
    return out;
}

static QByteArray mac(const QByteArray &key, const QByteArray &message)
{
    QByteArray out(crypto_auth_hmacsha256_BYTES, '\0');
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, bytes(key), size_t(key.size()));
    crypto_auth_hmacsha256_update(&st, bytes(message), quint64(message.size()));
    crypto_auth_hmacsha256_final(&st, bytes(out));
    return out;
}

QByteArray KwPake::confirmation() const
{
    if (m_isk.isEmpty())
        return {};
    // Each role has a confirmation key of its own, so a side's own code sent back to it does not
    // pass checkPeerConfirmation().
    return mac(subKey(m_isk, m_role == Sender ? ConfirmSender : ConfirmReceiver), transcript());
}

bool KwPake::checkPeerConfirmation(const QByteArray &given) const
{
    if (m_isk.isEmpty() || given.size() != crypto_auth_hmacsha256_BYTES)
        return false;
    const QByteArray expected = mac(subKey(m_isk, m_role == Sender ? ConfirmReceiver : ConfirmSender), transcript());
    // The comparison takes constant time, so its duration does not tell how many bytes matched;
    // the size check above keeps the read of `given` in bounds.
    return sodium_memcmp(expected.constData(), given.constData(), size_t(expected.size())) == 0;
}
