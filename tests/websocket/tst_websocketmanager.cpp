#include "managerfixture.h"
#include "testregistry.h"

#include "channelframe.h"
#include "common/commonfuncs.h"
#include "logcapture.h"
#include "networkbound.h"
#include "o1websocket.h"

#include "vplat/timescale.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QMetaObject>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStringList>
#include <QTcpServer>
#include <QTest>
#include <QWebSocket>

#include <algorithm>
#include <memory>

using devcontrol::ChannelFrame;
using devcontrol::DevControlServer;

// The channel manager's connection, queue, readiness exchange, checks and network changes.
// Its address answers, busy answers and back-off have test files of their own.
class TstWebSocketManager : public QObject, ManagerFixture {
    Q_OBJECT

    // Whether a check left a connection on its way before a later one gave it up.
    static bool leftBeforeGivenUp(const LogCapture &log)
    {
        const QList<LogCapture::Line> lines = log.lines();
        qsizetype left = -1;
        for (qsizetype i = 0; i < lines.size(); ++i) {
            if (left < 0 && lines.at(i).text.contains(QLatin1String("the check leaves it")))
                left = i;
            if (lines.at(i).text.contains(QLatin1String("it is given up")))
                return left >= 0;
        }
        return false;
    }

    // Connected once, the monitor's own checks held off, and the channel closed by the
    // server: the next connection is the test's to make.
    bool connectedThenClosedByTheServer()
    {
        if (!startAndConnect() || !onManagerThread([this] { m_manager->pauseMonitoring(); }))
            return false;
        QSignalSpy closed(m_server.get(), &DevControlServer::channelClosed);
        m_server->closeChannel(-1);
        return QTest::qWaitFor([&closed] { return closed.size() == 1; }, 10000)
               && QTest::qWaitFor([this] { return socketGone(); }, 10000);
    }

private Q_SLOTS:
    void init() { setUpManager(); }
    void cleanup() { tearDownManager(); }

    // Frames queued before the first connection go out first, oldest first, then the
    // agent's announcement; the upgrade question and its answer; stop closes with 1000.
    void queueReadinessUpgradeAndStop()
    {
        QSignalSpy upgrade(m_relay.get(), &ManagerRelay::startAgentUpgrade);
        QSignalSpy asked(m_relay.get(), &ManagerRelay::websocketMessageSentForUpgradeURL);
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

    // Error 10 whose text names an invalid proxy type switches the proxy off for every
    // later connection; the same text with another code does not.
    void invalidProxyType()
    {
        QVERIFY(startAndConnect());
        LogCapture log;
        const QString text = QStringLiteral("PROXY TYPE IS INVALID for this operation");
        QVERIFY(onManagerThread([this, text] {
            Q_EMIT m_manager->m_socket->o1WSError(QAbstractSocket::NetworkError, text);
        }));
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("O1WebSocketManager::onO1WSError")), 10000);
        QVERIFY(!log.contains(QStringLiteral("Detected proxy type is invalid")));
        QVERIFY(onManagerThread([this, text] {
            Q_EMIT m_manager->m_socket->o1WSError(QAbstractSocket::UnsupportedSocketOperationError, text);
        }));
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
        QVERIFY(onManagerThread([this] { m_manager->pauseMonitoring(); }));
        QSignalSpy closed(m_server.get(), &DevControlServer::channelClosed);
        m_server->closeChannel(-1);
        QTRY_COMPARE_WITH_TIMEOUT(closed.size(), 1, 10000);
        setConnectedState(false);
        const qsizetype before = addressRequests().size();
        invoke("onUpdateNetworkChange");
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("IP address change, and no internet connection")), 10000);
        QCOMPARE(addressRequests().size(), before);

        setConnectedState(true);
        QSignalSpy connected(m_relay.get(), &ManagerRelay::webSocketConnected);
        invoke("onUpdateNetworkChange");
        QVERIFY(connected.wait(20000));
        QCOMPARE(addressRequests().size(), before + 1);
        QVERIFY(log.contains(QStringLiteral("IP address change on agent, will retry WS connection")));
    }

    // A pause keeps the connection and stops the checks; a resume checks at once.
    void pauseAndResume()
    {
        QVERIFY(startAndConnect());
        QVERIFY(onManagerThread([this] { m_manager->pauseMonitoring(); }));
        LogCapture log;
        // Keep-alive answers mark the time: these many outlast more than one check interval.
        const qsizetype pongs = entries(QStringLiteral("WS-RECV")).size();
        QTRY_VERIFY_WITH_TIMEOUT(entries(QStringLiteral("WS-RECV")).size() >= pongs + kCheckMs / kPingMs + 2, 30000);
        QVERIFY(!log.contains(QStringLiteral("WebSocket connectivity check")));
        QCOMPARE(m_server->channels().size(), 1);

        QSignalSpy closed(m_server.get(), &DevControlServer::channelClosed);
        m_server->closeChannel(-1);
        QTRY_COMPARE_WITH_TIMEOUT(closed.size(), 1, 10000);
        QSignalSpy connected(m_relay.get(), &ManagerRelay::webSocketConnected);
        QVERIFY(onManagerThread([this] { m_manager->resumeMonitoring(); }));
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
        QVERIFY(onManagerThread([this] { m_manager->pauseMonitoring(); }));
        m_server->closeChannel(-1);
        QTRY_COMPARE_WITH_TIMEOUT(closed.size(), 1, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(socketGone(), 10000);
        QStringList pending;
        QVERIFY(onManagerThread([this, &pending] {
            m_manager->sendWebsocketMessage(ChannelFrame::request(QStringLiteral("One")).toText());
            m_manager->sendWebsocketMessage(ChannelFrame::request(QStringLiteral("Two")).toText());
            m_manager->onAgentReadyToTakeOn();
            pending = m_manager->m_pendingMessages;
        }));
        QStringList names;
        for (const QString &text : pending)
            names << ChannelFrame::parse(text).messageName();
        QCOMPARE(names, QStringList({"One", "Two", "AgentInfo", "Ready"}));

        QSignalSpy connected(m_relay.get(), &ManagerRelay::webSocketConnected);
        QVERIFY(onManagerThread([this] { m_manager->resumeMonitoring(); }));
        QVERIFY(connected.wait(20000));
        invoke("onAgentReadyToTakeOn");
        QTRY_COMPARE_WITH_TIMEOUT(framesFromAgent().size(), 6, 10000);
        names.clear();
        for (const ChannelFrame &frame : framesFromAgent())
            names << frame.messageName();
        QCOMPARE(names, QStringList({"One", "Two", "AgentInfo", "Ready", "AgentInfo", "Ready"}));
    }

    // A connection still being made at the check after the one that left it is given up
    // for a new address; a "Success" without an address connects nowhere and the next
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
        QCOMPARE(log.count(QStringLiteral("it is given up")), 1);
        QVERIFY2(leftBeforeGivenUp(log), qPrintable(log.allText()));
    }

    // A handshake is given up no sooner than the least bound on network work: at a fast
    // clock the checks come every 3 s, sooner than a loaded machine makes a TLS connection.
    void handshakeOutlastsTheChecksUpToTheNetworkBound()
    {
        constexpr qint64 boundMs = 8000;
        const velmora::test::LeastNetworkBound networkBound(boundMs);
        QTcpServer silent;   // takes the connection and never answers the handshake
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        const QString hanging = QStringLiteral("wss://127.0.0.1:%1/channel/hangs").arg(silent.serverPort());
        m_server->setReply(QStringLiteral("AgentAPIPresignedUrl"),
                           QJsonArray{QJsonObject{{"response", QJsonObject{{"status", "Success"}, {"url", hanging}}}},
                                      QJsonObject()});
        LogCapture log;
        QElapsedTimer sinceStart;
        sinceStart.start();
        QVERIFY(startAndConnect());
        QVERIFY(sinceStart.elapsed() >= boundMs);
        QCOMPARE(addressRequests().size(), 2);
        QCOMPARE(log.count(QStringLiteral("it is given up")), 1);
        QVERIFY2(log.count(QStringLiteral("the check leaves it")) >= 2, qPrintable(log.allText()));
    }

    // An address request that stays unanswered is given up at the check after the one
    // that left it; its answer, when it comes after all, finds the connection that the
    // next request made and is not used: that connection stays.
    void unansweredAddressRequestIsGivenUp()
    {
        // The held request outlasts two checks rather than its scaled transfer time-out.
        const velmora::test::LeastNetworkBound networkBound(60000);
        m_server->setReply(QStringLiteral("AgentAPIPresignedUrl"), QJsonArray{QJsonObject{{"hold", "late"}}, QJsonObject()});
        LogCapture log;
        QVERIFY(startAndConnect());
        QVERIFY2(leftBeforeGivenUp(log), qPrintable(log.allText()));
        QVERIFY(addressRequests().size() >= 2);
        const qsizetype opens = entries(QStringLiteral("WS-OPEN")).size();
        QSignalSpy closed(m_server.get(), &DevControlServer::channelClosed);
        QCOMPARE(m_server->releaseHeld(QStringLiteral("late")), 1);
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("the new presigned URL is not used")), 10000);
        QCOMPARE(entries(QStringLiteral("WS-OPEN")).size(), opens);
        QVERIFY(closed.isEmpty());
        QVERIFY(!socketGone());
    }

    // Requests the checks gave up run on to their own transfer bound: with two of them on
    // their way a check asks for no more, so a slow server's queue does not grow with each
    // check, and once it answers the channel is made.
    void givenUpRequestsStayBounded()
    {
        // The held requests outlast the checks rather than their scaled transfer time-out,
        // and the checks come every 600 ms.
        const velmora::test::LeastNetworkBound networkBound(60000);
        vplat::setTimeScale(0.01);
        m_server->setReply(QStringLiteral("AgentAPIPresignedUrl"),
                           QJsonArray{QJsonObject{{"hold", "slow"}}, QJsonObject{{"hold", "slow"}}, QJsonObject()});
        LogCapture log;
        QSignalSpy connected(m_relay.get(), &ManagerRelay::webSocketConnected);
        m_manager->start();
        QTRY_VERIFY_WITH_TIMEOUT(log.count(QStringLiteral("WebSocket connectivity check")) >= 6, 60000);
        QCOMPARE(log.count(QStringLiteral("Getting presigned URL for websocket connection")), 2);
        QVERIFY(log.count(QStringLiteral("the check asks for no more until one has ended")) >= 2);
        QTRY_COMPARE_WITH_TIMEOUT(addressRequests().size(), 2, 60000);
        QCOMPARE(m_server->releaseHeld(QStringLiteral("slow")), 2);
        QTRY_VERIFY_WITH_TIMEOUT(connected.size() == 1, 60000);
        QCOMPARE(addressRequests().size(), 2);
    }

    // A check that meets a connection on its way leaves it: the server asks its question
    // the moment the channel is up, once, and the answer goes out on that channel. Each
    // row runs the check at one step of the way; the monitor's own checks are held off.
    void checkLeavesAConnectionOnItsWay_data()
    {
        QTest::addColumn<QString>("step");
        QTest::addColumn<int>("requestsMade");   // address requests the row makes itself
        QTest::newRow("address request awaiting its answer") << QStringLiteral("address") << 1;
        QTest::newRow("socket being opened") << QStringLiteral("opening") << 0;
        QTest::newRow("connected, not yet taken up") << QStringLiteral("connected") << 0;
    }
    void checkLeavesAConnectionOnItsWay()
    {
        QFETCH(QString, step);
        QFETCH(int, requestsMade);
        // The module's answer, one hop away on another thread as in the agent.
        connect(m_manager, &VMWebSocketManager::handleCanTakeConnection, this,
                [this](const QString &messageId) {
                    QMetaObject::invokeMethod(
                        m_manager, [this, messageId] { m_manager->onSendCanTakeSessionResponse(messageId, true, QString()); },
                        Qt::QueuedConnection);
                },
                Qt::QueuedConnection);
        QVERIFY(connectedThenClosedByTheServer());

        QString asked;
        int askedOn = -1;
        const QMetaObject::Connection asking =
            connect(m_server.get(), &DevControlServer::channelOpened, this, [this, &asked, &askedOn](int channel) {
                if (asked.isEmpty()) {
                    askedOn = channel;
                    asked = m_server->sendChannelRequest(QStringLiteral("CanTakeConnection"), {}, channel);
                }
            });
        const auto stopAsking = qScopeGuard([&asking] { QObject::disconnect(asking); });
        const auto answered = [this, &asked] {
            const QList<ChannelFrame> frames = framesFromAgent();
            return std::any_of(frames.cbegin(), frames.cend(),
                               [&asked](const ChannelFrame &frame) { return frame.messageId() == asked; });
        };
        const qsizetype requestsBefore = addressRequests().size();
        const qsizetype opensBefore = entries(QStringLiteral("WS-OPEN")).size();
        LogCapture log;
        // Each check pauses the monitor again: no check of its own follows.
        const auto check = [this] {
            m_manager->onCheckConnectionValidity();
            m_manager->pauseMonitoring();
        };
        if (step == QLatin1String("address")) {
            m_server->setReply(QStringLiteral("AgentAPIPresignedUrl"), QJsonObject{{"hold", "address"}});
            QSignalSpy held(m_server.get(), &DevControlServer::answerHeld);
            QVERIFY(onManagerThread([this] { m_manager->getPresignedURL(); }));
            QVERIFY(held.wait(10000));
            QVERIFY(onManagerThread(check));
            QCOMPARE(m_server->releaseHeld(QStringLiteral("address")), 1);
        } else if (step == QLatin1String("opening")) {
            const QString url = m_server->channelUrl();
            QVERIFY(onManagerThread([this, &url, &check] {
                m_manager->onStartWebSocketConnection(url);
                check();
            }));
        } else {
            const QString url = m_server->channelUrl();
            // Written and read on the manager's thread only.
            const auto checked = std::make_shared<bool>(false);
            QVERIFY(onManagerThread([this, &url, check, checked] {
                // The inner socket's own signal, direct: the check runs before the wrapper's
                // queued slot takes the connection up. Not the wrapper as context: open()
                // cuts every link of the inner socket to it.
                QWebSocket *socket = &m_manager->m_socket->webSocket();
                const auto once = std::make_shared<QMetaObject::Connection>();
                *once = connect(
                    socket, &QWebSocket::connected, socket,
                    [once, check, checked] {
                        QObject::disconnect(*once);
                        check();
                        *checked = true;
                    },
                    Qt::DirectConnection);
                m_manager->onStartWebSocketConnection(url);
            }));
            const auto ranCheck = [this, checked] {
                bool ran = false;
                return onManagerThread([&ran, checked] { ran = *checked; }) && ran;
            };
            QTRY_VERIFY_WITH_TIMEOUT(ranCheck(), 20000);
        }
        QTRY_VERIFY_WITH_TIMEOUT(!asked.isEmpty(), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(answered(), 20000);
        QCOMPARE(addressRequests().size(), requestsBefore + requestsMade);
        QCOMPARE(entries(QStringLiteral("WS-OPEN")).size(), opensBefore + 1);
        bool stillOpen = false;
        for (const DevControlServer::Channel &channel : m_server->channels())
            stillOpen = stillOpen || channel.id == askedOn;
        QVERIFY(stillOpen);
        QVERIFY2(log.contains(QStringLiteral("WebSocket connection is on its way, the check leaves it")),
                 qPrintable(log.allText()));
        QVERIFY(!log.contains(QStringLiteral("going to get PresignedURL")));
    }

    // With monitoring stopped a retry closes the connection and asks for nothing.
    void retryWithMonitoringStopped()
    {
        vplat::setTimeScale(kManagerTimeScale);
        QVERIFY(startAndConnect());
        m_module->m_monitoringStarted = false;
        QVERIFY(onManagerThread([this] { m_manager->pauseMonitoring(); }));
        const qsizetype before = addressRequests().size();
        QSignalSpy closed(m_server.get(), &DevControlServer::channelClosed);
        LogCapture log;
        invoke("onRetryWSConnection");
        QTRY_COMPARE_WITH_TIMEOUT(closed.size(), 1, 10000);
        // Logged on the manager's thread after the close, and instead of a new request.
        QTRY_VERIFY_WITH_TIMEOUT(
            log.hasLine(QtWarningMsg,
                        QStringLiteral("Monitoring of VM and control reporting stopped, WebSocket connection will not resume")),
            10000);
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
        QVERIFY(onManagerThread([this] { m_manager->pauseMonitoring(); }));
        QSignalSpy closed(m_server.get(), &DevControlServer::channelClosed);
        QVERIFY(m_server->sendChannelText(-1, oversize));
        QVERIFY(closed.wait(20000));
        QWebSocketProtocol::CloseCode code = QWebSocketProtocol::CloseCodeNormal;
        QTRY_VERIFY_WITH_TIMEOUT(socketGone(), 10000);
        QVERIFY(onManagerThread([this, &code] { code = m_manager->m_socket->webSocket().closeCode(); }));
        QCOMPARE(code, QWebSocketProtocol::CloseCodeTooMuchData);
        QSignalSpy connected(m_relay.get(), &ManagerRelay::webSocketConnected);
        QVERIFY(onManagerThread([this] { m_manager->resumeMonitoring(); }));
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
        QVERIFY(connectedThenClosedByTheServer());
        setConnectedState(true);
        const qsizetype before = addressRequests().size();
        m_server->setReply(QStringLiteral("AgentAPIPresignedUrl"),
                           QJsonArray{QJsonObject{{"httpStatus", 503}, {"delayMs", 300}}, QJsonObject()});
        LogCapture log;
        QSignalSpy errors(m_relay.get(), &ManagerRelay::controlCommNetworkError);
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
        QSignalSpy connected(m_relay.get(), &ManagerRelay::webSocketConnected);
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
        QVERIFY(onManagerThread([this] {
            m_manager->onSendCanTakeSessionResponse(QStringLiteral("ct-1"), true, QStringLiteral("plenty of room"));
            m_manager->onSendStartSessionAssistanceResponse(QStringLiteral("ra-2"), 5, QStringLiteral("no such session"),
                                                            QString());
            m_manager->onSendVMDeleteActionResponse(QStringLiteral("del-1"), 7, QStringLiteral("cleanup failed"));
        }));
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
