#pragma once

#include "workflow/o1oneshotreporter.h"

// The reply handler of the session report. The module keeps whether the last report got
// through and retries soon after a TLS shutdown that broke the post.
class O1UpdateSessionInfo : public O1OneShotReporter {
    Q_OBJECT

public:
    explicit O1UpdateSessionInfo(QObject *parent);
    // url: the "sessionData" service endpoint.
    O1UpdateSessionInfo(QObject *parent, const QString &url);
    ~O1UpdateSessionInfo() override;

protected:
    void replied(const QString &status, const QJsonObject &root) override;
    void networkFailed(int err, const QString &errorStr) override;
};
