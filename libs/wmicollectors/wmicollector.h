#pragma once

#include "wmiconnector.h"

#include "vplat/wmi.h"

#include <QList>
#include <QPair>

// A connector that samples: it holds a refresher for the objects and enumerators its
// subclass adds, and takes samples between resets, then turns them into averages.
class WMICollector : public WMIConnector {
public:
    explicit WMICollector(const QString &namespacePath);
    ~WMICollector() override;

    void uninitialize() override;
    // Connects, then replaces the refresher with a new, empty one. A refresher that
    // cannot be made fails the whole set-up, although the namespace is connected.
    bool initWMI() override;

    virtual void resetSamples() = 0;
    virtual bool CollectSample() = 0;
    virtual void computeAverages() = 0;

    bool hasRefresher() const { return m_refresher.isValid(); }

protected:
    // Logs a failed step of a high-performance procedure as the collectors do and
    // returns its result.
    static vplat::HResult hiPerfStepFailed(const char *step, vplat::HResult hr);
    // Adds a class to the refresher and binds the handles from its first instance, in the
    // order given: the result of the last binding, or the failed step's result. Every
    // handle is 0 first. removeWhenEmpty: a class without instances leaves the refresher
    // again (enumId tells which). noteNullObject: a null first instance is also noted at
    // debug level ("object access").
    vplat::HResult addHiPerfEnum(const QString &className, const QList<QPair<QString, qint32 *>> &handles,
                                 vplat::WmiHiPerfEnum *hiPerfEnum, qint32 *enumId, bool removeWhenEmpty,
                                 bool noteNullObject);
    // Refreshes and takes the enumerator's instances; none is a failure.
    bool refreshHiPerfObjects(const vplat::WmiHiPerfEnum &hiPerfEnum, QList<vplat::WmiObjectAccess> *objects);

    vplat::WmiRefresher m_refresher;
};
