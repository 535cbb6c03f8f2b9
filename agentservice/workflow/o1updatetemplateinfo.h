#pragma once

#include "workflow/o1oneshotreporter.h"

#include <QPointer>
#include <QString>

class AgentModule;

// The reply handler of the template-information report: an accepted report makes its
// digest the module's last one, so the same information is not posted again.
class O1UpdateTemplateInfo : public O1OneShotReporter {
    Q_OBJECT

public:
    O1UpdateTemplateInfo(const QString &infoHash, AgentModule *module, QObject *parent);
    ~O1UpdateTemplateInfo() override;

protected:
    void replied(const QString &status, const QJsonObject &root) override;

private:
    QString m_infoHash;
    QPointer<AgentModule> m_agentModule;
};
