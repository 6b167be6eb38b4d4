/*
 * Lists the live child processes of a pid that run a given command, read from each entry's stat
 * file under the Linux /proc directory.
 */
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QString>
#include <QStringList>

namespace nbd::test {

// The pids of the running processes whose parent is `pid` and whose command name is `name`.
inline QList<qint64> childPids(qint64 pid, const QString &name)
{
    QList<qint64> pids;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        QFile stat(QStringLiteral("/proc/") + entry + QStringLiteral("/stat"));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        const qsizetype open = line.indexOf('(');
        // The last ')' is used because a command name may itself contain ')' or spaces.
        const qsizetype close = line.lastIndexOf(')');
        // Skipping ") " leaves the state as field 0 and the parent pid as field 1.
        const QList<QByteArray> rest = line.mid(close + 2).split(' ');
        // Zombies (state Z) are left out.
        if (open > 0 && close > open && rest.size() > 1 && rest.at(0) != "Z" && rest.at(1).toLongLong() == pid
            && QString::fromUtf8(line.mid(open + 1, close - open - 1)) == name)
            pids << entry.toLongLong();
    }
    return pids;
}

} // namespace nbd::test
