#pragma once
// Names of threads, as debuggers, `top -H`, `ps -L` and /proc/<pid>/task/*/comm show them.
// Every thread this program starts names itself when it starts (a QThread takes its
// objectName, set before start()); the name table is in doc/develop.md. The kernel keeps 15
// bytes of a name: longer names are cut there.
#include <QString>

namespace core {

// Names the calling thread.
void setCurrentThreadName(const QString &name);

// The calling thread's name as the kernel holds it.
QString currentThreadName();

// The name a pool thread takes while it runs a dispatch queue's blocks: the queue's label
// without the reverse-domain or engine prefix and the "queue" suffix, cut to 15 bytes
// ("kw.hydra.head.send.Room 2" gives "head.send.Room ").
QString threadNameForQueue(const QString &label);

} // namespace core
