/*
 * Checks the machine facts that OsFacts gives in both host modes. In Linux mode they are held
 * against /proc/meminfo and plain bounds, since the load of a real machine can't be fixed
 * beforehand; in simulated mode they must be what the test has just set. Both tests reach OsFacts
 * through Host::instance(), so installInThisProcess() has to come first.
 */
#include "temporarysimhost.h"
#include "testregistry.h"

#include "vplat/host.h"
#include "vplat/hostconfig.h"
#include "vplat/osfacts.h"
#include "vplat/sim/simhost.h"

#include <QFile>
#include <QTest>

using namespace vplat;

namespace {

// Takes 16384 from a line such as "MemTotal:   16384 kB". The key must include the colon, or the
// number is not the first word left. The result is 0 when the file or the key is missing.
quint64 meminfoKiB(const char *key)
{
    QFile file(QStringLiteral("/proc/meminfo"));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(int(qstrlen(key))).trimmed().split(' ').first().toULongLong();
    }
    return 0;
}

}  // namespace

class TstOsFacts : public QObject {
    Q_OBJECT

    TemporaryHostDir m_dir;

private Q_SLOTS:
    void linuxModeReadsTheRealMachine()
    {
        sim::SimHost host = m_dir.createHost(QStringLiteral("linux"), HostMode::Linux);
        host.installInThisProcess();
        // Simulated values in the file do not count in Linux mode.
        QVERIFY(host.machine().setMemory(1024, 1));
        const OsFacts &os = Host::instance().os();

        QCOMPARE(os.totalPhysicalMemoryBytes(), meminfoKiB("MemTotal:") * 1024);
        const quint64 free = os.freePhysicalMemoryKiB();
        QVERIFY(free > 0 && free <= meminfoKiB("MemTotal:"));

        for (int round = 0; round < 2; ++round) {
            const QList<int> load = os.cpuLoadPercent();
            // One number for each processor package, not for each logical processor.
            QCOMPARE(load.size(), os.processorPackages());
            for (int percent : load)
                QVERIFY2(percent >= 0 && percent <= 100, qPrintable(QString::number(percent)));
        }
        QVERIFY(os.logicalProcessors() >= os.processorPackages());

        const qint64 boot = os.lastBootUtcMs();
        QVERIFY(boot > 0 && boot <= QDateTime::currentMSecsSinceEpoch());
        // The time is in milliseconds but known only to the whole second.
        QCOMPARE(boot % 1000, 0);

        // The Windows identity is the host's in both modes: a workstation by default.
        QVERIFY(os.isWorkstation());
        QCOMPARE(os.caption(), OsFacts::defaultCaption());
        QCOMPARE(os.version().major, 10);
    }

    void simulatedModeReadsTheHost()
    {
        sim::SimHost host = m_dir.createHost(QStringLiteral("sim"));
        host.installInThisProcess();
        QVERIFY(host.machine().setOs(QStringLiteral("Microsoft Windows Server 2022 Datacenter"), {10, 0, 20348}, false));
        // The load of 130 is held at 100, and setting package 1 brings a package 0 with a load of
        // 5 along: hence {5, 100} and two packages below.
        QVERIFY(host.machine().setCpuLoad(1, 130));
        // The cast comes before the shift because 16 << 30 does not fit an int.
        QVERIFY(host.machine().setMemory(quint64(16) << 30, 123456));
        QVERIFY(host.machine().setBootTime(1765530000000));

        const OsFacts &os = Host::instance().os();
        QVERIFY(!os.isWorkstation());
        QCOMPARE(os.caption(), QStringLiteral("Microsoft Windows Server 2022 Datacenter"));
        QCOMPARE(os.version().build, 20348);
        QCOMPARE(os.cpuLoadPercent(), (QList<int>{5, 100}));
        QCOMPARE(os.processorPackages(), 2);
        QCOMPARE(os.totalPhysicalMemoryBytes(), quint64(16) << 30);
        QCOMPARE(os.freePhysicalMemoryKiB(), quint64(123456));
        QCOMPARE(os.lastBootUtcMs(), qint64(1765530000000));
    }
};

VELMORA_TEST(TstOsFacts, "osfacts")
#include "tst_osfacts.moc"
