#include "scriptmanager/o1scriptmanager.h"

O1ScriptManager::O1ScriptManager(QObject *parent)
    : QObject(parent)
{
}

O1ScriptManager::~O1ScriptManager() = default;

bool O1ScriptManager::initialize()
{
    return true;
}

void O1ScriptManager::unInitialize()
{
}
