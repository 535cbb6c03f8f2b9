#pragma once

#include "workflow/o1oneshotreporter.h"

// The reply handler of the GPU utilisation report.
class O1UpdateGPUPerfCounters : public O1OneShotReporter {
    Q_OBJECT

public:
    explicit O1UpdateGPUPerfCounters(QObject *parent);
    // url: the "gpuData" service endpoint.
    O1UpdateGPUPerfCounters(QObject *parent, const QString &url);
    ~O1UpdateGPUPerfCounters() override;
};
