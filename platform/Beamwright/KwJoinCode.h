#pragma once
// Random bytes for the join-code exchange's tokens (the session token of hello).
#include <QByteArray>

namespace KwJoinCode {
QByteArray randomBytes(int count);
}
