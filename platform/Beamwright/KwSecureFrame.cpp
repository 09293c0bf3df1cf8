/*
 * Turns plaintext into counter, ciphertext and tag, and back, with libsodium's ChaCha20-Poly1305.
 * Sealer and opener each hold a key and a counter that must advance in step: bodies have to be
 * opened in the order they were sealed, and both ends must change keys at the same point in the
 * stream.
 */
#include "Beamwright/KwSecureFrame.h"
#include <cstring>
#include <sodium.h>

namespace {
// Big-endian in the last eight bytes: counter 258 gives nonce[10] = 1 and nonce[11] = 2.
void makeNonce(unsigned char nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES], std::uint64_t counter)
{
    std::memset(nonce, 0, crypto_aead_chacha20poly1305_IETF_NPUBBYTES);
    for (int i = 0; i < 8; ++i)
        nonce[4 + i] = static_cast<unsigned char>(counter >> (56 - 8 * i));
}

bool keyFrom(const QByteArray &key, unsigned char out[32])
{
    // sodium_init() returns 1 when already initialised, so only a negative result is a failure. An
    // empty key fails the size test, leaving the object inactive.
    if (sodium_init() < 0 || key.size() != crypto_aead_chacha20poly1305_IETF_KEYBYTES)
        return false;
    std::memcpy(out, key.constData(), 32);
    return true;
}
} // namespace

static_assert(KwFrameSealer::kOverhead == 8 + crypto_aead_chacha20poly1305_IETF_ABYTES);

// m_key is declared before m_active, so its zero initialiser runs before keyFrom() fills it; the
// other order would wipe the key.
KwFrameSealer::KwFrameSealer(const QByteArray &key) : m_active(keyFrom(key, m_key)) {}
KwFrameSealer::~KwFrameSealer() { sodium_memzero(m_key, sizeof m_key); }

void KwFrameSealer::setKey(const QByteArray &key)
{
    m_active = keyFrom(key, m_key);
    // Restarting at 0 needs a key not used before, since a nonce must never repeat under one key.
    m_counter = 0;
}

QByteArray KwFrameSealer::seal(const void *plain, std::size_t size, const void *more, std::size_t moreSize)
{
    const std::size_t total = size + moreSize;
    // Parts of 20 and 100 bytes give 8 + 120 + 16 = 144.
    QByteArray out(qsizetype(8 + total + crypto_aead_chacha20poly1305_IETF_ABYTES), Qt::Uninitialized);
    auto *p = reinterpret_cast<unsigned char *>(out.data());
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<unsigned char>(m_counter >> (56 - 8 * i));
    // Encryption in place: the plaintext is laid out where the ciphertext goes.
    if (size)
        std::memcpy(p + 8, plain, size);
    if (moreSize)
        std::memcpy(p + 8 + size, more, moreSize);
    unsigned char nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES];
    makeNonce(nonce, m_counter);
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(p + 8, p + 8 + total, nullptr, p + 8, total, nullptr, 0,
                                                       nullptr, nonce, m_key);
    ++m_counter;
    return out;
}

KwFrameOpener::KwFrameOpener(const QByteArray &key) : m_active(keyFrom(key, m_key)) {}
KwFrameOpener::~KwFrameOpener() { sodium_memzero(m_key, sizeof m_key); }

void KwFrameOpener::setKey(const QByteArray &key)
{
    m_active = keyFrom(key, m_key);
    m_expected = 0;
}

bool KwFrameOpener::open(const void *sealed, std::size_t size, QByteArray &plain)
{
    if (!m_active || size < std::size_t(KwFrameSealer::kOverhead))
        return false;
    const auto *p = static_cast<const unsigned char *>(sealed);
    std::uint64_t counter = 0;
    for (int i = 0; i < 8; ++i)
        counter = (counter << 8) | p[i];
    // The counter travels in clear, but it forms the nonce, so an altered one would also fail the
    // tag check.
    if (counter != m_expected)
        return false;
    const std::size_t n = size - KwFrameSealer::kOverhead;
    plain.resize(qsizetype(n));
    unsigned char nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES];
    makeNonce(nonce, counter);
    if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(reinterpret_cast<unsigned char *>(plain.data()), nullptr,
                                                           p + 8, n, p + 8 + n, nullptr, 0, nonce, m_key)
        != 0) {
        plain.clear();
        return false;
    }
    // Advances only after success; a rejected body leaves the expected counter unchanged.
    ++m_expected;
    return true;
}
