#pragma once

#include <QString>
#include <QStringList>
#include <QThread>

// The service process's link to the service control manager: its thread runs the
// dispatcher, its service main function reports the service starting and running and
// posts the start to the application object, its control handler turns stop and shutdown
// into a stop event, and onServiceStopFinalized reports the service stopped, the
// process's last step.
class O1Service : public QThread {
    Q_OBJECT

public:
    // Created on the first call and kept until the process ends.
    static O1Service *instance();

    // Keeps the name and the receiver of the service events, then emits startService().
    bool initService(const QString &serviceName, QObject *application);

    QString serviceName() const { return m_serviceName; }
    QObject *application() const { return m_application; }

    static void ServiceMain(const QStringList &arguments);
    static void ServiceCtrlHandler(quint32 control);

Q_SIGNALS:
    void startService();

public Q_SLOTS:
    // The application object begins its stop: the service is reported stop pending, so
    // the manager sends it no more controls while it ends.
    void onServiceStopBegun();
    // A step of the stop is done: a service that reported stop pending moves its
    // checkpoint, so that the manager sees the stop work; anything else reports nothing.
    void onServiceStopProgress();
    void onServiceStopFinalized();

protected:
    void run() override;

private:
    O1Service();
    Q_DISABLE_COPY(O1Service)

    QString m_serviceName;
    QObject *m_application = nullptr;
};
