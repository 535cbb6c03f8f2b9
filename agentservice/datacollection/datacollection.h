#pragma once

#include "vplat/wait.h"

#include <QJsonObject>
#include <QString>
#include <QThread>

class AgentModule;

// The collector thread of one data-collection payload type: runs until the agent goes
// down or stop() ends it.
class DataCollection : public QThread {
    Q_OBJECT

public:
    DataCollection(AgentModule *module, const QString &payloadType, QObject *parent = nullptr);
    ~DataCollection() override;

    const QString &payloadType() const { return m_payloadType; }
    // Ends the thread and waits for it.
    void stop();

Q_SIGNALS:
    void dataAvailable(const QJsonObject &payLoad, QString payLoadType);

protected:
    void run() override;

private:
    AgentModule *m_module;
    QString m_payloadType;
    vplat::Event m_stopEvent;
};
