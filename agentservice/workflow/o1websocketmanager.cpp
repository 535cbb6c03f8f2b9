/*
 * Keeps one WebSocket to the control server open and turns the frames it receives into signals. On
 * its own thread the manager posts for an address, checks it in onReply and opens the socket; a
 * timer's check starts over when the connection is gone. Messages that sendWebsocketMessage cannot
 * send wait in m_pendingMessages until onAgentReadyToTakeOn. The checks, the replies and the
 * network-change handler share a step number, a request count and a back-off flag, so that
 * attempts do not pile up. initialize() comes before start(), and stop() hands the object back to
 * the calling thread.
 */
#include "workflow/o1websocketmanager.h"

#include "baseagentmodule/agentmodule.h"
#include "common/commonfuncs.h"
#include "o1log.h"
#include "o1loggableurl.h"
#include "o1networkaccessmanager.h"
#include "o1networkfacts.h"
#include "o1systeminfo.h"
#include "o1websocket.h"
#include "util/o1util.h"
#include "workflow/wsmessage.h"

#include "vplat/threadjoin.h"
#include "vplat/timescale.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <future>
#include <utility>
#include <limits>

namespace {

constexpr int MonitorIntervalMs = 60000;
constexpr int MonitorIntervalSeconds = MonitorIntervalMs / 1000;
// A request a check gave up runs on to its own transfer bound. Where that bound is longer
// than two checks (a clock run fast over a least bound on network work), each check would
// add one more, and a slow server would see them pile up ahead of the agent's reports:
// past this many on their way a check asks for no more until one has ended.
constexpr int MaxAddressRequestsOnTheirWay = 2;

// Reads a member as text without converting it: a missing key, null or a number such as 5 gives a
// null string, so callers need only test for empty.
QString jsonText(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = object.value(key);
    return value.isString() ? value.toString() : QString();
}

// Maps the verb by exact, case-sensitive match, so "Drain" or an empty verb gives
// MachineActionInvalid, which startTakeMachineAction refuses.
MachineAction machineActionOf(const QString &verb)
{
    if (verb == QLatin1String("drain"))
        return MachineActionDrain;
    if (verb == QLatin1String("shutdown"))
        return MachineActionShutdown;
    if (verb == QLatin1String("restart"))
        return MachineActionRestart;
    if (verb == QLatin1String("markfordelete"))
        return MachineActionMarkForDelete;
    if (verb == QLatin1String("suspend"))
        return MachineActionSuspend;
    if (verb == QLatin1String("outofdrain"))
        return MachineActionOutOfDrain;
    return MachineActionInvalid;
}

SessionAction sessionActionOf(const QString &verb)
{
    if (verb == QLatin1String("message"))
        return SessionActionMessage;
    if (verb == QLatin1String("logoff"))
        return SessionActionLogoff;
    if (verb == QLatin1String("disconnect"))
        return SessionActionDisconnect;
    return SessionActionInvalid;
}

// The presigned address is a credential: a logged reply shows it without its query.
QJsonObject loggableAddressReply(QJsonObject root)
{
    // The object came by value, so the full address stays in m_replyDocument for the connection.
    // The nested object is a copy too and has to be inserted back for the change to show.
    QJsonObject response = root.value(QStringLiteral("response")).toObject();
    const QJsonValue url = response.value(QStringLiteral("url"));
    if (url.isString()) {
        response.insert(QStringLiteral("url"), o1LoggableUrl(url.toString()));
        root.insert(QStringLiteral("response"), response);
    }
    return root;
}

}  // namespace

// The thread is only made here and runs from start() on. Qt moves no object that has a parent to
// another thread, so a manager that is to be started has to be made without one.
O1WebSocketManager::O1WebSocketManager(QObject *parent)
    : O1ControlJsonCallback(parent),
      m_thread(new QThread),
      m_randomClock([] { return QTime::currentTime(); })
{
    vplat::traceThreadEnd(m_thread);
    m_thread->setObjectName(QStringLiteral("SocketManagerThread"));
    connect(m_thread, &QThread::started, this, &O1WebSocketManager::onStartTakingAction);
}

O1WebSocketManager::~O1WebSocketManager()
{
    qDebug() << "Destroying Websocket Manager ...";
    // Destroying a QThread that still runs is fatal in Qt. stop() ends the thread and has the
    // socket and the timer deleted on it, so after it the first two deletes find null pointers.
    if (m_thread->isRunning())
        stop();
    delete m_monitorTimer;
    delete m_socket;
    delete m_thread;
}

// Call it before start(): without a module the address request carries an empty vmRegKey and
// onRetryWSConnection does not reconnect. It returns false only when a running manager is given a
// different module.
bool O1WebSocketManager::initialize(AgentModule *module)
{
    logDebug(0) << "Initializing WebSocket manager";
    // A repeated start of the module's helper initializes the running manager again. Its
    // thread reads the module, so the pointer is written only while that thread is not
    // running; the same module again changes nothing.
    if (m_agentModule == module)
        return true;
    if (isRunning()) {
        qWarning() << "WebSocket manager is running, it keeps the module it was started with";
        return false;
    }
    m_agentModule = module;
    return true;
}

void O1WebSocketManager::start()
{
    qWarning() << "O1WebSocketManager::start";
    if (m_thread->isRunning())
        return;
    // Moved before the thread runs, so that started() reaches the manager on its thread.
    moveToThread(m_thread);
    m_thread->start(QThread::InheritPriority);
}

void O1WebSocketManager::stop()
{
    qWarning() << "O1WebSocketManager::stop";
    if (!m_thread->isRunning())
        return;
    QThread *caller = QThread::currentThread();
    // Qt lets only the thread an object lives on move it elsewhere, so a caller on another thread
    // asks for the move and blocks until it is done.
    if (caller != m_thread) {
        // The socket, the timer and the HTTP client end on the thread they live on. The
        // standard library's hand-over, both ways, makes each side's work visible to the
        // other, also to a thread sanitizer that cannot see into Qt.
        std::promise<void> stopped;
        std::future<void> done = stopped.get_future();
        {
            const std::lock_guard<std::mutex> lock(m_stopLock);
            // The request points at the promise on this stack, which stays valid because wait()
            // below returns only after set_value().
            m_stopRequest = StopRequest{caller, &stopped};
        }
        QMetaObject::invokeMethod(this, "stopOnOwnThread", Qt::QueuedConnection);
        done.wait();
    }
    // Quitting comes after the hand-over, because the event loop has to run for the queued call to
    // be delivered.
    m_thread->quit();
    vplat::joinThread(m_thread);
}

void O1WebSocketManager::stopOnOwnThread()
{
    StopRequest request;
    {
        const std::lock_guard<std::mutex> lock(m_stopLock);
        // Swapping takes the request and leaves an empty one, so a further call finds no promise
        // and returns without doing anything.
        std::swap(request, m_stopRequest);
    }
    if (!request.stopped)
        return;
    onStopTakingAction();
    // Runs after the timer, the socket and the HTTP client are gone, so none of them has to change
    // threads. From here on the object belongs to the caller's thread; set_value() is last because
    // the caller goes on at once and may destroy the manager.
    moveToThread(request.caller);
    request.stopped->set_value();
}

bool O1WebSocketManager::isRunning() const
{
    return m_thread->isRunning();
}

void O1WebSocketManager::onStartTakingAction()
{
    logDebug(0) << "Starting websocket manager ";
    // A count left over from an earlier run would make connectionUnderWay() true with nothing on
    // its way, so it starts from zero.
    m_addressRequestsPending = 0;
    m_backingOff = false;
    delete m_networkManager;
    m_networkManager = new O1NetworkAccessManager(this);
    // The queued connection to the manager itself puts an answer behind the handler that emits it:
    // the handler returns first, then the answer is sent. onStopTakingAction drops this
    // connection, so each start makes it again; the unique flag keeps it to one answer per signal.
    connect(this, &O1WebSocketManager::enqueMessageResponse, this, &O1WebSocketManager::onEnqueMessageResponse,
            Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection));
    getPresignedURL();
    startMonitorTimer();
}

void O1WebSocketManager::onStopTakingAction()
{
    qWarning() << "O1WebSocketManager::onStopTakingAction";
    // Drops the connections from this object's own signals. The started() signal of m_thread is
    // not among them, so a later start() still reaches onStartTakingAction.
    disconnect(this, nullptr, nullptr, nullptr);
    if (m_monitorTimer) {
        disconnect(m_monitorTimer, nullptr, this, nullptr);
        m_monitorTimer->stop();
        delete m_monitorTimer;
        m_monitorTimer = nullptr;
    }
    if (m_socket) {
        // Disconnected before close(), so that closing brings no event back into the manager half
        // way through its shutdown.
        disconnect(m_socket, nullptr, this, nullptr);
        m_socket->close();
        delete m_socket;
        m_socket = nullptr;
    }
    if (m_networkManager) {
        disconnect(m_networkManager, nullptr, this, nullptr);
        delete m_networkManager;
        m_networkManager = nullptr;
    }
}

// ---------------------------------------------------------------------------------------
// The channel's address

void O1WebSocketManager::getPresignedURL()
{
    logDebug(0) << "Getting presigned URL for websocket connection";
    QJsonObject body = createAgentAPIJson(QStringLiteral("AgentAPIPresignedUrl"));
    body.insert(QStringLiteral("vmRegKey"), m_agentModule ? m_agentModule->vmRegKey() : QString());
    setRequestData(body);
    O1AgentUtils::obfuscateNTraceSensitiveData(getRequestData());
    if (m_networkManager) {
        // Counted before the post, so an outcome finds its request in the count; without an HTTP
        // client nothing is counted, as nothing would count it down. The new step number tells the
        // next check that this is a fresh attempt, to be left alone for one interval.
        ++m_addressRequestsPending;
        ++m_connectionStep;
        m_networkManager->post(this);
    }
}

void O1WebSocketManager::onReply(const QByteArray &reply)
{
    qDebug() << "Got reply for REST request ";
    // Comes first, so that the request no longer counts as on its way however the address check
    // ends.
    addressRequestAnswered();
    O1ControlJsonCallback::onReply(reply);
    O1AgentUtils::obfuscateNTraceSensitiveData(
        QJsonDocument(loggableAddressReply(m_replyDocument.object())).toJson(QJsonDocument::Compact));
    getWebSocketPresignedURLVerification();
}

void O1WebSocketManager::getWebSocketPresignedURLVerification()
{
    qDebug() << "O1WebSocketManager::getWebSocketPresignedURLVerification";
    // The result is read from "status" inside "response", not from the top level. Bytes that are
    // no JSON end as an empty object here and fail the same test.
    const QJsonObject root = m_replyDocument.object();
    qDebug() << "Root:  " << loggableAddressReply(root);
    const QJsonObject response = root.value(QStringLiteral("response")).toObject();
    if (jsonText(response, QStringLiteral("status")) != QLatin1String("Success")) {
        qWarning() << "O1WebSocketManager::getWebSocketPresignedURLVerification"
                   << "AgentAPIPresignedURL failed with error: " << jsonText(response, QStringLiteral("error_message"))
                   << "(" << jsonText(response, QStringLiteral("error_code")) << ")";
        return;
    }
    // A missing url gives an empty address, whose scheme is empty too and fails the wss test below
    // unless an override replaces it. QUrl lowers the case of a scheme, so "WSS" passes and
    // "https" does not.
    QString address = jsonText(response, QStringLiteral("url"));
    const QString override = m_agentModule ? m_agentModule->overrideSettings().webSocketServer() : QString();
    if (!override.isEmpty()) {
        address = override;
    } else if (QUrl(address, QUrl::TolerantMode).scheme() != QLatin1String("wss")) {
        // Commands must come over TLS: an address the server gives is used only when it is
        // a secure WebSocket address. The next check asks again.
        qWarning() << "Presigned URL is not a secure websocket address, will not connect: "
                   << o1LoggableUrl(address);
        return;
    }
    logDebug(0) << "Got presigned URL :  " << o1LoggableUrl(address);
    // An address that comes in while a connection is open or on its way (the late answer
    // to a request a check gave up) is not used: opening it would drop a connection on
    // which the server may already have asked.
    if (m_socket && (m_socket->isOpening() || m_socket->isValid())) {
        qWarning() << "WebSocket connection is open or on its way, the new presigned URL is not used";
        return;
    }
    onStartWebSocketConnection(address);
}

void O1WebSocketManager::onStartWebSocketConnection(const QString &preSignedURL)
{
    logDebug(0) << "Websocket manager received request to start new websocket connection. ";
    // One socket object serves all attempts of a run. Its old connections are dropped before the
    // four below are made, as otherwise each signal would arrive twice after the second attempt.
    if (m_socket)
        disconnect(m_socket, nullptr, this, nullptr);
    else
        m_socket = new O1WebSocket;
    connect(m_socket, &O1WebSocket::o1WSConnected, this, &O1WebSocketManager::onO1WSConnected);
    connect(m_socket, &O1WebSocket::o1WSDisconnected, this, &O1WebSocketManager::onO1WSDisconnected);
    connect(m_socket, &O1WebSocket::o1WSTextMessageReceived, this, &O1WebSocketManager::onO1WSTextMessageReceived);
    connect(m_socket, &O1WebSocket::o1WSError, this, &O1WebSocketManager::onO1WSError);
    // Opening is a step of its own, so a check that has already left the address request alone
    // gives the handshake an interval as well. m_openingSince starts before open(), for the least
    // bound that the check tests.
    ++m_connectionStep;
    m_openingSince.start();
    m_socket->open(preSignedURL);
}

// ---------------------------------------------------------------------------------------
// Socket events

void O1WebSocketManager::onO1WSConnected()
{
    // Sends nothing: queued messages and the readiness exchange wait for onAgentReadyToTakeOn.
    Q_EMIT webSocketConnected();
}

void O1WebSocketManager::onO1WSDisconnected()
{
    // The next monitor check finds the connection gone.
}

void O1WebSocketManager::onO1WSTextMessageReceived(const QString &message)
{
    handleWSTextMessageReceived(message);
}

// The requests that carry scripts and their parameters show only their member names;
// what is handed on is the frame as received.
QString O1WebSocketManager::loggableFrame(const WSMessage &frame, bool memberNamesOnly)
{
    QString text;
    for (auto it = frame.headers.cbegin(); it != frame.headers.cend(); ++it)
        text += it.key() + QLatin1Char(':') + it.value() + QLatin1Char('\n');
    if (frame.body.trimmed().isEmpty())
        return text;
    const QByteArray body = frame.body.toUtf8();
    if (memberNamesOnly)
        return text + QStringLiteral("\n[") + wsBodyObject(frame.body).keys().join(QLatin1Char(',')) + QLatin1Char(']');
    // A body that does not parse to a JSON object becomes an empty object here, so its raw text is
    // not logged.
    const QJsonObject masked = QJsonDocument::fromJson(O1AgentUtils::obfuscatedJson(body)).object();
    return text + QLatin1Char('\n') + wsBodyCompact(masked);
}

// Returns whether the frame was recognised, not whether its action worked. The type is looked at
// first, then the name; what has to be done goes out mostly as signals.
bool O1WebSocketManager::handleWSTextMessageReceived(const QString &message)
{
    WSMessage frame;
    parseWSMessage(frame, message);
    const QString type = getWSMessageHeader(frame, QStringLiteral("Message-Type"));
    const QString messageId = getWSMessageHeader(frame, QStringLiteral("Message-Id"));
    const QString name = getWSMessageHeader(frame, QStringLiteral("Message-Name"));
    const QString body = getWSMessageBody(frame);

    // Every path in this branch returns, so a response that has the name of a request, such as
    // "TakeMachineAction", does not set off the action below.
    if (type == QLatin1String("Response")) {
        logDebug(0) << "Received response " << loggableFrame(frame, false);
        if (name == QLatin1String("GetUpgradeURL")) {
            const QString url = jsonText(body.isEmpty() ? QJsonObject() : wsBodyObject(body), QStringLiteral("upgradeURL"));
            // A download address may carry its signature in the query.
            qDebug() << "Got upgrade URL response from server " << o1LoggableUrl(url);
            Q_EMIT startAgentUpgrade(url);
            return true;
        }
        if (name == QLatin1String("AgentInfo")) {
            startAgentInfoHandling(body);
            return true;
        }
        qWarning() << "Unahandledrequest from Control";
        return false;
    }

    if (name == QLatin1String("TakeMachineAction")) {
        logDebug(0) << "Received " << loggableFrame(frame, false);
        startTakeMachineAction(messageId, body);
        return true;
    }
    if (name == QLatin1String("TakeSessionAction")) {
        logDebug(0) << "Received " << loggableFrame(frame, false);
        startTakeSessionAction(body);
        // Answers that the request came in, also when its verb was refused; the outcome of the
        // action is not part of it.
        Q_EMIT enqueMessageResponse(name, messageId);
        return true;
    }
    if (name == QLatin1String("CanShutdown"))
        return true;
    if (name == QLatin1String("PolicyNotification")) {
        logDebug(0) << "Received " << loggableFrame(frame, false);
        const QString hash = body.isEmpty() ? QString() : jsonText(wsBodyObject(body), QStringLiteral("policy_hash"));
        qDebug() << "Got Policy Notification from server Hash : " << hash;
        // The server's frame goes back as it came, marked as the answer; it is not queued.
        setWSMessageHeader(frame, QStringLiteral("Message-Type"), QStringLiteral("Response"));
        const QString echo = serializeWSMessage(frame);
        logDebug(0) << "Final text message for websocket " << loggableFrame(frame, false);
        // The policy is fetched whether or not the server heard the answer.
        if (m_socket && !m_socket->sendMessage(echo))
            qWarning() << "The answer to the policy notification was not sent";
        Q_EMIT getUpdatedPolicy(hash);
        return true;
    }
    if (name == QLatin1String("InstallPatches")) {
        logDebug(0) << "Received " << loggableFrame(frame, true);
        Q_EMIT installPatchesAction(body);
        Q_EMIT enqueMessageResponse(name, messageId);
        return true;
    }
    if (name == QLatin1String("InvokeScript")) {
        logDebug(0) << "Received " << loggableFrame(frame, true);
        Q_EMIT invokeScriptAction(body);
        Q_EMIT enqueMessageResponse(name, messageId);
        return true;
    }
    return false;
}

void O1WebSocketManager::startTakeMachineAction(const QString &messageID, const QString &body)
{
    qDebug() << "O1WebSocketManager::startTakeMachineAction";
    QString verb;
    QString title;
    QString text;
    int totalTimeout = 0;
    int totalWarnings = 0;
    if (!body.isEmpty()) {
        const QJsonObject request = wsBodyObject(body);
        verb = jsonText(request, QStringLiteral("action"));
        qDebug() << "Received action : " << verb;
        totalWarnings = wsBodyInt(request, QStringLiteral("totalWarnings"));
        qDebug() << "Received totalWarnings : " << totalWarnings;
        totalTimeout = wsBodyInt(request, QStringLiteral("totalTimeout"));
        qDebug() << "Received totalTimeout : " << totalTimeout;
        text = jsonText(request, QStringLiteral("message"));
        title = jsonText(request, QStringLiteral("title"));
    }
    const MachineAction action = machineActionOf(verb);
    qDebug() << "Action to be performed on machine is [" << action << "] Action Verb: " << verb;
    // The signal takes the timeout before the warnings: "drain" with totalTimeout 600 and
    // totalWarnings 3 goes out as 600, 3, MachineActionDrain. The message id travels along for the
    // deletion's later answer. A refused verb emits no action but is still answered below.
    if (action != MachineActionInvalid)
        Q_EMIT takeMachineActionHandler(messageID, title, text, totalTimeout, totalWarnings, action);
    else
        qWarning() << "Invalid session action requested from Control. Not supported:" << verb;
    // The deletion clean-up answers with the same id once it is done.
    if (verb != QLatin1String("markfordelete"))
        Q_EMIT enqueMessageResponse(QStringLiteral("TakeMachineAction"), messageID);
}

void O1WebSocketManager::startTakeSessionAction(const QString &body)
{
    qDebug() << "O1WebSocketManager::startTakeSessionAction";
    int sessionID = 0;
    QString title;
    QString text;
    int timeout = 0;
    QString verb;
    if (!body.isEmpty()) {
        const QJsonObject request = wsBodyObject(body);
        sessionID = wsBodyInt(request, QStringLiteral("sessionID"));
        qDebug() << "Received sessionID : " << sessionID;
        title = jsonText(request, QStringLiteral("title"));
        text = jsonText(request, QStringLiteral("message"));
        timeout = wsBodyInt(request, QStringLiteral("timeout"));
        qDebug() << "Received timeout : " << timeout;
        verb = jsonText(request, QStringLiteral("action"));
    }
    const SessionAction action = sessionActionOf(verb);
    qDebug() << "Action to be performed on session is [" << int(action) << "] Action Verb: " << verb;
    if (action == SessionActionInvalid)
        qWarning() << "Invalid session action requested from Control. Not supported:" << verb;
    else
        Q_EMIT takeSessionActionHandler(sessionID, title, text, timeout, action, false);
}

// Handles the server's answer to the AgentInfo message that sendAgentReadyToTakeOn sends. Each
// member is optional and handled on its own, in a fixed order: drain state, out of drain,
// maintenance periods, and last the policy request.
void O1WebSocketManager::startAgentInfoHandling(const QString &body)
{
    QString policyHash;
    // Kept apart from the text: what counts is whether policy_hash was present, not whether it
    // holds anything.
    bool hashSupplied = false;
    if (!body.isEmpty()) {
        const QJsonObject info = wsBodyObject(body);
        if (wsBodyPresent(info, QStringLiteral("policy_hash"))) {
            policyHash = jsonText(info, QStringLiteral("policy_hash"));
            hashSupplied = true;
        }
        if (wsBodyPresent(info, QStringLiteral("drainInfo")))
            startBelatedDrainModeHelper(info.value(QStringLiteral("drainInfo")).toObject());
        if (wsBodyPresent(info, QStringLiteral("outofdrain"))) {
            qDebug() << "Received out of Drain mode AgentInfo response";
            if (wsBodyTrue(info, QStringLiteral("outofdrain")))
                Q_EMIT takeMachineActionHandler(QString(), QString(), QString(), 0, 0, MachineActionOutOfDrain);
        }
        // The list is replaced, not added to: an answer without maintenancePeriods leaves it
        // empty, while an empty body leaves the old list in place.
        m_maintenancePeriods.clear();
        if (wsBodyPresent(info, QStringLiteral("maintenancePeriods"))) {
            qDebug() << "Received Maintenance Periods AgentInfo response";
            const QJsonArray periods = info.value(QStringLiteral("maintenancePeriods")).toArray();
            for (const QJsonValue &element : periods) {
                const QJsonObject window = element.toObject();
                MaintenancePeriod period;
                period.startTime = jsonText(window, QStringLiteral("startTime"));
                period.endTime = jsonText(window, QStringLiteral("endTime"));
                period.retryInterval = wsBodyInt(window, QStringLiteral("retryInterval"));
                // A window needs both ends to count; three entries of which one has no endTime
                // leave two in the list.
                if (!period.startTime.isEmpty() && !period.endTime.isEmpty())
                    m_maintenancePeriods.append(period);
            }
            logDebug(0) << "Maintenance Period interval count: " << m_maintenancePeriods.size();
        }
    }
    // A multi-user host asks for its policy after every announcement.
    if ((m_agentModule && m_agentModule->isMultiUserHost()) || hashSupplied)
        Q_EMIT getUpdatedPolicy(policyHash);
}

void O1WebSocketManager::startBelatedDrainModeHelper(const QJsonObject &drainInfo)
{
    logDebug(0) << "Received Belated Drain Info " << drainInfo.value(QStringLiteral("inDrainMode"));
    if (!wsBodyTrue(drainInfo, QStringLiteral("inDrainMode")))
        return;
    logDebug(0) << "In Drain mode";
    const QString startTime = jsonText(drainInfo, QStringLiteral("drainStartTime"));
    logDebug(0) << "Drain Start Time GMT " << startTime;
    const int totalTimeout = wsBodyInt(drainInfo, QStringLiteral("drainTimeout"));
    qDebug() << "Received totalTimeout : " << totalTimeout;
    const int warnings = wsBodyInt(drainInfo, QStringLiteral("warnings"));
    qDebug() << "Received warnings : " << warnings;
    // Unlike a drain by request, this one carries its start time and no message id, and no answer
    // is queued for it.
    Q_EMIT belatedDrainModeHandler(startTime, totalTimeout, warnings, MachineActionDrain);
}

void O1WebSocketManager::onO1WSError(QAbstractSocket::SocketError errCode, const QString &error)
{
    qDebug() << "O1WebSocketManager::onO1WSError";
    // Nothing is opened here. The setting goes to the socket object that the next attempt opens
    // again, so it is in place by then.
    if (errCode == QAbstractSocket::UnsupportedSocketOperationError
        && error.contains(QLatin1String("proxy type is invalid"), Qt::CaseInsensitive) && m_socket) {
        qWarning() << "Detected proxy type is invalid, setting it to NoProxy";
        m_socket->setNoProxy();
    }
}

// ---------------------------------------------------------------------------------------
// Monitor, back-off, network changes and power

void O1WebSocketManager::startMonitorTimer()
{
    logDebug(0) << "Start websocket monitor timer to check connectivity every " << MonitorIntervalSeconds << "seconds";
    // Replaces a timer left from before. A QTimer has to be used on the thread it lives on, so
    // this and the functions that start or stop the timer must run on the manager's thread.
    delete m_monitorTimer;
    m_monitorTimer = new QTimer;
    connect(m_monitorTimer, &QTimer::timeout, this, &O1WebSocketManager::onCheckConnectionValidity,
            Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection));
    m_monitorTimer->start(vplat::scaledMs(MonitorIntervalMs));
}

void O1WebSocketManager::stopMonitorTimer()
{
    logDebug(0) << "O1WebSocketManager::stopMonitorTimer";
    if (m_monitorTimer)
        m_monitorTimer->stop();
}

void O1WebSocketManager::startMonitorTimerFor(qint64 delayMs)
{
    // Starting a running timer begins its wait again with the new interval, and that interval
    // stays for later rounds. The upper limit is there because QTimer takes an int here; without
    // it a large scaled wait would not fit.
    if (m_monitorTimer)
        m_monitorTimer->start(int(qMin<qint64>(vplat::scaledMs(delayMs), std::numeric_limits<int>::max())));
}

void O1WebSocketManager::onCheckConnectionValidity()
{
    logDebug(0) << "WebSocket connectivity check";
    // The wait the server asked for ends with the check that follows it, so network changes may
    // reconnect again from here.
    m_backingOff = false;
    if (m_monitorTimer)
        m_monitorTimer->stop();
    // A connection on its way is left to finish: a new address would replace it, and with
    // it the server's first requests, which it sends the moment the channel is up and only
    // once. The bound is the next check: the same step still under way then is given up,
    // a handshake not before the least bound on network work has passed.
    bool replace = !m_socket || !m_socket->isValid();
    // Worked through: a request under step 5 is still open at a check, which notes 5 and leaves
    // it. If the next check finds 5 again, it gives the step up and posts step 6, with two
    // requests now open. The check after that notes 6 and waits, and the one after finds 6 again
    // but asks for nothing, as the limit of two is reached.
    if (replace && connectionUnderWay()) {
        const bool handshakeYoung = m_socket && m_socket->isOpening() && m_openingSince.isValid()
                                    && m_openingSince.elapsed() < vplat::leastNetworkBoundMs();
        if (m_stepLeftByCheck != m_connectionStep || handshakeYoung) {
            m_stepLeftByCheck = m_connectionStep;
            logDebug(0) << "WebSocket connection is on its way, the check leaves it";
            replace = false;
        } else if (m_addressRequestsPending >= MaxAddressRequestsOnTheirWay) {
            qWarning() << "WebSocket address requests are still on their way, the check asks for no more until one "
                          "has ended";
            replace = false;
        } else {
            qWarning() << "WebSocket connection is still on its way since the last check, it is given up";
            if (m_socket && m_socket->isOpening())
                m_socket->close();
        }
    }
    if (replace) {
        qWarning() << "WebSocket is not connected, going to get PresignedURL";
        getPresignedURL();
    }
    // The timer was stopped above and needs its interval set anew, because a back-off leaves its
    // longer wait behind; a wait of 240 seconds would otherwise repeat.
    startMonitorTimerFor(MonitorIntervalMs);
}

bool O1WebSocketManager::connectionUnderWay() const
{
    return m_addressRequestsPending > 0 || (m_socket && m_socket->isOpening());
}

void O1WebSocketManager::addressRequestAnswered()
{
    if (m_addressRequestsPending > 0)
        --m_addressRequestsPending;
}

int O1WebSocketManager::drawBackOffMs() const
{
    // Draws the two ends first, from 60000 to 180000 and from 180000 to 300000, then the wait
    // between them: ends of 90000 and 240000 give a wait of 90 to 240 seconds. The ranges meet at
    // 180000, so the lower end does not pass the upper.
    const unsigned int lower = getRandomNumberBetween(60000, 180000, 60000, m_randomClock);
    const unsigned int upper = getRandomNumberBetween(180000, 300000, 300000, m_randomClock);
    return int(getRandomNumberBetween(lower, upper, 60000, m_randomClock));
}

void O1WebSocketManager::onNetworkError(QNetworkReply::NetworkError err, const QString &errorStr)
{
    O1ControlJsonCallback::onNetworkError(err, errorStr);
    addressRequestAnswered();
    // Only this error lengthens the wait; after others the timer keeps its usual interval.
    // m_backingOff also stops onUpdateNetworkChange from reconnecting during the wait.
    if (err == QNetworkReply::ServiceUnavailableError) {
        logDebug(0) << "Received ServiceUnavailableError for Websocket URL request";
        if (m_monitorTimer)
            m_monitorTimer->stop();
        m_backingOff = true;
        const int delay = drawBackOffMs();
        logDebug(0) << "Next AgentAPIPresignedURL will be sent after: " << delay / 1000 << " seconds.";
        startMonitorTimerFor(delay);
    }
    Q_EMIT controlCommNetworkError(err, errorStr);
}

void O1WebSocketManager::onTooManyRequests(QNetworkReply::NetworkError err, const QString &errorStr,
                                           int retryAfterSeconds)
{
    logDebug(0) << "Received Retry-After time from control: " << retryAfterSeconds << " seconds";
    addressRequestAnswered();
    m_backingOff = true;
    if (m_monitorTimer)
        m_monitorTimer->stop();
    // A wait the timer cannot take (none, negative, or beyond its range) would stop the
    // monitor for good: such a value counts as none, and the random wait applies.
    qint64 delay = qint64(retryAfterSeconds) * 1000;
    // Computed in 64 bits: 120 seconds become 120000 ms and are used, while 2147484 seconds become
    // 2147484000 ms, just above the int limit of 2147483647, and fall to the random wait.
    if (delay <= 0 || delay > std::numeric_limits<int>::max())
        delay = drawBackOffMs();
    logDebug(0) << "Next AgentAPIPresignedURL will be sent after: " << delay / 1000 << " seconds.";
    startMonitorTimerFor(delay);
    Q_EMIT controlCommNetworkError(err, errorStr);
}

void O1WebSocketManager::onAuthenticationError(int err, const QString &errorStr, const QString &errorResp)
{
    O1ControlJsonCallback::onAuthenticationError(err, errorStr, errorResp);
    addressRequestAnswered();
    Q_EMIT endpointAuthenticationError(err, errorStr, errorResp);
}

void O1WebSocketManager::onRetryWSConnection()
{
    logDebug(0) << "Retrying websocket connection";
    if (m_socket) {
        // Closes the old connection but keeps the object; onStartWebSocketConnection connects its
        // signals again once a new address is there. Until then events of the old connection do
        // not reach the manager.
        m_socket->close();
        disconnect(m_socket, nullptr, this, nullptr);
    }
    if (m_agentModule && m_agentModule->isMonitoringStarted()) {
        logDebug(0) << "Will get new presignedURL";
        getPresignedURL();
    } else {
        qWarning() << "Monitoring of VM and control reporting stopped, WebSocket connection will not resume";
    }
}

void O1WebSocketManager::onUpdateNetworkChange()
{
    qWarning() << "Network state changed, check websocket connection state. ";
    if (!m_socket) {
        qWarning() << "Websocket connection is not started yet";
        return;
    }
    if (m_socket->isValid()) {
        qWarning() << "Will not try connecting to WebSocket at this point, as current connection is in good state";
        return;
    }
    // A burst of network changes must not become a burst of address requests, nor cut a
    // wait the server asked for short, nor drop a connection being made (the monitor's
    // checks bound that).
    if (connectionUnderWay() || m_backingOff) {
        qWarning() << (m_backingOff ? "Control asked to wait, WebSocket will be retried when the wait is over"
                       : m_addressRequestsPending > 0
                           ? "Websocket URL request is on its way, WebSocket will not be retried now"
                           : "WebSocket connection is on its way, WebSocket will not be retried now");
        return;
    }
    if (isInternetConnected()) {
        logDebug(0) << "IP address change on agent, will retry WS connection, since current is in not connected state";
        onRetryWSConnection();
    } else {
        qWarning() << "IP address change, and no internet connection. Websocket will not be retried.";
    }
}

void O1WebSocketManager::pauseMonitoring()
{
    logDebug(0) << "O1WebSocketManager::pauseMonitoring";
    stopMonitorTimer();
}

void O1WebSocketManager::resumeMonitoring()
{
    logDebug(0) << "O1WebSocketManager::resumeMonitoring";
    // The timer is made first because the check sets its next interval on it; the check then runs
    // at once instead of a full interval later.
    startMonitorTimer();
    onCheckConnectionValidity();
}

// ---------------------------------------------------------------------------------------
// Sending, the queue and the readiness exchange

bool O1WebSocketManager::sendWebsocketMessage(const QString &text)
{
    // False means queued, not lost, so a caller must not send the text again. Messages are kept
    // both when no socket exists yet and when a send fails.
    if (!m_socket) {
        m_pendingMessages.append(text);
        qWarning() << "WebSocket is not connected yet, queuing it total messages in queue[  "
                   << m_pendingMessages.size() << "]";
        return false;
    }
    logDebug(0) << "About to send message on websocket";
    const bool sent = m_socket->sendMessage(text);
    logDebug(0) << "after send message on websocket";
    if (!sent) {
        m_pendingMessages.append(text);
        qWarning() << "Failed to send message over websocket, queuing it total messages in queue[  "
                   << m_pendingMessages.size() << "]";
    }
    return sent;
}

void O1WebSocketManager::onAgentReadyToTakeOn()
{
    logDebug(0) << "WebSocket connected, will send pending messages first " << m_pendingMessages.size();
    // Only what was queued before this step: a frame that fails again waits for the next
    // connection instead of being tried over and over.
    const qsizetype queued = m_pendingMessages.size();
    // With A, B and C queued and B failing, A goes out, B is put at the end, C goes out, and the
    // loop ends after three rounds with B left.
    for (qsizetype i = 0; i < queued && !m_pendingMessages.isEmpty(); ++i) {
        const QString message = m_pendingMessages.takeFirst();
        // A queued answer can carry a secret (a remote-assistance ticket).
        WSMessage pending;
        parseWSMessage(pending, message);
        qWarning() << "Pending messages " << loggableFrame(pending, true);
        sendWebsocketMessage(message);
    }
    logDebug(0) << "WebSocket connected, done sending messages" << m_pendingMessages.size();
    sendAgentReadyToTakeOn();
}

void O1WebSocketManager::sendAgentReadyToTakeOn()
{
    logDebug(0) << "Agent is ready will send updated info";
    // Only a warning: sendWebsocketMessage queues both messages when there is no socket.
    if (!m_socket)
        qWarning() << "Websocket connection is not started yet";
    WSMessage info = createWSRequestMessage(QStringLiteral("AgentInfo"));
    setWSMessageBody(info, wsBodyCompact({{QStringLiteral("agentVersion"), getAgentVersion()},
                                    {QStringLiteral("hostName"), O1SystemInfo::getFQDN()},
                                    {QStringLiteral("ipAddress"),
                                     m_agentModule ? m_agentModule->currentIPAddress() : QString()}}));
    sendWebsocketMessage(serializeWSMessage(info));
    logDebug(0) << "Agent is ready will send Ready message";
    // Ready goes last, so that the agent's details are sent ahead of it.
    sendWebsocketMessage(serializeWSMessage(createWSRequestMessage(QStringLiteral("Ready"))));
}

void O1WebSocketManager::onCheckIfAgentNeedsUpdate()
{
    logDebug(0) << "Going to send Get update URL to control";
    // Asked only on a live connection, as the question would otherwise sit in the queue. The empty
    // address emitted further down then stands for an upgrade that cannot be checked.
    if (m_socket && m_socket->isValid()) {
        WSMessage question = createWSRequestMessage(QStringLiteral("GetUpgradeURL"));
        setWSMessageBody(question, wsBodyCompact({{QStringLiteral("agentVersion"), getAgentVersion()}}));
        sendWebsocketMessage(serializeWSMessage(question));
        Q_EMIT websocketMessageSentForUpgradeURL();
        return;
    }
    qWarning() << (m_socket ? "Websocket is not connected" : "Websocket connection is not started yet");
    qWarning() << " Upgrade cannot be checked, service will be restarted if it's maintenance time";
    Q_EMIT startAgentUpgrade(QString());
}

void O1WebSocketManager::onEnqueMessageResponse(const QString &strMessage, const QString &messageID)
{
    logDebug(0) << "Queued response for " << strMessage << " Message Id: " << messageID;
    // Built as a request and then turned into an answer: the Message-Type is overwritten, and the
    // Message-Id becomes that of the server's request, so that the two can be matched.
    WSMessage response = createWSRequestMessage(strMessage);
    setWSMessageHeader(response, QStringLiteral("Message-Type"), QStringLiteral("Response"));
    setWSMessageHeader(response, QStringLiteral("Message-Id"), messageID);
    sendWebsocketMessage(serializeWSMessage(response));
}

void O1WebSocketManager::onSendVMDeleteActionResponse(QString messageId, long errCode, QString errDesc)
{
    logDebug(0) << "Agent cleanup done will send WEBSOCKET_CONTROL_COMMAND_TAKEMACHINEACTION for Message Id: "
                << messageId;
    // The late answer to "markfordelete", for which startTakeMachineAction queued none; it needs
    // the id handed out with the action.
    WSMessage response = createWSRequestMessage(QStringLiteral("TakeMachineAction"));
    setWSMessageHeader(response, QStringLiteral("Message-Type"), QStringLiteral("Response"));
    setWSMessageHeader(response, QStringLiteral("Message-Id"), messageId);
    // The cast is needed because QJsonValue has constructors for int and qint64 but none for long,
    // which would be ambiguous.
    setWSMessageBody(response, wsBodyCompact({{QStringLiteral("errCode"), qint64(errCode)},
                                        {QStringLiteral("errDesc"), errDesc}}));
    const QString text = serializeWSMessage(response);
    logDebug(0) << "Final text message for websocket " << text;
    sendWebsocketMessage(text);
}
