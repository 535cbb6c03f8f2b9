/*
 * Builds the system-information JSON through a MonitoringModule on a simulated machine and
 * compares its members with the OS facts, registry values and events set beforehand. A test
 * prepares the host, calls constructSystemInfoPayload() and reads osConfig, gpuDetails or
 * mediaExtensionInfo from the result. The tests that examine the event-log query also map programs
 * to a stub and change the time scale for their duration. The last test calls
 * performChecksAndSendAPI() repeatedly on one module, relying on the status and the change count
 * the module keeps between calls.
 */
#include "logcapture.h"
#include "monitoringmodule.h"
#include "testregistry.h"

#include "common/commonfuncs.h"
#include "datacollection/datacollection.h"
#include "resourceusage/gpuperfmonitor.h"

#include "vplat/codes.h"
#include "vplat/host.h"
#include "vplat/journal.h"
#include "vplat/sim/simhost.h"
#include "vplat/timescale.h"
#include "vplat/wmi.h"

#include <QDateTime>
#include <QJsonArray>
#include <QLocale>
#include <QJsonObject>
#include <QTest>

#include <memory>

namespace {

const QString kPayloadCurrentVersion = QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion");
const QString kPayloadUninstall =
    QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall");
// The mere existence of this key makes the status REBOOT_PENDING; the tests create and delete it
// without putting values in it.
const QString kPayloadRebootRequired = QStringLiteral(
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WindowsUpdate\\Auto Update\\RebootRequired");
const QString kPayloadPackagesPending = QStringLiteral(
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Component Based Servicing\\PackagesPending");

// The event-log query's bound, scaled well above a stand-in's start under the sanitizers
// while a test runs real queries.
class PayloadQueryBound {
public:
    // The old scale is saved in the initializer list, before the body overwrites it.
    PayloadQueryBound()
        : m_before(vplat::timeScale())
    {
        vplat::setTimeScale(0.5);
    }
    // Restoring in the destructor also covers a failed QCOMPARE, which returns from the test
    // early; the time scale would otherwise leak into later tests.
    ~PayloadQueryBound() { vplat::setTimeScale(m_before); }

private:
    double m_before;
};

// Makes two inherited members public for the tests. The using declarations compile only while both
// are at least protected in VMAgentModule.
class PayloadModule : public MonitoringModule {
public:
    using VMAgentModule::m_gpuPerfMonitor;
    using VMAgentModule::m_lastRebootStatus;
};

}  // namespace

// The system-information payload of the virtual desktop over a simulated machine, and the
// reboot-status check that the registry monitor leads to.
class TstSystemInfoPayload : public QObject {
    Q_OBJECT

    std::unique_ptr<ModuleHost> m_host;
    // Declared after m_host, so that implicit destruction, like cleanup(), destroys the module
    // before the host it runs on.
    std::unique_ptr<PayloadModule> m_module;

    // Fixes the version at 10.0 and the workstation flag at false, so only the caption and the
    // build vary between tests.
    bool setVersion(const QString &caption, int build)
    {
        return m_host->host().machine().setOs(caption, vplat::OsFacts::Version{10, 0, build}, false);
    }

private Q_SLOTS:
    // Builds a new host and module for each data row, so the module's remembered status and
    // counters start over. The host comes first because the module is constructed on top of it.
    void init()
    {
        m_host = std::make_unique<ModuleHost>();
        QVERIFY(m_host->isValid());
        m_module = std::make_unique<PayloadModule>();
    }

    void cleanup()
    {
        // The module goes first, while its host still exists.
        m_module.reset();
        m_host.reset();
    }

    // The revision is joined to the version with a dot: build 20348 and UBR 2031 give
    // 10.0.20348.2031. A missing value and an empty text both give the bare version, with no
    // trailing dot.
    void osVersion_data()
    {
        QTest::addColumn<QVariant>("ubr");   // invalid: no value
        QTest::addColumn<QString>("expected");
        QTest::newRow("with the revision") << QVariant(2031) << "10.0.20348.2031";
        QTest::newRow("without the revision") << QVariant() << "10.0.20348";
        QTest::newRow("empty revision text") << QVariant(QString()) << "10.0.20348";
    }

    void osVersion()
    {
        QFETCH(QVariant, ubr);
        QFETCH(QString, expected);
        QVERIFY(setVersion(QStringLiteral("Microsoft Windows Server 2022 Datacenter"), 20348));
        if (ubr.isValid()) {
            // The variant's type selects the registry type: an int is stored as a DWORD, the empty
            // text as a string value.
            const vplat::RegValue value = ubr.typeId() == QMetaType::Int
                                              ? vplat::RegValue{vplat::RegDword, quint32(ubr.toInt())}
                                              : vplat::RegValue{vplat::RegSz, ubr.toString()};
            QVERIFY(m_host->host().registry().setValue(kPayloadCurrentVersion, QStringLiteral("UBR"), value));
        }
        QJsonObject payload;
        m_module->constructSystemInfoPayload(payload);
        const QJsonObject osConfig = payload.value(QStringLiteral("osConfig")).toObject();
        QCOMPARE(osConfig.value(QStringLiteral("osVersion")).toString(), expected);
    }

    // Every member, from the machine, the registry, the GPU monitor and the module.
    void wholePayload()
    {
        QVERIFY(setVersion(QStringLiteral("Microsoft Windows 11 Enterprise multi-session"), 22631));
        // QDateTime takes the date and time as local time. Setting and comparing milliseconds
        // since the epoch makes the check independent of the machine's time zone.
        const qint64 boot = QDateTime(QDate(2024, 3, 1), QTime(7, 15, 30)).toMSecsSinceEpoch();
        QVERIFY(m_host->host().machine().setBootTime(boot));
        QVERIFY(m_host->host().registry().createKey(kPayloadRebootRequired));
        // The subkey name is arbitrary; the entry is recognized by its DisplayName, and
        // DisplayVersion supplies the version in the payload.
        QVERIFY(m_host->host().registry().setValue(kPayloadUninstall + QStringLiteral("\\{B1E2}"),
                                                   QStringLiteral("DisplayName"),
                                                   vplat::RegValue{vplat::RegSz, QStringLiteral("Velmora Media Extension")}));
        QVERIFY(m_host->host().registry().setValue(kPayloadUninstall + QStringLiteral("\\{B1E2}"),
                                                   QStringLiteral("DisplayVersion"),
                                                   vplat::RegValue{vplat::RegSz, QStringLiteral("2.4.118")}));
        GPUPerfMonitor monitor;
        monitor.setGPUInfo(1, QStringLiteral("NVIDIA A10"), QStringLiteral("31.0.15.3598"));
        // The module gets a plain pointer to a local object and does not own it.
        m_module->m_gpuPerfMonitor = &monitor;
        m_module->m_lastUpdateReason = QStringLiteral("IP_ADDRESS_CHANGE");

        QJsonObject payload;
        m_module->constructSystemInfoPayload(payload);
        // Cleared before the first comparison, because a failing QCOMPARE returns at once and
        // would leave the module pointing at a destroyed monitor.
        m_module->m_gpuPerfMonitor = nullptr;

        QCOMPARE(payload.value(QStringLiteral("agentVersion")).toString(), getAgentVersion());
        QCOMPARE(payload.value(QStringLiteral("updateVmInfoReason")).toString(), QStringLiteral("IP_ADDRESS_CHANGE"));
        const QJsonObject osConfig = payload.value(QStringLiteral("osConfig")).toObject();
        QCOMPARE(osConfig.value(QStringLiteral("osDescription")).toString(),
                 QStringLiteral("Microsoft Windows 11 Enterprise multi-session"));
        QCOMPARE(osConfig.value(QStringLiteral("osLastBootUpTimeStamp")).toInteger(), boot);
        // Only the type is checked, since this test sets up neither the stub nor an event for the
        // shutdown query.
        QVERIFY(osConfig.value(QStringLiteral("osShutdownGraceful")).isBool());
        QCOMPARE(osConfig.value(QStringLiteral("rebootStatus")).toString(), QStringLiteral("REBOOT_PENDING"));
        // The whole object is compared, so an additional key would fail as well; the GPU count
        // given to the monitor does not appear here.
        QCOMPARE(payload.value(QStringLiteral("gpuDetails")).toObject(),
                 (QJsonObject{{"gpuDriverVersion", "31.0.15.3598"}, {"gpuProductName", "NVIDIA A10"}}));
        QCOMPARE(payload.value(QStringLiteral("mediaExtensionInfo")).toObject(), (QJsonObject{{"version", "2.4.118"}}));
    }

    // A failed WMI connection: empty texts and 0, every key still there; no GPU, no plugin.
    void withoutWmi()
    {
        // A hundred failures are meant to outlast every connection attempt made while one payload
        // is built.
        QVERIFY(m_host->host().faults().inject(QStringLiteral("wmi"), QStringLiteral("connectServer"), {},
                                               vplat::HrWbemInvalidNamespace, 100));
        QJsonObject payload;
        m_module->constructSystemInfoPayload(payload);
        const QJsonObject osConfig = payload.value(QStringLiteral("osConfig")).toObject();
        // Comparing QJsonValue objects, not converted strings, also proves that the key exists: a
        // missing key yields an undefined value, which differs from an empty string, whereas
        // toString() would give empty text for both.
        QCOMPARE(osConfig.value(QStringLiteral("osDescription")), QJsonValue(QString()));
        QCOMPARE(osConfig.value(QStringLiteral("osLastBootUpTimeStamp")), QJsonValue(0));
        QCOMPARE(osConfig.value(QStringLiteral("osVersion")), QJsonValue(QString()));
        // The reboot status comes from the registry, so it keeps a definite value when WMI is
        // down.
        QCOMPARE(osConfig.value(QStringLiteral("rebootStatus")).toString(), QStringLiteral("REBOOT_NOT_PENDING"));
        QVERIFY(osConfig.contains(QStringLiteral("osShutdownGraceful")));
        QCOMPARE(payload.value(QStringLiteral("gpuDetails")).toObject(),
                 (QJsonObject{{"gpuDriverVersion", ""}, {"gpuProductName", ""}}));
        QCOMPARE(payload.value(QStringLiteral("mediaExtensionInfo")).toObject(), (QJsonObject{{"version", ""}}));
    }

    // The display name must match exactly, including case.
    void pluginEntry_data()
    {
        QTest::addColumn<QString>("displayName");
        QTest::addColumn<bool>("matches");
        QTest::newRow("the plugin") << "Velmora Media Extension" << true;
        QTest::newRow("other case") << "velmora media extension" << false;
        QTest::newRow("another product") << "Velmora Agent" << false;
    }

    void pluginEntry()
    {
        QFETCH(QString, displayName);
        QFETCH(bool, matches);
        const QString entry = kPayloadUninstall + QStringLiteral("\\{0C41}");
        QVERIFY(m_host->host().registry().setValue(entry, QStringLiteral("DisplayName"),
                                                   vplat::RegValue{vplat::RegSz, displayName}));
        QVERIFY(m_host->host().registry().setValue(entry, QStringLiteral("DisplayVersion"),
                                                   vplat::RegValue{vplat::RegSz, QStringLiteral("2.5.0")}));
        QVERIFY(m_host->host().registry().setValue(entry, QStringLiteral("InstallLocation"),
                                                   vplat::RegValue{vplat::RegSz, QStringLiteral("C:\\Program Files\\BRTL\\")}));
        // Preloaded so that a name that does not match can be seen to leave both outputs alone. On
        // a match the location is returned as stored, with its trailing backslash.
        QString version = QStringLiteral("before");
        QString location = QStringLiteral("before");
        m_module->getInstalledBRTLPluginInfo(version, location);
        QCOMPARE(version, matches ? QStringLiteral("2.5.0") : QStringLiteral("before"));
        QCOMPARE(location, matches ? QStringLiteral("C:\\Program Files\\BRTL\\") : QStringLiteral("before"));
    }

    // The System log's unclean-shutdown events, before and after the machine's boot.
    void shutdownGraceful_data()
    {
        QTest::addColumn<qint64>("afterBootMs");   // when the 6008 was written; 0 for none
        QTest::addColumn<bool>("graceful");
        // The event is placed relative to the boot time: 5000 ms after it makes the shutdown
        // ungraceful, while 5000 ms before it belongs to an earlier session and is ignored.
        QTest::newRow("an unclean-shutdown event since the boot") << qint64(5000) << false;
        QTest::newRow("one before the boot") << qint64(-5000) << true;
        QTest::newRow("no event") << qint64(0) << true;
    }

    void shutdownGraceful()
    {
        QFETCH(qint64, afterBootMs);
        QFETCH(bool, graceful);
        QVERIFY(m_host->mapProgramsToStub());
        const qint64 boot = QDateTime(QDate(2024, 3, 1), QTime(7, 15, 30)).toMSecsSinceEpoch();
        QVERIFY(m_host->host().machine().setBootTime(boot));
        // Zero means that no event is written, so this table cannot express an event at the exact
        // moment of boot.
        if (afterBootMs != 0)
            QVERIFY(m_host->host().eventLog().add(m_host->host().eventLog().unexpectedShutdown6008(boot + afterBootMs)));
        // Must be alive while the payload is built, because the query runs inside that call.
        const PayloadQueryBound bound;
        QJsonObject payload;
        m_module->constructSystemInfoPayload(payload);
        QCOMPARE(payload.value(QStringLiteral("osConfig")).toObject().value(QStringLiteral("osShutdownGraceful")),
                 QJsonValue(graceful));
    }

    // The query reads the boot time as one fixed local-time text, whatever the locale.
    void bootTextUnderLocales()
    {
        QVERIFY(m_host->mapProgramsToStub());
        // The single-digit minute and second show the zero padding: 21:5:9 has to appear as
        // 21:05:09.
        const qint64 boot = QDateTime(QDate(2024, 11, 3), QTime(21, 5, 9)).toMSecsSinceEpoch();
        QVERIFY(m_host->host().machine().setBootTime(boot));
        const QString expected = QStringLiteral("(Get-Date -Date '2024-11-03T21:05:09')");
        // A default-constructed QLocale is a copy of the current default, kept so that it can be
        // put back.
        const QLocale before;
        const PayloadQueryBound bound;
        // These locales differ in date order and, for ar_EG, in native digits, so text formatted
        // through the default locale would not match the expected one.
        for (const char *name : {"de_DE", "ja_JP", "ar_EG"}) {
            QLocale::setDefault(QLocale(QLatin1String(name)));
            QJsonObject payload;
            m_module->constructSystemInfoPayload(payload);
        }
        // Restored before any check, because a failed check leaves the function and later tests
        // would run under ar_EG.
        QLocale::setDefault(before);
        QStringList queries;
        // Each payload starts one process, whose first argument holds the query text.
        for (const QJsonObject &start : vplat::Host::instance().journal().entries(QStringLiteral("processes")))
            queries << start.value(QStringLiteral("arguments")).toArray().first().toString();
        // Three locales must give three queries. Without this check an empty list would pass the
        // loop below unnoticed.
        QCOMPARE(queries.size(), 3);
        for (const QString &query : queries)
            QVERIFY2(query.contains(expected), qPrintable(query));
    }

    // Twelve flips of the status: ten reports, then none; a change that leaves the status
    // as it was is not one.
    void rebootStatusReports()
    {
        LogCapture log;
        const QString line = QStringLiteral("detected change in reboot status....will report systemInfo");
        // Sets the baseline: the first check on a machine with nothing pending does not count as a
        // change.
        m_module->performChecksAndSendAPI();
        QCOMPARE(m_module->rebootStatusChangeCount(), 0);

        // PackagesPending alone is no pending reboot.
        QVERIFY(m_host->host().registry().createKey(kPayloadPackagesPending));
        m_module->performChecksAndSendAPI();
        QCOMPARE(m_module->rebootStatusChangeCount(), 0);
        // Removed again so that RebootRequired is the only key that varies in the loop.
        QVERIFY(m_host->host().registry().deleteTree(kPayloadPackagesPending));

        // Odd flips create the key and even ones delete it, so each pass really changes the
        // status. Flip 1 gives a count of 1 and flip 10 a count of 10; flips 11 and 12 leave it at
        // 10.
        for (int flip = 1; flip <= 12; ++flip) {
            if (flip % 2)
                QVERIFY(m_host->host().registry().createKey(kPayloadRebootRequired));
            else
                QVERIFY(m_host->host().registry().deleteTree(kPayloadRebootRequired));
            m_module->performChecksAndSendAPI();
            QCOMPARE(m_module->rebootStatusChangeCount(), qMin(flip, 10));
        }
        // The capture spans all fourteen checks, so this also shows that the two before the loop
        // logged no change.
        QCOMPARE(log.count(line), 10);
        // The status after the tenth flip stays the one last reported.
        QCOMPARE(m_module->m_lastRebootStatus, QStringLiteral("REBOOT_NOT_PENDING"));
        // The reason is set by the status check itself; it is the same field that the payload
        // carries as updateVmInfoReason.
        QCOMPARE(m_module->m_lastUpdateReason, QStringLiteral("REBOOT_STATUS_CHANGE"));
    }
};

VELMORA_TEST(TstSystemInfoPayload, "systeminfopayload")
#include "tst_systeminfopayload.moc"
