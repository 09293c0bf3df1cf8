/*
 * Fills byte arrays of a requested length from the system's random generator.
 */
#include "Beamwright/KwJoinCode.h"
#include <QRandomGenerator>

QByteArray KwJoinCode::randomBytes(int count)
{
    QByteArray out(count, '\0');
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(out.data()), count / 4);
    return out;
}
