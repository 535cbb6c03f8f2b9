#pragma once

#include "workflow/o1oneshotreporter.h"

// The reply handler of the logon-time analysis report.
class O1UpdateLogonAnalysis : public O1OneShotReporter {
    Q_OBJECT

public:
    explicit O1UpdateLogonAnalysis(QObject *parent);
    ~O1UpdateLogonAnalysis() override;

protected:
    void replied(const QString &status, const QJsonObject &root) override;
};
