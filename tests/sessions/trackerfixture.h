#pragma once

#include "reportfixture.h"

#include "rdsessions/rdsessionsmanager.h"

#include <QMutex>
#include <QStringList>

#include <memory>

// The tracker's signals as short texts, in the order the tracker emitted them, recorded on
// its own thread.
class TrackerSignals : public QObject {
    Q_OBJECT

public:
    explicit TrackerSignals(RDSessionsManager *tracker);

    QStringList all() const;
    bool contains(const QString &text) const { return all().contains(text); }
    void clear();

private:
    void add(const QString &text);

    mutable QMutex m_lock;
    QStringList m_texts;
};

// A monitoring module on a simulated host with a tracker of its own, not yet started.
class TrackerHarness {
public:
    TrackerHarness();
    ~TrackerHarness();

    bool isValid() const { return m_valid; }
    ModuleHost &host() { return *m_host; }
    vplat::sim::SimHost::Sessions &sessions() { return m_host->host().sessions(); }
    ReportModule &module() { return *m_module; }
    RDSessionsManager &tracker() { return *m_tracker; }
    TrackerSignals &recorded() { return *m_signals; }

    // alice (active, with a principal name) in session 2, bob (disconnected) in 3.
    bool logOnTwoUsers();
    // Starts the tracker and waits for its first scan.
    bool startAndWaitForFirstScan();
    // The map the tracker recorded, as "id:state" texts.
    QStringList map();
    // The message boxes and session actions the host received, in order: the action and
    // session id, and for a box "title|message|time-out".
    QStringList wtsJournal();

private:
    std::unique_ptr<ModuleHost> m_host;
    std::unique_ptr<ReportModule> m_module;
    RDSessionsManager *m_tracker = nullptr;
    std::unique_ptr<TrackerSignals> m_signals;
    bool m_valid = false;
};
