/*
 * Checks the status string that getRebootPendingStatus derives from registry keys on a simulated
 * Windows host. Each row lists the keys to create, at most one key whose opening is refused, and
 * the string expected back. init installs a temporary host before each row; status then creates
 * the keys, arms the refusal, makes the call and checks that the refusal was used up.
 */
#include "temporarysimhost.h"
#include "testregistry.h"

#include "util/o1util.h"
#include "vplat/codes.h"
#include "vplat/sim/simhost.h"

#include <QTemporaryDir>
#include <QTest>
#include <memory>

using namespace vplat;

namespace {

// Kept apart from the key names because the rows list paths relative to the hive, while createKey
// and the fault's path argument take the full path.
const QString kLocalMachine = QStringLiteral("HKEY_LOCAL_MACHINE\\");
const QString kRebootRequired =
    QStringLiteral("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WindowsUpdate\\Auto Update\\RebootRequired");
const QString kRebootPending =
    QStringLiteral("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Component Based Servicing\\RebootPending");
const QString kPostRebootReporting =
    QStringLiteral("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WindowsUpdate\\Auto Update\\PostRebootReporting");
const QString kRebootInProgress =
    QStringLiteral("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Component Based Servicing\\RebootInProgress");
// Does not count as a pending reboot by itself; beside one of the reboot keys it turns
// REBOOT_PENDING into REBOOT_PENDING_WITH_INSTALL.
const QString kPackagesPending =
    QStringLiteral("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Component Based Servicing\\PackagesPending");

}  // namespace

class TstRebootPending : public QObject {
    Q_OBJECT

    std::unique_ptr<TemporaryHostDir> m_dir;
    sim::SimHost m_host = sim::SimHost::open(QString());

private Q_SLOTS:
    void init()
    {
        QVERIFY(installTemporarySimHost(m_dir, m_host));
    }

    void status_data()
    {
        QTest::addColumn<QStringList>("keys");
        QTest::addColumn<QString>("lockedKey");   // exists, but denies all access
        QTest::addColumn<QString>("expected");

        QTest::newRow("none") << QStringList() << QString() << "REBOOT_NOT_PENDING";
        QTest::newRow("windows update") << QStringList{kRebootRequired} << QString() << "REBOOT_PENDING";
        QTest::newRow("servicing") << QStringList{kRebootPending} << QString() << "REBOOT_PENDING";
        QTest::newRow("post-reboot reporting") << QStringList{kPostRebootReporting} << QString() << "REBOOT_PENDING";
        QTest::newRow("in progress") << QStringList{kRebootInProgress} << QString() << "REBOOT_PENDING";
        QTest::newRow("update with packages") << QStringList{kRebootRequired, kPackagesPending} << QString()
                                              << "REBOOT_PENDING_WITH_INSTALL";
        QTest::newRow("in progress with packages") << QStringList{kRebootInProgress, kPackagesPending} << QString()
                                                   << "REBOOT_PENDING_WITH_INSTALL";
        QTest::newRow("packages alone") << QStringList{kPackagesPending} << QString() << "REBOOT_NOT_PENDING";
        // The key itself has to exist: a parent on the path to RebootRequired is not enough.
        QTest::newRow("parent of a reboot key") << QStringList{QStringLiteral(
                                                       "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WindowsUpdate")}
                                                << QString() << "REBOOT_NOT_PENDING";
        QTest::newRow("locked reboot key counts as absent")
            << QStringList{kRebootRequired} << kRebootRequired << "REBOOT_NOT_PENDING";
        // RebootPending still opens, so the answer drops from REBOOT_PENDING_WITH_INSTALL to
        // REBOOT_PENDING and not to REBOOT_NOT_PENDING.
        QTest::newRow("locked packages key counts as absent")
            << QStringList{kRebootPending, kPackagesPending} << kPackagesPending << "REBOOT_PENDING";
    }

    void status()
    {
        QFETCH(QStringList, keys);
        QFETCH(QString, lockedKey);
        QFETCH(QString, expected);
        for (const QString &key : std::as_const(keys))
            QVERIFY(m_host.registry().createKey(kLocalMachine + key));
        if (!lockedKey.isEmpty()) {
            // The fault matches on path and access together, so an open of the same key with
            // rights other than KeyAllAccess would not meet it.
            QVERIFY(m_host.faults().inject(QStringLiteral("registry"), QStringLiteral("openKey"),
                                           {{QStringLiteral("path"), kLocalMachine + lockedKey},
                                            {QStringLiteral("access"), KeyAllAccess}},
                                           ErrorAccessDenied));
        }
        QCOMPARE(getRebootPendingStatus(), expected);
        // Zero means the injected refusal was met. Without this check a locked row could pass
        // although the status call never tried that key.
        QCOMPARE(m_host.faults().pending(), 0);
    }
};

VELMORA_TEST(TstRebootPending, "rebootpending")
#include "tst_rebootpending.moc"
