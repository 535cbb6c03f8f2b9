/*
 * Sends frames from a local control server to a channel manager that runs on its own thread, and
 * checks what the manager makes of each: the signals it emits, the answers it sends back, the
 * stops it calls on the module and the lines it logs. Host, server, module, manager and connection
 * are made once and serve the whole class, so state in the manager lasts from one row to the next.
 * Signals are queued to a relay that writes them down as text, while the agent's frames are
 * collected from the server. sendAndSettle() ties the two together and must finish before a row
 * compares anything.
 */
#include "modulefixture.h"
#include "testregistry.h"
#include "trustedcontrolserver.h"

#include "channelframe.h"
#include "common/commonfuncs.h"
#include "logcapture.h"
#include "testbounds.h"
#include "threadwork.h"
#include "workflow/vmwebsocketmanager.h"

#include "vplat/timescale.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <functional>
#include <memory>
#include <type_traits>

using devcontrol::ChannelFrame;
using devcontrol::DevControlServer;

namespace {

// Differs from the ids that the rows use ("req-1", "req-2" and so on, and "info-1"), so that
// sorting out the sentinel's answer by this text cannot take a row's answer with it.
const QString kDispatchSentinelId = QStringLiteral("sentinel-0001");

// The module's side of the two stops, recorded with the thread they ran on.
class DispatchModule : public TestModule {
public:
    using AgentModule::m_monitoringStarted;
    using TestModule::TestModule;
    // Stands in for the real stop and only notes the call. The tables expect "power@module"; a
    // direct call from the manager's thread would be noted as "power@other" and fail the row.
    void stopPowerSavingManager() override
    {
        stops << QStringLiteral("power") + (QThread::currentThread() == thread() ? "@module" : "@other");
    }
    void stopTimeLimitsManager() override
    {
        stops << QStringLiteral("timelimits") + (QThread::currentThread() == thread() ? "@module" : "@other");
    }
    // Has no lock: the test clears and reads it on its own thread, which is also the module's
    // thread, where the expected stops arrive.
    QStringList stops;
};

// Opens the list of maintenance periods to the test. The list belongs to the manager's thread, so
// agentInfo() reads it through onManagerThread() and not directly.
class DispatchManager : public VMWebSocketManager {
public:
    using O1WebSocketManager::m_maintenancePeriods;

    // Made before the manager's thread runs, it moves there with the manager.
    ThreadWork *const work = new ThreadWork(this);
};

// The overloads turn signal arguments into the text used in the tables. Quotes keep an empty
// string visible and tell "3" from 3. Nothing is escaped, so line feeds inside a value stay in the
// text as they are.
QString dispatchArgText(const QString &value)
{
    return QLatin1Char('"') + value + QLatin1Char('"');
}
QString dispatchArgText(int value)
{
    return QString::number(value);
}
// Needed beside the int overload: without it a bool would be promoted to int and appear as 1 or 0.
QString dispatchArgText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}
// Shows the action as its number, the last argument of takeMachineActionHandler: restart ends in
// 4, drain in 1, outofdrain in 128.
QString dispatchArgText(SessionAction value)
{
    return QString::number(int(value));
}
// The compact form has no spaces or line breaks, so the expected objects in the tables have to be
// written the same way, as {"graceTimeout":0}.
QString dispatchArgText(const QJsonObject &value)
{
    return QString::fromUtf8(QJsonDocument(value).toJson(QJsonDocument::Compact));
}

// Every signal of the manager, as "name(arg,...)", in the order they reached the test's
// thread.
class DispatchRelay : public QObject {
public:
    // For example takeSessionActionHandler(7,"","",0,2,false). Filled and read on the test's
    // thread only, so it needs no lock.
    QStringList seen;

    // Takes the argument types from the signal itself, so one template serves signals of both
    // manager classes; an argument type without a dispatchArgText overload does not compile. The
    // name is kept as a bare pointer and must outlive the connection, as the string literals
    // passed here do.
    template <typename C, typename... Args>
    void watch(DispatchManager *manager, void (C::*signal)(Args...), const char *name)
    {
        // The relay is the context object: with the queued type the lambda runs on the relay's
        // thread, in the order in which the manager emitted, and the connection ends with the
        // relay. The arguments are taken by value because the call happens after the emission is
        // over.
        connect(
            manager, signal, this,
            [this, name](std::decay_t<Args>... args) {
                // Braces evaluate their elements from left to right, so the texts keep the order
                // of the arguments. A signal without arguments gives an empty list and thus
                // "name()".
                QStringList texts{dispatchArgText(args)...};
                seen << QString::fromLatin1(name) + QLatin1Char('(') + texts.join(QLatin1Char(',')) + QLatin1Char(')');
            },
            Qt::QueuedConnection);
    }
};

// An empty type or name leaves its header out instead of sending it empty; the rows "no type is a
// request" and "no name" depend on that. The id is set in either case.
ChannelFrame dispatchFrame(const QString &type, const QString &name, const QString &id, const QString &body)
{
    ChannelFrame frame;
    if (!type.isEmpty())
        frame.headers.insert(QStringLiteral("Message-Type"), type);
    if (!name.isEmpty())
        frame.headers.insert(QStringLiteral("Message-Name"), name);
    frame.headers.insert(QStringLiteral("Message-Id"), id);
    frame.body = body;
    return frame;
}

}  // namespace

// The dispatcher over a real connection: each frame of the server becomes its signal
// with its arguments and its answer on the wire; a sentinel request after each frame
// shows that nothing more came of it.
class TstChannelDispatch : public QObject {
    Q_OBJECT

    std::unique_ptr<ModuleHost> m_host;
    std::unique_ptr<DevControlServer> m_server;
    std::unique_ptr<DispatchModule> m_module;
    // A plain pointer, since the manager has to be stopped before it is deleted; cleanupTestCase()
    // does both.
    DispatchManager *m_manager = nullptr;
    std::unique_ptr<DispatchRelay> m_relay;
    // Holds the raw text of the frames that the server received from the agent since the last
    // clearing, the sentinel's answer included until sendAndSettle() takes it out.
    QStringList m_fromAgent;
    // Counts up for each request row, so an answer that belongs to an earlier row carries another
    // id and fails the comparison.
    int m_rowNumber = 0;

    // Runs f on the manager's thread and waits for it; false when that thread did not take
    // it up in time.
    [[nodiscard]] bool onManagerThread(const std::function<void()> &f)
    {
        return m_manager->work->run(f, velmora::test::kThreadWorkBoundMs);
    }

    // Sends the frame, then the sentinel, and waits for the sentinel's signal and answer;
    // what came of the frame is then in the relay and in m_fromAgent.
    void sendAndSettle(const QString &text)
    {
        // Both lists are cleared before the frame goes out, so what they hold later came after
        // this point.
        m_relay->seen.clear();
        m_fromAgent.clear();
        // A failing check leaves only this function and not the test that called it; callers
        // therefore ask QTest::currentTestFailed() before they compare.
        QVERIFY(m_server->sendChannelText(-1, text));
        // The sentinel uses the same connection and comes second, so what the frame causes at once
        // lies ahead of it on both ways back. GetProcessList is chosen because it gives a signal
        // as well as an answer. The session 424242 is in no row, which keeps it apart from the
        // rows that ask for a process list themselves.
        const ChannelFrame sentinel =
            dispatchFrame(QStringLiteral("Request"), QStringLiteral("GetProcessList"), kDispatchSentinelId,
                          QStringLiteral(R"({"sessionID":424242})"));
        QVERIFY(m_server->sendChannelText(-1, sentinel.toText()));
        // The signal comes through the event queue and the answer through the socket, so either
        // may be first; waiting for one alone could miss something still under way on the other
        // path.
        const auto settled = [this] {
            return m_relay->seen.contains(QStringLiteral("handleGetProcessList(424242)"))
                && !m_fromAgent.filter(kDispatchSentinelId).isEmpty();
        };
        // The wait keeps the event loop turning, which is what delivers the queued signals and the
        // server's frames to this thread.
        QTRY_VERIFY_WITH_TIMEOUT(settled(), 10000);
        m_relay->seen.removeAll(QStringLiteral("handleGetProcessList(424242)"));
        m_fromAgent.erase(std::remove_if(m_fromAgent.begin(), m_fromAgent.end(),
                                         [](const QString &t) { return t.contains(kDispatchSentinelId); }),
                          m_fromAgent.end());
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Queued delivery copies the arguments into an event, for which Qt has to know this type;
        // it is registered before the first connection that carries it.
        qRegisterMetaType<SessionAction>("SessionAction");
        m_host = std::make_unique<ModuleHost>();
        QVERIFY(m_host->isValid());
        // The dispatcher waits on no interval of its own: at the real scale no 60 s check
        // and no liveness limit falls inside the test, however long a handshake takes.
        vplat::setTimeScale(1.0);
        m_server = startTrustedControlServer();
        QVERIFY(m_server);
        // A keep-alive answer would land in m_fromAgent as well, and the tests count each frame
        // there as an answer to the row.
        m_server->setPingInterval(0);
        setControlBaseUrl(m_server->baseUrl().toString());
        setControlApiUrl(QStringLiteral("api/agent/v1/"));
        // The test object is the context, so the list is filled on the test's thread, where it is
        // also read.
        connect(m_server.get(), &DevControlServer::frameReceived, this,
                [this](int, const QString &text) { m_fromAgent << text; });
        m_module = std::make_unique<DispatchModule>();
        m_module->m_monitoringStarted = true;
        m_manager = new DispatchManager;
        QVERIFY(m_manager->initialize(m_module.get()));
        m_relay = std::make_unique<DispatchRelay>();
        DispatchRelay &r = *m_relay;
        // Connected before start(), so nothing from the first frame on is missed. The comparisons
        // see only the signals listed here: a new signal of the manager needs its own line, or a
        // row would not notice it.
        r.watch(m_manager, &O1WebSocketManager::takeMachineActionHandler, "takeMachineActionHandler");
        r.watch(m_manager, &O1WebSocketManager::takeSessionActionHandler, "takeSessionActionHandler");
        r.watch(m_manager, &O1WebSocketManager::belatedDrainModeHandler, "belatedDrainModeHandler");
        r.watch(m_manager, &O1WebSocketManager::startAgentUpgrade, "startAgentUpgrade");
        r.watch(m_manager, &O1WebSocketManager::getUpdatedPolicy, "getUpdatedPolicy");
        r.watch(m_manager, &O1WebSocketManager::installPatchesAction, "installPatchesAction");
        r.watch(m_manager, &O1WebSocketManager::invokeScriptAction, "invokeScriptAction");
        r.watch(m_manager, &VMWebSocketManager::handleCanTakeConnection, "handleCanTakeConnection");
        r.watch(m_manager, &VMWebSocketManager::handleStartSessionAssistance, "handleStartSessionAssistance");
        r.watch(m_manager, &VMWebSocketManager::handleGetProcessList, "handleGetProcessList");
        r.watch(m_manager, &VMWebSocketManager::setCalenderHoursHandler, "setCalenderHoursHandler");
        r.watch(m_manager, &VMWebSocketManager::setTimeLimitsHandler, "setTimeLimitsHandler");
        r.watch(m_manager, &VMWebSocketManager::handletakeVMSuspendAction, "handletakeVMSuspendAction");
        r.watch(m_manager, &VMWebSocketManager::handleVelmoraNameExtension, "handleVelmoraNameExtension");
        r.watch(m_manager, &VMWebSocketManager::setPowerSavingConfigHandler, "setPowerSavingConfigHandler");
        r.watch(m_manager, &VMWebSocketManager::setVLConnectionConfigHandler, "setVLConnectionConfigHandler");
        r.watch(m_manager, &VMWebSocketManager::stopVLConnectionActivity, "stopVLConnectionActivity");
        r.watch(m_manager, &VMWebSocketManager::sendVelmoraPolicyDataToDCS, "sendVelmoraPolicyDataToDCS");
        // Made before start(), so an opening that comes quickly is still counted.
        QSignalSpy opened(m_server.get(), &DevControlServer::channelOpened);
        m_manager->start();
        // The process's first connection reads the system's authorities first: many seconds
        // in a sanitizer build on a loaded machine.
        QVERIFY(opened.wait(60000));
    }

    void cleanupTestCase()
    {
        // Null when initTestCase() gave up before it made the manager. The manager goes first
        // because it was initialized with the module and talks to the server; the host that the
        // others were built on goes last.
        if (m_manager)
            m_manager->stop();
        delete m_manager;
        m_relay.reset();
        m_module.reset();
        m_server.reset();
        m_host.reset();
    }

    // One row per request name and the cases of its body. "{id}" stands for the
    // request's Message-Id; the body handed on is the frame's body part as received, with
    // the line feeds that part it from the headers.
    void requests_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<QString>("answer");   // "", "ack" or "echo"
        QTest::addColumn<QString>("logged");
        QTest::addColumn<QString>("hidden");

        const QString req = QStringLiteral("Request");
        // Keys missing from the body become empty texts and zeros, and the action goes out all the
        // same.
        QTest::newRow("machine restart only")
            << req << "TakeMachineAction" << R"({"action":"restart"})"
            << QStringList{R"(takeMachineActionHandler("{id}","","",0,0,4))"} << "ack"
            << "Action to be performed on machine is [ 4 ] Action Verb:  \"restart\"" << "";
        // The title, the message, 900 and 3 are handed on as they came; the password in the same
        // body must not turn up anywhere in the log.
        QTest::newRow("machine drain full")
            << req << "TakeMachineAction"
            << R"({"action":"drain","title":"T","message":"M","totalTimeout":900,"totalWarnings":3,"authPassword":"pw-drain-1"})"
            << QStringList{R"(takeMachineActionHandler("{id}","T","M",900,3,1))"} << "ack" << "" << "pw-drain-1";
        // Action names are matched with their case, so "Drain" starts nothing. The answer is sent
        // even so: it confirms that the request arrived, not that something was done.
        QTest::newRow("machine capital D")
            << req << "TakeMachineAction" << R"({"action":"Drain"})" << QStringList{} << "ack"
            << "Invalid session action requested from Control. Not supported: \"Drain\"" << "";
        // 12.5 is not a whole number and "3" is text, so both become 0; neither is rounded or
        // converted, and neither holds up the shutdown.
        QTest::newRow("machine fraction and text")
            << req << "TakeMachineAction" << R"({"action":"shutdown","totalTimeout":12.5,"totalWarnings":"3"})"
            << QStringList{R"(takeMachineActionHandler("{id}","","",0,0,2))"} << "ack" << "" << "";
        // 3000000000 is above 2147483647, the largest value of a 32-bit int, and becomes 0 instead
        // of wrapping to a negative number.
        QTest::newRow("machine huge timeout")
            << req << "TakeMachineAction" << R"({"action":"suspend","totalTimeout":3000000000})"
            << QStringList{R"(takeMachineActionHandler("{id}","","",0,0,64))"} << "ack" << "" << "";
        // The one machine action in this table that goes out as a signal but gets no answer.
        QTest::newRow("machine markfordelete")
            << req << "TakeMachineAction" << R"({"action":"markfordelete"})"
            << QStringList{R"(takeMachineActionHandler("{id}","","",0,0,32))"} << "" << "" << "";
        QTest::newRow("machine outofdrain")
            << req << "TakeMachineAction" << R"({"action":"outofdrain"})"
            << QStringList{R"(takeMachineActionHandler("{id}","","",0,0,128))"} << "ack" << "" << "";
        // A body that is broken or missing is still acknowledged, though no action follows.
        QTest::newRow("machine not json") << req << "TakeMachineAction" << "{oops" << QStringList{} << "ack" << "" << "";
        QTest::newRow("machine no body") << req << "TakeMachineAction" << "" << QStringList{} << "ack" << "" << "";
        // Without a sessionID the session is 0, and the action is carried out for it; the 30 is
        // the timeout and the 3 stands for logoff.
        QTest::newRow("session logoff")
            << req << "TakeSessionAction" << R"({"action":"logoff","timeout":30,"title":"t","message":"m"})"
            << QStringList{R"(takeSessionActionHandler(0,"t","m",30,3,false))"} << "ack" << "" << "";
        QTest::newRow("session disconnect 7")
            << req << "TakeSessionAction" << R"({"sessionID":7,"action":"disconnect"})"
            << QStringList{R"(takeSessionActionHandler(7,"","",0,2,false))"} << "ack" << "" << "";
        QTest::newRow("session message")
            << req << "TakeSessionAction" << R"({"sessionID":2,"action":"message","message":"hi"})"
            << QStringList{R"(takeSessionActionHandler(2,"","hi",0,0,false))"} << "ack" << "" << "";
        QTest::newRow("session Logoff case")
            << req << "TakeSessionAction" << R"({"sessionID":5,"action":"Logoff"})" << QStringList{} << "ack"
            << "Invalid session action requested from Control. Not supported: \"Logoff\"" << "";
        // A frame without Message-Type is handled as a request and acknowledged like one.
        QTest::newRow("no type is a request")
            << "" << "TakeSessionAction" << R"({"action":"logoff"})"
            << QStringList{R"(takeSessionActionHandler(0,"","",0,3,false))"} << "ack" << "" << "";
        QTest::newRow("can shutdown") << req << "CanShutdown" << "" << QStringList{} << "" << "" << "";
        // Here the answer carries the request's body back, unlike the empty acknowledgements of
        // the actions.
        QTest::newRow("policy hash")
            << req << "PolicyNotification" << R"({"policy_hash":"abc"})" << QStringList{R"(getUpdatedPolicy("abc"))"}
            << "echo" << "Got Policy Notification from server Hash :  \"abc\"" << "";
        // Without a body the signal still goes out, with an empty hash.
        QTest::newRow("policy no body")
            << req << "PolicyNotification" << "" << QStringList{R"(getUpdatedPolicy(""))"} << "echo" << "" << "";
        const QString patches = R"({"patchParameters":{"kb":["KB1"],"adminPassword":"pw-patch-2"}})";
        // The handler gets the two line feeds ahead of the JSON as well. The log names only the
        // top-level key, so the password nested below it stays out.
        QTest::newRow("install patches") << req << "InstallPatches" << patches
                                         << QStringList{QStringLiteral("installPatchesAction(\"\n\n%1\")").arg(patches)}
                                         << "ack" << "[patchParameters]" << "pw-patch-2";
        const QString script =
            R"({"scriptDownloadPath":"https://h/s.ps1?sig=sig-3","parameter1":"arg-secret-4","maximumTime":5})";
        // The log lists the keys in sorted order and not as sent, and leaves out their values; the
        // parameter's value is the one searched for.
        QTest::newRow("invoke script") << req << "InvokeScript" << script
                                       << QStringList{QStringLiteral("invokeScriptAction(\"\n\n%1\")").arg(script)} << "ack"
                                       << "[maximumTime,parameter1,scriptDownloadPath]" << "arg-secret-4";
        // An unknown or missing name gives neither a signal nor an answer; the sentinel shows that
        // the connection goes on working after it.
        QTest::newRow("unknown request") << req << "Whatever" << R"({"a":1})" << QStringList{} << "" << "" << "";
        QTest::newRow("no name") << req << "" << R"({"action":"restart"})" << QStringList{} << "" << "" << "";
        // The dispatcher sends no answer of its own here; the Message-Id goes out with the signal
        // instead.
        QTest::newRow("can take connection")
            << req << "CanTakeConnection" << "" << QStringList{R"(handleCanTakeConnection("{id}"))"} << "" << "" << "";
        QTest::newRow("assistance no password")
            << req << "StartSessionAssistance" << R"({"sessionID":3})"
            << QStringList{R"(handleStartSessionAssistance("{id}",3,""))"} << ""
            << "Received sessionID for assistance:  3  password:  Empty" << "";
        // The signal carries the password in full, while the log may only say that one was
        // provided.
        QTest::newRow("assistance password")
            << req << "StartSessionAssistance" << R"({"sessionID":2,"password":"pw-assist-5"})"
            << QStringList{R"(handleStartSessionAssistance("{id}",2,"pw-assist-5"))"} << "" << "Provided"
            << "pw-assist-5";
        // A session of -1 is refused without an answer, even with a password given; a missing body
        // ends the same way.
        QTest::newRow("assistance -1")
            << req << "StartSessionAssistance" << R"({"sessionID":-1,"password":"x"})" << QStringList{} << "" << ""
            << "";
        QTest::newRow("assistance no body") << req << "StartSessionAssistance" << "" << QStringList{} << "" << "" << "";
        // A missing sessionID becomes -1 here, whereas the session actions above take it as 0.
        QTest::newRow("process list no body")
            << req << "GetProcessList" << "" << QStringList{"handleGetProcessList(-1)"} << "ack" << "" << "";
        QTest::newRow("process list 4")
            << req << "GetProcessList" << R"({"sessionID":4})" << QStringList{"handleGetProcessList(4)"} << "ack" << ""
            << "";
        // A response is not answered. The missing url does not hold the signal back; it goes out
        // with an empty text.
        QTest::newRow("upgrade no url")
            << "Response" << "GetUpgradeURL" << "{}" << QStringList{R"(startAgentUpgrade(""))"} << "" << "" << "";
        // The log text is compared letter for letter, so it has to be spelled as the manager
        // writes it.
        QTest::newRow("unknown response") << "Response" << "Foo" << R"({"a":1})" << QStringList{} << ""
                                          << "Unahandledrequest from Control" << "";
    }
    void requests()
    {
        QFETCH(QString, type);
        QFETCH(QString, name);
        QFETCH(QString, body);
        QFETCH(QStringList, expected);
        QFETCH(QString, answer);
        QFETCH(QString, logged);
        QFETCH(QString, hidden);
        const QString id = QStringLiteral("req-%1").arg(++m_rowNumber);
        LogCapture log;
        const ChannelFrame frame = dispatchFrame(type, name, id, body);
        sendAndSettle(frame.toText());
        // When the frame did not settle, the lists may be incomplete, and comparing them would
        // only bury the first failure under others.
        if (QTest::currentTestFailed())
            return;
        // Compares the whole list, so a surplus signal or a changed order fails as well as a
        // missing one.
        QCOMPARE(m_relay->seen, expected.replaceInStrings(QStringLiteral("{id}"), id));

        QStringList answers;
        for (const QString &text : std::as_const(m_fromAgent)) {
            const ChannelFrame sent = ChannelFrame::parse(text);
            QCOMPARE(sent.messageId(), id);
            QCOMPARE(sent.messageName(), name);
            QCOMPARE(sent.messageType(), QStringLiteral("Response"));
            if (answer == QLatin1String("echo"))
                QCOMPARE(sent.body, body);
            else
                QCOMPARE(sent.body, QString());
            answers << text;
        }
        // The loop above checks nothing when no frame came, so a missing answer is caught only
        // here, as is a second one.
        QCOMPARE(answers.size(), answer.isEmpty() ? 0 : 1);
        if (!logged.isEmpty())
            QVERIFY2(log.contains(logged), qPrintable(log.allText()));
        if (!hidden.isEmpty())
            QVERIFY2(!log.allText().contains(hidden), qPrintable(log.allText()));
        // The answer is queued after the action's signal has gone out.
        if (answer == QLatin1String("ack") && !expected.isEmpty() && name == QLatin1String("TakeMachineAction")) {
            // The order can be judged only where a row expects both a signal and an
            // acknowledgement; that leaves out "markfordelete", which has no answer, and "Drain",
            // which has no signal.
            const QString all = log.allText();
            QVERIFY(all.indexOf(QStringLiteral("Action to be performed on machine is"))
                    < all.indexOf(QStringLiteral("Queued response for  \"TakeMachineAction\"")));
        }
    }

    // The answer to "AgentInfo": the virtual-desktop keys before the base keys, and the
    // stops of the two managers on the module's thread.
    void agentInfo_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<bool>("multiUser");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<QStringList>("stops");
        QTest::addColumn<int>("windows");
        QTest::addColumn<QString>("logged");

        // Expected wherever the body has no timeLimitsPolicy, power saving first. Either of the
        // two rows with that policy expects no stop, even the one that has no powerSaving in it.
        const QStringList bothStops{"power@module", "timelimits@module"};
        // Without a vlConnectionPolicy its activity is stopped; on a host for a single user a
        // missing hash asks for no policy.
        QTest::newRow("empty object") << "{}" << false << QStringList{"stopVLConnectionActivity()"} << bothStops << 0
                                      << "";
        // Text that is not JSON counts as an empty object, as does a missing body. On a multi-user
        // host the policy is asked for even without a hash, with an empty one.
        QTest::newRow("not json, multi-user")
            << "not json" << true << QStringList{"stopVLConnectionActivity()", R"(getUpdatedPolicy(""))"} << bothStops
            << 0 << "";
        QTest::newRow("no body, multi-user")
            << "" << true << QStringList{"stopVLConnectionActivity()", R"(getUpdatedPolicy(""))"} << bothStops << 0 << "";
        // The policy is passed on under its own key before the handlers get their parts of it. A
        // graceTimeout of 0 turns the name extension off; the 30 in the next row turns it on.
        QTest::newRow("time limits grace 0")
            << R"({"timeLimitsPolicy":{"timeLimits":{"graceTimeout":0}}})" << false
            << QStringList{R"(sendVelmoraPolicyDataToDCS({"timeLimitsPolicy":{"timeLimits":{"graceTimeout":0}}}))",
                           R"(setTimeLimitsHandler({"graceTimeout":0}))", "handleVelmoraNameExtension(false)",
                           "stopVLConnectionActivity()"}
            << QStringList{} << 0 << "";
        // The vlConnectionPolicy is not part of what is sent on as policy data, and its handler
        // takes the place of stopVLConnectionActivity.
        QTest::newRow("power saving and grace 30")
            << R"({"timeLimitsPolicy":{"powerSaving":{"p":1},"timeLimits":{"graceTimeout":30}},"vlConnectionPolicy":{"inactivityTime":15}})"
            << false
            << QStringList{
                   R"(sendVelmoraPolicyDataToDCS({"timeLimitsPolicy":{"powerSaving":{"p":1},"timeLimits":{"graceTimeout":30}}}))",
                   R"(setPowerSavingConfigHandler({"p":1}))", R"(setTimeLimitsHandler({"graceTimeout":30}))",
                   "handleVelmoraNameExtension(true)", R"(setVLConnectionConfigHandler({"inactivityTime":15}))"}
            << QStringList{} << 0 << "";
        // Calendar hours go out before everything else, and the policy hash comes last.
        QTest::newRow("calendar first")
            << R"({"calendarHours":{"mon":"9-17"},"policy_hash":"h1"})" << false
            << QStringList{R"(setCalenderHoursHandler({"mon":"9-17"}))", "stopVLConnectionActivity()",
                           R"(getUpdatedPolicy("h1"))"}
            << bothStops << 0 << "";
        // The key is there but its value is text and not a boolean, so the handler is called with
        // false.
        QTest::newRow("suspend text")
            << R"({"suspend":"true"})" << false
            << QStringList{"stopVLConnectionActivity()", "handletakeVMSuspendAction(false)"} << bothStops << 0 << "";
        // The final 1 is the number that the drain request gives too. The suspend has to go out
        // before the drain.
        QTest::newRow("suspend before drain")
            << R"({"suspend":true,"drainInfo":{"inDrainMode":true,"drainStartTime":"2024-01-02 03:04:05","drainTimeout":900,"warnings":3}})"
            << false
            << QStringList{"stopVLConnectionActivity()", "handletakeVMSuspendAction(true)",
                           R"(belatedDrainModeHandler("2024-01-02 03:04:05",900,3,1))"}
            << bothStops << 0 << "";
        // The flag is enough to start the drain: the start time is then empty, and timeout and
        // warnings are 0.
        QTest::newRow("drain only flag")
            << R"({"drainInfo":{"inDrainMode":true}})" << false
            << QStringList{"stopVLConnectionActivity()", R"(belatedDrainModeHandler("",0,0,1))"} << bothStops << 0 << "";
        // The log shows that the block was read, yet with the flag false no signal follows,
        // whatever the timeout says.
        QTest::newRow("drain false")
            << R"({"drainInfo":{"inDrainMode":false,"drainTimeout":60}})" << false
            << QStringList{"stopVLConnectionActivity()"} << bothStops << 0 << "Received Belated Drain Info";
        // Uses the same signal as the "outofdrain" request, but with an empty id, since there is
        // no request to answer.
        QTest::newRow("out of drain")
            << R"({"outofdrain":true})" << false
            << QStringList{"stopVLConnectionActivity()", R"(takeMachineActionHandler("","","",0,0,128))"} << bothStops
            << 0 << "";
        // Unlike "suspend", the text "true" gives no signal at all here, although the key is
        // logged as received.
        QTest::newRow("out of drain text")
            << R"({"outofdrain":"true"})" << false << QStringList{"stopVLConnectionActivity()"} << bothStops << 0
            << "Received out of Drain mode AgentInfo response";
        // The first period has no end and is dropped, so one of the two is kept.
        QTest::newRow("windows")
            << R"({"maintenancePeriods":[{"startTime":"01:00 AM","endTime":""},{"startTime":"02:00 AM","endTime":"03:00 AM"}]})"
            << false << QStringList{"stopVLConnectionActivity()"} << bothStops << 1
            << "Maintenance Period interval count:  1";
        // Depends on the row before it, which left one period in the manager: an answer without
        // maintenancePeriods has to empty the list. Run alone, this row would start without that
        // period and show less.
        QTest::newRow("windows emptied") << "{}" << false << QStringList{"stopVLConnectionActivity()"} << bothStops << 0
                                         << "";
        // A null hash counts as a missing one, so no policy is asked for.
        QTest::newRow("hash null") << R"({"policy_hash":null})" << false << QStringList{"stopVLConnectionActivity()"}
                                   << bothStops << 0 << "";
        // A number is present but is not text: the policy is asked for, with an empty hash and not
        // with "42".
        QTest::newRow("hash number")
            << R"({"policy_hash":42})" << false
            << QStringList{"stopVLConnectionActivity()", R"(getUpdatedPolicy(""))"} << bothStops << 0 << "";
        // The multi-user rule and the hash in the body together lead to one signal, carrying the
        // hash, and not to two.
        QTest::newRow("hash multi-user")
            << R"({"policy_hash":"h2"})" << true
            << QStringList{"stopVLConnectionActivity()", R"(getUpdatedPolicy("h2"))"} << bothStops << 0 << "";
    }
    void agentInfo()
    {
        QFETCH(QString, body);
        QFETCH(bool, multiUser);
        QFETCH(QStringList, expected);
        QFETCH(QStringList, stops);
        QFETCH(int, windows);
        QFETCH(QString, logged);
        // Set before the frame goes out, because the rows for a multi-user host expect a policy
        // request even without a hash.
        m_module->m_multiUserHost = multiUser;
        // The module lives through all rows, so the stops of the row before would otherwise be
        // counted again.
        m_module->stops.clear();
        LogCapture log;
        const ChannelFrame frame =
            dispatchFrame(QStringLiteral("Response"), QStringLiteral("AgentInfo"), QStringLiteral("info-1"), body);
        sendAndSettle(frame.toText());
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(m_relay->seen, expected);
        QCOMPARE(m_module->stops, stops);
        // AgentInfo is itself a response, so the agent must not answer it.
        QCOMPARE(m_fromAgent, QStringList());
        // No list has this size, so a read that did not happen cannot pass for an empty list.
        int kept = -1;
        QVERIFY(onManagerThread([this, &kept] { kept = int(m_manager->m_maintenancePeriods.size()); }));
        QCOMPARE(kept, windows);
        if (!logged.isEmpty())
            QVERIFY2(log.contains(logged), qPrintable(log.allText()));
        // Only agentInfo() sets this flag from its rows; it is switched off again so that it does
        // not reach tests that do not set it.
        m_module->m_multiUserHost = false;
    }
};

VELMORA_TEST(TstChannelDispatch, "channeldispatch")
#include "tst_channeldispatch.moc"
