/*
 * Fetches a policy from the control server when an announced hash differs from the applied one,
 * and hands a usable reply to the derived class. start() moves the object to its own thread, where
 * the started handler makes the network client and the finished handler deletes it. An
 * announcement becomes a JSON request, and its reply passes a shape check before
 * handlePolicyResponse(). Only the applied hash is guarded by a mutex, because other threads read
 * it.
 */
#include "policy/o1policymanager.h"

#include "baseagentmodule/agentmodule.h"
#include "o1log.h"
#include "o1networkaccessmanager.h"
#include "o1settingsstore.h"
#include "util/o1path.h"
#include "util/o1util.h"

#include "vplat/com.h"
#include "vplat/threadjoin.h"

#include <QDebug>
#include <QThread>

O1PolicyManager::O1PolicyManager()
    : O1ControlJsonCallback(nullptr)
    , m_thread(new QThread)
{
    vplat::traceThreadEnd(m_thread);
    m_thread->setObjectName(QStringLiteral("PolicyManagerThread"));
    connect(m_thread, &QThread::started, this, &O1PolicyManager::onStartTakingAction);
    connect(m_thread, &QThread::finished, this, &O1PolicyManager::onStopTakingAction);
}

// Qt aborts the program when a running QThread is deleted, so stop() must have returned before
// this runs.
O1PolicyManager::~O1PolicyManager()
{
    qDebug() << "Destroying Policy Manager ...";
    delete m_thread;
    m_thread = nullptr;
    delete m_networkManager;
    m_networkManager = nullptr;
}

bool O1PolicyManager::initialize(AgentModule *module)
{
    qDebug() << "Initializing Policy manager";
    m_agentModule = module;
    O1SettingsStore store;
    // If the store can't be opened the applied hash stays as it was, empty on a new object, so the
    // first announcement leads to a fetch.
    if (store.setFile(O1Path::instance()->getUserClientSettingsStorePath()))
        setAppliedPolicyHash(store.getValue(QStringLiteral("appliedPolicyHash"), QString()));
    return true;
}

void O1PolicyManager::start()
{
    // Moved first: the thread's started() must find its receiver there, so that the
    // network client is made on the thread that uses it.
    moveToThread(m_thread);
    m_thread->start(QThread::InheritPriority);
}

void O1PolicyManager::stop()
{
    if (m_thread->isRunning()) {
        // quit() only ends the event loop; finished() is then emitted on the policy thread, so
        // onStopTakingAction() has deleted the client there before the join returns.
        m_thread->quit();
        vplat::joinThread(m_thread);
    }
}

QString O1PolicyManager::appliedPolicyHash() const
{
    const std::lock_guard<std::mutex> locker(m_hashLock);
    return m_appliedPolicyHash;
}

void O1PolicyManager::setAppliedPolicyHash(const QString &hash)
{
    const std::lock_guard<std::mutex> locker(m_hashLock);
    m_appliedPolicyHash = hash;
}

void O1PolicyManager::onStartTakingAction()
{
    logDebug(0) << "Starting Policy manager ";
    // The published-application list is read and written through WMI on this thread.
    const vplat::HResult hr = vplat::comInitialize(vplat::ComModel::ApartmentThreaded);
    if (hr == vplat::HrFail)
        qWarning() << "Failed to CoInitialize " << hr;
    delete m_networkManager;
    m_networkManager = new O1NetworkAccessManager(this);
}

void O1PolicyManager::onStopTakingAction()
{
    delete m_networkManager;
    m_networkManager = nullptr;
}

void O1PolicyManager::onGetUpdatedPolicy(const QString &policyHash)
{
    // One copy serves both the trace and the comparison, even if another thread replaces the hash
    // meanwhile.
    const QString applied = appliedPolicyHash();
    logDebug(0) << "Received policy notification : " << policyHash;
    logDebug(0) << "Applied policy Hash: " << applied;
    // With "a1" applied, an announced "a1" returns here, while "b2" or an empty hash goes on to
    // fetch.
    if (!policyHash.isEmpty() && policyHash == applied) {
        logDebug(0) << "The policy is latest, will not be fetched.";
        return;
    }
    // The client exists only between the started and finished handlers; an announcement outside
    // that span is dropped, not queued.
    if (!m_networkManager) {
        qWarning() << "Policy manager is not started, the policy will not be fetched";
        return;
    }
    // Kept apart from the applied hash, which this class leaves unchanged here, so a failed
    // request doesn't make the policy count as applied.
    m_pendingPolicyHash = policyHash;
    QJsonObject request = createAgentAPIJson(QStringLiteral("AgentAPIGetPolicy"));
    request.insert(QStringLiteral("vmRegKey"), m_agentModule ? m_agentModule->vmRegKey() : QString());
    setRequestData(request);
    O1AgentUtils::obfuscateNTraceSensitiveData(getRequestData());
    m_networkManager->post(this);
}

void O1PolicyManager::onReply(const QByteArray &reply)
{
    logDebug(0) << "Got reply for REST request ";
    O1AgentUtils::obfuscateNTraceSensitiveData(reply);
    O1ControlJsonCallback::onReply(reply);
    // A body that is no policy must not be applied as an empty one: that would remove
    // every published application. The applied hash stays, so the next announcement
    // fetches again.
    if (!m_replyDocument.isObject()) {
        qWarning() << "Policy reply is not a JSON object, the policy is not applied";
        return;
    }
    handlePolicyResponse();
}

void O1PolicyManager::onNetworkError(QNetworkReply::NetworkError err, const QString &errorStr)
{
    O1ControlJsonCallback::onNetworkError(err, errorStr);
    Q_EMIT controlCommNetworkError(err, errorStr);
}

// Unlike the two other error handlers, this one emits no signal of its own and leaves the matter
// to the base class.
void O1PolicyManager::onTooManyRequests(QNetworkReply::NetworkError err, const QString &errorStr,
                                        int retryAfterSeconds)
{
    O1ControlJsonCallback::onTooManyRequests(err, errorStr, retryAfterSeconds);
}

void O1PolicyManager::onAuthenticationError(int err, const QString &errorStr, const QString &errorResp)
{
    O1ControlJsonCallback::onAuthenticationError(err, errorStr, errorResp);
    Q_EMIT endpointAuthenticationError(err, errorStr, errorResp);
}
