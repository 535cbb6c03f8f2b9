#pragma once

#include <QByteArray>
#include <QList>
#include <QtGlobal>

#include <ctime>

// The process's local time zone for the object's lifetime; the zone before it comes back at
// its end. Clock arithmetic is checked under each of zones(): UTC, and a zone with daylight
// saving whose changes (29 March and 25 October 2026, 01:00 UTC) the tables' rows cross.
class LocalZone {
public:
    explicit LocalZone(const QByteArray &zone)
        : m_wasSet(qEnvironmentVariableIsSet("TZ"))
        , m_before(qgetenv("TZ"))
    {
        qputenv("TZ", zone);
        tzset();
    }
    ~LocalZone()
    {
        if (m_wasSet)
            qputenv("TZ", m_before);
        else
            qunsetenv("TZ");
        tzset();
    }
    LocalZone(const LocalZone &) = delete;
    LocalZone &operator=(const LocalZone &) = delete;

    static QList<QByteArray> zones() { return {QByteArrayLiteral("UTC"), QByteArrayLiteral("Europe/Berlin")}; }

private:
    bool m_wasSet;
    QByteArray m_before;
};
