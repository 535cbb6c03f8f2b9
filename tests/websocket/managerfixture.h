#pragma once

// The channel manager on its own thread against a local control server, its timers at a
// twentieth of their time: shared by the manager's test files, which CTest runs side by
// side because each of them spends most of its time in the manager's waits.

#include "modulefixture.h"
#include "logcapture.h"
#include "testbounds.h"
#include "threadwork.h"
#include "trustedcontrolserver.h"

#include "channelframe.h"
#include "common/commonfuncs.h"
#include "o1websocket.h"
#include "workflow/vmwebsocketmanager.h"

#include "vplat/host.h"
#include "vplat/networkfacts.h"
#include "vplat/statefiles.h"
#include "vplat/timescale.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonValue>
#include <QJsonObject>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QSignalSpy>
#include <QString>
#include <QTest>
#include <QTime>
#include <QTimer>

#include <functional>
#include <memory>

// The 60 s check every 3 s: several times what an address request and a TLS handshake
// take on a loaded machine, so a check seldom falls inside a connection being made (one
// that does leaves it).
inline constexpr qint64 MonitorCheckMs = 60000;
inline constexpr double kManagerTimeScale = 0.05;
inline constexpr int kCheckMs = int(MonitorCheckMs * kManagerTimeScale);
inline constexpr int kPingMs = 100;
inline const QString kVmKey = QStringLiteral("vm-key-0042");

class ChannelModule : public TestModule {
public:
    using AgentModule::m_ipAddress;
    using AgentModule::m_monitoringStarted;
    using AgentModule::m_vmRegKey;
    using TestModule::TestModule;
};

class TestManager : public VMWebSocketManager {
public:
    using O1WebSocketManager::getPresignedURL;
    using O1WebSocketManager::m_monitorTimer;
    using O1WebSocketManager::m_pendingMessages;
    using O1WebSocketManager::m_socket;

    // Made before the manager's thread runs, it moves there with the manager.
    ThreadWork *const work = new ThreadWork(this);
};

// The manager's signals, queued onto the test's thread.
class ManagerRelay : public QObject {
    Q_OBJECT

public:
    explicit ManagerRelay(O1WebSocketManager *manager)
    {
        const auto queued = Qt::QueuedConnection;
        connect(manager, &O1WebSocketManager::webSocketConnected, this, &ManagerRelay::webSocketConnected, queued);
        connect(manager, &O1WebSocketManager::startAgentUpgrade, this, &ManagerRelay::startAgentUpgrade, queued);
        connect(manager, &O1WebSocketManager::websocketMessageSentForUpgradeURL, this,
                &ManagerRelay::websocketMessageSentForUpgradeURL, queued);
        connect(manager, &O1WebSocketManager::controlCommNetworkError, this, &ManagerRelay::controlCommNetworkError,
                queued);
        connect(manager, &O1WebSocketManager::endpointAuthenticationError, this,
                &ManagerRelay::endpointAuthenticationError, queued);
    }

Q_SIGNALS:
    void webSocketConnected();
    void startAgentUpgrade(const QString &url);
    void websocketMessageSentForUpgradeURL();
    void controlCommNetworkError(int err, const QString &errorStr);
    void endpointAuthenticationError(int err, const QString &errorStr, const QString &errorResp);
};

inline QDateTime timeOf(const QJsonObject &entry)
{
    return QDateTime::fromString(entry.value(QStringLiteral("time")).toString(), Qt::ISODateWithMs);
}

// The seconds of a "… will be sent after:  N  seconds." line.
inline qint64 loggedSeconds(const QString &line)
{
    return line.section(QLatin1Char(' '), -3, -3).toLongLong();
}

// A test class takes this as a base beside QObject; its init() and cleanup() slots call
// setUpManager() and tearDownManager().
class ManagerFixture {
protected:
    std::unique_ptr<ModuleHost> m_host;
    std::unique_ptr<devcontrol::DevControlServer> m_server;
    std::unique_ptr<ChannelModule> m_module;
    TestManager *m_manager = nullptr;
    std::unique_ptr<ManagerRelay> m_relay;

    void setUpManager()
    {
        m_host = std::make_unique<ModuleHost>();
        QVERIFY(m_host->isValid());
        vplat::setTimeScale(kManagerTimeScale);
        QVERIFY(m_host->host().machine().setHostName(QStringLiteral("desk-17"), QStringLiteral("corp.example")));
        m_server = startTrustedControlServer();
        QVERIFY(m_server);
        m_server->setPingInterval(kPingMs);
        setControlBaseUrl(m_server->baseUrl().toString());
        setControlApiUrl(QStringLiteral("api/agent/v1/"));
        m_module = std::make_unique<ChannelModule>();
        m_module->m_vmRegKey = kVmKey;
        m_module->m_ipAddress = QStringLiteral("10.0.0.5");
        m_module->m_monitoringStarted = true;
        m_manager = new TestManager;
        // The random back-off this clock draws is 60 s, the shortest there is: the tests
        // compare it.
        m_manager->setRandomClock([] { return QTime(19, 27, 0); });
        QVERIFY(m_manager->initialize(m_module.get()));
        m_relay = std::make_unique<ManagerRelay>(m_manager);
    }

    void tearDownManager()
    {
        m_relay.reset();
        if (m_manager)
            m_manager->stop();
        delete m_manager;
        m_manager = nullptr;
        m_module.reset();
        m_server.reset();
        m_host.reset();
    }

    QList<QJsonObject> entries(const QString &method) const
    {
        QList<QJsonObject> result;
        for (const QJsonObject &entry : m_server->journal()) {
            if (entry.value(QStringLiteral("method")).toString() == method)
                result.append(entry);
        }
        return result;
    }
    QList<QJsonObject> addressRequests() const { return m_server->journalFor(QStringLiteral("AgentAPIPresignedUrl")); }
    // The agent's frames as the server read them, keep-alive answers left out.
    QList<devcontrol::ChannelFrame> framesFromAgent() const
    {
        QList<devcontrol::ChannelFrame> frames;
        for (const QJsonObject &entry : entries(QStringLiteral("WS-RECV"))) {
            const QString text = entry.value(QStringLiteral("frame")).toString();
            if (text != QLatin1String("Pong"))
                frames.append(devcontrol::ChannelFrame::parse(text));
        }
        return frames;
    }
    // Runs f on the manager's thread and waits for it; false when that thread did not take
    // it up in time.
    [[nodiscard]] bool onManagerThread(const std::function<void()> &f)
    {
        return m_manager->work->run(f, velmora::test::kThreadWorkBoundMs);
    }
    // Whether the manager's thread has found its socket gone or not valid.
    bool socketGone()
    {
        bool gone = false;
        return onManagerThread([this, &gone] { gone = !m_manager->m_socket || !m_manager->m_socket->isValid(); })
               && gone;
    }
    // The monitor's interval as the manager's thread sees it; -1 without a timer, or when
    // that thread did not read it.
    int monitorIntervalMs()
    {
        int interval = -1;
        const bool ran = onManagerThread([this, &interval] {
            if (m_manager->m_monitorTimer)
                interval = m_manager->m_monitorTimer->interval();
        });
        return ran ? interval : -1;
    }
    void invoke(const char *slot) { QMetaObject::invokeMethod(m_manager, slot, Qt::QueuedConnection); }
    // A generous bound: the first connection of a process reads the system's authorities
    // first, many seconds in a sanitizer build on a loaded machine.
    bool startAndConnect()
    {
        QSignalSpy connected(m_relay.get(), &ManagerRelay::webSocketConnected);
        m_manager->start();
        return connected.wait(60000);
    }
    void setConnectedState(bool connected)
    {
        QJsonObject network = vplat::Host::instance().state().read(vplat::NetworkFacts::fileName());
        network.insert(QStringLiteral("connected"), connected);
        QVERIFY(vplat::Host::instance().state().write(vplat::NetworkFacts::fileName(), network));
    }

    // The columns of a table of first answers to the address request.
    static void addressAnswerColumns()
    {
        QTest::addColumn<QJsonValue>("first");
        QTest::addColumn<QString>("logged");
        // Seconds before the next request; -1: the random wait, 60 s on the fixture's clock.
        QTest::addColumn<int>("waitSeconds");
        QTest::addColumn<int>("signalled");   // 0 none, 1 network error, 2 authentication error
    }
    // How the manager follows the row's answer to its address request: what it logs, and
    // after how long it asks again (the second answer is the built-in one).
    void checkAddressAnswer()
    {
        QFETCH(QJsonValue, first);
        QFETCH(QString, logged);
        QFETCH(int, waitSeconds);
        QFETCH(int, signalled);
        m_server->setReply(QStringLiteral("AgentAPIPresignedUrl"), QJsonArray{first, QJsonObject()});
        QSignalSpy networkErrors(m_relay.get(), &ManagerRelay::controlCommNetworkError);
        QSignalSpy authErrors(m_relay.get(), &ManagerRelay::endpointAuthenticationError);
        LogCapture log;
        const QDateTime started = QDateTime::currentDateTime();
        QVERIFY(startAndConnect());
        QVERIFY2(log.contains(logged), qPrintable(log.allText()));
        const QList<QJsonObject> opened = entries(QStringLiteral("WS-OPEN"));
        QCOMPARE(opened.size(), 1);
        QCOMPARE(networkErrors.size(), signalled == 1 ? 1 : 0);
        QCOMPARE(authErrors.size(), signalled == 2 ? 1 : 0);
        const QList<QJsonObject> requests = addressRequests();
        if (waitSeconds == 0) {
            QCOMPARE(requests.size(), 1);
            return;
        }
        QVERIFY(requests.size() >= 2);
        qint64 expectedMs = qint64(waitSeconds) * 1000;
        if (waitSeconds < 0) {
            const QList<LogCapture::Line> next = log.matching(QStringLiteral("Next AgentAPIPresignedURL will be sent after: "));
            QCOMPARE(next.size(), 1);
            QCOMPARE(loggedSeconds(next.first().text), qint64(60));
            expectedMs = 60000;
        }
        // Lower bounds however long a step takes: a back-off starts when the answer is in,
        // after the server took the first request; the monitor's 60 s start when the first
        // request goes out, after the manager's start. A coarse timer may fire 5% early.
        const QDateTime from = waitSeconds == 60 ? started : timeOf(requests.at(0));
        const qint64 gap = from.msecsTo(timeOf(requests.at(1)));
        QVERIFY2(gap >= expectedMs * kManagerTimeScale * 0.95, qPrintable(QString::number(gap)));
        QVERIFY(!log.contains(QStringLiteral("t=1")));
    }
};
