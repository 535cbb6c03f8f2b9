#include "modulefixture.h"

#include "logcapture.h"
#include "testpaths.h"
#include "testprocesses.h"
#include "testregistry.h"

#include "util/o1path.h"
#include "util/o1util.h"

#include "vplat/credentialstore.h"
#include "vplat/host.h"
#include "vplat/childprograms.h"
#include "vplat/codes.h"
#include "vplat/hostconfig.h"
#include "vplat/wait.h"
#include "vplat/progstubrule.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QEvent>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <memory>

// The agent module's reactions to channel and control-server events and its machine
// actions, with the programs it starts recorded by the simulated host.
class TstModuleActions : public QObject {
    Q_OBJECT

    std::unique_ptr<ModuleHost> m_host;
    std::unique_ptr<TestModule> m_module;

    void useTimeScale(double scale)
    {
        vplat::HostConfig config = vplat::Host::instance().config();
        config.timeScale = scale;
        vplat::Host::install(config);
    }

    bool installWatchDogScript()
    {
        // The runner starts only a script signed by the publisher.
        const QString target = O1Path::instance()->getScriptsPath() + QStringLiteral("/VLWatchDog.ps1");
        return QFile::copy(velmora::test::sourceDir() + QStringLiteral("/scripts/VLWatchDog.ps1"), target)
               && m_host->host().trust().sign(target, QStringLiteral("Velmora Inc"));
    }

    bool powershellRule(const QString &match, int exitCode, int delayMs)
    {
        vplat::ProgStubRule rule;
        rule.match = match;
        rule.exitCode = exitCode;
        rule.delayMs = delayMs;
        return m_host->host().programs().rule(QStringLiteral("powershell.exe"), rule);
    }

    // A domain machine whose deletion asks the key vault's signed script, which takes
    // scriptMs to answer, for the directory credentials.
    bool keyVaultDeletion(int scriptMs)
    {
        const QString script = O1Path::instance()->getScriptsPath() + QStringLiteral("/VLKeyVaultCred.ps1");
        const QString target = QStringLiteral("corp-vault");
        if (!m_host->mapProgramsToStub() || !powershellRule(QStringLiteral("VLKeyVaultCred"), 0, scriptMs)
            || !QFile::copy(velmora::test::sourceDir() + QStringLiteral("/scripts/VLKeyVaultCred.ps1"), script)
            || !m_host->host().trust().sign(script, QStringLiteral("Velmora Inc"))
            || !m_host->host().apply(QJsonObject{
                {"directory", QJsonObject{{"join", QJsonObject{{"status", "domain"}, {"name", "CORP"}}}}}})
            || !O1AgentUtils::O1CredWriteKeyVaultCredentials(target, QStringLiteral("app"), QStringLiteral("key")))
            return false;
        m_module->m_velmoraConfigMgr.keyVaultName = QStringLiteral("vault");
        m_module->m_velmoraConfigMgr.keyVaultCredentialsKey = target;
        return true;
    }

    // Whether a key vault stand-in runs: it has written its own journal entry.
    bool keyVaultScriptRuns()
    {
        for (const QJsonObject &entry : m_host->host().journal().entries(QStringLiteral("progstub"))) {
            const QJsonDocument arguments(entry.value(QStringLiteral("arguments")).toArray());
            if (arguments.toJson().contains("VLKeyVaultCred"))
                return true;
        }
        return false;
    }

    // Ends the key vault stand-ins still running on this host.
    void endKeyVaultScripts()
    {
        const QByteArray root = m_host->host().root().toUtf8();
        for (const velmora::test::TestProcess &process :
             velmora::test::processesWithEnvironment("VELMORA_HOST_ROOT", root)) {
            if (process.commandLine.contains(QLatin1String("VLKeyVaultCred")))
                ::kill(pid_t(process.pid), SIGKILL);
        }
    }
private Q_SLOTS:
    void init()
    {
        // The store is read here after a module's stop has let its crypto providers go.
        QVERIFY(ModuleHost::loadCryptoProviders());
        m_host = std::make_unique<ModuleHost>();
        QVERIFY(m_host->isValid());
        m_module = std::make_unique<TestModule>();
        QMap<QString, QString> params = ModuleHost::params();
        QVERIFY(m_module->initialize(params));
    }

    void cleanup()
    {
        if (m_module)
            m_module->unInitialize();
        m_module.reset();
        m_host.reset();
    }

    void authenticationErrors_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<bool>("onPrem");
        QTest::addColumn<int>("danglingBefore");
        QTest::addColumn<int>("danglingAfter");
        QTest::addColumn<bool>("stopped");
        QTest::addColumn<QString>("logged");

        const QString stored = QStringLiteral("VM is dangling, will save reason ");
        QTest::newRow("unknown agent") << R"({"status":"UNKNOWN_AGENT"})" << true << 0 << 0 << false
                                       << "Endpoint returned UNKNOWN_AGENT error, continuing the communication with "
                                          "endpoint/control";
        QTest::newRow("unknown agent in other letters") << R"({"status":"Unknown_Agent"})" << true << 0 << 4 << true
                                                        << stored;
        QTest::newRow("status below the top level")
            << R"({"response":{"status":"UNKNOWN_AGENT"}})" << true << 0 << 4 << true << stored;
        QTest::newRow("no status") << R"({"error_code":"401"})" << true << 0 << 4 << true << stored;
        QTest::newRow("not JSON") << "<html>Unauthorized</html>" << true << 0 << 4 << true << stored;
        QTest::newRow("empty body") << QString() << true << 1 << 4 << true << stored;
        QTest::newRow("already dangling") << "{}" << true << 2 << 2 << false
                                          << "at this point this is a dangling VM , not part of any pool";
        QTest::newRow("deleted by the server") << "{}" << true << 3 << 3 << false
                                               << "at this point this is a dangling VM , not part of any pool";
        QTest::newRow("cloud deployment") << "{}" << false << 0 << 4 << true
                                          << "Cloud VM, will stop communication with Control.  Restart of Velmora "
                                             "Agent Service will attempt communication again.";
    }

    void authenticationErrors()
    {
        QFETCH(QString, body);
        QFETCH(bool, onPrem);
        QFETCH(int, danglingBefore);
        QFETCH(int, danglingAfter);
        QFETCH(bool, stopped);
        QFETCH(QString, logged);

        if (onPrem)
            m_module->m_cloudProviderType = QStringLiteral("OMPREM");
        m_module->m_danglingState = danglingBefore;
        m_module->onVMStartMonitoring();
        QVERIFY(m_module->isMonitoringStarted());

        LogCapture log;
        m_module->onEndpointAuthenticationError(204, QStringLiteral("Host requires authentication"), body);
        QVERIFY2(log.contains(logged), qPrintable(log.allText()));
        QCOMPARE(m_module->danglingState(), danglingAfter);
        QCOMPARE(m_module->isMonitoringStarted(), !stopped);
        QCOMPARE(vplat::waitForOne(m_module->getAgentGoingDownEvent(), 0),
                 stopped ? vplat::WaitObject0 : vplat::WaitTimeout);
        const bool storedNow = stopped && onPrem;
        QCOMPARE(m_host->storedValue(QStringLiteral("vmIsDangling")), storedNow ? QStringLiteral("4") : QString());
        QCOMPARE(m_host->storedValue(QStringLiteral("vmIsDanglingBecause")),
                 storedNow ? QStringLiteral("Control returned Authentication failure") : QString());
    }

    void danglingStates_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<bool>("onPrem");
        QTest::addColumn<int>("member");
        QTest::addColumn<QString>("stored");
        QTest::newRow("below the range") << -1 << true << 1 << QString();
        QTest::newRow("above the range") << 5 << true << 1 << QString();
        QTest::newRow("lowest") << 0 << true << 0 << "0";
        QTest::newRow("highest") << 4 << true << 4 << "4";
        QTest::newRow("cloud") << 3 << false << 3 << QString();
    }

    void danglingStates()
    {
        QFETCH(int, state);
        QFETCH(bool, onPrem);
        QFETCH(int, member);
        QFETCH(QString, stored);
        if (onPrem)
            m_module->m_cloudProviderType = QStringLiteral("OMPREM");
        m_module->m_danglingState = 1;
        {
            LogCapture log;
            m_module->setDanglingVM(state, QStringLiteral("reason %1").arg(state));
            // The module's own threads may log meanwhile (the upload controller's start):
            // what counts is that neither of the call's lines came.
            if (state < 0 || state > 4)
                QVERIFY2(!log.contains(QStringLiteral("VM is dangling")) && !log.contains(QStringLiteral("Cloud VM")),
                         qPrintable(log.allText()));
        }
        QCOMPARE(m_module->danglingState(), member);
        QCOMPARE(m_host->storedValue(QStringLiteral("vmIsDangling")), stored);
        QCOMPARE(m_host->storedValue(QStringLiteral("vmIsDanglingBecause")),
                 stored.isEmpty() ? QString() : QStringLiteral("reason %1").arg(state));
    }

    void connectionsOfAPersistentVM()
    {
        QSignalSpy upgrade(m_module.get(), &AgentModule::checkForUpgradeAvailability);
        QSignalSpy ready(m_module.get(), &AgentModule::agentReadyToTakeOn);
        QSignalSpy wsReady(m_module.get(), &AgentModule::wsAgentReadyToTakeOn);

        m_module->onWebSocketConnected();
        QCOMPARE(upgrade.count(), 1);
        QCOMPARE(ready.count(), 0);
        // The check's end reports readiness.
        m_module->onUpgradeNotAvailable();
        QCOMPARE(ready.count(), 1);
        m_module->onAgentReadyToTakeOn();
        QCOMPARE(wsReady.count(), 1);
        QVERIFY(!m_module->m_firstConnection);

        m_module->onWebSocketConnected();
        m_module->onWebSocketConnected();
        QCOMPARE(upgrade.count(), 1);
        QCOMPARE(ready.count(), 3);

        // After a resume: the check and readiness in the same call, once.
        m_module->m_resumeConnection = true;
        m_module->onWebSocketConnected();
        QCOMPARE(upgrade.count(), 2);
        QCOMPARE(ready.count(), 4);
        QVERIFY(!m_module->m_resumeConnection);
    }

    void connectionsOfANonPersistentVM()
    {
        m_module->m_nonPersistentVM = true;
        m_module->m_resumeConnection = true;
        QSignalSpy upgrade(m_module.get(), &AgentModule::checkForUpgradeAvailability);
        QSignalSpy ready(m_module.get(), &AgentModule::agentReadyToTakeOn);
        m_module->onWebSocketConnected();
        m_module->onWebSocketConnected();
        QCOMPARE(upgrade.count(), 0);
        QCOMPARE(ready.count(), 2);
        m_module->onUpgradeFailed();
        QCOMPARE(ready.count(), 2);
    }

    void controlNetworkErrors()
    {
        QSignalSpy reset(m_module.get(), &AgentModule::resetFileUploadTimer);
        LogCapture log;
        m_module->onControlCommNetworkError(204, QStringLiteral("auth"));
        QVERIFY(log.contains(QStringLiteral("Control Authentication failed, NOT HANDLED here")));
        m_module->onControlCommNetworkError(99, QStringLiteral("other"));
        QVERIFY(log.contains(QStringLiteral("Error in control communication  99")));
        QCOMPARE(reset.count(), 0);
        m_module->onControlCommNetworkError(403, QStringLiteral("unavailable"));
        QCOMPARE(reset.count(), 1);
        QCOMPARE(reset.first().first().toInt(), 1800000);
    }

    // The suspend state outlives a restart of the agent, and a resume undoes it: after it a
    // restarted agent is not suspended and a new suspend is carried out again.
    void suspendAndResumeAcrossRestarts()
    {
        const auto restarted = [this] {
            m_module->unInitialize();
            m_module = std::make_unique<TestModule>();
            QMap<QString, QString> params = ModuleHost::params();
            return m_module->initialize(params);
        };
        // Only a registered machine reads its state at a start.
        QVERIFY(ModuleHost::storeRegistration({{QStringLiteral("templateRegKey"), QStringLiteral("tpl-3301")}}));
        QSignalSpy suspended(m_module.get(), &AgentModule::handleSuspendVM);
        m_module->m_pendingMachineActions = MachineActionSuspend | MachineActionDrain;
        m_module->takeVMSuspendAction(true);
        m_module->takeVMSuspendAction(true);
        QCOMPARE(suspended.count(), 1);
        QCOMPARE(m_module->m_pendingMachineActions.load(), int(MachineActionDrain));
        const QString stamp = m_host->storedValue(QStringLiteral("vmSuspendTimestamp"));
        QVERIFY(QDateTime::fromString(stamp, Qt::TextDate).isValid());

        QVERIFY(restarted());
        QVERIFY(m_module->isSuspendedVM());
        m_module->m_pendingMachineActions = MachineActionSuspend;
        m_module->takeVMSuspendAction(false);
        QVERIFY(!m_module->isSuspendedVM());
        QCOMPARE(m_module->m_pendingMachineActions.load(), 0);

        QVERIFY(restarted());
        QVERIFY(!m_module->isSuspendedVM());
        QCOMPARE(m_host->storedValue(QStringLiteral("vmIsSuspend")), QStringLiteral("0"));
        LogCapture log;
        m_module->takeVMSuspendAction(false);
        QVERIFY(log.contains(QStringLiteral("VM is already in suspend state with state:  false   Ignoring redundant call")));
        QSignalSpy suspendedAgain(m_module.get(), &AgentModule::handleSuspendVM);
        m_module->takeVMSuspendAction(true);
        QCOMPARE(suspendedAgain.count(), 1);
        QVERIFY(restarted());
        QVERIFY(m_module->isSuspendedVM());
    }

    // Tearing the module down while a machine action still warns ends the action within
    // the workers' bound; nothing of it runs on the module afterwards (ASan).
    void unInitializeDuringWarnings()
    {
        // At the tests' own scale the workers' bound would be 10 ms, which a loaded machine
        // can take just to wake a thread: the bound here is the real one.
        useTimeScale(1.0);
        m_module->onTakeMachineActionHandler(QString(), QString(), QString(), 3600000, 3, MachineActionDrain);
        QCOMPARE(m_module->workers().running(), 1);
        LogCapture log;
        m_module->unInitialize();
        QCOMPARE(m_module->workers().running(), 0);
        QVERIFY2(!log.contains(QStringLiteral("Module workers still running after")), qPrintable(log.allText()));
        m_module.reset();
    }

    void maintenanceAndRestartFlags()
    {
        m_module->onMaintenanceCheck(QStringLiteral("2024-05-01T01:30:00Z"));
        m_module->onSaveServiceAutoRestartFlag();
        QCOMPARE(m_host->storedValue(QStringLiteral("vmLastMaintennaceTimeUTC")),
                 QStringLiteral("2024-05-01T01:30:00Z"));
        QCOMPARE(m_host->storedValue(QStringLiteral("autoRestart")), QStringLiteral("1"));
        QSignalSpy upload(m_module.get(), &AgentModule::uploadAllLogFiles);
        m_module->onTimeoutUpload();
        QCOMPARE(upload.count(), 1);
    }

    void restartAndShutdown()
    {
        QVERIFY(m_host->mapProgramsToStub());
        m_module->takeRestartAction();
        m_module->takeShutdownAction();
        QCOMPARE(m_host->startedProcesses(),
                 (QStringList{"shutdown.exe -r -f -t 00", "shutdown.exe -s -f -t 00"}));
    }

    void restartWithoutProgram()
    {
        LogCapture log;
        m_module->takeRestartAction();
        QVERIFY(log.contains(QStringLiteral("Failed to start the shutdown command")));
    }

    void deletionCleanup_data()
    {
        QTest::addColumn<bool>("inDomain");
        QTest::addColumn<QString>("messageId");
        QTest::addColumn<QString>("credentialsKey");
        QTest::addColumn<QStringList>("started");
        QTest::addColumn<qint64>("errorCode");

        const QString release = QStringLiteral("ipconfig.exe /release");
        const QString leave = QStringLiteral("powershell.exe dsregcmd /leave");
        QTest::newRow("domain machine") << true << "msg-1" << "corp-join" << QStringList{release} << qint64(0);
        QTest::newRow("Azure AD machine") << false << "msg-2" << QString() << QStringList{leave, release}
                                          << qint64(0);
        QTest::newRow("no message id") << false << QString() << "corp-join" << QStringList{leave, release}
                                       << qint64(0);
    }

    void deletionCleanup()
    {
        QFETCH(bool, inDomain);
        QFETCH(QString, messageId);
        QFETCH(QString, credentialsKey);
        QFETCH(QStringList, started);
        QFETCH(qint64, errorCode);

        QVERIFY(m_host->mapProgramsToStub());
        if (inDomain)
            QVERIFY(m_host->host().apply(
                QJsonObject{{"directory", QJsonObject{{"join", QJsonObject{{"status", "domain"}, {"name", "CORP"}}}}}}));
        vplat::CredentialStore credentials(vplat::Host::instance().hostRoot());
        vplat::Credential credential;
        credential.type = vplat::CredTypeDomainVisiblePassword;
        credential.targetName = QStringLiteral("corp-join");
        credential.userName = QStringLiteral("CORP\\joiner");
        // The password as the credential manager keeps it: UTF-16 with its terminator.
        credential.blob = QByteArray(reinterpret_cast<const char *>(u"pw-7781"), 16);
        QVERIFY(credentials.write(credential));
        // The directory holds the machine's account, in the organisational unit the
        // deployment configuration named, and the stored account may remove it.
        const QString ou = QStringLiteral("OU=VDI,DC=corp,DC=example");
        if (inDomain) {
            vplat::sim::SimHost::Directory &directory = m_host->host().directory();
            QVERIFY(m_host->host().machine().setHostName(QStringLiteral("DESK-5")));
            QVERIFY(directory.addDomain(QStringLiteral("CORP"), QStringLiteral("corp.example")));
            QVERIFY(directory.addAccount(QStringLiteral("CORP"), QStringLiteral("joiner"), QStringLiteral("pw-7781")));
            QVERIFY(directory.addOu(ou));
            QVERIFY(directory.addComputer(ou, QStringLiteral("DESK-5"), {}));
            m_module->m_velmoraConfigMgr.credentialsKey = QStringLiteral("corp-join");
            m_module->m_velmoraConfigMgr.domainOU = ou;
        }

        m_module->m_cloudProviderType = QStringLiteral("OMPREM");
        m_module->m_credentialsKey = credentialsKey;
        m_module->m_pendingMachineActions = MachineActionMarkForDelete | MachineActionDrain;
        QSignalSpy response(m_module.get(), &AgentModule::sendVMDeleteActionResponse);
        QSignalSpy stopMonitoring(m_module.get(), &AgentModule::vmStopMonitoring);
        LogCapture log;
        m_module->takeVMDeleteCleanupAction(messageId);

        QCOMPARE(m_host->startedProcesses(), started);
        if (messageId.isEmpty()) {
            QCOMPARE(response.count(), 0);
        } else {
            QCOMPARE(response.count(), 1);
            QCOMPARE(response.first().at(0).toString(), messageId);
            QCOMPARE(response.first().at(1).toLongLong(), errorCode);
            QCOMPARE(response.first().at(2).toString().isEmpty(), errorCode == 0);
        }
        QCOMPARE(credentials.read(QStringLiteral("corp-join"), vplat::CredTypeDomainVisiblePassword, nullptr),
                 credentialsKey.isEmpty());
        if (credentialsKey.isEmpty())
            QVERIFY(log.contains(QStringLiteral("Credentials key was empty")));
        QCOMPARE(m_module->m_pendingMachineActions.load(), int(MachineActionDrain));
        QVERIFY(m_module->isDeletedVM());
        QCOMPARE(m_module->danglingState(), 3);
        QCOMPARE(m_host->storedValue(QStringLiteral("vmIsDeleted")), QStringLiteral("1"));
        QCOMPARE(m_host->storedValue(QStringLiteral("vmIsDangling")), QStringLiteral("3"));
        QCOMPARE(m_host->storedValue(QStringLiteral("vmIsDanglingBecause")), QStringLiteral("Marked as deleted by Control"));
        QCOMPARE(stopMonitoring.count(), 1);
        if (inDomain)
            QVERIFY(!m_host->host().directory().computerExists(ou, QStringLiteral("DESK-5")));
        QVERIFY(!log.allText().contains(QLatin1String("pw-7781")));
    }

    // The clean-up's directory work runs on the machine action's worker: while a key
    // vault's script takes its time, the module's thread goes on serving, and the answer
    // comes once the script is done.
    void deletionCleanupLeavesTheModuleThreadFree()
    {
        // The key vault's bound is a real wait for a real process (five minutes): the
        // stand-in's three seconds are waited for in full.
        useTimeScale(1.0);
        QVERIFY(keyVaultDeletion(3000));
        QVERIFY(m_host->host().machine().setHostName(QStringLiteral("DESK-5")));

        QStringList order;
        QObject receiver;
        // The answer finds the deletion recorded: a stop in between would leave a success
        // the machine never stored.
        connect(m_module.get(), &AgentModule::sendVMDeleteActionResponse, &receiver,
                [this, &order](const QString &messageId) {
                    order << QStringLiteral("answer ") + messageId
                                 + (m_module->isDeletedVM() ? QString() : QStringLiteral(" unrecorded"));
                });
        m_module->onTakeMachineActionHandler(QStringLiteral("del-3"), QString(), QString(), 0, 0,
                                             MachineActionMarkForDelete);
        const auto scriptStarted = [this] {
            return !m_host->startedProcesses().filter(QStringLiteral("VLKeyVaultCred")).isEmpty();
        };
        QTRY_VERIFY_WITH_TIMEOUT(scriptStarted(), 30000);
        QTimer::singleShot(0, &receiver, [&order] { order << QStringLiteral("timer"); });
        QTRY_COMPARE_WITH_TIMEOUT(order.size(), 2, 60000);
        QCOMPARE(order, (QStringList{"timer", "answer del-3"}));
        QTRY_COMPARE_WITH_TIMEOUT(m_module->workers().running(), 0, 30000);
        QVERIFY(m_module->isDeletedVM());
        QCOMPARE(m_module->m_pendingMachineActions.load(), 0);
    }

    // A service stop while the clean-up's key vault step still runs: the stop's wait for
    // the workers ends first, and the clean-up is cut before its record and answer. The
    // next start finishes it once the channel is open: recorded, then answered with the
    // request's message id, and its mark gone.
    void deletionCutByAStopIsFinishedAtTheNextStart()
    {
        // One scale for every bound: the stand-in's 20 s, the key vault's 300 s and the
        // stop's 10 s wait for the workers.
        useTimeScale(0.1);
        QVERIFY(ModuleHost::storeRegistration({{QStringLiteral("templateRegKey"), QStringLiteral("tpl-3301")}}));
        QVERIFY(keyVaultDeletion(20000));
        m_module->m_cloudProviderType = QStringLiteral("OMPREM");

        QSignalSpy cutAnswer(m_module.get(), &AgentModule::sendVMDeleteActionResponse);
        m_module->onTakeMachineActionHandler(QStringLiteral("del-9"), QString(), QString(), 0, 0,
                                             MachineActionMarkForDelete);
        QTRY_VERIFY_WITH_TIMEOUT(!m_host->startedProcesses().filter(QStringLiteral("VLKeyVaultCred")).isEmpty(),
                                 30000);
        m_module->unInitialize();
        // The clean-up goes on past the stop as far as its worker can, without the module.
        QTRY_COMPARE_WITH_TIMEOUT(m_module->workers().running(), 0, 60000);
        QCoreApplication::processEvents();
        QCOMPARE(cutAnswer.count(), 0);
        QVERIFY(m_host->storedValue(QStringLiteral("vmIsDeleted")).isEmpty());
        m_module.reset();

        LogCapture log;
        m_module = std::make_unique<TestModule>();
        QMap<QString, QString> params = ModuleHost::params();
        QVERIFY(m_module->initialize(params));
        m_module->m_cloudProviderType = QStringLiteral("OMPREM");
        QVERIFY2(log.contains(QStringLiteral("A deletion clean-up was cut by a stop")), qPrintable(log.allText()));
        // Recorded at once; only the answer waits for the channel, which the dangling state
        // would keep closed.
        QVERIFY(m_module->isDeletedVM());
        QCOMPARE(m_host->storedValue(QStringLiteral("vmIsDeleted")), QStringLiteral("1"));
        QCOMPARE(m_module->danglingState(), 0);
        QString reason;
        QVERIFY(!m_module->canTakeSessionshandler(reason));
        QVERIFY2(reason.contains(QLatin1String("delete cleanup mode")), qPrintable(reason));

        QList<bool> recordedAtAnswer;
        QObject receiver;
        connect(m_module.get(), &AgentModule::sendVMDeleteActionResponse, &receiver, [this, &recordedAtAnswer] {
            recordedAtAnswer << (m_module->isDeletedVM()
                                 && m_host->storedValue(QStringLiteral("vmIsDeleted")) == QLatin1String("1"));
        });
        QSignalSpy answer(m_module.get(), &AgentModule::sendVMDeleteActionResponse);
        m_module->onVMStartMonitoring();
        QVERIFY(m_module->isMonitoringStarted());
        QCoreApplication::processEvents();
        QCOMPARE(answer.count(), 0);
        // A connection after the first: its readiness follows at once, with no upgrade check.
        m_module->m_firstConnection = false;
        m_module->onWebSocketConnected();
        QTRY_COMPARE_WITH_TIMEOUT(answer.count(), 1, 30000);
        QCOMPARE(answer.first().at(0).toString(), QStringLiteral("del-9"));
        QVERIFY(answer.first().at(1).toLongLong() != 0);
        QCOMPARE(recordedAtAnswer, QList<bool>{true});
        QCOMPARE(m_host->storedValue(QStringLiteral("vmIsDangling")), QStringLiteral("3"));
        QVERIFY(m_host->storedValue(QStringLiteral("vmDeletionInProgress")).isEmpty());
        QVERIFY(m_host->storedValue(QStringLiteral("vmDeletionMessageId")).isEmpty());
        QCOMPARE(m_module->m_pendingMachineActions.load(), 0);
        QVERIFY(m_host->startedProcesses().contains(QStringLiteral("ipconfig.exe /release")));
        QTRY_VERIFY_WITH_TIMEOUT(!m_module->isMonitoringStarted(), 30000);
    }

    void deletionCutByAMonitoringStop_data()
    {
        QTest::addColumn<int>("totalTimeout");
        QTest::addColumn<bool>("marked");
        // Ten minutes of warnings (one at the scale), far past the stop.
        QTest::newRow("during the warnings") << 600 << false;
        QTest::newRow("during the clean-up") << 0 << true;
    }

    // The server revokes the machine it is deleting: its 401 stops monitoring. A deletion
    // cut before its mark has done nothing and is answered so, leaving no mode behind. One
    // cut in its clean-up, where the machine may have left its domain, keeps refusing
    // sessions, and the next monitoring start finishes it as a service start does: recorded
    // at once, not answered (the machine no longer talks to Control), nothing monitored.
    void deletionCutByAMonitoringStop()
    {
        QFETCH(int, totalTimeout);
        QFETCH(bool, marked);
        // One scale for the warnings, the key vault's 300 s and the stop's 10 s wait for the
        // workers. The stand-in answers only when the test ends it, once the stop is over.
        useTimeScale(0.1);
        const auto endScripts = qScopeGuard([this] { endKeyVaultScripts(); });
        QVERIFY(keyVaultDeletion(6000000));
        m_module->m_cloudProviderType = QStringLiteral("OMPREM");
        m_module->onVMStartMonitoring();
        QVERIFY(m_module->isMonitoringStarted());

        QSignalSpy answer(m_module.get(), &AgentModule::sendVMDeleteActionResponse);
        LogCapture log;
        m_module->onTakeMachineActionHandler(QStringLiteral("del-5"), QString(), QString(), totalTimeout, 2,
                                             MachineActionMarkForDelete);
        if (marked)
            QTRY_VERIFY_WITH_TIMEOUT(keyVaultScriptRuns(), 30000);
        else
            QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("Warning message will be shown")), 30000);
        QCOMPARE(m_host->storedValue(QStringLiteral("vmDeletionInProgress")), marked ? QStringLiteral("1") : QString());
        m_module->onEndpointAuthenticationError(204, QStringLiteral("Host requires authentication"),
                                                QStringLiteral("{}"));
        QVERIFY(!m_module->isMonitoringStarted());
        QCOMPARE(m_module->m_pendingMachineActions.load(), marked ? int(MachineActionMarkForDelete) : 0);
        QCOMPARE(answer.count(), marked ? 0 : 1);
        if (!marked) {
            QCOMPARE(answer.first().at(0).toString(), QStringLiteral("del-5"));
            QCOMPARE(answer.first().at(1).toLongLong(), qint64(vplat::ErrorOperationAborted));
            QVERIFY(!answer.first().at(2).toString().isEmpty());
        }
        // The cut clean-up's own end is refused: nothing of it reaches the module.
        endKeyVaultScripts();
        QTRY_COMPARE_WITH_TIMEOUT(m_module->workers().running(), 0, 60000);
        QVERIFY(m_host->storedValue(QStringLiteral("vmIsDeleted")).isEmpty());

        m_module->onVMStartMonitoring();
        QCOMPARE(m_module->isMonitoringStarted(), !marked);
        QCOMPARE(m_module->isDeletedVM(), marked);
        QCOMPARE(m_host->storedValue(QStringLiteral("vmIsDeleted")), marked ? QStringLiteral("1") : QString());
        QCOMPARE(m_host->storedValue(QStringLiteral("vmIsDangling")),
                 marked ? QStringLiteral("3") : QStringLiteral("4"));
        QVERIFY(m_host->storedValue(QStringLiteral("vmDeletionInProgress")).isEmpty());
        QCOMPARE(m_module->m_pendingMachineActions.load(), 0);
        QCOMPARE(m_host->startedProcesses().contains(QStringLiteral("ipconfig.exe /release")), marked);
        bool sentinel = false;
        QMetaObject::invokeMethod(m_module.get(), [&sentinel] { sentinel = true; }, Qt::QueuedConnection);
        QTRY_VERIFY_WITH_TIMEOUT(sentinel, 30000);
        QCOMPARE(answer.count(), marked ? 0 : 1);
    }

    // A cut deletion that cannot be answered (none was asked for, or the machine no longer
    // talks to the control server) is recorded at the start itself.
    void deletionCutByAStopWithoutAChannel_data()
    {
        QTest::addColumn<QString>("messageId");
        QTest::addColumn<QString>("dangling");
        QTest::newRow("no message id") << QString() << QString();
        QTest::newRow("dangling machine") << "del-4" << "4";
    }

    void deletionCutByAStopWithoutAChannel()
    {
        QFETCH(QString, messageId);
        QFETCH(QString, dangling);
        QVERIFY(m_host->mapProgramsToStub());
        QVERIFY(ModuleHost::storeRegistration({{QStringLiteral("templateRegKey"), QStringLiteral("tpl-3301")},
                                               {QStringLiteral("vmIsDangling"), dangling},
                                               {QStringLiteral("vmDeletionInProgress"), QStringLiteral("1")},
                                               {QStringLiteral("vmDeletionMessageId"), messageId}}));
        m_module->unInitialize();
        m_module = std::make_unique<TestModule>();
        QSignalSpy answer(m_module.get(), &AgentModule::sendVMDeleteActionResponse);
        QMap<QString, QString> params = ModuleHost::params();
        QVERIFY(m_module->initialize(params));
        QVERIFY(m_module->isDeletedVM());
        QCOMPARE(m_module->danglingState(), 3);
        QVERIFY(m_host->storedValue(QStringLiteral("vmDeletionInProgress")).isEmpty());
        QCOMPARE(m_module->m_pendingMachineActions.load(), 0);
        m_module->onAgentReadyToTakeOn();
        QCOMPARE(answer.count(), 0);
    }

    // The wait for the script is a real wait for a real process: a run that ends is waited
    // for at the real scale, where its 60 s bound is far above a start on a loaded machine;
    // the bound itself is shown at a small scale, with a script that sleeps far past it.
    void watchDog()
    {
        QVERIFY(installWatchDogScript());
        QVERIFY(m_host->mapProgramsToStub());
        QVERIFY(powershellRule(QStringLiteral("RegisterWatchDog"), 0, 6000000));

        LogCapture log;
        useTimeScale(1.0);
        m_module->restartWatchDog();
        QVERIFY2(!log.contains(QStringLiteral("Wait Failed")), qPrintable(log.allText()));
        useTimeScale(0.01);
        m_module->registerWatchDog();
        QVERIFY(log.contains(QStringLiteral("Wait Failed for registerWatchDog")));
        const QStringList started = m_host->startedProcesses();
        QCOMPARE(started.size(), 2);
        QVERIFY(started.at(0).startsWith(QLatin1String("powershell.exe -NoProfile -ExecutionPolicy Bypass & '")));
        QVERIFY(started.at(0).endsWith(QLatin1String("/VLWatchDog.ps1' -Operation 'RestartWatchDog'")));
        QVERIFY(started.at(1).endsWith(QLatin1String("/VLWatchDog.ps1' -Operation 'RegisterWatchDog'")));
    }

    void unregistrationRemovesTheWatchDog()
    {
        QVERIFY(installWatchDogScript());
        QVERIFY(m_host->mapProgramsToStub());
        QSignalSpy close(m_module.get(), &AgentModule::readyToCloseService);
        m_module->onAgentUnregistrationDone();
        QCOMPARE(close.count(), 1);
        QVERIFY(m_host->startedProcesses().value(0).endsWith(QLatin1String("-Operation 'UnRegisterWatchDog'")));
    }

    // A leave that ends is waited for at the real scale (10 s, far above a start on a
    // loaded machine); the bound itself at a small one, with a leave that sleeps past it.
    void leaveAzureAD_data()
    {
        QTest::addColumn<bool>("mapped");
        QTest::addColumn<int>("delayMs");
        QTest::addColumn<double>("scale");
        QTest::addColumn<QString>("logged");
        QTest::newRow("no program") << false << 0 << 1.0 << "Failed to start Azure AD leave";
        QTest::newRow("finished") << true << 0 << 1.0 << "Azure AD leave finished with exit code:  3";
        QTest::newRow("too slow") << true << 6000000 << 0.01 << "Azure AD leave did not finish within  10000  ms";
    }

    void leaveAzureAD()
    {
        QFETCH(bool, mapped);
        QFETCH(int, delayMs);
        QFETCH(double, scale);
        QFETCH(QString, logged);
        useTimeScale(scale);
        if (mapped) {
            QVERIFY(m_host->mapProgramsToStub());
            QVERIFY(powershellRule(QStringLiteral("dsregcmd /leave"), 3, delayMs));
        }
        LogCapture log;
        m_module->leaveAzureAD();
        // The leave's process object goes with the next deferred deletion, and a sleeping
        // stand-in with it.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY2(log.contains(logged), qPrintable(log.allText()));
        QCOMPARE(m_host->startedProcesses(), QStringList{"powershell.exe dsregcmd /leave"});
    }
};

VELMORA_TEST(TstModuleActions, "moduleactions")
#include "tst_moduleactions.moc"
