#pragma once
// A server's cap on its open connections: the connections it holds, oldest first; a newcomer
// past the cap closes the oldest one. Closed connections leave the list on the way. GUI or the
// server's own thread only (the sockets' thread).
#include <QPointer>
#include <QTcpSocket>
#include <algorithm>
#include <cstddef>
#include <deque>

namespace core {

inline void admitConnection(std::deque<QPointer<QTcpSocket>> &connections, QTcpSocket *socket, int most)
{
    std::erase_if(connections, [](const QPointer<QTcpSocket> &s) {
        return !s || s->state() == QAbstractSocket::UnconnectedState;
    });
    while (connections.size() >= std::size_t(std::max(1, most))) {
        QPointer<QTcpSocket> oldest = connections.front();
        connections.pop_front();
        if (oldest) {
            oldest->abort();
            oldest->deleteLater();
        }
    }
    connections.push_back(socket);
}

} // namespace core
