#include "modulefixture.h"
#include "testregistry.h"
#include "trustedcontrolserver.h"

#include "channelframe.h"
#include "common/commonfuncs.h"
#include "maintenancemgr/o1maintenancemanager.h"
#include "workflow/vmwebsocketmanager.h"

#include "vplat/timescale.h"

#include <QMap>
#include <QMetaMethod>
#include <QTest>

#include <chrono>
#include <future>

using devcontrol::ChannelFrame;
using devcontrol::DevControlServer;

namespace {

class ReadinessModule : public TestModule {
public:
    using AgentModule::m_ipAddress;
    using AgentModule::m_vmRegKey;
    using TestModule::TestModule;
};

// Notes, on the channel's thread as its first request is built, which of its signals
// have a receiver by then.
class ProbedManager : public VMWebSocketManager {
public:
    QByteArray getRequestData() override
    {
        if (!m_probed) {
            m_probed = true;
            linkedAtStart.set_value({
                {QStringLiteral("webSocketConnected"), isSignalConnected(QMetaMethod::fromSignal(&O1WebSocketManager::webSocketConnected))},
                {QStringLiteral("takeMachineActionHandler"),
                 isSignalConnected(QMetaMethod::fromSignal(&O1WebSocketManager::takeMachineActionHandler))},
                {QStringLiteral("startAgentUpgrade"), isSignalConnected(QMetaMethod::fromSignal(&O1WebSocketManager::startAgentUpgrade))},
                {QStringLiteral("getUpdatedPolicy"), isSignalConnected(QMetaMethod::fromSignal(&O1WebSocketManager::getUpdatedPolicy))},
                {QStringLiteral("handleCanTakeConnection"),
                 isSignalConnected(QMetaMethod::fromSignal(&VMWebSocketManager::handleCanTakeConnection))},
                {QStringLiteral("handleGetProcessList"),
                 isSignalConnected(QMetaMethod::fromSignal(&VMWebSocketManager::handleGetProcessList))},
                {QStringLiteral("setCalenderHoursHandler"),
                 isSignalConnected(QMetaMethod::fromSignal(&VMWebSocketManager::setCalenderHoursHandler))},
            });
        }
        return VMWebSocketManager::getRequestData();
    }
    std::promise<QMap<QString, bool>> linkedAtStart;

private:
    bool m_probed = false;
};

class ProbingModule : public ReadinessModule {
public:
    using ReadinessModule::ReadinessModule;
    bool createWebSocketManager() override
    {
        auto *probe = new ProbedManager;
        linkedAtStart = probe->linkedAtStart.get_future();
        m_webSocketManager = probe;
        return true;
    }
    std::future<QMap<QString, bool>> linkedAtStart;
};

}  // namespace

// The module drives the announcement after a connection: a persistent VM asks for an
// upgrade first on its first connection and announces itself once the answer is handled;
// a non-persistent one announces itself at once.
class TstChannelReadiness : public QObject {
    Q_OBJECT

    std::unique_ptr<ModuleHost> m_host;
    std::unique_ptr<DevControlServer> m_server;

    QStringList agentRequests() const
    {
        QStringList names;
        for (const QJsonObject &entry : m_server->journal()) {
            const QString frame = entry.value(QStringLiteral("frame")).toString();
            if (entry.value(QStringLiteral("method")).toString() == QLatin1String("WS-RECV") && frame != QLatin1String("Pong"))
                names << ChannelFrame::parse(frame).messageName();
        }
        return names;
    }

private Q_SLOTS:
    void init()
    {
        m_host = std::make_unique<ModuleHost>();
        QVERIFY(m_host->isValid());
        // The 60 s check every 6 s: far longer than an address request and a TLS handshake
        // on a loaded machine, and the wait for a reconnection after a close.
        vplat::setTimeScale(0.1);
        m_server = startTrustedControlServer();
        QVERIFY(m_server);
        m_server->setPingInterval(100);
        setControlBaseUrl(m_server->baseUrl().toString());
        setControlApiUrl(QStringLiteral("api/agent/v1/"));
    }

    void cleanup()
    {
        m_server.reset();
        m_host.reset();
    }

    void firstConnection_data()
    {
        QTest::addColumn<bool>("nonPersistent");
        QTest::addColumn<QString>("offered");
        QTest::addColumn<QStringList>("requests");
        QTest::newRow("persistent, no upgrade") << false << QString()
                                                << QStringList({"GetUpgradeURL", "AgentInfo", "Ready"});
        QTest::newRow("persistent, upgrade offered") << false << QStringLiteral("{BASE}files/setup.msi")
                                                     << QStringList({"GetUpgradeURL", "AgentInfo", "Ready"});
        QTest::newRow("non-persistent") << true << QString() << QStringList({"AgentInfo", "Ready"});
    }
    void firstConnection()
    {
        QFETCH(bool, nonPersistent);
        QFETCH(QString, offered);
        QFETCH(QStringList, requests);
        m_server->setReply(QStringLiteral("GetUpgradeURL"), QJsonObject{{"upgradeURL", offered}});
        auto module = std::make_unique<ReadinessModule>();
        QMap<QString, QString> params = ModuleHost::params();
        QVERIFY(module->initialize(params));
        module->m_nonPersistentVM = nonPersistent;
        module->m_vmRegKey = QStringLiteral("vm-key-0042");
        module->m_ipAddress = QStringLiteral("10.0.0.5");
        // As the start of the VM information updates wires them.
        connect(module->m_maintenanceManager, &O1MaintenanceManager::upgradeFailed, module.get(),
                &AgentModule::onUpgradeFailed, Qt::QueuedConnection);
        connect(module->m_maintenanceManager, &O1MaintenanceManager::upgradeNotAvailable, module.get(),
                &AgentModule::onUpgradeNotAvailable, Qt::QueuedConnection);
        // Scheduled, the next check lies ahead: an offer is handled outside the window.
        module->m_maintenanceManager->initialize(QString());

        module->onVMStartMonitoring();
        // The process's first connection reads the system's authorities first: many seconds
        // in a sanitizer build on a loaded machine.
        QTRY_VERIFY_WITH_TIMEOUT(agentRequests().contains(QStringLiteral("Ready")), 60000);
        QCOMPARE(agentRequests(), requests);

        // Later connections announce at once, without the question.
        const qsizetype before = agentRequests().size();
        QVERIFY(m_server->closeChannel(-1) > 0);
        QTRY_COMPARE_WITH_TIMEOUT(agentRequests().size(), before + 2, 30000);
        QCOMPARE(agentRequests().mid(before), QStringList({"AgentInfo", "Ready"}));
        module->unInitialize();
    }

    // The server may send a request the moment the channel is up: every link of the
    // channel's signals is made before its thread starts.
    void linksBeforeTheChannelStarts()
    {
        auto module = std::make_unique<ProbingModule>();
        QMap<QString, QString> params = ModuleHost::params();
        QVERIFY(module->initialize(params));
        module->m_vmRegKey = QStringLiteral("vm-key-0042");
        module->onVMStartMonitoring();
        QVERIFY(module->linkedAtStart.valid());
        QCOMPARE(module->linkedAtStart.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        const QMap<QString, bool> linked = module->linkedAtStart.get();
        QCOMPARE(linked.size(), 7);
        for (auto it = linked.cbegin(); it != linked.cend(); ++it)
            QVERIFY2(it.value(), qPrintable(it.key()));
        module->unInitialize();
    }
};

VELMORA_TEST(TstChannelReadiness, "channelreadiness")
#include "tst_channelreadiness.moc"
