#pragma once

#include "workflow/o1oneshotreporter.h"

// The reply handler of the session performance-counter report.
class O1UpdateSessionPerfCounters : public O1OneShotReporter {
    Q_OBJECT

public:
    explicit O1UpdateSessionPerfCounters(QObject *parent);
    // url: the "perfData" service endpoint.
    O1UpdateSessionPerfCounters(QObject *parent, const QString &url);
    ~O1UpdateSessionPerfCounters() override;

    void onNetworkError(QNetworkReply::NetworkError err, const QString &errorStr) override;
};
