#pragma once

#include "workflow/o1oneshotreporter.h"

// The reply handler of the process list the server asked for.
class O1UpdateProcessDetails : public O1OneShotReporter {
    Q_OBJECT

public:
    explicit O1UpdateProcessDetails(QObject *parent);
    ~O1UpdateProcessDetails() override;
};
