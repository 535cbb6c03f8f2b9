#pragma once

#include "workflow/o1oneshotreporter.h"

// The reply handler of a user-event report (session actions and file transfers).
class O1UpdateUserEvent : public O1OneShotReporter {
    Q_OBJECT

public:
    explicit O1UpdateUserEvent(QObject *parent);
    ~O1UpdateUserEvent() override;
};
