#include "workflow/o1websocketmanager.h"

#include "o1log.h"

#include <QThread>

O1WebSocketManager::O1WebSocketManager(QObject *parent)
    : O1ControlJsonCallback(parent)
{
}

O1WebSocketManager::~O1WebSocketManager()
{
    if (m_thread) {
        m_thread->quit();
        m_thread->wait();
        delete m_thread;
    }
}

bool O1WebSocketManager::initialize(AgentModule *module)
{
    logDebug(0) << "Initializing WebSocket manager";
    m_agentModule = module;
    return true;
}

void O1WebSocketManager::start()
{
    if (m_thread)
        return;
    m_thread = new QThread;
    m_thread->setObjectName(QStringLiteral("SocketManagerThread"));
    moveToThread(m_thread);
    m_thread->start();
}

void O1WebSocketManager::stop()
{
    if (!m_thread)
        return;
    QThread *caller = QThread::currentThread();
    if (m_thread->isRunning() && caller != m_thread)
        QMetaObject::invokeMethod(
            this, [this, caller] { moveToThread(caller); }, Qt::BlockingQueuedConnection);
    m_thread->quit();
    m_thread->wait();
    delete m_thread;
    m_thread = nullptr;
}

bool O1WebSocketManager::isRunning() const
{
    return m_thread && m_thread->isRunning();
}

void O1WebSocketManager::onAgentReadyToTakeOn()
{
}

void O1WebSocketManager::onUpdateNetworkChange()
{
}

void O1WebSocketManager::onCheckIfAgentNeedsUpdate()
{
}

void O1WebSocketManager::onSendVMDeleteActionResponse(QString messageId, long errCode, QString errDesc)
{
    Q_UNUSED(messageId)
    Q_UNUSED(errCode)
    Q_UNUSED(errDesc)
}
