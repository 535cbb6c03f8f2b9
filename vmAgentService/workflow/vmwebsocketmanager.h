#pragma once

#include "workflow/o1websocketmanager.h"

#include <QJsonObject>

// The command channel of the virtual-desktop agent: adds the requests about sessions and
// connections, and the standing orders of the session policies in the answer to
// "AgentInfo", which it hands on before the base ones.
class VMWebSocketManager : public O1WebSocketManager {
    Q_OBJECT

public:
    explicit VMWebSocketManager(QObject *parent = nullptr);
    ~VMWebSocketManager() override;

    void getProcessList(const QString &body);
    void startSessionAssistanceHelper(const QString &messageId, const QString &body);

protected:
    bool handleWSTextMessageReceived(const QString &message) override;
    void startAgentInfoHandling(const QString &body) override;

Q_SIGNALS:
    void handleCanTakeConnection(const QString &messageId);
    void handleStartSessionAssistance(const QString &messageId, int sessionID, const QString &password);
    // The control server asked for the processes of a session (-1: the request had no body).
    void handleGetProcessList(int sessionID);
    void setCalenderHoursHandler(const QJsonObject &jsonPayload);
    void setTimeLimitsHandler(const QJsonObject &jsonPayload);
    void handletakeVMSuspendAction(bool isVMSuspend);
    void handleVelmoraNameExtension(const bool isRegister);
    void setPowerSavingConfigHandler(const QJsonObject &jsonPayload);
    void setVLConnectionConfigHandler(const QJsonObject &jsonPayload);
    void stopVLConnectionActivity();
    void sendVelmoraPolicyDataToDCS(const QJsonObject &jsonPayload);

public Q_SLOTS:
    void onSendCanTakeSessionResponse(QString messageId, bool bCanTake, QString reason);
    void onSendStartSessionAssistanceResponse(const QString &messageId, int errCode, const QString &errDesc,
                                              const QString &ticket);
    void onSystemPowerResumed(bool bSleep);
    void onSystemPowerPausing();
};
