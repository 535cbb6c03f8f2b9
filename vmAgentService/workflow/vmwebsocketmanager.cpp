/*
 * Turns text frames from the control server into signals, and results from the agent back into
 * response frames. A received frame goes to the base first; what it leaves is split into type, id,
 * name and body and matched by name. A response repeats the request's message id, so the id
 * travels with the signal and comes back to the response slot. The policies in the agent
 * information are handed out part by part as signals; where the time limits or connection policy
 * is missing, the matching activity is told to stop.
 */
#include "workflow/vmwebsocketmanager.h"

#include "o1log.h"
#include "vmagentmodule.h"
#include "workflow/wsmessage.h"

#include <QDebug>
#include <QJsonDocument>

VMWebSocketManager::VMWebSocketManager(QObject *parent)
    : O1WebSocketManager(parent)
{
}

VMWebSocketManager::~VMWebSocketManager()
{
    qDebug() << "Destroying Websocket Manager ...";
}

bool VMWebSocketManager::handleWSTextMessageReceived(const QString &message)
{
    // Commands the base handles do not reach the names below, so a name taken there cannot be
    // overridden here.
    if (O1WebSocketManager::handleWSTextMessageReceived(message)) {
        logDebug(0) << "Handled by base WebSocketManager";
        return true;
    }
    WSMessage frame;
    parseWSMessage(frame, message);
    const QString type = getWSMessageHeader(frame, QStringLiteral("Message-Type"));
    const QString messageId = getWSMessageHeader(frame, QStringLiteral("Message-Id"));
    const QString name = getWSMessageHeader(frame, QStringLiteral("Message-Name"));
    // Logged but reported as not handled. The test precedes the name tests, so a response named
    // CanTakeConnection is not taken for a request.
    if (type == QLatin1String("Response")) {
        logDebug(0) << "Received response " << loggableFrame(frame, false);
        return false;
    }
    const QString body = getWSMessageBody(frame);
    if (name == QLatin1String("CanTakeConnection")) {
        logDebug(0) << "Received " << loggableFrame(frame, false);
        Q_EMIT handleCanTakeConnection(messageId);
        return true;
    }
    if (name == QLatin1String("StartSessionAssistance")) {
        // The body carries the invitation's password.
        logDebug(0) << "Received assist session request ";
        startSessionAssistanceHelper(messageId, body);
        return true;
    }
    if (name == QLatin1String("GetProcessList")) {
        logDebug(0) << "Received " << loggableFrame(frame, false);
        getProcessList(body);
        // This reply carries only name and id; the process list itself travels separately in the
        // report of VMWorkFlowControl::onHandleGetProcessList.
        Q_EMIT enqueMessageResponse(name, messageId);
        return true;
    }
    return false;
}

void VMWebSocketManager::getProcessList(const QString &body)
{
    qDebug() << "VMWebSocketManager::getProcessList";
    // -1 stands for no session given: it stays when the body is empty.
    int sessionID = -1;
    if (!body.isEmpty()) {
        sessionID = wsBodyInt(wsBodyObject(body), QStringLiteral("sessionID"));
        qDebug() << "Received sessionID : " << sessionID;
    }
    Q_EMIT handleGetProcessList(sessionID);
}

void VMWebSocketManager::startSessionAssistanceHelper(const QString &messageId, const QString &body)
{
    qDebug() << "VMWebSocketManager::startSessionAssistanceHelper" << " Message ID: " << messageId;
    if (body.isEmpty())
        return;
    const QJsonObject request = wsBodyObject(body);
    const int sessionID = wsBodyInt(request, QStringLiteral("sessionID"));
    const QJsonValue password = request.value(QStringLiteral("password"));
    // A password that is missing or not a string counts as empty; the request still goes on.
    const QString text = password.isString() ? password.toString() : QString();
    // Only whether a password came is logged, not its text.
    qDebug() << "Received sessionID for assistance: " << sessionID << " password: "
             << (text.isEmpty() ? "Empty" : "Provided");
    // No session id, no signal: the request ends here and no answer is sent from this method.
    if (sessionID == -1)
        return;
    Q_EMIT handleStartSessionAssistance(messageId, sessionID, text);
}

void VMWebSocketManager::onSendCanTakeSessionResponse(QString messageId, bool bCanTake, QString reason)
{
    WSMessage response;
    setWSMessageHeader(response, QStringLiteral("Message-Name"), QStringLiteral("CanTakeConnection"));
    setWSMessageHeader(response, QStringLiteral("Message-Type"), QStringLiteral("Response"));
    setWSMessageHeader(response, QStringLiteral("Message-Id"), messageId);
    // A positive answer drops the given reason: true with "busy" is sent as canTakeConnection true
    // and an empty reason.
    setWSMessageBody(response, wsBodyCompact({{QStringLiteral("canTakeConnection"), bCanTake},
                                                 {QStringLiteral("reason"), bCanTake ? QString() : reason}}));
    const QString text = serializeWSMessage(response);
    logDebug(0) << "Final text message for websocket " << text;
    sendWebsocketMessage(text);
}

void VMWebSocketManager::onSendStartSessionAssistanceResponse(const QString &messageId, int errCode,
                                                              const QString &errDesc, const QString &ticket)
{
    logDebug(0) << "Going to send RA invitation ticket ";
    WSMessage response;
    setWSMessageHeader(response, QStringLiteral("Message-Name"), QStringLiteral("StartSessionAssistance"));
    setWSMessageHeader(response, QStringLiteral("Message-Type"), QStringLiteral("Response"));
    setWSMessageHeader(response, QStringLiteral("Message-Id"), messageId);
    setWSMessageBody(response, wsBodyCompact({{QStringLiteral("error_code"), errCode},
                                                 {QStringLiteral("error_message"), errDesc},
                                                 {QStringLiteral("invitation"), ticket}}));
    // Unlike the connection answer, this text is not logged here, since it contains the
    // invitation.
    sendWebsocketMessage(serializeWSMessage(response));
}

void VMWebSocketManager::startAgentInfoHandling(const QString &body)
{
    const QJsonObject info = wsBodyObject(body);
    if (wsBodyPresent(info, QStringLiteral("calendarHours"))) {
        logDebug(0) << "Calender hours passed by Control";
        Q_EMIT setCalenderHoursHandler(info.value(QStringLiteral("calendarHours")).toObject());
    }
    if (wsBodyPresent(info, QStringLiteral("timeLimitsPolicy"))) {
        const QJsonObject policy = info.value(QStringLiteral("timeLimitsPolicy")).toObject();
        // The policy is wrapped again under its own key, so the receiver gets the shape the server
        // sent.
        Q_EMIT sendVelmoraPolicyDataToDCS(QJsonObject{{QStringLiteral("timeLimitsPolicy"), policy}});
        if (wsBodyPresent(policy, QStringLiteral("powerSaving"))) {
            logDebug(0) << "PowerSaving Configuration passed by Control";
            Q_EMIT setPowerSavingConfigHandler(policy.value(QStringLiteral("powerSaving")).toObject());
        }
        if (wsBodyPresent(policy, QStringLiteral("timeLimits"))) {
            logDebug(0) << "Time limits policy passed by Control";
            const QJsonObject limits = policy.value(QStringLiteral("timeLimits")).toObject();
            Q_EMIT setTimeLimitsHandler(limits);
            // The name extension follows the grace period: a graceTimeout of 30 sends true, 0
            // sends false.
            Q_EMIT handleVelmoraNameExtension(wsBodyInt(limits, QStringLiteral("graceTimeout")) > 0);
        }
    } else if (auto *module = qobject_cast<VMAgentModule *>(m_agentModule)) {
        // The two managers live with their timers on the module's thread: both stops run
        // there, in this order, as one queued call.
        QMetaObject::invokeMethod(
            module,
            [module] {
                // The module is the context object of the call, so Qt discards the queued call if
                // the module is destroyed first, and the captured pointer is not used.
                module->stopPowerSavingManager();
                module->stopTimeLimitsManager();
            },
            Qt::QueuedConnection);
    }
    if (wsBodyPresent(info, QStringLiteral("vlConnectionPolicy"))) {
        logDebug(0) << "Velmora Connection Configuration passed by Control";
        Q_EMIT setVLConnectionConfigHandler(info.value(QStringLiteral("vlConnectionPolicy")).toObject());
    } else {
        // A missing connection policy is an order in itself: it ends the activity an earlier
        // answer may have started.
        Q_EMIT stopVLConnectionActivity();
    }
    if (wsBodyPresent(info, QStringLiteral("suspend"))) {
        const QJsonValue suspend = info.value(QStringLiteral("suspend"));
        // Only a JSON true counts. The text "true" or the number 1 gives false, and the signal is
        // sent with false too.
        const bool value = suspend.isBool() && suspend.toBool();
        logDebug(0) << "VM Suspend action passed by Control " << suspend << "  " << (value ? "true" : "false");
        Q_EMIT handletakeVMSuspendAction(value);
    }
    O1WebSocketManager::startAgentInfoHandling(body);
}

void VMWebSocketManager::onSystemPowerPausing()
{
    logDebug(0) << "VMWebSocketManager::onSystemPowerPausing";
    pauseMonitoring();
}

void VMWebSocketManager::onSystemPowerResumed(bool bSleep)
{
    logDebug(0) << "VMWebSocketManager::onSystemPowerResumed" << (bSleep ? " Sleep" : " Hibernate ");
    // The flag only changes the log text; monitoring resumes the same way after sleep and
    // hibernation.
    resumeMonitoring();
}
