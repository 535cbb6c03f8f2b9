#include "modulefixture.h"
#include "testregistry.h"
#include "trustedcontrolserver.h"

#include "channelframe.h"
#include "common/commonfuncs.h"
#include "logcapture.h"
#include "o1websocket.h"
#include "testbounds.h"
#include "util/o1path.h"
#include "workflow/vmwebsocketmanager.h"

#include "vplat/host.h"
#include "vplat/journal.h"
#include "vplat/statefiles.h"
#include "vplat/networkfacts.h"
#include "vplat/timescale.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>
#include <QPair>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>
#include <QTime>
#include <QWebSocket>

#include <future>
#include <memory>

using devcontrol::ChannelFrame;
using devcontrol::DevControlServer;

namespace {

// The 60 s check every 3 s: several times what an address request and a TLS handshake
// take on a loaded machine, so no check falls inside a connection being made.
constexpr qint64 MonitorCheckMs = 60000;
constexpr double kManagerTimeScale = 0.05;
constexpr int kCheckMs = int(MonitorCheckMs * kManagerTimeScale);
constexpr int kPingMs = 100;
const QString kVmKey = QStringLiteral("vm-key-0042");

class ChannelModule : public TestModule {
public:
    using AgentModule::m_ipAddress;
    using AgentModule::m_monitoringStarted;
    using AgentModule::m_vmRegKey;
    using TestModule::TestModule;
};

class TestManager : public VMWebSocketManager {
public:
    using O1WebSocketManager::m_pendingMessages;
    using O1WebSocketManager::m_socket;
};

// The manager's signals, queued onto the test's thread.
class Relay : public QObject {
    Q_OBJECT

public:
    explicit Relay(O1WebSocketManager *manager)
    {
        const auto queued = Qt::QueuedConnection;
        connect(manager, &O1WebSocketManager::webSocketConnected, this, &Relay::webSocketConnected, queued);
        connect(manager, &O1WebSocketManager::startAgentUpgrade, this, &Relay::startAgentUpgrade, queued);
        connect(manager, &O1WebSocketManager::websocketMessageSentForUpgradeURL, this,
                &Relay::websocketMessageSentForUpgradeURL, queued);
        connect(manager, &O1WebSocketManager::controlCommNetworkError, this, &Relay::controlCommNetworkError, queued);
        connect(manager, &O1WebSocketManager::endpointAuthenticationError, this, &Relay::endpointAuthenticationError,
                queued);
    }

Q_SIGNALS:
    void webSocketConnected();
    void startAgentUpgrade(const QString &url);
    void websocketMessageSentForUpgradeURL();
    void controlCommNetworkError(int err, const QString &errorStr);
    void endpointAuthenticationError(int err, const QString &errorStr, const QString &errorResp);
};

QDateTime timeOf(const QJsonObject &entry)
{
    return QDateTime::fromString(entry.value(QStringLiteral("time")).toString(), Qt::ISODateWithMs);
}

}  // namespace

class TstWebSocketManager : public QObject {
    Q_OBJECT

    std::unique_ptr<ModuleHost> m_host;
    std::unique_ptr<DevControlServer> m_server;
    std::unique_ptr<ChannelModule> m_module;
    TestManager *m_manager = nullptr;
    std::unique_ptr<Relay> m_relay;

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
    QList<ChannelFrame> framesFromAgent() const
    {
        QList<ChannelFrame> frames;
        for (const QJsonObject &entry : entries(QStringLiteral("WS-RECV"))) {
            const QString text = entry.value(QStringLiteral("frame")).toString();
            if (text != QLatin1String("Pong"))
                frames.append(ChannelFrame::parse(text));
        }
        return frames;
    }
    // Runs f on the manager's thread and waits for it; the standard library's hand-over is
    // one a thread sanitizer sees.
    template <typename F>
    void onManagerThread(F f)
    {
        const auto ran = std::make_shared<std::promise<void>>();
        std::future<void> done = ran->get_future();
        QMetaObject::invokeMethod(
            m_manager,
            [&f, ran] {
                f();
                ran->set_value();
            },
            Qt::QueuedConnection);
        done.wait();
    }
    bool socketValid()
    {
        bool valid = false;
        onManagerThread([this, &valid] { valid = m_manager->m_socket && m_manager->m_socket->isValid(); });
        return valid;
    }
    void invoke(const char *slot) { QMetaObject::invokeMethod(m_manager, slot, Qt::QueuedConnection); }
    // A generous bound: the first connection of a process reads the system's authorities
    // first, many seconds in a sanitizer build on a loaded machine.
    bool startAndConnect()
    {
        QSignalSpy connected(m_relay.get(), &Relay::webSocketConnected);
        m_manager->start();
        return connected.wait(60000);
    }
    void setConnectedState(bool connected)
    {
        QJsonObject network = vplat::Host::instance().state().read(vplat::NetworkFacts::fileName());
        network.insert(QStringLiteral("connected"), connected);
        QVERIFY(vplat::Host::instance().state().write(vplat::NetworkFacts::fileName(), network));
    }

private Q_SLOTS:
    void init()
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
        // The random back-off this clock draws is 60 s, the shortest there is.
        m_manager->setRandomClock([] { return QTime(19, 27, 0); });
        QVERIFY(m_manager->initialize(m_module.get()));
        m_relay = std::make_unique<Relay>(m_manager);
    }

    void cleanup()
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

    // Frames queued before the first connection go out first, oldest first, then the
    // agent's announcement; the upgrade question and its answer; stop closes with 1000.
    void queueReadinessUpgradeAndStop()
    {
        QSignalSpy upgrade(m_relay.get(), &Relay::startAgentUpgrade);
        QSignalSpy asked(m_relay.get(), &Relay::websocketMessageSentForUpgradeURL);
        // Not connected yet: no question, an empty upgrade address.
        m_manager->onCheckIfAgentNeedsUpdate();
        QTRY_COMPARE_WITH_TIMEOUT(upgrade.size(), 1, 10000);
        QCOMPARE(upgrade.takeFirst().first().toString(), QString());
        for (const QString &name : {QStringLiteral("First"), QStringLiteral("Second"), QStringLiteral("Third")})
            QVERIFY(!m_manager->sendWebsocketMessage(ChannelFrame::request(name).toText()));

        LogCapture log;
        QVERIFY(startAndConnect());
        const QJsonObject request =
            QJsonDocument::fromJson(addressRequests().first().value(QStringLiteral("body")).toString().toUtf8()).object();
        QCOMPARE(request.value(QStringLiteral("vmRegKey")).toString(), kVmKey);
        QVERIFY(log.contains(QStringLiteral("Got presigned URL :  ")));

        invoke("onAgentReadyToTakeOn");
        QTRY_COMPARE_WITH_TIMEOUT(framesFromAgent().size(), 5, 10000);
        const QList<ChannelFrame> frames = framesFromAgent();
        QStringList names;
        for (const ChannelFrame &frame : frames)
            names << frame.messageName();
        QCOMPARE(names, QStringList({"First", "Second", "Third", "AgentInfo", "Ready"}));
        QCOMPARE(frames.at(3).body,
                 QStringLiteral(R"({"agentVersion":"%1","hostName":"desk-17.corp.example","ipAddress":"10.0.0.5"})")
                     .arg(getAgentVersion()));
        QCOMPARE(frames.at(4).body, QString());
        QVERIFY(log.contains(QStringLiteral("WebSocket connected, done sending messages 0")));

        // Asked while connected: the question goes out, the server's answer comes back.
        invoke("onCheckIfAgentNeedsUpdate");
        QVERIFY(asked.wait(10000));
        QTRY_COMPARE_WITH_TIMEOUT(upgrade.size(), 1, 10000);
        QCOMPARE(upgrade.takeFirst().first().toString(), QString());
        QCOMPARE(framesFromAgent().last().messageName(), QStringLiteral("GetUpgradeURL"));
        QCOMPARE(framesFromAgent().last().body, QStringLiteral(R"({"agentVersion":"%1"})").arg(getAgentVersion()));
        const QString offered = m_server->baseUrl().toString() + QStringLiteral("files/setup.msi?sig=secret");
        m_server->setReply(QStringLiteral("GetUpgradeURL"), QJsonObject{{"upgradeURL", offered}});
        invoke("onCheckIfAgentNeedsUpdate");
        QTRY_COMPARE_WITH_TIMEOUT(upgrade.size(), 1, 10000);
        QCOMPARE(upgrade.first().first().toString(), offered);
        QVERIFY(!log.contains(QStringLiteral("sig=secret")));

        QSignalSpy closed(m_server.get(), &DevControlServer::channelClosed);
        m_manager->stop();
        QVERIFY(!m_manager->isRunning());
        QTRY_COMPARE_WITH_TIMEOUT(closed.size(), 1, 10000);
        QCOMPARE(entries(QStringLiteral("WS-CLOSE")).last().value(QStringLiteral("code")).toInt(), 1000);
        QVERIFY(!m_manager->m_socket);
    }

    // How the manager follows each answer to its address request: what it logs, and after
    // how long it asks again (the second answer is the built-in one). The override file's
    // address lives beside the executable, so the end-to-end test covers it.
    void addressAnswers_data()
    {
        QTest::addColumn<QJsonValue>("first");
        QTest::addColumn<QString>("logged");
        // Seconds before the next request; -1: a random wait of 60 to 300 s.
        QTest::addColumn<int>("waitSeconds");
        QTest::addColumn<int>("signalled");   // 0 none, 1 network error, 2 authentication error

        const auto failure = QJsonObject{{"status", "Success"},
                                         {"response", QJsonObject{{"status", "Failure"},
                                                                  {"error_code", "7"},
                                                                  {"error_message", "not now"}}}};
        QTest::newRow("success") << QJsonValue(QJsonObject()) << QStringLiteral("Got presigned URL :  ") << 0 << 0;
        QTest::newRow("failure status") << QJsonValue(failure)
                                        << QStringLiteral("AgentAPIPresignedURL failed with error:  \"not now\" ( \"7\" )")
                                        << 60 << 0;
        QTest::newRow("ws:// refused")
            << QJsonValue(QJsonObject{{"response", QJsonObject{{"status", "Success"}, {"url", "ws://127.0.0.1:9/x?t=1"}}}})
            << QStringLiteral("not a secure websocket address") << 60 << 0;
        QTest::newRow("503") << QJsonValue(QJsonObject{{"httpStatus", 503}})
                             << QStringLiteral("Received ServiceUnavailableError") << -1 << 1;
        QTest::newRow("429 30") << QJsonValue(QJsonObject{{"httpStatus", 429}, {"retryAfter", "30"}})
                                << QStringLiteral("Next AgentAPIPresignedURL will be sent after:  30  seconds.") << 30 << 1;
        for (const char *retryAfter : {"0", "-5", "3000000", ""}) {
            QJsonObject entry{{"httpStatus", 429}};
            if (*retryAfter)
                entry.insert(QStringLiteral("retryAfter"), QString::fromLatin1(retryAfter));
            QTest::addRow("429 %s", *retryAfter ? retryAfter : "missing")
                << QJsonValue(entry) << QStringLiteral("Received Retry-After time from control: ") << -1 << 1;
        }
        QTest::newRow("401") << QJsonValue(QJsonObject{{"httpStatus", 401}, {"rawBody", "expired"}})
                             << QStringLiteral("Authentication error") << 60 << 2;
    }
    void addressAnswers()
    {
        QFETCH(QJsonValue, first);
        QFETCH(QString, logged);
        QFETCH(int, waitSeconds);
        QFETCH(int, signalled);
        m_server->setReply(QStringLiteral("AgentAPIPresignedUrl"), QJsonArray{first, QJsonObject()});
        QSignalSpy networkErrors(m_relay.get(), &Relay::controlCommNetworkError);
        QSignalSpy authErrors(m_relay.get(), &Relay::endpointAuthenticationError);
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
            const int seconds = next.first().text.section(QLatin1Char(' '), -3, -3).toInt();
            QVERIFY2(seconds >= 60 && seconds < 300, qPrintable(next.first().text));
            expectedMs = qint64(seconds) * 1000;
        }
        // Lower bounds however long a step takes: a back-off starts when the answer is in,
        // after the server took the first request; the monitor's 60 s start when the first
        // request goes out, after the manager's start. A coarse timer may fire 5% early.
        const QDateTime from = waitSeconds == 60 ? started : timeOf(requests.at(0));
        const qint64 gap = from.msecsTo(timeOf(requests.at(1)));
        QVERIFY2(gap >= expectedMs * kManagerTimeScale * 0.95, qPrintable(QString::number(gap)));
        QVERIFY(!log.contains(QStringLiteral("t=1")));
    }

    // Error 10 whose text names an invalid proxy type switches the proxy off for every
    // later connection; the same text with another code does not.
    void invalidProxyType()
    {
        QVERIFY(startAndConnect());
        LogCapture log;
        const QString text = QStringLiteral("PROXY TYPE IS INVALID for this operation");
        onManagerThread([this, text] {
            Q_EMIT m_manager->m_socket->o1WSError(QAbstractSocket::NetworkError, text);
        });
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("O1WebSocketManager::onO1WSError")), 10000);
        QVERIFY(!log.contains(QStringLiteral("Detected proxy type is invalid")));
        onManagerThread([this, text] {
            Q_EMIT m_manager->m_socket->o1WSError(QAbstractSocket::UnsupportedSocketOperationError, text);
        });
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("Detected proxy type is invalid, setting it to NoProxy")),
                                 10000);
    }

    // A network change while connected is only logged; while disconnected it reconnects at
    // once when the machine is online and waits for the monitor when it is offline.
    void networkChange()
    {
        QVERIFY(startAndConnect());
        LogCapture log;
        invoke("onUpdateNetworkChange");
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("as current connection is in good state")), 10000);

        // Without checks, only the network change can bring the channel back.
        onManagerThread([this] { m_manager->pauseMonitoring(); });
        QSignalSpy closed(m_server.get(), &DevControlServer::channelClosed);
        m_server->closeChannel(-1);
        QTRY_COMPARE_WITH_TIMEOUT(closed.size(), 1, 10000);
        setConnectedState(false);
        const qsizetype before = addressRequests().size();
        invoke("onUpdateNetworkChange");
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("IP address change, and no internet connection")), 10000);
        QCOMPARE(addressRequests().size(), before);

        setConnectedState(true);
        QSignalSpy connected(m_relay.get(), &Relay::webSocketConnected);
        invoke("onUpdateNetworkChange");
        QVERIFY(connected.wait(20000));
        QCOMPARE(addressRequests().size(), before + 1);
        QVERIFY(log.contains(QStringLiteral("IP address change on agent, will retry WS connection")));
    }

    // A pause keeps the connection and stops the checks; a resume checks at once.
    void pauseAndResume()
    {
        QVERIFY(startAndConnect());
        onManagerThread([this] { m_manager->pauseMonitoring(); });
        LogCapture log;
        // Keep-alive answers mark the time: these many outlast more than one check interval.
        const qsizetype pongs = entries(QStringLiteral("WS-RECV")).size();
        QTRY_VERIFY_WITH_TIMEOUT(entries(QStringLiteral("WS-RECV")).size() >= pongs + kCheckMs / kPingMs + 2, 30000);
        QVERIFY(!log.contains(QStringLiteral("WebSocket connectivity check")));
        QCOMPARE(m_server->channels().size(), 1);

        QSignalSpy closed(m_server.get(), &DevControlServer::channelClosed);
        m_server->closeChannel(-1);
        QTRY_COMPARE_WITH_TIMEOUT(closed.size(), 1, 10000);
        QSignalSpy connected(m_relay.get(), &Relay::webSocketConnected);
        onManagerThread([this] { m_manager->resumeMonitoring(); });
        QVERIFY(log.contains(QStringLiteral("WebSocket connectivity check")));
        QVERIFY(connected.wait(20000));
    }

    // A readiness step while the connection is down: each queued frame is tried once and
    // stays queued once, then the announcement joins the queue; the next connection sends
    // them all in order.
    void refailingFramesStayOnce()
    {
        QVERIFY(startAndConnect());
        QSignalSpy closed(m_server.get(), &DevControlServer::channelClosed);
        onManagerThread([this] { m_manager->pauseMonitoring(); });
        m_server->closeChannel(-1);
        QTRY_COMPARE_WITH_TIMEOUT(closed.size(), 1, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!socketValid(), 10000);
        QStringList pending;
        onManagerThread([this, &pending] {
            m_manager->sendWebsocketMessage(ChannelFrame::request(QStringLiteral("One")).toText());
            m_manager->sendWebsocketMessage(ChannelFrame::request(QStringLiteral("Two")).toText());
            m_manager->onAgentReadyToTakeOn();
            pending = m_manager->m_pendingMessages;
        });
        QStringList names;
        for (const QString &text : pending)
            names << ChannelFrame::parse(text).messageName();
        QCOMPARE(names, QStringList({"One", "Two", "AgentInfo", "Ready"}));

        QSignalSpy connected(m_relay.get(), &Relay::webSocketConnected);
        onManagerThread([this] { m_manager->resumeMonitoring(); });
        QVERIFY(connected.wait(20000));
        invoke("onAgentReadyToTakeOn");
        QTRY_COMPARE_WITH_TIMEOUT(framesFromAgent().size(), 6, 10000);
        names.clear();
        for (const ChannelFrame &frame : framesFromAgent())
            names << frame.messageName();
        QCOMPARE(names, QStringList({"One", "Two", "AgentInfo", "Ready", "AgentInfo", "Ready"}));
    }

    // How long each wait lasts, from the answer that started it to the next request: no
    // shorter than asked, and not ten times as long. The gap also holds a connection's
    // set-up, which a loaded machine may stretch to seconds: the upper bound rules out only
    // a wait the time scale did not shorten. After the wait the 60 s rhythm is back: the
    // next failure draws no back-off of its own, and the monitor's check asks again.
    void backOffBounds_data()
    {
        QTest::addColumn<QJsonValue>("first");
        QTest::addColumn<int>("waitSeconds");   // -1: the drawn wait of the log line
        QTest::addColumn<bool>("backsOff");     // false: the next request is the 60 s check's
        QTest::newRow("503") << QJsonValue(QJsonObject{{"httpStatus", 503}}) << -1 << true;
        QTest::newRow("429 30") << QJsonValue(QJsonObject{{"httpStatus", 429}, {"retryAfter", "30"}}) << 30 << true;
        QTest::newRow("failure status")
            << QJsonValue(QJsonObject{{"response", QJsonObject{{"status", "Failure"}, {"error_code", "7"}}}}) << 60
            << false;
    }
    void backOffBounds()
    {
        vplat::setTimeScale(kManagerTimeScale);
        QFETCH(QJsonValue, first);
        QFETCH(int, waitSeconds);
        QFETCH(bool, backsOff);
        const QJsonObject failure{{"response", QJsonObject{{"status", "Failure"}, {"error_code", "8"}}}};
        m_server->setReply(QStringLiteral("AgentAPIPresignedUrl"), QJsonArray{first, failure, QJsonObject()});
        LogCapture log;
        QVERIFY(startAndConnect());
        const QList<QJsonObject> requests = addressRequests();
        QCOMPARE(requests.size(), 3);
        qint64 waitMs = qint64(waitSeconds) * 1000;
        if (waitSeconds < 0) {
            const QList<LogCapture::Line> next = log.matching(QStringLiteral("Next AgentAPIPresignedURL will be sent after: "));
            QCOMPARE(next.size(), 1);
            waitMs = next.first().text.section(QLatin1Char(' '), -3, -3).toLongLong() * 1000;
            QVERIFY2(waitMs >= 60000 && waitMs < 300000, qPrintable(next.first().text));
        }
        const auto checkGap = [&](int from, qint64 expectedMs, int lowerPercent) {
            const qint64 gap = timeOf(requests.at(from)).msecsTo(timeOf(requests.at(from + 1)));
            const qint64 expected = qint64(expectedMs * kManagerTimeScale);
            QVERIFY2(gap >= expected * lowerPercent / 100 && gap < 10 * expected,
                     qPrintable(
                         QStringLiteral("gap %1 after request %2, expected %3").arg(gap).arg(from + 1).arg(expected)));
        };
        // A drawn wait is logged in whole seconds. A back-off starts when the answer is in;
        // a 60 s check starts as its request goes out, and a request on a new connection
        // (the first, and the first after a failed one) reaches the server later by the
        // connection's set-up.
        checkGap(0, waitMs, backsOff ? 90 : 50);
        checkGap(1, MonitorCheckMs, 50);

        // Which step led to each request, in the manager's order up to the third: a wait
        // the timing above cannot tell from the rhythm (the drawn back-off is 60 s here)
        // still shows in the log. The manager logs on its own thread.
        const QString asking = QStringLiteral("Getting presigned URL for websocket connection");
        QTRY_VERIFY_WITH_TIMEOUT(log.count(asking) >= 3, velmora::test::kThreadWorkBoundMs);
        const QList<QPair<QString, QString>> steps{
            {asking, QStringLiteral("request")},
            {QStringLiteral("Next AgentAPIPresignedURL will be sent after: "), QStringLiteral("back-off")},
            {QStringLiteral("WebSocket connectivity check"), QStringLiteral("check")},
            {QStringLiteral("Retrying websocket connection"), QStringLiteral("retry")}};
        QStringList order;
        for (const LogCapture::Line &line : log.lines()) {
            for (const auto &step : steps) {
                if (line.text.contains(step.first))
                    order << step.second;
            }
            if (order.count(QStringLiteral("request")) == 3)
                break;
        }
        QStringList expected{QStringLiteral("request")};
        if (backsOff)
            expected << QStringLiteral("back-off");
        expected << QStringLiteral("check") << QStringLiteral("request") << QStringLiteral("check")
                 << QStringLiteral("request");
        QCOMPARE(order.join(QStringLiteral(", ")), expected.join(QStringLiteral(", ")));
    }

    // A check while the connection is still being made asks for a new address and opens
    // the socket on it; a "Success" without an address connects nowhere and the next
    // check asks again.
    void checksBeforeAConnection()
    {
        vplat::setTimeScale(kManagerTimeScale);
        QTcpServer silent;   // takes the connection and never answers the handshake
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        const QString hanging = QStringLiteral("wss://127.0.0.1:%1/channel/hangs").arg(silent.serverPort());
        m_server->setReply(QStringLiteral("AgentAPIPresignedUrl"),
                           QJsonArray{QJsonObject{{"response", QJsonObject{{"status", "Success"}, {"url", ""}}}},
                                      QJsonObject{{"response", QJsonObject{{"status", "Success"}, {"url", hanging}}}},
                                      QJsonObject()});
        LogCapture log;
        QVERIFY(startAndConnect());
        QTRY_VERIFY_WITH_TIMEOUT(silent.hasPendingConnections(), 10000);
        QCOMPARE(addressRequests().size(), 3);
        QCOMPARE(entries(QStringLiteral("WS-OPEN")).size(), 1);
        QCOMPARE(log.count(QStringLiteral("Websocket manager received request to start new websocket connection")), 2);
    }

    // With monitoring stopped a retry closes the connection and asks for nothing.
    void retryWithMonitoringStopped()
    {
        vplat::setTimeScale(kManagerTimeScale);
        QVERIFY(startAndConnect());
        m_module->m_monitoringStarted = false;
        onManagerThread([this] { m_manager->pauseMonitoring(); });
        const qsizetype before = addressRequests().size();
        QSignalSpy closed(m_server.get(), &DevControlServer::channelClosed);
        LogCapture log;
        invoke("onRetryWSConnection");
        QTRY_COMPARE_WITH_TIMEOUT(closed.size(), 1, 10000);
        QVERIFY(log.hasLine(QtWarningMsg,
                            QStringLiteral("Monitoring of VM and control reporting stopped, WebSocket connection will not resume")));
        QVERIFY(!log.contains(QStringLiteral("Will get new presignedURL")));
        QVERIFY(!log.contains(QStringLiteral("Getting presigned URL")));
        QCOMPARE(addressRequests().size(), before);
        QCOMPARE(entries(QStringLiteral("WS-CLOSE")).last().value(QStringLiteral("code")).toInt(), 1000);
    }

    // A frame over the limit closes the connection with 1009 before it is dispatched; the
    // next check connects again.
    void oversizeFrameClosesAndReconnects()
    {
        m_server->setOutgoingFrameSize(16 * 1024 * 1024);
        // A liveness time (12 s) that the large frame's transfer never outlasts on a loaded
        // machine: the close is the size limit's.
        vplat::setTimeScale(0.1);
        QVERIFY(startAndConnect());
        const qsizetype before = addressRequests().size();
        const QString frame = ChannelFrame::request(QStringLiteral("TakeSessionAction"),
                                                    {{"sessionID", 2}, {"action", "logoff"}})
                                  .toText();
        const QString id = ChannelFrame::parse(frame).messageId();
        QString oversize = frame;
        oversize.insert(oversize.indexOf(QLatin1Char('{')) + 1,
                        QStringLiteral("\"pad\":\"%1\",").arg(QString(O1WebSocket::MaxIncomingFrameBytes, QLatin1Char('x'))));
        QVERIFY(oversize.toUtf8().size() > qsizetype(O1WebSocket::MaxIncomingFrameBytes));
        // Without checks until the close is seen, so the close code is still the one the
        // agent sent.
        onManagerThread([this] { m_manager->pauseMonitoring(); });
        QSignalSpy closed(m_server.get(), &DevControlServer::channelClosed);
        QVERIFY(m_server->sendChannelText(-1, oversize));
        QVERIFY(closed.wait(20000));
        QWebSocketProtocol::CloseCode code = QWebSocketProtocol::CloseCodeNormal;
        QTRY_VERIFY_WITH_TIMEOUT(!socketValid(), 10000);
        onManagerThread([this, &code] { code = m_manager->m_socket->webSocket().closeCode(); });
        QCOMPARE(code, QWebSocketProtocol::CloseCodeTooMuchData);
        QSignalSpy connected(m_relay.get(), &Relay::webSocketConnected);
        onManagerThread([this] { m_manager->resumeMonitoring(); });
        QVERIFY(connected.wait(20000));
        QCOMPARE(addressRequests().size(), before + 1);
        for (const ChannelFrame &sent : framesFromAgent())
            QVERIFY(sent.messageId() != id);
    }

    // While an address request is on its way, or the server's wait runs, network changes
    // ask for nothing: at most one request before its answer, none before the wait is over.
    void networkChangesDoNotStorm()
    {
        vplat::setTimeScale(kManagerTimeScale);
        QVERIFY(startAndConnect());
        onManagerThread([this] { m_manager->pauseMonitoring(); });
        QSignalSpy closed(m_server.get(), &DevControlServer::channelClosed);
        m_server->closeChannel(-1);
        QTRY_COMPARE_WITH_TIMEOUT(closed.size(), 1, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!socketValid(), 10000);
        setConnectedState(true);
        const qsizetype before = addressRequests().size();
        m_server->setReply(QStringLiteral("AgentAPIPresignedUrl"),
                           QJsonArray{QJsonObject{{"httpStatus", 503}, {"delayMs", 300}}, QJsonObject()});
        LogCapture log;
        QSignalSpy errors(m_relay.get(), &Relay::controlCommNetworkError);
        for (int i = 0; i < 100; ++i)
            invoke("onUpdateNetworkChange");
        QVERIFY(errors.wait(20000));
        QCOMPARE(addressRequests().size(), before + 1);
        QCOMPARE(log.count(QStringLiteral("Websocket URL request is on its way"))
                     + log.count(QStringLiteral("Control asked to wait")),
                 99);
        const QList<LogCapture::Line> next = log.matching(QStringLiteral("Next AgentAPIPresignedURL will be sent after: "));
        QCOMPARE(next.size(), 1);
        const qint64 waitMs = next.first().text.section(QLatin1Char(' '), -3, -3).toLongLong() * 1000;
        log.clear();

        // The wait the 503 began: changes ask for nothing; its end brings the request.
        for (int i = 0; i < 100; ++i)
            invoke("onUpdateNetworkChange");
        QTRY_COMPARE_WITH_TIMEOUT(log.count(QStringLiteral("Control asked to wait")), 100, 20000);
        QSignalSpy connected(m_relay.get(), &Relay::webSocketConnected);
        QVERIFY(connected.wait(20000));
        const QList<QJsonObject> requests = addressRequests();
        QCOMPARE(requests.size(), before + 2);
        const qint64 gap = timeOf(requests.at(before)).msecsTo(timeOf(requests.at(before + 1)));
        QVERIFY2(gap >= qint64(waitMs * kManagerTimeScale * 9 / 10), qPrintable(QString::number(gap)));
    }

    // The virtual desktop's answers as the server reads them, one byte for byte; a queued
    // answer goes out unchanged and its ticket reaches no log line.
    void vmAnswersOnTheWire()
    {
        LogCapture log;
        m_manager->onSendStartSessionAssistanceResponse(QStringLiteral("ra-1"), 0, QString(), QStringLiteral("tkt-secret-9"));
        QCOMPARE(m_manager->m_pendingMessages.size(), 1);
        QVERIFY(startAndConnect());
        invoke("onAgentReadyToTakeOn");
        onManagerThread([this] {
            m_manager->onSendCanTakeSessionResponse(QStringLiteral("ct-1"), true, QStringLiteral("plenty of room"));
            m_manager->onSendStartSessionAssistanceResponse(QStringLiteral("ra-2"), 5, QStringLiteral("no such session"),
                                                            QString());
            m_manager->onSendVMDeleteActionResponse(QStringLiteral("del-1"), 7, QStringLiteral("cleanup failed"));
        });
        QTRY_COMPARE_WITH_TIMEOUT(framesFromAgent().size(), 6, 10000);
        QStringList raw;
        for (const QJsonObject &entry : entries(QStringLiteral("WS-RECV")))
            raw << entry.value(QStringLiteral("frame")).toString();
        QVERIFY(raw.contains(QStringLiteral("Message-Id:ra-1\nMessage-Name:StartSessionAssistance\nMessage-Type:Response\n\n\n"
                                            R"({"error_code":0,"error_message":"","invitation":"tkt-secret-9"})")));
        QMap<QString, QString> bodies;
        for (const ChannelFrame &frame : framesFromAgent())
            bodies.insert(frame.messageId(), frame.body);
        QCOMPARE(bodies.value(QStringLiteral("ct-1")), QStringLiteral(R"({"canTakeConnection":true,"reason":""})"));
        QCOMPARE(bodies.value(QStringLiteral("ra-2")),
                 QStringLiteral(R"({"error_code":5,"error_message":"no such session","invitation":""})"));
        QCOMPARE(bodies.value(QStringLiteral("del-1")), QStringLiteral(R"({"errCode":7,"errDesc":"cleanup failed"})"));
        QVERIFY(log.contains(QStringLiteral("Pending messages ")));
        QVERIFY(!log.contains(QStringLiteral("tkt-secret-9")));
    }
};

VELMORA_TEST(TstWebSocketManager, "websocketmanager")
#include "tst_websocketmanager.moc"
