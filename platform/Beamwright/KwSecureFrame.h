#pragma once
// Sealing and opening the frames of the control and media channels once the join-code
// exchange gave the session key (PROTOCOL.md section 2.10): ChaCha20-Poly1305 (IETF) from
// libsodium, one key per channel and direction, and a counter per key that is the nonce.
//
// A sealed body is `counter u64 BE | ciphertext | tag (16 bytes)`; the nonce is four zero
// bytes followed by the counter. The counter starts at 0 and goes up by one for every frame;
// the opener takes only the next counter, so a replayed, dropped or reordered frame fails just
// like a forged one, and the caller closes the link.
//
// Each object belongs to one thread (the writer or the reader of a connection).
#include <QByteArray>
#include <cstddef>
#include <cstdint>

class KwFrameSealer
{
public:
    static constexpr int kOverhead = 8 + 16; // counter and tag

    KwFrameSealer() = default;
    explicit KwFrameSealer(const QByteArray &key);
    ~KwFrameSealer();
    KwFrameSealer(const KwFrameSealer &) = delete;
    KwFrameSealer &operator=(const KwFrameSealer &) = delete;

    // Starts over with a new key (counter 0).
    void setKey(const QByteArray &key);
    bool isActive() const { return m_active; }
    // The sealed body of `size` bytes at `plain` (kOverhead bytes longer). A second part, when
    // given, follows the first in the plaintext (a header and its payload, without a copy).
    QByteArray seal(const void *plain, std::size_t size, const void *more = nullptr, std::size_t moreSize = 0);
    std::uint64_t counter() const { return m_counter; }

private:
    unsigned char m_key[32] {};
    std::uint64_t m_counter = 0;
    bool m_active = false;
};

class KwFrameOpener
{
public:
    KwFrameOpener() = default;
    explicit KwFrameOpener(const QByteArray &key);
    ~KwFrameOpener();
    KwFrameOpener(const KwFrameOpener &) = delete;
    KwFrameOpener &operator=(const KwFrameOpener &) = delete;

    void setKey(const QByteArray &key);
    bool isActive() const { return m_active; }
    // Opens a sealed body into `plain`; false when it is too short, carries another counter
    // than the next one, or fails authentication.
    bool open(const void *sealed, std::size_t size, QByteArray &plain);

private:
    unsigned char m_key[32] {};
    std::uint64_t m_expected = 0;
    bool m_active = false;
};
