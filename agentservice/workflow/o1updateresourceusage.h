#pragma once

#include "workflow/o1oneshotreporter.h"

// The reply handler of one resource-usage report.
class O1UpdateResourceUsage : public O1OneShotReporter {
    Q_OBJECT

public:
    explicit O1UpdateResourceUsage(QObject *parent);
    O1UpdateResourceUsage(QObject *parent, const QString &url);
    ~O1UpdateResourceUsage() override;
};
