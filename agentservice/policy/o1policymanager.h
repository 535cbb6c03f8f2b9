#pragma once

#include "workflow/o1controljsoncallback.h"

#include <QString>

#include <mutex>

class AgentModule;
class O1NetworkAccessManager;
class QThread;

// Follows the policy hashes the control server announces and fetches the policy
// ("AgentAPIGetPolicy") when the hash differs from the one last applied (or is empty).
// Lives on its own thread, "PolicyManagerThread", with an HTTP client of its own; what a
// policy reply means is the business of the derived class.
class O1PolicyManager : public O1ControlJsonCallback {
    Q_OBJECT

public:
    O1PolicyManager();
    ~O1PolicyManager() override;

    // Takes the module and the hash of the policy the agent applied last, as the settings
    // store keeps it.
    bool initialize(AgentModule *module);
    void start();
    void stop();

    // Read from the module's thread while the policy thread may replace it.
    QString appliedPolicyHash() const;
    void setAppliedPolicyHash(const QString &hash);
    QString pendingPolicyHash() const { return m_pendingPolicyHash; }
    QThread *thread() const { return m_thread; }

    void onNetworkError(QNetworkReply::NetworkError err, const QString &errorStr) override;
    void onTooManyRequests(QNetworkReply::NetworkError err, const QString &errorStr, int retryAfterSeconds) override;
    void onAuthenticationError(int err, const QString &errorStr, const QString &errorResp) override;
    void onReply(const QByteArray &reply) override;

public Q_SLOTS:
    void onStartTakingAction();
    void onStopTakingAction();
    virtual void onGetUpdatedPolicy(const QString &policyHash);

protected:
    virtual void handlePolicyResponse() = 0;

    AgentModule *m_agentModule = nullptr;
    O1NetworkAccessManager *m_networkManager = nullptr;
    QThread *m_thread = nullptr;
    QString m_pendingPolicyHash;

private:
    // The test's thread and the module read the hash while this thread writes it: a
    // standard mutex, whose hand-over a thread sanitizer sees when it is contended too.
    mutable std::mutex m_hashLock;
    QString m_appliedPolicyHash;
};
