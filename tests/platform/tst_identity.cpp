/*
 * Checks which computer name each format yields, in Linux mode and in simulated mode, and how the
 * size and error protocol of computerNameEx() behaves. Each test creates a host under the shared
 * temporary folder and installs it before asking Host::instance() for names; changes made through
 * the SimHost then show in those answers. The nameEx() helper hides the two-call protocol where
 * only the name matters, while sizeProbeAndFailures() goes through it step by step.
 */
#include "temporarysimhost.h"
#include "testregistry.h"

#include "vplat/host.h"
#include "vplat/codes.h"
#include "vplat/computeridentity.h"
#include "vplat/errors.h"
#include "vplat/faults.h"
#include "vplat/hostconfig.h"
#include "vplat/sim/simhost.h"

#include <QSysInfo>
#include <QTest>

using namespace vplat;

namespace {

// Asks with size 0 to learn the length needed, then asks again with the size the first call
// stored. Any result other than ErrorMoreData ends it after one call, and the last code goes to
// result if the caller wants it.
QString nameEx(int format, Win32Error *result = nullptr)
{
    quint32 size = 0;
    QString name;
    Win32Error rc = Host::instance().identity().computerNameEx(format, &name, &size);
    if (rc == ErrorMoreData)
        rc = Host::instance().identity().computerNameEx(format, &name, &size);
    if (result)
        *result = rc;
    return name;
}

}  // namespace

class TstIdentity : public QObject {
    Q_OBJECT

    TemporaryHostDir m_dir;

private Q_SLOTS:
    void linuxModeUsesTheRealHostName()
    {
        sim::SimHost host = m_dir.createHost(QStringLiteral("linux"), HostMode::Linux);
        host.installInThisProcess();
        // Keeps the part before the first dot, since a machine may report a full name:
        // "vm.corp.example" gives "vm".
        const QString real = QSysInfo::machineHostName().section(QLatin1Char('.'), 0, 0);
        QVERIFY(!real.isEmpty());
        QString netbios;
        QVERIFY(Host::instance().identity().netbiosName(&netbios));
        // A NetBIOS name holds at most 15 characters and is in upper case, so a longer real name
        // is cut before comparing.
        QCOMPARE(netbios, real.left(15).toUpper());
        QCOMPARE(nameEx(ComputerNameDnsHostname), real);

        // A simulated name does not rename the real machine; the DNS suffix (the domain of
        // a join) applies in both modes.
        QVERIFY(host.machine().setHostName(QStringLiteral("other"), QStringLiteral("corp.example")));
        QCOMPARE(nameEx(ComputerNameDnsFullyQualified), real + QStringLiteral(".corp.example"));
        QCOMPARE(nameEx(ComputerNamePhysicalDnsDomain), QStringLiteral("corp.example"));
    }

    void simulatedNames_data()
    {
        QTest::addColumn<QString>("hostName");
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<int>("format");
        QTest::addColumn<QString>("expected");

        const QString longName = QStringLiteral("desktop-7q2-long-name");
        // The name has 21 characters; the first 15, "desktop-7q2-lon", in upper case give the
        // expected value.
        QTest::newRow("netbios: upper case, 15 characters") << longName << "corp.example" << ComputerNameNetBios
                                                            << "DESKTOP-7Q2-LON";
        QTest::newRow("dns host name keeps its case") << longName << "corp.example" << ComputerNameDnsHostname
                                                      << longName;
        QTest::newRow("dns domain") << longName << "corp.example" << ComputerNameDnsDomain << "corp.example";
        QTest::newRow("fully qualified") << longName << "corp.example" << ComputerNameDnsFullyQualified
                                         << longName + ".corp.example";
        // With an empty suffix no dot may be left at the end: the answer is "VM01", not "VM01.".
        QTest::newRow("fully qualified without a domain") << "VM01" << "" << ComputerNamePhysicalDnsFullyQualified
                                                          << "VM01";
    }

    void simulatedNames()
    {
        QFETCH(QString, hostName);
        QFETCH(QString, suffix);
        QFETCH(int, format);
        QFETCH(QString, expected);
        sim::SimHost host = m_dir.createHost(QStringLiteral("sim"));
        host.installInThisProcess();
        // Every row sets both name and suffix, so no row depends on what an earlier one left.
        QVERIFY(host.machine().setHostName(hostName, suffix));
        // Starts from a code other than success, so the last check needs a value that nameEx()
        // really stored.
        Win32Error rc = ErrorInvalidData;
        QCOMPARE(nameEx(format, &rc), expected);
        QCOMPARE(rc, ErrorSuccess);
    }

    void sizeProbeAndFailures()
    {
        sim::SimHost host = m_dir.createHost(QStringLiteral("probe"));
        host.installInThisProcess();
        QVERIFY(host.machine().setHostName(QStringLiteral("vm01"), QStringLiteral("corp.example")));
        // This reference is kept for the whole test and must follow the later changes made through
        // the host.
        ComputerIdentity &identity = Host::instance().identity();

        QString name = QStringLiteral("unchanged");
        quint32 size = 0;
        setLastError(0);
        // The code is both returned and set as the last error, and a name that does not fit leaves
        // the caller's string alone.
        QCOMPARE(identity.computerNameEx(ComputerNameDnsFullyQualified, &name, &size), ErrorMoreData);
        QCOMPARE(lastError(), ErrorMoreData);
        QCOMPARE(size, quint32(18));   // "vm01.corp.example" and its terminating null
        QCOMPARE(name, QStringLiteral("unchanged"));
        // 17 has room for the characters but not for the terminating null, so it is still too
        // small. The failed call raises size again, which is why the next call succeeds without
        // setting it.
        size = 17;
        QCOMPARE(identity.computerNameEx(ComputerNameDnsFullyQualified, &name, &size), ErrorMoreData);
        QCOMPARE(identity.computerNameEx(ComputerNameDnsFullyQualified, &name, &size), ErrorSuccess);
        QCOMPARE(name, QStringLiteral("vm01.corp.example"));
        // On success size is the length without the null, 17, where the probe reported 18.
        QCOMPARE(size, quint32(17));

        QCOMPARE(identity.computerNameEx(8, &name, &size), ErrorInvalidParameter);
        QVERIFY(host.faults().inject(QStringLiteral("identity"), QStringLiteral("computerNameEx"),
                                     {{QStringLiteral("format"), ComputerNameDnsFullyQualified}}, ErrorNotEnoughMemory));
        // The fault names another format, so this call passes and leaves it pending; the 17 left
        // in size is ample for "vm01".
        QCOMPARE(identity.computerNameEx(ComputerNameDnsHostname, &name, &size), ErrorSuccess);
        // The preceding success left size at 4, too small for this name, yet the answer is the
        // injected code and not ErrorMoreData: the fault comes before the size check.
        QCOMPARE(identity.computerNameEx(ComputerNameDnsFullyQualified, &name, &size), ErrorNotEnoughMemory);
        QCOMPARE(lastError(), ErrorNotEnoughMemory);

        // Without a simulated name the machine answers with the real one.
        QVERIFY(host.apply({{QStringLiteral("machine"), QJsonObject{{QStringLiteral("identity"), QJsonValue::Null}}}}));
        QVERIFY(identity.netbiosName(&name));
        // The expected value is formed as in the Linux mode test: first label, at most 15
        // characters, upper case.
        QCOMPARE(name, QSysInfo::machineHostName().section(QLatin1Char('.'), 0, 0).left(15).toUpper());
    }
};

VELMORA_TEST(TstIdentity, "identity")
#include "tst_identity.moc"
