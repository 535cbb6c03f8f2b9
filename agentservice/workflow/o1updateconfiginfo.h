#pragma once

#include "workflow/o1oneshotreporter.h"

// The reply handler of a configuration error or status report. These reports have a
// handler of their own so that their answers never reach the registration steps, which
// read whatever reply the workflow itself receives.
class O1UpdateConfigInfo : public O1OneShotReporter {
    Q_OBJECT

public:
    explicit O1UpdateConfigInfo(QObject *parent);
    ~O1UpdateConfigInfo() override;
};
