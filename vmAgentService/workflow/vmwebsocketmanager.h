#pragma once

#include "workflow/o1websocketmanager.h"

// The command channel of the virtual-desktop agent: adds the requests about sessions.
class VMWebSocketManager : public O1WebSocketManager {
    Q_OBJECT

public:
    explicit VMWebSocketManager(QObject *parent = nullptr);
    ~VMWebSocketManager() override;

Q_SIGNALS:
    // The control server asked for the processes of a session (-1: the request had no body).
    void handleGetProcessList(int sessionID);
};
