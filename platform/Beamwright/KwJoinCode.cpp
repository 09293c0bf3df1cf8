#include "Beamwright/KwJoinCode.h"
#include <QRandomGenerator>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

QByteArray KwJoinCode::proof(const QString &code, const QByteArray &nonce)
{
    const QByteArray key = code.toUtf8();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.constData(), key.size(), reinterpret_cast<const unsigned char *>(nonce.constData()),
         size_t(nonce.size()), out, &len);
    return QByteArray(reinterpret_cast<const char *>(out), int(len)).toHex();
}

bool KwJoinCode::equal(const QByteArray &a, const QByteArray &b)
{
    if (a.size() != b.size())
        return false;
    return CRYPTO_memcmp(a.constData(), b.constData(), size_t(a.size())) == 0;
}

QByteArray KwJoinCode::randomBytes(int count)
{
    QByteArray out(count, '\0');
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(out.data()), count / 4);
    return out;
}
