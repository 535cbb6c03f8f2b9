#pragma once

#include <QDateTime>
#include <QString>

// The event-log entries of one user's logon: finds the user's newest Security logon event
// (4624) and, from its facts, the creation times of the start and end events of each logon
// phase after it. A copyable value; the phase operations need a successful
// getLoginEventDetails first.
class O1LogAnalyzeEvent {
public:
    O1LogAnalyzeEvent();

    // Fills the logon's facts from the newest logon event of the user (types 2, 10, 11);
    // false when there is none.
    bool getLoginEventDetails(const QString &domain, const QString &user);
    // Runs both queries; each time whose event is found is written, the other left as it
    // was. Always true.
    bool getPhaseEvent(const QString &startQuery, const QString &endQuery, QDateTime &start, QDateTime &end) const;

    bool getSessionInitPhase(QDateTime &start, QDateTime &end) const;
    bool getUserProfilePhase(QDateTime &start, QDateTime &end) const;
    bool getGPOPhase(const QString &domain, const QString &user, QDateTime &start, QDateTime &end) const;
    bool getGPOScriptsPhase(const QString &domain, const QString &user, QDateTime &start, QDateTime &end) const;
    bool getPreShellPhase(QDateTime &start, QDateTime &end) const;

    int logonID() const { return m_logonID; }
    int logonPID() const { return m_logonPID; }
    QString userSID() const { return m_userSID; }
    QDateTime logonTime() const { return m_logonTime; }

    // An XPath literal of the text, XML-escaped, in the quotes it does not contain; false
    // for a text holding both kinds, which no literal can carry.
    static bool xpathLiteral(const QString &text, QString *literal);

private:
    // The group-policy queries' account literal; false when no literal can carry it.
    static bool samNameLiteral(const QString &domain, const QString &user, QString *literal);
    QString timeBound() const;
    // A group-policy phase: the template's start and end queries for the account.
    bool getPolicyPhase(const QString &queryTemplate, const QString &startId, const QString &endId,
                        const QString &domain, const QString &user, QDateTime &start, QDateTime &end) const;

    int m_logonID = 0;
    int m_logonPID = 0;
    QString m_userSID;
    int m_sessionInitPID = 0;
    QDateTime m_logonTime;
};
