#pragma once

#include "workflow/o1oneshotreporter.h"

#include <QString>

// The reply handler of the pending-patches report. The patch information file it was
// built from goes only once the server has answered, so a failed send can be made again.
class O1UpdatePatchInfo : public O1OneShotReporter {
    Q_OBJECT

public:
    explicit O1UpdatePatchInfo(QObject *parent);
    O1UpdatePatchInfo(QObject *parent, const QString &url);
    ~O1UpdatePatchInfo() override;

    // The file the report was read from; deleted on the server's reply.
    void setPatchInfoFile(const QString &path) { m_patchInfoFile = path; }

protected:
    void replied(const QString &status, const QJsonObject &root) override;

private:
    QString m_patchInfoFile;
};
