#include "workflow/vmwebsocketmanager.h"

VMWebSocketManager::VMWebSocketManager(QObject *parent)
    : O1WebSocketManager(parent)
{
}

VMWebSocketManager::~VMWebSocketManager() = default;
