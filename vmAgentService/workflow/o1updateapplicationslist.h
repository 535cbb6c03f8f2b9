#pragma once

#include "workflow/o1oneshotreporter.h"

// The reply handler of a multi-user template's application list; its end tells the module
// that the one-shot command is over.
class O1UpdateApplicationsList : public O1OneShotReporter {
    Q_OBJECT

public:
    explicit O1UpdateApplicationsList(QObject *parent);
    ~O1UpdateApplicationsList() override;
};
