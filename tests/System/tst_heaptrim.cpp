// Memory the views let go of goes back to the system. The allocator keeps the freed blocks in
// the middle of its heap for reuse; only a trim gives their pages back.
#include "System/HeapTrim.h"

#include <QFile>
#include <QtTest>

#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

using namespace nbd;

namespace {

qint64 residentBytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLongLong() * ::sysconf(_SC_PAGESIZE) : -1;
}

} // namespace

class tst_HeapTrim : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void freedHeapGoesBackOnceTrimmed()
    {
        // 128 MiB in blocks small enough to live in the heap, touched, and one block after them
        // that stays: the heap cannot simply shrink from its end once they are freed.
        constexpr std::size_t kBlock = 16 * 1024;
        constexpr int kBlocks = 8192;
        constexpr qint64 kHalf = qint64(kBlock) * kBlocks / 2;
        const qint64 before = residentBytes();
        std::vector<char *> blocks;
        for (int i = 0; i < kBlocks; ++i) {
            blocks.push_back(static_cast<char *>(std::malloc(kBlock)));
            std::memset(blocks.back(), 1, kBlock);
        }
        char *const pin = static_cast<char *>(std::malloc(64));
        std::memset(pin, 1, 64);
        for (char *block : blocks)
            std::free(block);
        const qint64 freed = residentBytes();
        QVERIFY2(freed - before > kHalf, "the freed blocks stay resident until a trim");

        // As a view asks, several times in a row.
        HeapTrim::soon();
        HeapTrim::soon();
        QTRY_VERIFY2_WITH_TIMEOUT(residentBytes() < freed - kHalf, qPrintable(QString::number(residentBytes())), 10000);
        std::free(pin);
    }
};

QTEST_GUILESS_MAIN(tst_HeapTrim)
#include "tst_heaptrim.moc"
