#pragma once

#include <QList>
#include <QString>

namespace vplat {

// Operating-system and machine facts. The Windows edition, version and caption come from
// the host's machine.json in both modes (the agent branches on Windows editions; a
// workstation edition by default). CPU, memory and boot time are read from the real
// machine in Linux mode and from machine.json in simulated mode (the real value where
// machine.json has none).
class OsFacts {
public:
    struct Version {
        int major = 10;
        int minor = 0;
        int build = 19045;
    };

    Version version() const;
    bool isWorkstation() const;
    QString caption() const;

    qint64 lastBootUtcMs() const;

    // Load of each processor package in percent (0-100), over the time since the previous
    // call from this process, or over a short sample when there was none recently.
    QList<int> cpuLoadPercent() const;
    int processorPackages() const;        // physical processor packages (sockets)
    int logicalProcessors() const;
    quint64 totalPhysicalMemoryBytes() const;
    quint64 freePhysicalMemoryKiB() const;    // memory available to new programs

    static QString defaultCaption();
};

}  // namespace vplat
