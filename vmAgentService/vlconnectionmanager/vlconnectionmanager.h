#pragma once

#include <QJsonArray>
#include <QObject>
#include <QString>

// Tracks the start and end of user connections and hands the pending events to the
// workflow for the connection report; events of a report that failed come back here.
class VLConnectionManager : public QObject {
    Q_OBJECT

public:
    explicit VLConnectionManager(QObject *parent = nullptr);
    ~VLConnectionManager() override;

    // Appends events that did not reach the server after those queued meanwhile.
    void addPendingConnections(const QJsonArray &connections);
    QJsonArray pendingConnections() const { return m_pendingConnections; }
    // The connection id recorded for a session; empty when none.
    virtual QString getUserConnectionId(int sessionID) const;

Q_SIGNALS:
    void postVLConnectionData(QJsonArray vlConnectionsArray);

public Q_SLOTS:
    void onUpdateLastSessionUpdateTime(const int &sessionID, const QString &timeText);

private:
    QJsonArray m_pendingConnections;
};
