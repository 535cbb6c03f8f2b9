#pragma once

#include "wmiconnector.h"

#include "vplat/wmi.h"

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
    vplat::WmiRefresher m_refresher;
};
