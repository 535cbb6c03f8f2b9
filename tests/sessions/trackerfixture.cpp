/*
 * Runs a session tracker against a simulated host and turns its signals, its state map and the
 * host's session journal into short texts that tests compare. Users who should be in the first
 * scan have to be logged on before the tracker starts. The recorded texts are shared between the
 * emitting thread and the test's, so each access to them takes the mutex.
 */
#include "trackerfixture.h"

#include <QJsonObject>
#include <QTest>

TrackerSignals::TrackerSignals(RDSessionsManager *tracker)
{
    // Direct connections run the lambdas on the emitting thread, so the texts keep the order of
    // emission and do not wait for the test's event loop.
    const auto direct = Qt::DirectConnection;
    connect(tracker, &RDSessionsManager::rdSessionManagerInitialized, this,
            [this] { add(QStringLiteral("initialized")); }, direct);
    connect(tracker, &RDSessionsManager::updatedVMSessions, this, [this] { add(QStringLiteral("updated")); }, direct);
    connect(tracker, &RDSessionsManager::sessionLogonDetected, this,
            [this](int id, const QString &domain, const QString &user, const QString &upn) {
                // The three names are filled in one pass, so a "%3" inside a name is not taken for
                // a placeholder. An empty principal name would leave a blank at the end, which
                // trimmed() removes: "logon 3 CORP bob".
                add(QStringLiteral("logon %1 %2 %3 %4").arg(id).arg(domain, user, upn).trimmed());
            },
            direct);
    connect(tracker, &RDSessionsManager::logonDetectedForFileMonitor, this,
            [this](int id, bool isNew) { add(QStringLiteral("file-logon %1 %2").arg(id).arg(isNew ? "new" : "old")); },
            direct);
    connect(tracker, &RDSessionsManager::sessionDisconnectedForFileMonitor, this,
            [this](int id) { add(QStringLiteral("file-disconnect %1").arg(id)); }, direct);
    connect(tracker, &RDSessionsManager::sessionDisconnectDetected, this,
            [this](int id) { add(QStringLiteral("disconnect %1").arg(id)); }, direct);
    connect(tracker, &RDSessionsManager::sessionReconnectDetected, this,
            [this](int id) { add(QStringLiteral("reconnect %1").arg(id)); }, direct);
}

QStringList TrackerSignals::all() const
{
    // A list of its own: a shared one would be appended to in place by the tracker's
    // thread once this one let go of it, ordered only by a relaxed read inside Qt.
    QMutexLocker locker(&m_lock);
    QStringList copy;
    copy.reserve(m_texts.size());
    for (const QString &text : m_texts)
        copy.append(text);
    return copy;
}

void TrackerSignals::clear()
{
    QMutexLocker locker(&m_lock);
    m_texts.clear();
}

void TrackerSignals::add(const QString &text)
{
    QMutexLocker locker(&m_lock);
    m_texts.append(text);
}

TrackerHarness::TrackerHarness()
{
    m_host = std::make_unique<ModuleHost>();
    if (!m_host->isValid())
        return;
    m_module = std::make_unique<ReportModule>();
    m_module->m_monitoringStarted = true;
    m_tracker = new RDSessionsManager(m_module.get());
    m_tracker->initialize();
    // Connected before start(), so the first scan is recorded in full; whatever initialize() emits
    // is not.
    m_signals = std::make_unique<TrackerSignals>(m_tracker);
    m_valid = true;
}

TrackerHarness::~TrackerHarness()
{
    // The recorder must outlive the tracker, whose signals call into it until it has stopped. The
    // tracker is null when the constructor gave up early.
    if (m_tracker)
        m_tracker->stop();
    delete m_tracker;
    m_signals.reset();
    m_module.reset();
    m_host.reset();
}

bool TrackerHarness::logOnTwoUsers()
{
    vplat::sim::SimHost::Sessions::LogonOptions alice;
    alice.upn = QStringLiteral("alice@corp.example");
    // Evaluated left to right, so alice logs on before bob. A session id other than 2 or 3 ends
    // the sequence with false instead of letting tests run on wrong ids.
    return sessions().logon(QStringLiteral("CORP"), QStringLiteral("alice"), alice) == 2
           && sessions().logon(QStringLiteral("CORP"), QStringLiteral("bob")) == 3 && sessions().disconnect(3);
}

bool TrackerHarness::startAndWaitForFirstScan()
{
    m_tracker->start();
    // The whole record is searched, so an "initialized" from an earlier start would end the wait
    // at once unless clear() ran first.
    return QTest::qWaitFor([this] { return m_signals->contains(QStringLiteral("initialized")); }, 30000);
}

QStringList TrackerHarness::map()
{
    QStringList texts;
    const QMap<quint32, int> states = m_tracker->sessionStates();
    // QMap iterates by ascending key, so the texts come in session order: state 0 for session 2
    // and 4 for session 3 give "2:0", "3:4".
    for (auto it = states.cbegin(); it != states.cend(); ++it)
        texts << QStringLiteral("%1:%2").arg(it.key()).arg(it.value());
    return texts;
}

QStringList TrackerHarness::wtsJournal()
{
    QStringList texts;
    for (const QJsonObject &entry : m_host->host().journal().entries(QStringLiteral("wts"))) {
        QString text = entry.value(QStringLiteral("action")).toString() + QLatin1Char(' ')
                       + QString::number(entry.value(QStringLiteral("sessionId")).toInteger());
        // Only message boxes carry a title. Title T, message M and time-out 60 add " T|M|60" after
        // the action and session id.
        if (entry.contains(QStringLiteral("title")))
            text += QLatin1Char(' ') + entry.value(QStringLiteral("title")).toString() + QLatin1Char('|')
                    + entry.value(QStringLiteral("message")).toString() + QLatin1Char('|')
                    + QString::number(entry.value(QStringLiteral("timeout")).toInteger());
        texts << text;
    }
    return texts;
}
