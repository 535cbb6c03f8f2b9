#pragma once

#include <QEvent>
#include <QStringList>

// The service's start, posted by the service main function to the application object:
// the start parameters, the service name first.
class QServiceEvent : public QEvent {
public:
    static constexpr int StartType = 1100;
    static constexpr int StopType = 1101;

    explicit QServiceEvent(const QStringList &parameters);
    ~QServiceEvent() override;

    const QStringList &parameters() const { return m_parameters; }

private:
    QStringList m_parameters;
};
