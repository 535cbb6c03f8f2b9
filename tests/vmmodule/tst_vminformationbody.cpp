/*
 * Puts facts into a simulated host or into the module on it, forms an information request body
 * there and compares the resulting JSON with what those facts should give. The certificate, WMI
 * and registry facts go into the host, the GPU monitor and the update reason into the module, and
 * the body is formed only afterwards. Host and module are made anew for each test row, so no key,
 * certificate or reason carries over. Where a body extends a base request, the expected key list
 * is built from the base body formed on the same module, so the tests pin the difference and not
 * the base content.
 */
#include "modulefixture.h"

#include "logcapture.h"
#include "testregistry.h"

#include "controlcomm/agentapiupdateinformationrequest.h"
#include "controlcomm/vmagentapiupdateinformationrequest.h"
#include "controlcomm/vmagentapiupdatetemplateinforequest.h"
#include "devcontrolca.h"
#include "resourceusage/gpuperfmonitor.h"

#include "vplat/certificatestores.h"
#include "vplat/host.h"
#include "vplat/registry.h"
#include "vplat/wmi.h"

#include <QJsonObject>
#include <QTest>

#include <memory>

using vplat::CertificateStores;

namespace {

// Must match the namespace that the body's WMI query uses; rows set under another one would look
// like a machine without a listener.
const QString kBodyTerminalServices = QStringLiteral("root\\cimv2\\TerminalServices");
const QString kBodyRemoteDesktop = QStringLiteral("Remote Desktop");
// The tests create these two keys without writing values to them, so existence alone has to count
// as a pending reboot. Each key has its own test, which shows that either one is enough.
const QString kRebootPendingKey = QStringLiteral(
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Component Based Servicing\\RebootPending");
const QString kRebootRequiredKey = QStringLiteral(
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WindowsUpdate\\Auto Update\\RebootRequired");
const QStringList kGpuKeys{"gpuCount", "gpuProductName", "gpuDriverVersion"};
// The first three come from the WMI row alone. The last two need the certificate itself, which is
// why the table expects them only when the machine store holds it.
const QStringList kCertKeys{"certName", "certThumbPrint", "certType", "certThumbPrintSHA256", "certContentBase64"};

// The module with the GPU monitor a started monitoring would have.
class InfoModule : public VMAgentModule {
public:
    using VMAgentModule::m_gpuPerfMonitor;
    using VMAgentModule::VMAgentModule;
};

// Bits, joined with | in the table and tested with & in the test; the rows cast them to int
// because the column has that type.
enum Store { NoStore = 0, MachineStore = 1, AccountStore = 2 };

}  // namespace

// The virtual-desktop information and template-information bodies, formed on a module
// over a simulated host: GPU, listener certificate, reboot status and update reason.
class TstVMInformationBody : public QObject {
    Q_OBJECT

    std::unique_ptr<ModuleHost> m_host;
    // Declared after the host, so that it is also destroyed before the host if cleanup() has not
    // reset it.
    std::unique_ptr<InfoModule> m_module;

private Q_SLOTS:
    void init()
    {
        // The host has to stand before the module is constructed, so that whatever the module
        // reads while it starts comes from the simulation.
        m_host = std::make_unique<ModuleHost>();
        QVERIFY(m_host->isValid());
        m_module = std::make_unique<InfoModule>();
    }

    void cleanup()
    {
        // The reverse of init(): the module goes while its host is still there.
        m_module.reset();
        m_host.reset();
    }

    void gpuKeys_data()
    {
        QTest::addColumn<int>("gpuCount");   // -1: no monitor (monitoring not started)
        QTest::newRow("monitoring not started") << -1;
        QTest::newRow("no GPU detected") << 0;
        QTest::newRow("two GPUs") << 2;
    }

    void gpuKeys()
    {
        QFETCH(int, gpuCount);
        GPUPerfMonitor monitor;
        // A count of 0 still sets a product name and a driver version, so that row shows that the
        // count decides and not the texts. With -1 the module's pointer is left as the constructor
        // made it.
        if (gpuCount >= 0) {
            monitor.setGPUInfo(gpuCount, QStringLiteral("NVIDIA A10"), QStringLiteral("31.0.15.3598"));
            m_module->m_gpuPerfMonitor = &monitor;
        }
        const QJsonObject body = VMAgentAPIUpdateInformationRequest(m_module.get()).formRequest();
        // The monitor is a local of this test, and a failing check below returns at once; the
        // pointer is therefore cleared before the first check.
        m_module->m_gpuPerfMonitor = nullptr;

        if (gpuCount > 0) {
            // toInt() gives 0 for text, so a count sent as "2" would show up only as a wrong
            // number; this check names the type as the cause.
            QVERIFY(body.value("gpuCount").isDouble());
            QCOMPARE(body.value("gpuCount").toInt(), gpuCount);
            QCOMPARE(body.value("gpuProductName").toString(), QStringLiteral("NVIDIA A10"));
            QCOMPARE(body.value("gpuDriverVersion").toString(), QStringLiteral("31.0.15.3598"));
        } else {
            for (const QString &key : kGpuKeys)
                QVERIFY2(!body.contains(key), qPrintable(key));
        }
    }

    void certificateKeys_data()
    {
        QTest::addColumn<bool>("listener");
        QTest::addColumn<int>("stores");
        QTest::addColumn<QStringList>("present");

        // A copy in the account store adds nothing: "account store only" expects the same three
        // keys as "in no store".
        QTest::newRow("in both stores") << true << int(MachineStore | AccountStore) << kCertKeys;
        QTest::newRow("machine store only") << true << int(MachineStore) << kCertKeys;
        QTest::newRow("account store only")
            << true << int(AccountStore) << QStringList{"certName", "certThumbPrint", "certType"};
        QTest::newRow("in no store") << true << int(NoStore) << QStringList{"certName", "certThumbPrint", "certType"};
        QTest::newRow("no listener") << false << int(MachineStore | AccountStore) << QStringList{};
    }

    // The keys follow what the WMI class and the stores hold.
    void certificateKeys()
    {
        QFETCH(bool, listener);
        QFETCH(int, stores);
        QFETCH(QStringList, present);

        devcontrol::DevControlCa ca;
        QString error;
        QVERIFY2(ca.loadOrCreate(QString(), &error), qPrintable(error));
        const QByteArray der = ca.certificate().toDer();
        // The comparison is exact, so the case of the hex digits matters; this same text goes into
        // the WMI row and is expected back in certThumbPrint.
        const QString sha1 = QString::fromLatin1(CertificateStores::sha1(der).toHex().toUpper());
        const CertificateStores certificates = vplat::Host::instance().certificates();
        if (stores & MachineStore)
            QVERIFY(!certificates.add(CertificateStores::LocalMachine, kBodyRemoteDesktop, der).isEmpty());
        if (stores & AccountStore)
            QVERIFY(!certificates.add(CertificateStores::CurrentUser, kBodyRemoteDesktop, der).isEmpty());
        // Without a listener the list stays empty while both stores hold the certificate, which
        // shows that a stored certificate alone brings no keys. The hash type goes in as the
        // number 2 and has to come out as the text "2".
        QList<QVariantMap> rows;
        if (listener)
            rows << QVariantMap{{"TerminalName", "RDP-Tcp"},
                                {"CertificateName", "vm-01.example.test"},
                                {"SSLCertificateSHA1Hash", sha1},
                                {"SSLCertificateSHA1HashType", 2}};
        QVERIFY(m_host->host().wmi().setInstances(kBodyTerminalServices, QStringLiteral("Win32_TSGeneralSetting"), rows));

        const QJsonObject body = VMAgentAPIUpdateInformationRequest(m_module.get()).formRequest();

        for (const QString &key : kCertKeys) {
            // Compares presence in both directions: for "machine store only" a missing
            // certContentBase64 fails, and for "account store only" the same key fails when it is
            // there.
            QVERIFY2(body.contains(key) == present.contains(key), qPrintable(key));
            if (body.contains(key))
                QVERIFY2(body.value(key).isString(), qPrintable(key));
        }
        if (!listener)
            return;
        QCOMPARE(body.value("certName").toString(), QStringLiteral("vm-01.example.test"));
        QCOMPARE(body.value("certThumbPrint").toString(), sha1);
        QCOMPARE(body.value("certType").toString(), QStringLiteral("2"));
        // The WMI row carries only the SHA-1 hash, so this value can be checked only against the
        // certificate's own bytes.
        if (present.contains("certThumbPrintSHA256"))
            QCOMPARE(body.value("certThumbPrintSHA256").toString(),
                     QString::fromLatin1(CertificateStores::sha256(der).toHex().toUpper()));
        if (present.contains("certContentBase64"))
            QCOMPARE(QByteArray::fromBase64(body.value("certContentBase64").toString().toLatin1()), der);
    }

    // The reboot status is sent; the reason is the same in the base and the virtual-desktop
    // body, and nothing else is added.
    void rebootStatusAndReason()
    {
        QCOMPARE(m_module->lastRebootStatus(), QStringLiteral("REBOOT_NOT_PENDING"));
        // Created after the module was built, so the pending status can get into the body only
        // through a later look at the registry.
        QVERIFY(m_host->host().registry().createKey(kRebootPendingKey));
        m_module->setLastUpdateReason(QStringLiteral("VM_REBOOT"));

        LogCapture log;
        const QJsonObject body = VMAgentAPIUpdateInformationRequest(m_module.get()).formRequest();
        QVERIFY(log.contains(QStringLiteral("VMAgentAPIUpdateInformationRequest::formRequest")));
        QCOMPARE(body.value("agentAPIType").toString(), QStringLiteral("AgentAPIUpdateInformation"));
        QCOMPARE(body.value("rebootStatus").toString(), QStringLiteral("REBOOT_PENDING"));
        QVERIFY(body.value("localMachineSettings").toObject().contains("remoteAssistanceSetupStatus"));
        QCOMPARE(body.value("updateVmInfoReason").toString(), QStringLiteral("VM_REBOOT"));
        // Formed second on the same module: the reason is still there, so forming a body does not
        // use it up.
        const QJsonObject base = AgentAPIUpdateInformationRequest(m_module.get()).formRequest();
        QCOMPARE(base.value("updateVmInfoReason").toString(), QStringLiteral("VM_REBOOT"));
        // Without GPU and listener, the base body plus exactly these two.
        QStringList expected = base.keys();
        expected << QStringLiteral("localMachineSettings") << QStringLiteral("rebootStatus");
        // QJsonObject::keys() returns its keys sorted; without this the two appended names would
        // stand at the end and the lists would differ.
        expected.sort();
        QCOMPARE(body.keys(), expected);
    }

    // A pending reboot that an address report carried first still brings its own report
    // of the change: only the check moves the status it compares with.
    void rebootStatusAfterAnotherReport()
    {
        QVERIFY(m_host->host().registry().createKey(kRebootRequiredKey));
        m_module->setLastUpdateReason(QStringLiteral("IP_ADDRESS_CHANGE"));
        const QJsonObject body = VMAgentAPIUpdateInformationRequest(m_module.get()).formRequest();
        QCOMPARE(body.value("rebootStatus").toString(), QStringLiteral("REBOOT_PENDING"));
        QCOMPARE(body.value("updateVmInfoReason").toString(), QStringLiteral("IP_ADDRESS_CHANGE"));

        // Had forming the body moved the stored status, this check would compare pending with
        // pending: the count would stay 0 and the reason IP_ADDRESS_CHANGE.
        m_module->performChecksAndSendAPI();
        QCOMPARE(m_module->rebootStatusChangeCount(), 1);
        QCOMPARE(m_module->lastRebootStatus(), QStringLiteral("REBOOT_PENDING"));
        QCOMPARE(m_module->lastUpdateReason(), QStringLiteral("REBOOT_STATUS_CHANGE"));
    }

    // The template body adds localMachineSettings to its base and nothing more, so a rebootStatus
    // in it would fail the last comparison. The settings object is held to exactly one key here,
    // while the information body is only asked to contain it.
    void templateInformation()
    {
        const QJsonObject base = AgentAPIUpdateTemplateInfoRequest(m_module.get()).formRequest();
        const QJsonObject body = VMAgentAPIUpdateTemplateInfoRequest(m_module.get()).formRequest();
        QCOMPARE(body.value("agentAPIType").toString(), QStringLiteral("AgentAPIUpdateTemplateInfo"));
        QCOMPARE(body.value("localMachineSettings").toObject().keys(), QStringList{"remoteAssistanceSetupStatus"});
        QStringList expected = base.keys();
        expected << QStringLiteral("localMachineSettings");
        expected.sort();
        QCOMPARE(body.keys(), expected);
    }
};

VELMORA_TEST(TstVMInformationBody, "vminformationbody")
#include "tst_vminformationbody.moc"
