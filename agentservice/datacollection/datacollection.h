#pragma once

#include "vplat/wait.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QThread>

class AgentModule;

// The collector of one data-collection payload type: periodic collections run on its own
// thread until the agent goes down or stop() ends it; on-demand ones never start it.
class DataCollection : public QThread {
    Q_OBJECT

public:
    // intervalMs: the collection interval; 0 for a collection that is not periodic.
    DataCollection(AgentModule *module, const QString &payloadType, const QString &payloadVersion = QStringLiteral("1.0"),
                   quint32 intervalMs = 0, QObject *parent = nullptr);
    ~DataCollection() override;

    const QString &payloadType() const { return m_payloadType; }
    const QString &payloadVersion() const { return m_payloadVersion; }
    quint32 intervalMs() const { return m_intervalMs; }
    const QStringList &scriptArguments() const { return m_scriptArguments; }
    void appendScriptArguments(const QStringList &arguments);

    // Cleared after a failed post of this type, set again by a successful reply: while it is
    // clear the next payload is sent without comparing it with the last one.
    bool lastSendAcknowledged() const { return m_lastSendAcknowledged; }
    void setLastSendAcknowledged(bool acknowledged) { m_lastSendAcknowledged = acknowledged; }

    // A reply's frequency in minutes: positive sets the interval, 0 restores the
    // construction-time one, negative stops the collection. True when the script's
    // frequency argument has to follow.
    bool checkAndUpdateFrequency(int minutes);
    void updateApiFrequencyArgument();

    bool isStopRequested() const { return m_stopRequested; }
    virtual void stopDataCollection();
    // Ends the thread and waits for it.
    void stop();

Q_SIGNALS:
    void dataAvailable(const QJsonObject &payLoad, QString payLoadType);

protected:
    void run() override;

    AgentModule *m_module;
    QString m_payloadType;
    QString m_payloadVersion;
    QJsonObject m_payload;

private:
    quint32 m_intervalMs;
    quint32 m_defaultIntervalMs;
    QStringList m_scriptArguments;
    bool m_stopRequested = false;
    bool m_lastSendAcknowledged = true;
    vplat::Event m_stopEvent;
};
