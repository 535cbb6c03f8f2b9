#pragma once

#include "workflow/o1controljsoncallback.h"

#include <QJsonObject>

// Asks the control server to pause the machine outside work hours. It builds the pause
// request itself, has the workflow post it and handles the reply as the request's callback.
class PowerSavingManager : public O1ControlJsonCallback {
    Q_OBJECT

public:
    explicit PowerSavingManager(QObject *parent = nullptr);
    ~PowerSavingManager() override;

    // Whether its idle warning was shown to the session. Nothing here warns sessions yet,
    // so none was.
    virtual bool isIdleShownConnection(const int &sessionID);

Q_SIGNALS:
    // A complete "AgentAPIReadyToPause" body, envelope included.
    void sendPauseRequest(QJsonObject jsonObj);
};
