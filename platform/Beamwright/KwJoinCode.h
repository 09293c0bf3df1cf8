#pragma once
// The join-code proof: HMAC-SHA256 of the receiver's nonce keyed with the code, as 64 lower-case
// hex digits. The code itself never leaves the sender.
#include <QByteArray>
#include <QString>

namespace KwJoinCode {
QByteArray proof(const QString &code, const QByteArray &nonce);
// Constant-time comparison of two proofs.
bool equal(const QByteArray &a, const QByteArray &b);
QByteArray randomBytes(int count);
}
