#pragma once

#include <QObject>
#include <QString>

// One published remote application, as the machine publishes it or as the policy names
// it. Used as a value: a copy gets a parentless QObject of its own.
class RDSAllowedAppInfo : public QObject {
    Q_OBJECT

public:
    explicit RDSAllowedAppInfo(QObject *parent = nullptr);
    RDSAllowedAppInfo(const RDSAllowedAppInfo &other);
    // The QObject side (parent, object name) stays as it was.
    RDSAllowedAppInfo &operator=(const RDSAllowedAppInfo &other);
    ~RDSAllowedAppInfo() override;

    QString path;
    QString alias;
    QString name;
    QString commandLine;
};
