#include "temporarysimhost.h"
#include "testregistry.h"

#include "vplat/codes.h"
#include "vplat/directorywatch.h"
#include "vplat/sim/simhost.h"
#include "vplat/wait.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTest>

using namespace vplat;

namespace {

bool writeFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::Append) && file.write("x") == 1;
}

// The records of the watch, as "<action> <name>", up to the first that names the
// sentinel, written after the changes looked at: the kernel reports a watch's changes in
// order, so whatever they gave has come through by then.
QStringList recordsUpTo(DirectoryWatch &watch, const QString &tree, const QString &sentinel)
{
    if (!writeFile(tree + QLatin1Char('/') + sentinel))
        return {QStringLiteral("sentinel not written")};
    QStringList records;
    const Event done = Event::create(true, false);
    const QDeadlineTimer deadline(60000);
    while (!deadline.hasExpired()) {
        if (!watch.request(true, 0x5B, done, 1 << 20) || waitForOne(done, 60000) != WaitObject0)
            return records << QStringLiteral("request failed");
        for (const DirChangeRecord &record : watch.takeRecords()) {
            if (record.relativeName == sentinel)
                return records;
            records << QString::number(record.action) + QLatin1Char(' ') + record.relativeName;
        }
    }
    return records << QStringLiteral("no sentinel");
}

// The records of entries below the folder, of one action or (0) of every one.
QStringList below(const QStringList &records, const QString &folder, quint32 action = 0)
{
    QStringList found;
    for (const QString &record : records) {
        if (record.section(QLatin1Char(' '), 1).startsWith(folder + QLatin1Char('\\'))
            && (action == 0 || record.section(QLatin1Char(' '), 0, 0).toUInt() == action))
            found << record;
    }
    return found;
}

}  // namespace

// The folder watch over real folders moved into, within and out of the watched tree.
class TstDirectoryWatch : public QObject {
    Q_OBJECT

    TemporaryHostDir m_dir;

private Q_SLOTS:
    void init() { m_dir.createHost().installInThisProcess(); }

    // A folder moved out of the tree is watched no more and its listed names are
    // forgotten: a name made again under its old name is announced once, as any new one.
    void folderMovedOut()
    {
        const QString tree = m_dir.filePath(QStringLiteral("tree"));
        const QString outside = m_dir.filePath(QStringLiteral("outside"));
        QVERIFY(QDir().mkpath(tree) && QDir().mkpath(outside + QStringLiteral("/src")));
        for (int i = 0; i < 100; ++i)
            QVERIFY(writeFile(outside + QStringLiteral("/src/e%1").arg(i, 3, 10, QLatin1Char('0'))));
        DirectoryWatch watch = DirectoryWatch::open(tree);
        QVERIFY(watch.isValid());
        const int announcedBefore = watch.announcedEntryCount();

        // Moved in, it is listed; renamed inside the tree, it is watched under its new name.
        QVERIFY(QDir().rename(outside + QStringLiteral("/src"), tree + QStringLiteral("/src")));
        QStringList records = recordsUpTo(watch, tree, QStringLiteral("one.log"));
        QCOMPARE(below(records, QStringLiteral("src"), FileActionAdded).size(), 100);
        QVERIFY(QDir().rename(tree + QStringLiteral("/src"), tree + QStringLiteral("/dst")));
        QVERIFY(writeFile(tree + QStringLiteral("/dst/inside.log")));
        records = recordsUpTo(watch, tree, QStringLiteral("two.log"));
        QVERIFY2(records.contains(QStringLiteral("3 dst\\inside.log")), qPrintable(records.join(u',')));
        QCOMPARE(watch.watchedFolderCount(), 2);

        QVERIFY(QDir().rename(tree + QStringLiteral("/dst"), outside + QStringLiteral("/gone")));
        QVERIFY(writeFile(outside + QStringLiteral("/gone/later.log")));
        QVERIFY(QDir().mkpath(outside + QStringLiteral("/gone/sub")));
        records = recordsUpTo(watch, tree, QStringLiteral("three.log"));
        QVERIFY(records.contains(QStringLiteral("4 dst")));
        QCOMPARE(below(records, QStringLiteral("dst")), QStringList());
        QCOMPARE(watch.watchedFolderCount(), 1);
        QCOMPARE(watch.announcedEntryCount(), announcedBefore);

        QVERIFY(QDir().mkpath(tree + QStringLiteral("/dst")));
        QTRY_COMPARE_WITH_TIMEOUT(watch.watchedFolderCount(), 2, 60000);
        QFile again(tree + QStringLiteral("/dst/e000"));
        QVERIFY(again.open(QIODevice::WriteOnly));
        again.close();
        records = recordsUpTo(watch, tree, QStringLiteral("four.log"));
        QCOMPARE(below(records, QStringLiteral("dst")), QStringList{QStringLiteral("1 dst\\e000")});
        QCOMPARE(watch.announcedEntryCount(), announcedBefore);
    }
};

VELMORA_TEST(TstDirectoryWatch, "directorywatch")
#include "tst_directorywatch.moc"
