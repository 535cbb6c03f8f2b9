/*
 * Starts a TestModule on a simulated host, with a control server run by the test as its peer, and
 * checks what initialize() returns, which API path it settles on, what reaches the server and what
 * is logged. Host state such as the operating system, the WMI instances and the stored
 * registration is put in place before initialize() runs, because the outcome depends on it. The
 * server's journal is the evidence for what was sent, so the control base URL is pointed at that
 * server before a module exists. QtTest calls init() and cleanup() around each data row, which
 * gives each row its own host and server.
 */
#include "modulefixture.h"

#include "logcapture.h"
#include "testregistry.h"
#include "trustedcontrolserver.h"

#include "common/commonfuncs.h"
#include "workflow/o1workflowcontrol.h"

#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace {

// Matched against the end of getControlUrl(), because the front of the URL is the test server's
// own address. In the rows below the farm path goes with a multi-user host and the agent path with
// a host that is not.
const QString kAgentPath = QStringLiteral("api/agent/v1/");
const QString kFarmPath = QStringLiteral("api/farmagent/v1/");
const QString kWorkflowFailed = QStringLiteral("Failed to initialize workflow control, VMAgentModule will not start");

// The rows use QVariantMap since it can be a test column without a metatype declaration; the
// fixture's calls are given string maps, so values are converted here. An empty map gives an empty
// map.
QMap<QString, QString> texts(const QVariantMap &map)
{
    QMap<QString, QString> result;
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        result.insert(it.key(), it.value().toString());
    return result;
}

}  // namespace

// The virtual-desktop module's own start: what decides the kind of host, the one-shot
// application-list command, a machine that is no longer the one that registered, and the
// lines its start, its end and its report hand-offs write.
class TstModuleInit : public QObject {
    Q_OBJECT

    std::unique_ptr<ModuleHost> m_host;
    // Declared after the host, so it is destroyed first even when cleanup() did not reset it.
    std::unique_ptr<devcontrol::DevControlServer> m_server;

    // A server operating system with the session-host role: the system check says
    // multi-user.
    void makeMultiUserOs()
    {
        QVERIFY(m_host->host().machine().setOs(QStringLiteral("Windows Server 2022 Datacenter"), {10, 0, 20348},
                                               false));
        QVERIFY(m_host->host().wmi().setInstances(QStringLiteral("root\\cimv2"),
                                                  QStringLiteral("Win32_TerminalService"),
                                                  {QVariantMap{{"Name", "TermService"}, {"Started", true}}}));
    }

private Q_SLOTS:
    void init()
    {
        QVERIFY(ModuleHost::loadCryptoProviders());
        m_host = std::make_unique<ModuleHost>();
        QVERIFY(m_host->isValid());
        // The server must be running before its base URL can be read and handed to
        // setControlBaseUrl().
        m_server = startTrustedControlServer();
        QVERIFY(m_server);
        setControlBaseUrl(m_server->baseUrl().toString());
    }

    void cleanup()
    {
        // Taken down in the reverse order of init().
        m_server.reset();
        m_host.reset();
    }

    void initializeBranches_data()
    {
        // "changes" goes into the start parameters and "stored" into the saved registration. An
        // empty "stored", "biosGuid" or "warning" means that its step in initializeBranches() is
        // skipped.
        QTest::addColumn<QVariantMap>("changes");
        QTest::addColumn<QVariantMap>("stored");
        QTest::addColumn<bool>("multiUserOs");
        QTest::addColumn<QString>("biosGuid");
        QTest::addColumn<bool>("result");
        QTest::addColumn<bool>("multiUser");
        QTest::addColumn<QString>("apiPath");
        QTest::addColumn<QString>("warning");
        QTest::addColumn<bool>("appListSent");

        const QVariantMap appList{{"UpdateAppList", "1"}};
        const QVariantMap multiUserTemplate{{"templateRegKey", "tpl-5701"}, {"multiUser", "1"}};
        QVariantMap multiUserVm = multiUserTemplate;
        // The VM key is the only difference from the template whose list is accepted, so the
        // refusal in that row comes down to this key.
        multiUserVm.insert(QStringLiteral("vmRegKey"), QStringLiteral("vm-5701"));

        // The operating system is set up as multi-user and yet false is expected: the override
        // wins over what the system check would say. The next row drops the override on the same
        // system and gets true.
        QTest::newRow("template, multi-user override: no system check")
            << QVariantMap{{"RegisterTemplate", "1"}, {"OverrideMultiuser", "1"}} << QVariantMap{} << true << QString()
            << true << false << kAgentPath << QString() << false;
        QTest::newRow("template without override: the system decides")
            << QVariantMap{{"RegisterTemplate", "1"}} << QVariantMap{} << true << QString() << true << true << kFarmPath
            << QString() << false;
        // The operating system is not made multi-user here, so the true comes from the stored
        // registration. The start fails, but the farm path is already chosen by then.
        QTest::newRow("application list on a host holding a VM key")
            << appList << multiUserVm << false << QString() << false << true << kFarmPath
            << QStringLiteral("This operation is allowed only on multi-user RDSH templates  Multi-user [ true ] "
                              "Is template [ true ] Is VM [ true ]")
            << false;
        // The only row that sends a list: same stored flags as the row above, without a VM key.
        QTest::newRow("application list on a multi-user template")
            << appList << multiUserTemplate << false << QString() << true << true << kFarmPath << QString() << true;
        // The two GUIDs differ in their last group alone, B4C04F4E3132 stored against 000000000000
        // on the host, and that is enough for the start to fail.
        QTest::newRow("BIOS GUID changed since the registration")
            << QVariantMap{}
            << QVariantMap{{"vmRegKey", "vm-5702"}, {"vmBiosGuid", "4C4C4544-0042-3510-8057-B4C04F4E3132"}} << false
            << QStringLiteral("4C4C4544-0042-3510-8057-000000000000") << false << false << kAgentPath
            << kWorkflowFailed << false;
    }

    void initializeBranches()
    {
        QFETCH(QVariantMap, changes);
        QFETCH(QVariantMap, stored);
        QFETCH(bool, multiUserOs);
        QFETCH(QString, biosGuid);
        QFETCH(bool, result);
        QFETCH(bool, multiUser);
        QFETCH(QString, apiPath);
        QFETCH(QString, warning);
        QFETCH(bool, appListSent);

        // The system, the BIOS GUID and the registration all have to be set before initialize()
        // below.
        if (multiUserOs)
            makeMultiUserOs();
        if (!biosGuid.isEmpty())
            QVERIFY(m_host->host().wmi().setInstances(QStringLiteral("root\\cimv2"),
                                                      QStringLiteral("Win32_ComputerSystemProduct"),
                                                      {QVariantMap{{QStringLiteral("uuid"), biosGuid}}}));
        if (!stored.isEmpty())
            QVERIFY(ModuleHost::storeRegistration(texts(stored)));

        // Created ahead of the module, so lines written by its constructor are captured too.
        LogCapture log;
        TestModule module;
        // Attached before initialize(), so a close request emitted while it is still running is
        // counted.
        QSignalSpy closing(&module, &AgentModule::readyToCloseService);
        QMap<QString, QString> params = ModuleHost::params(texts(changes));
        QCOMPARE(module.initialize(params), result);
        QCOMPARE(module.isMultiUserHost(), multiUser);
        QVERIFY2(getControlUrl().endsWith(apiPath), qPrintable(getControlUrl()));
        if (!warning.isEmpty())
            QVERIFY2(log.hasLine(QtWarningMsg, warning), qPrintable(log.allText()));

        if (appListSent) {
            // The one report, then the service is asked to close without an installer report.
            QTRY_VERIFY_WITH_TIMEOUT(closing.count() == 1, 30000);
            // The first argument of the first emission; false stands for no installer report.
            QCOMPARE(closing.first().first().toBool(), false);
            QCOMPARE(m_server->journalFor(QStringLiteral("AgentAPIApplicationList")).size(), 1);
            QCOMPARE(m_server->journalFor(QStringLiteral("AgentAPIApplicationList")).first().value("path").toString(),
                     QLatin1Char('/') + kFarmPath);
        } else {
            // Expected to exist even in the rows where initialize() returned false.
            QVERIFY(module.m_workFlowControl);
            // An empty journal could also mean that a request is still on its way. The sentinel is
            // posted through the module's own network manager first, and only then is the journal
            // checked for a list.
            QVERIFY(postSentinel(module.m_workFlowControl->networkAccessManager()));
            QVERIFY(m_server->journalFor(QStringLiteral("AgentAPIApplicationList")).isEmpty());
            QCOMPARE(closing.count(), 0);
        }
        // Paired with a successful start only; after a refused one the module is just destroyed.
        if (result)
            module.unInitialize();
    }

    void lines_data()
    {
        // "call" selects the branch in lines(), and the message type travels as an int that is
        // cast back to QtMsgType for the lookup.
        QTest::addColumn<QString>("call");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("text");

        QTest::newRow("start") << "initialize" << int(QtDebugMsg) << "VMAgentModule::initialize";
        QTest::newRow("end") << "destroy" << int(QtDebugMsg) << "VMAgentModule::~VMAgentModule";
        QTest::newRow("template override") << "template override" << int(QtWarningMsg)
                                           << "Template registration sent MultiUser Override. So set it to FALSE, no "
                                              "need to check OS";
        // All three flags read false because lines() stores no registration before this start.
        QTest::newRow("application list refused")
            << "application list" << int(QtWarningMsg)
            << "This operation is allowed only on multi-user RDSH templates  Multi-user [ false ] Is template [ false ] "
               "Is VM [ false ]";
        QTest::newRow("session report status") << "sent status" << int(QtDebugMsg)
                                               << "VMAgentModule::onSetRdpSessionsSentStatus";
        // Uses the same call as the row above, since a row checks a single line.
        QTest::newRow("session report status value") << "sent status" << int(QtDebugMsg)
                                                     << "Last Session Update Send Status:  false";
        QTest::newRow("session counters") << "session counters" << int(QtDebugMsg)
                                          << "Sending Perf counters for RD sessions ";
        QTest::newRow("GPU counters") << "GPU counters" << int(QtDebugMsg) << "Sending GPU Perf counters ";
    }

    void lines()
    {
        QFETCH(QString, call);
        QFETCH(int, type);
        QFETCH(QString, text);

        LogCapture log;
        // Held by pointer so that the "destroy" row can run the destructor before the log is
        // searched; a local object would outlive the check.
        auto module = std::make_unique<TestModule>();
        if (call == QLatin1String("initialize") || call == QLatin1String("destroy")) {
            QMap<QString, QString> params = ModuleHost::params();
            QVERIFY(module->initialize(params));
            module->unInitialize();
            if (call == QLatin1String("destroy"))
                module.reset();
        } else if (call == QLatin1String("template override")) {
            QMap<QString, QString> params = ModuleHost::params({{QStringLiteral("RegisterTemplate"), QStringLiteral("1")},
                                                                {QStringLiteral("OverrideMultiuser"), QStringLiteral("1")}});
            QVERIFY(module->initialize(params));
            module->unInitialize();
        } else if (call == QLatin1String("application list")) {
            QMap<QString, QString> params = ModuleHost::params({{QStringLiteral("UpdateAppList"), QStringLiteral("1")}});
            // The refusal is the expected result here, so there is no unInitialize() to match.
            QVERIFY(!module->initialize(params));
        } else if (call == QLatin1String("sent status")) {
            // This slot and the two counter slots below are called on a module that was not
            // initialised; their log lines must not depend on a start.
            module->onSetRdpSessionsSentStatus(false);
        } else if (call == QLatin1String("session counters")) {
            module->onTSPerfCountersAvailable({}, {});
        } else {
            // Takes any call name not matched above, so a new row with a new name needs its own
            // branch or it ends up here.
            module->onGPUResourceUsageAvailable({});
        }
        QVERIFY2(log.hasLine(QtMsgType(type), text), qPrintable(log.allText()));
    }
};

VELMORA_TEST(TstModuleInit, "moduleinit")
#include "tst_moduleinit.moc"
