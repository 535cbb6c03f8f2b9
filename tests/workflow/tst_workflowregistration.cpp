#include "modulefixture.h"

#include "devcontrolserver.h"
#include "fakemetadataserver.h"
#include "filesizelimit.h"
#include "logcapture.h"
#include "metadatafixtures.h"
#include "networkbound.h"
#include "opensslproviders.h"
#include "simnetwork.h"
#include "testregistry.h"

#include "common/commonfuncs.h"
#include "o1platformsecurestore.h"
#include "o1secvault.h"
#include "o1settingsstore.h"
#include "util/o1path.h"
#include "workflow/vmworkflowcontrol.h"

#include "vplat/certificatestores.h"
#include "vplat/codes.h"
#include "vplat/host.h"
#include "vplat/faults.h"
#include "vplat/journal.h"
#include "vplat/statefiles.h"
#include "vplat/wmi.h"
#include "vplat/networkfacts.h"
#include "vplat/timescale.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QNetworkReply>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>


#include <memory>

namespace {

const QString kMac = QStringLiteral("52:54:00:12:34:56");
const QString kOtherMac = QStringLiteral("52:54:00:65:43:21");
const QString kBiosGuid = QStringLiteral("4C4C4544-0042-3510-8057-B4C04F4E3132");

// The module with a count of the registration outcomes that reach it.
class CountingModule : public TestModule {
    Q_OBJECT

public:
    using AgentModule::m_multiUserHost;
    using AgentModule::m_templateRegistrationRetryTimer;
    using AgentModule::m_vmRegistrationRetryTimer;
    using AgentModule::m_vmRegKey;
    using TestModule::TestModule;

    int vmSucceeded = 0;
    bool lastNonPersistent = false;

    void onVMRegistrationSucceeded(QString vmRegKey, QString vmName, bool bIsNonPersistent,
                                   QJsonObject response) override
    {
        ++vmSucceeded;
        lastNonPersistent = bIsNonPersistent;
        TestModule::onVMRegistrationSucceeded(vmRegKey, vmName, bIsNonPersistent, response);
    }
};

QJsonObject vmResponse(const QString &key, bool nonPersistent = false, bool isTemplate = false)
{
    return devcontrol::ReplyScript::successReply({{QStringLiteral("vmRegKey"), key},
                                                  {QStringLiteral("vmName"), QStringLiteral("desk-007")},
                                                  {QStringLiteral("nonPersistent"), nonPersistent},
                                                  {QStringLiteral("isTemplate"), isTemplate},
                                                  {QStringLiteral("upgradeURL"), QString()}});
}

}  // namespace

// Waits for what follows a module's first request at its server (its reply, the module's
// next requests), as long as a loaded machine's connections take, but not at all once a
// wait of this process has seen nothing (tests/support/networkbound.h); then checks it.
#define WAIT_FOR_VERIFY(condition)                                                                                    \
    do {                                                                                                              \
        const QByteArray notCome =                                                                                    \
            velmora::test::ModuleRequests::waitForWhatFollows([&] { return bool(condition); }, #condition);          \
        QVERIFY2(notCome.isEmpty(), notCome.constData());                                                             \
    } while (false)
#define WAIT_FOR_COMPARE(actual, expected)                                                                            \
    do {                                                                                                              \
        const QByteArray notCome = velmora::test::ModuleRequests::waitForWhatFollows(                                 \
            [&] { return (actual) == (expected); }, #actual " == " #expected);                                        \
        if (!notCome.isEmpty())                                                                                       \
            qWarning("%s", notCome.constData());                                                                      \
        QCOMPARE(actual, expected);                                                                                   \
    } while (false)

// Registration, verification and unregistration of the agent module against the
// development control server over TLS on 127.0.0.1, on a simulated host whose cloud
// metadata services are stand-ins that know nothing.
class TstWorkflowRegistration : public QObject {
    Q_OBJECT

    // A function whose module sends a request once keeps it from being cut short by a
    // loaded machine's slow TLS connections (tests/support/networkbound.h), unless its
    // request is to end by the tests' usual bound.
    struct ConnectionsBound : velmora::test::LeastNetworkBound {
        explicit ConnectionsBound(bool wanted = true)
            : LeastNetworkBound(wanted ? velmora::test::kFirstConnectionsBoundMs : vplat::leastNetworkBoundMs())
        {
        }
    };

    std::unique_ptr<ModuleHost> m_host;
    std::unique_ptr<devcontrol::DevControlServer> m_server;
    std::unique_ptr<FakeMetadataServer> m_metadata;

    static void setMacAddress(const QString &mac)
    {
        const QJsonObject interface = simulatedNetworkCard(mac, QStringLiteral("10.0.0.5"));
        QVERIFY(vplat::Host::instance().state().write(vplat::NetworkFacts::fileName(),
                                                      {{QStringLiteral("interfaces"), QJsonArray{interface}}}));
    }

    void setBiosGuid(const QString &guid)
    {
        QVERIFY(m_host->host().wmi().setInstances(QStringLiteral("root\\cimv2"),
                                                  QStringLiteral("Win32_ComputerSystemProduct"),
                                                  {QVariantMap{{QStringLiteral("uuid"), guid}}}));
    }

    static void store(const QMap<QString, QString> &values)
    {
        // The vault of this test's host under its PIN, as a registration leaves it; a
        // machine with nothing stored has neither.
        if (!values.isEmpty())
            QVERIFY(ModuleHost::storeRegistration(values));
    }

    std::unique_ptr<CountingModule> start(const QMap<QString, QString> &changes, bool expected = true)
    {
        auto module = std::make_unique<CountingModule>();
        QMap<QString, QString> params = ModuleHost::params(changes);
        if (module->initialize(params) != expected)
            return nullptr;
        return module;
    }

    // Waits for the module's first request at the server, as long as a loaded machine's
    // connections take; empty when it came, else why not.
    QByteArray firstRequestMissing() const
    {
        return velmora::test::ModuleRequests::waitForFirstRequest([this] { return !m_server->journal().isEmpty(); });
    }

    QStringList requestNames() const
    {
        QStringList names;
        for (const QJsonObject &entry : m_server->journal()) {
            const QString name = entry.value(QStringLiteral("agentAPIType")).toString();
            if (!name.isEmpty())
                names << name;
        }
        return names;
    }

private Q_SLOTS:
    // The vault's ciphers need the providers that the module loads at its start; the
    // tests write settings before any module starts.
    void initTestCase() { QVERIFY(OpenSslProviders::load()); }

    void init()
    {
        m_host = std::make_unique<ModuleHost>();
        QVERIFY(m_host->isValid());
        QVERIFY(startRegistrationServers(m_metadata, m_server));
        setMacAddress(kMac);
        setBiosGuid(kBiosGuid);
    }

    void cleanup()
    {
        m_server.reset();
        m_metadata.reset();
        m_host.reset();
    }

    // A template registers once, keeps the key the server handed out, its own address
    // and a vault PIN of its own; the key never reaches the log.
    void templateRegistration()
    {
        const ConnectionsBound bound;
        LogCapture log;
        std::unique_ptr<CountingModule> module = start({{"RegisterTemplate", "1"}, {"AuthToken", "tok-7001"}});
        QVERIFY(module);
        QSignalSpy done(module.get(), &AgentModule::templateRegistrationDone);
        const QByteArray missing = firstRequestMissing();
        QVERIFY2(missing.isEmpty(), missing.constData());
        WAIT_FOR_VERIFY(!done.isEmpty());
        QCOMPARE(requestNames(), QStringList{QStringLiteral("AgentAPIRegisterTemplateWithToken")});
        const QString key = m_host->storedValue(QStringLiteral("templateRegKey"));
        QVERIFY(!key.isEmpty());
        QCOMPARE(m_host->storedValue(QStringLiteral("templateMacAddr")), kMac);
        O1PlatformSecureStore secure;
        QVERIFY(secure.setFile(O1Path::instance()->getSecStorePath()));
        QCOMPARE(secure.getValue(QStringLiteral("key")).size(), 30);
        QCOMPARE(log.matching(QStringLiteral("Template registered successfully")).size(), 1);
        QVERIFY(log.matching(QStringLiteral("Template registered successfully")).first().text.contains(
            QLatin1String("with a key")));
        QVERIFY(!log.allText().contains(key));
        QVERIFY(!log.allText().contains(QLatin1String("tok-7001")));
        QCOMPARE(done.size(), 1);
        module->unInitialize();
    }

    void templateRegistrationOutcome_data()
    {
        QTest::addColumn<QJsonValue>("first");
        QTest::addColumn<QString>("logged");
        QTest::addColumn<bool>("retried");
        QTest::addColumn<int>("minimumRetryMs");

        QTest::newRow("control error")
            << QJsonValue(devcontrol::ReplyScript::failureReply(QStringLiteral("E100"), QStringLiteral("name taken")))
            << "Template registration failed with Control error:  \"name taken\"" << false << 0;
        // The status must read "Success" exactly: anything else is a refusal.
        QTest::newRow("status in lower case")
            << QJsonValue(QJsonObject{{QStringLiteral("status"), QStringLiteral("success")},
                                      {QStringLiteral("response"),
                                       QJsonObject{{QStringLiteral("templateRegKey"), QStringLiteral("tpl-7061")}}}})
            << "template registration failed with error: " << false << 0;
        QTest::newRow("unauthorized") << QJsonValue(QJsonObject{{QStringLiteral("httpStatus"), 401}})
                                      << "Control Authentication failed" << false << 0;
        QTest::newRow("network error") << QJsonValue(QJsonObject{{QStringLiteral("dropAfterBytes"), 5}})
                                       << "Unhandled error in template registartion" << false << 0;
        QTest::newRow("network error, automatic run")
            << QJsonValue(QJsonObject{{QStringLiteral("dropAfterBytes"), 5}})
            << "Template registration failed with network error: " << true << 0;
        QTest::newRow("too many requests, automatic run")
            << QJsonValue(QJsonObject{{QStringLiteral("httpStatus"), 429}, {QStringLiteral("retryAfter"), 1}})
            << "Template registration failed with network error: " << true << 1000;
    }

    // A refused or unauthorized template ends the run with nothing stored and the vault
    // untouched; in an automatic run a failed transport is retried by the module's timer
    // (not sooner than a 429 asks) and then succeeds.
    void templateRegistrationOutcome()
    {
        QFETCH(QJsonValue, first);
        QFETCH(QString, logged);
        QFETCH(bool, retried);
        QFETCH(int, minimumRetryMs);
        const QString request = QStringLiteral("AgentAPIRegisterTemplateWithToken");
        const ConnectionsBound bound;
        m_server->setReply(request,
                           QJsonArray{first, devcontrol::ReplyScript::successReply(
                                                 {{QStringLiteral("templateRegKey"), QStringLiteral("tpl-7062")}})});

        LogCapture log;
        std::unique_ptr<CountingModule> module = start({{"RegisterTemplate", "1"},
                                                        {"AuthToken", "tok-7060"},
                                                        {"ControlAutoTemplate", retried ? "1" : "0"}});
        QVERIFY(module);
        QSignalSpy done(module.get(), &AgentModule::templateRegistrationDone);
        const QByteArray missing = firstRequestMissing();
        QVERIFY2(missing.isEmpty(), missing.constData());
        WAIT_FOR_VERIFY(!done.isEmpty());
        QVERIFY2(log.contains(logged), qPrintable(log.allText()));
        if (retried) {
            QVERIFY(log.contains(QStringLiteral("will retry Count")));
            QVERIFY(module->m_templateRegistrationRetryTimer.interval() >= minimumRetryMs);
            QCOMPARE(m_server->journalFor(request).size(), 2);
            QCOMPARE(m_host->storedValue(QStringLiteral("templateRegKey")), QStringLiteral("tpl-7062"));
        } else {
            QVERIFY(postSentinel(module->m_workFlowControl->networkAccessManager()));
            QCOMPARE(m_server->journalFor(request).size(), 1);
            QVERIFY(!module->m_templateRegistrationRetryTimer.isActive());
            QCOMPARE(m_host->storedValue(QStringLiteral("templateRegKey")), QString());
            QVERIFY(!QFileInfo::exists(O1Path::instance()->getSecStorePath()));
        }
        QCOMPARE(done.size(), 1);
        module->unInitialize();
    }

    void templateMacAddress_data()
    {
        QTest::addColumn<QString>("storedLink");   // AWS
        QTest::addColumn<QString>("gcpLink");
        QTest::addColumn<QString>("request");
        QTest::addColumn<QString>("logged");

        QTest::newRow("no cloud link") << QString() << QString() << "AgentAPIUpdateTemplateInfo"
                                       << "going to collect self link";
        QTest::newRow("same AWS link") << metadatafixtures::kAwsImage << QString() << "AgentAPIUpdateTemplateInfo"
                                       << "VM and template self link same";
        QTest::newRow("other AWS link") << QStringLiteral("arn:aws:ec2:eu-west-1:123456789012:image/older-gold")
                                        << QString() << "AgentAPIRegisterVM" << "Template and VM self link different";
        // The links compare exactly: letter case counts.
        QTest::newRow("AWS link in other case") << metadatafixtures::kAwsImage.toUpper() << QString()
                                                << "AgentAPIRegisterVM" << "Template and VM self link different";
        // With an AWS link stored a GCP one is never looked at.
        QTest::newRow("AWS and GCP links") << metadatafixtures::kAwsImage << metadatafixtures::kGcpTemplate
                                           << "AgentAPIUpdateTemplateInfo" << "collecting AWS self link";
        QTest::newRow("same GCP link") << QString() << metadatafixtures::kGcpTemplate << "AgentAPIUpdateTemplateInfo"
                                       << "VM and template self link same";
        QTest::newRow("other GCP link")
            << QString()
            << QStringLiteral("https://www.googleapis.com/compute/v1/projects/velmora-prod-381214/global/"
                              "instanceTemplates/velmora-gold-0")
            << "AgentAPIRegisterVM" << "Template and VM self link different";
        // An Azure link is never compared: the machine counts as the template at once.
        QTest::newRow("Azure link only") << QString() << QString() << "AgentAPIUpdateTemplateInfo"
                                         << "AgentModule::collectSelfLinkForVmReg";
    }

    // A machine with the template's own address is the template itself, unless its cloud
    // says it is another instance: it reports its template information, or a clone of an
    // AWS or GCP template registers as a VM.
    void templateMacAddress()
    {
        QFETCH(QString, storedLink);
        QFETCH(QString, gcpLink);
        QFETCH(QString, request);
        QFETCH(QString, logged);
        QMap<QString, QString> stored{{"templateRegKey", "tpl-7070"}, {"templateMacAddr", kMac}};
        const bool withAzure = QLatin1String(QTest::currentDataTag()) == QLatin1String("Azure link only");
        if (!gcpLink.isEmpty()) {
            stored.insert(QStringLiteral("GCPTemplateSelfLink"), gcpLink);
            m_metadata->setDocument(metadatafixtures::kGcpProject, metadatafixtures::fixture("gcp/project-id"));
            m_metadata->setDocument(metadatafixtures::kGcpName, metadatafixtures::fixture("gcp/name"));
            m_metadata->setDocument(metadatafixtures::kGcpZone, metadatafixtures::fixture("gcp/zone"));
        }
        if (withAzure)
            stored.insert(QStringLiteral("AzureTemplateSelfLink"), QStringLiteral("/subscriptions/s1/vm/gold"));
        if (!storedLink.isEmpty()) {
            stored.insert(QStringLiteral("AWSTemplateSelfLink"), storedLink);
            m_metadata->setDocument(metadatafixtures::kAwsPartition, metadatafixtures::fixture("aws/partition"));
            m_metadata->setDocument(metadatafixtures::kAwsDocument,
                                    metadatafixtures::fixture("aws/instance-identity-document.json"));
            m_metadata->setDocument(metadatafixtures::kAwsNameTag, metadatafixtures::fixture("aws/name-tag"));
        }
        store(stored);
        const ConnectionsBound bound;
        LogCapture log;
        std::unique_ptr<CountingModule> module = start({});
        QVERIFY(module);
        QVERIFY(log.contains(QStringLiteral("Template Mac address & current mac address same, going to collect self link.")));
        const QByteArray missing = firstRequestMissing();
        QVERIFY2(missing.isEmpty(),
                 qPrintable(QString::fromUtf8(missing) + QLatin1Char('\n') + log.allText().right(6000)));
        QVERIFY(postSentinel(module->m_workFlowControl->networkAccessManager()));
        QCOMPARE(requestNames(), (QStringList{request, QStringLiteral("AgentAPISentinel")}));
        QVERIFY2(log.contains(logged), qPrintable(log.allText()));
        QCOMPARE(log.contains(QStringLiteral("collecting GCP self link")), !gcpLink.isEmpty() && storedLink.isEmpty());
        if (withAzure)
            QVERIFY(!log.contains(QStringLiteral("InstanceInfoCollector")));
        module->unInitialize();
    }

    void unstoredPinKeepsTheVault_data()
    {
        QTest::addColumn<bool>("diskFull");
        QTest::addColumn<bool>("masterUnread");
        QTest::addColumn<QString>("logged");
        QTest::newRow("store's protection fails")
            << false << false << "Failed to store the new vault PIN, the vault keeps its previous one";
        QTest::newRow("disk full") << true << false << "Failed to change the vault PIN";
        // The master entry's bytes cannot be kept to put back: no change is begun.
        QTest::newRow("master entry unread before the change")
            << false << true << "The vault's key entries could not be read, vault PIN not changed";
    }

    // A new vault PIN that cannot be stored leaves the vault with the passphrase it had:
    // the run ends as a vault failure with nothing stored, and at the next start the vault
    // opens, keeps the settings of before and takes the PIN of a new registration.
    void unstoredPinKeepsTheVault()
    {
        QFETCH(bool, diskFull);
        QFETCH(bool, masterUnread);
        QFETCH(QString, logged);
        const ConnectionsBound bound;
        store({{"defaultScriptPath", "C:\\Scripts"}});
        // Aimed at the passphrase file's blob alone: the host's other protected store (its
        // credentials) would fail in its place if the run came to write it first.
        const QVariantMap storeBlob{{QStringLiteral("description"), O1PlatformSecureStore::version()}};
        if (!diskFull)
            QVERIFY(m_host->host().faults().inject(QStringLiteral("dataProtection"), QStringLiteral("protect"),
                                                   storeBlob, vplat::ErrorNotEnoughMemory));
        std::unique_ptr<FileSizeLimit> limit;
        LogCapture log;
        std::unique_ptr<CountingModule> module = start({{"RegisterTemplate", "1"}, {"AuthToken", "tok-7011"}});
        QVERIFY(module);
        // Only while the module takes the outcome, as the server's journal grows meanwhile:
        // the vault's master entry (427 bytes) no longer fits.
        if (diskFull)
            connect(module->m_workFlowControl, &O1WorkFlowControl::templateRegistrationSucceeded, this,
                    [&limit] { limit = std::make_unique<FileSizeLimit>(200); });
        // The next read of the master entry is the one that keeps it for a restore.
        if (masterUnread) {
            const O1Path *paths = O1Path::instance();
            const QString master = paths->getSecVaultRealPath() + QLatin1Char('/')
                                   + o1works::O1SecVault::getFileName(paths->getSecVaultPath()
                                                                      + QStringLiteral("62a96d55-4940-47f3-b078-6c67504562bb"));
            connect(module->m_workFlowControl, &O1WorkFlowControl::templateRegistrationSucceeded, this, [this, master] {
                QVERIFY(m_host->host().faults().inject(QStringLiteral("files"), QStringLiteral("readRegularFile"),
                                                       {{QStringLiteral("path"), master}}, vplat::ErrorAccessDenied));
            });
        }
        QSignalSpy done(module.get(), &AgentModule::templateRegistrationDone);
        const QByteArray missing = firstRequestMissing();
        const QByteArray notEnded =
            missing.isEmpty()
                ? velmora::test::ModuleRequests::waitForWhatFollows([&done] { return !done.isEmpty(); }, "the run's end")
                : missing;
        limit.reset();
        QVERIFY2(notEnded.isEmpty(), qPrintable(QString::fromUtf8(notEnded) + QLatin1Char('\n') + log.allText()));
        QVERIFY2(log.hasLine(QtWarningMsg,
                             QStringLiteral("Failed to unlock, there is existing security vault file on agent. Failed "
                                            "to unlock it for storing new key.")),
                 qPrintable(log.allText()));
        QVERIFY(log.contains(logged));
        QCOMPARE(m_host->storedValue(QStringLiteral("templateRegKey")), QString());
        module->unInitialize();
        module.reset();
        // Refused before any change, the run never came to storing the PIN.
        QCOMPARE(m_host->host().faults().pending(), masterUnread ? 1 : 0);
        vplat::Host::instance().faults().take(QStringLiteral("dataProtection"), QStringLiteral("protect"), storeBlob);

        module = start({{"RegisterTemplate", "1"}, {"AuthToken", "tok-7012"}});
        QVERIFY(module);
        QSignalSpy again(module.get(), &AgentModule::templateRegistrationDone);
        WAIT_FOR_VERIFY(!again.isEmpty());
        QCOMPARE(m_host->storedValue(QStringLiteral("defaultScriptPath")), QStringLiteral("C:\\Scripts"));
        QVERIFY(!m_host->storedValue(QStringLiteral("templateRegKey")).isEmpty());
        O1PlatformSecureStore secure;
        QVERIFY(secure.setFile(O1Path::instance()->getSecStorePath()));
        QCOMPARE(secure.getValue(QStringLiteral("key")).size(), 30);
        module->unInitialize();
    }

    void vmRegistrationRequest_data()
    {
        QTest::addColumn<QVariantMap>("changes");
        QTest::addColumn<QVariantMap>("stored");
        QTest::addColumn<QString>("request");

        QTest::newRow("token") << QVariantMap{{"DirectVMReg", "1"}, {"AuthToken", "tok-7101"}} << QVariantMap{}
                               << "AgentAPIRegisterVMWithToken";
        QTest::newRow("template key, direct")
            << QVariantMap{{"DirectVMReg", "1"}, {"TemplateRegKey", "tpl-7102"}} << QVariantMap{}
            << "AgentAPIRegisterVM";
        QTest::newRow("clone of a template")
            << QVariantMap{} << QVariantMap{{"templateRegKey", "tpl-7103"}, {"templateMacAddr", kOtherMac}}
            << "AgentAPIRegisterVM";
        // A migrating VM was registered before: its vault is under its PIN.
        QTest::newRow("migrated") << QVariantMap{{"DirectVMReg", "1"}, {"AuthToken", "tok-7104"},
                                                 {"VMPoolMigration", "1"}}
                                  << QVariantMap{{"templateRegKey", "tpl-old-7104"}} << "AgentAPIRegisterMigratedVMWithToken";
    }

    // Each kind of VM registration posts its own request and keeps the VM's key, address
    // and BIOS GUID for the next start.
    void vmRegistrationRequest()
    {
        QFETCH(QVariantMap, changes);
        QFETCH(QVariantMap, stored);
        QFETCH(QString, request);
        QMap<QString, QString> values;
        for (auto it = stored.cbegin(); it != stored.cend(); ++it)
            values.insert(it.key(), it.value().toString());
        store(values);
        QMap<QString, QString> params;
        for (auto it = changes.cbegin(); it != changes.cend(); ++it)
            params.insert(it.key(), it.value().toString());
        m_server->setReply(request, vmResponse(QStringLiteral("vm-key-7100")));

        const ConnectionsBound bound;
        LogCapture log;
        std::unique_ptr<CountingModule> module = start(params);
        QVERIFY(module);
        const QByteArray missing = firstRequestMissing();
        QVERIFY2(missing.isEmpty(), missing.constData());
        WAIT_FOR_COMPARE(module->vmSucceeded, 1);
        QCOMPARE(requestNames(), QStringList{request});
        QCOMPARE(m_host->storedValue(QStringLiteral("vmRegKey")), QStringLiteral("vm-key-7100"));
        QCOMPARE(m_host->storedValue(QStringLiteral("vmMacAddr")), kMac);
        QCOMPARE(m_host->storedValue(QStringLiteral("vmBiosGuid")), kBiosGuid);
        QVERIFY(!log.allText().contains(QLatin1String("vm-key-7100")));
        module->unInitialize();
    }

    void vmRegistrationOutcome_data()
    {
        QTest::addColumn<QJsonValue>("first");
        QTest::addColumn<QString>("logged");
        QTest::addColumn<int>("minimumRetryMs");
        QTest::addColumn<bool>("connectionsBound");

        QTest::newRow("pool not ready")
            << QJsonValue(devcontrol::ReplyScript::failureReply(QStringLiteral("103"), QStringLiteral("pool is full")))
            << "pool is full" << 0 << true;
        QTest::newRow("network error") << QJsonValue(QJsonObject{{QStringLiteral("dropAfterBytes"), 5}})
                                       << "VM registration error" << 0 << true;
        // The request ends by its own bound: the tests' usual one.
        QTest::newRow("never answered") << QJsonValue(QJsonObject{{QStringLiteral("delayMs"), 600000}})
                                        << "VM registration error" << 0 << false;
        QTest::newRow("too many requests")
            << QJsonValue(QJsonObject{{QStringLiteral("httpStatus"), 429}, {QStringLiteral("retryAfter"), 1}})
            << "VM registration error" << 1000 << true;
    }

    // A failed transport or a pool that is not ready yet is retried by the module's timer
    // and then succeeds; a 429 waits at least as long as the server asked.
    void vmRegistrationOutcome()
    {
        QFETCH(QJsonValue, first);
        QFETCH(QString, logged);
        QFETCH(int, minimumRetryMs);
        QFETCH(bool, connectionsBound);
        const ConnectionsBound bound(connectionsBound);
        m_server->setReply(QStringLiteral("AgentAPIRegisterVMWithToken"),
                           QJsonArray{first, vmResponse(QStringLiteral("vm-key-7200"))});

        LogCapture log;
        std::unique_ptr<CountingModule> module = start({{"DirectVMReg", "1"}, {"AuthToken", "tok-7200"}});
        QVERIFY(module);
        const QByteArray missing = firstRequestMissing();
        QVERIFY2(missing.isEmpty(), missing.constData());
        // Past the unanswered request's own bound.
        WAIT_FOR_VERIFY(log.contains(QStringLiteral("will retry Count")));
        QVERIFY(module->m_vmRegistrationRetryTimer.interval() >= minimumRetryMs);
        QVERIFY2(log.contains(logged), qPrintable(log.allText()));
        WAIT_FOR_COMPARE(module->vmSucceeded, 1);
        QCOMPARE(m_server->journalFor(QStringLiteral("AgentAPIRegisterVMWithToken")).size(), 2);
        QCOMPARE(m_host->storedValue(QStringLiteral("vmRegKey")), QStringLiteral("vm-key-7200"));
        module->unInitialize();
    }

    // A 401 to a registration is the network error of the job: the module gives up and
    // asks the service to close.
    void vmRegistrationUnauthorized()
    {
        m_server->setReply(QStringLiteral("AgentAPIRegisterVMWithToken"),
                           QJsonObject{{QStringLiteral("httpStatus"), 401}});
        const ConnectionsBound bound;
        LogCapture log;
        std::unique_ptr<CountingModule> module = start({{"DirectVMReg", "1"}, {"AuthToken", "tok-7300"}});
        QVERIFY(module);
        QSignalSpy close(module.get(), &AgentModule::readyToCloseService);
        const QByteArray missing = firstRequestMissing();
        QVERIFY2(missing.isEmpty(), missing.constData());
        WAIT_FOR_VERIFY(!close.isEmpty());
        QCOMPARE(close.first().first().toBool(), false);
        QVERIFY(log.contains(QStringLiteral("Control Authentication failed, template unregistered?")));
        QVERIFY(!module->m_vmRegistrationRetryTimer.isActive());
        QCOMPARE(module->vmSucceeded, 0);
        module->unInitialize();
    }

    // On a multi-user host a registered VM is persistent whatever the server says.
    void multiUserHostIsPersistent()
    {
        m_server->setReply(QStringLiteral("AgentAPIRegisterVMWithToken"), vmResponse(QStringLiteral("vm-7400"), true));
        const ConnectionsBound bound;
        std::unique_ptr<CountingModule> module = std::make_unique<CountingModule>();
        QMap<QString, QString> params = ModuleHost::params({{"DirectVMReg", "1"}, {"AuthToken", "tok-7400"}});
        QVERIFY(module->AgentModule::initialize(params));
        module->holdMaintenanceOff();
        module->m_multiUserHost = true;
        setControlApiUrl(QStringLiteral("api/farmagent/v1/"));
        module->m_workFlowControl = new VMWorkFlowControl(module.get());
        QVERIFY(module->m_workFlowControl->initialize());
        module->m_workFlowControl->process();
        const QByteArray missing = firstRequestMissing();
        QVERIFY2(missing.isEmpty(), missing.constData());
        WAIT_FOR_COMPARE(module->vmSucceeded, 1);
        QCOMPARE(module->lastNonPersistent, false);
        module->unInitialize();
    }

    // A clone that the server makes a template keeps its key as the template key, and
    // the end of its run reaches the module once.
    void cloneRegistersAsTemplate()
    {
        m_server->setReply(QStringLiteral("AgentAPIRegisterVMWithToken"),
                           vmResponse(QStringLiteral("clone-key-7500"), false, true));
        const ConnectionsBound bound;
        std::unique_ptr<CountingModule> module = start({{"DirectVMReg", "1"}, {"AuthToken", "tok-7500"}});
        QVERIFY(module);
        QSignalSpy done(module.get(), &AgentModule::templateRegistrationDone);
        const QByteArray missing = firstRequestMissing();
        QVERIFY2(missing.isEmpty(), missing.constData());
        WAIT_FOR_VERIFY(!done.isEmpty());
        QCOMPARE(m_host->storedValue(QStringLiteral("templateRegKey")), QStringLiteral("clone-key-7500"));
        QCOMPARE(m_host->storedValue(QStringLiteral("templateVMName")), QStringLiteral("desk-007"));
        QCOMPARE(m_host->storedValue(QStringLiteral("vmRegKey")), QString());
        QCOMPARE(module->vmSucceeded, 0);
        QVERIFY(postSentinel(module->m_workFlowControl->networkAccessManager()));
        QCOMPARE(done.size(), 1);
        module->unInitialize();
    }

    // Running the VM preparation again (a second self-link comparison) still delivers
    // one outcome to the module.
    void outcomeReachesTheModuleOnce()
    {
        m_server->setReply(QStringLiteral("AgentAPIRegisterVMWithToken"), vmResponse(QStringLiteral("vm-7600")));
        const ConnectionsBound bound;
        std::unique_ptr<CountingModule> module = start({{"DirectVMReg", "1"}, {"AuthToken", "tok-7600"}});
        QVERIFY(module);
        const QByteArray missing = firstRequestMissing();
        QVERIFY2(missing.isEmpty(), missing.constData());
        WAIT_FOR_COMPARE(module->vmSucceeded, 1);
        module->m_workFlowControl->performPreVMRegistrationTasksAndSetNextState();
        module->m_workFlowControl->performPreVMRegistrationTasksAndSetNextState();
        module->m_workFlowControl->process();
        WAIT_FOR_COMPARE(m_server->journalFor(QStringLiteral("AgentAPIRegisterVMWithToken")).size(), 2);
        WAIT_FOR_COMPARE(module->vmSucceeded, 2);
        QVERIFY(postSentinel(module->m_workFlowControl->networkAccessManager()));
        QCOMPARE(module->vmSucceeded, 2);
        module->unInitialize();
    }

    void registeredVM_data()
    {
        QTest::addColumn<QString>("storedMac");
        QTest::addColumn<QString>("storedGuid");
        QTest::addColumn<bool>("starts");
        QTest::addColumn<QString>("warning");

        QTest::newRow("unchanged") << kMac << kBiosGuid << true << QString();
        QTest::newRow("MAC changed") << kOtherMac << kBiosGuid << true
                                     << "VM is already registered, but MAC address changed since it registered!";
        QTest::newRow("BIOS GUID changed") << kMac << QStringLiteral("00000000-0000-0000-0000-000000000001") << false
                                           << "VM is already registered, but BIOS GUID changed since it registered!";
        QTest::newRow("no stored GUID") << kMac << QString() << true << QString();
    }

    // A VM with a stored key posts no registration; a changed BIOS GUID makes it dangling
    // and stops the start, a changed MAC address is only a warning.
    void registeredVM()
    {
        QFETCH(QString, storedMac);
        QFETCH(QString, storedGuid);
        QFETCH(bool, starts);
        QFETCH(QString, warning);
        store({{"vmRegKey", "vm-7700"}, {"vmMacAddr", storedMac}, {"vmBiosGuid", storedGuid}});
        LogCapture log;
        auto module = std::make_unique<CountingModule>();
        module->m_cloudProviderType = QStringLiteral("OMPREM");
        QMap<QString, QString> params = ModuleHost::params();
        QCOMPARE(module->initialize(params), starts);
        if (!warning.isEmpty())
            QVERIFY2(log.contains(warning), qPrintable(log.allText()));
        if (starts) {
            QVERIFY(log.contains(QStringLiteral("VM is already registered, update info and start monitoring")));
        } else {
            QCOMPARE(module->m_danglingState, 2);
            QCOMPARE(m_host->storedValue(QStringLiteral("vmIsDanglingBecause")),
                     QStringLiteral("BIOS GUID address changed from when VM was registered"));
        }
        QVERIFY(postSentinel(module->m_workFlowControl->networkAccessManager()));
        QCOMPARE(requestNames(), QStringList{QStringLiteral("AgentAPISentinel")});
        module->unInitialize();
    }

    void unregistration_data()
    {
        QTest::addColumn<QString>("storedVmKey");
        QTest::addColumn<QString>("request");
        QTest::addColumn<QJsonValue>("reply");
        QTest::addColumn<QString>("logged");

        const QJsonValue success = devcontrol::ReplyScript::successReply();
        QTest::newRow("VM") << "vm-7800" << "AgentAPIUnRegisterVM" << success << "Agent unregistration succeeded";
        QTest::newRow("template") << QString() << "AgentAPIUnRegisterTemplate" << success
                                  << "Agent unregistration succeeded";
        QTest::newRow("control error")
            << QString() << "AgentAPIUnRegisterTemplate"
            << QJsonValue(devcontrol::ReplyScript::failureReply(QStringLiteral("E9"), QStringLiteral("unknown")))
            << "Agent unregistration failed with Control error: ";
        QTest::newRow("too many requests")
            << QString() << "AgentAPIUnRegisterTemplate" << QJsonValue(QJsonObject{{QStringLiteral("httpStatus"), 429}})
            << "Agent unregistration failed with Network error: ";
    }

    // Unregistration posts the request of the machine's kind and ends in the close of the
    // service, whatever the outcome.
    void unregistration()
    {
        QFETCH(QString, storedVmKey);
        QFETCH(QString, request);
        QFETCH(QJsonValue, reply);
        QFETCH(QString, logged);
        store({{"templateRegKey", "tpl-7800"}, {"vmRegKey", storedVmKey}});
        m_server->setReply(request, reply);
        const ConnectionsBound bound;
        LogCapture log;
        std::unique_ptr<CountingModule> module = start({{"UnregisterAgent", "1"}});
        QVERIFY(module);
        QSignalSpy close(module.get(), &AgentModule::readyToCloseService);
        const QByteArray missing = firstRequestMissing();
        QVERIFY2(missing.isEmpty(), missing.constData());
        WAIT_FOR_VERIFY(!close.isEmpty());
        QCOMPARE(close.first().first().toBool(), true);
        QCOMPARE(requestNames(), QStringList{request});
        QVERIFY2(log.contains(logged), qPrintable(log.allText()));
        module->unInitialize();
    }

    // A retry that comes while a step waits is refused; once idle, it runs the step.
    void retryOnlyWhenIdle()
    {
        m_server->setReply(QStringLiteral("AgentAPIRegisterVMWithToken"),
                           QJsonObject{{QStringLiteral("delayMs"), 200}, {QStringLiteral("status"), QStringLiteral("Success")},
                                       {QStringLiteral("response"), QJsonObject{{QStringLiteral("vmRegKey"), QStringLiteral("vm-7900")}}}});
        const ConnectionsBound bound;
        LogCapture log;
        std::unique_ptr<CountingModule> module = start({{"DirectVMReg", "1"}, {"AuthToken", "tok-7900"}});
        QVERIFY(module);
        QCOMPARE(module->m_workFlowControl->workflowState(), int(O1WorkFlowControl::StateRegisterVMVerification));
        module->m_workFlowControl->onRetryVMRegistration();
        QVERIFY(log.contains(QStringLiteral("VM registration will not be tried, workflow is in the middle of other state")));
        const QByteArray missing = firstRequestMissing();
        QVERIFY2(missing.isEmpty(), missing.constData());
        WAIT_FOR_COMPARE(module->vmSucceeded, 1);
        module->m_workFlowControl->onRetryVMRegistration();
        WAIT_FOR_COMPARE(module->vmSucceeded, 2);
        QCOMPARE(m_server->journalFor(QStringLiteral("AgentAPIRegisterVMWithToken")).size(), 2);
        module->unInitialize();
    }

    // Stopping while the cloud collectors still wait for their metadata ends them and the
    // workflow without waiting for the answers.
    void stopDuringMetadataCollection()
    {
        m_metadata->hold(QStringLiteral("/latest/meta-data/services/partition"));
        m_server->setReply(QStringLiteral("AgentAPIRegisterTemplate"),
                           QJsonObject{{QStringLiteral("delayMs"), 5000}});
        std::unique_ptr<CountingModule> module = start({{"RegisterTemplate", "1"}});
        QVERIFY(module);
        WAIT_FOR_VERIFY(m_metadata->heldCount() > 0);
        QPointer<O1WorkFlowControl> workflow = module->m_workFlowControl;
        module->onVMStopMonitoring();
        QVERIFY(workflow.isNull());
        module->unInitialize();
        module.reset();
        m_metadata->release(QStringLiteral("/latest/meta-data/services/partition"));
    }
};

VELMORA_TEST(TstWorkflowRegistration, "workflowregistration")
#include "tst_workflowregistration.moc"
