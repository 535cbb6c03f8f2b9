#pragma once

#include "testbounds.h"
#include "testprocesses.h"

#include "vplat/hostconfig.h"
#include "vplat/sim/simhost.h"

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <utility>

// A temporary folder that holds simulated hosts: the programs started on each of them, by
// the test or by the code under test, have ended before the folder goes, killed and
// failing the phase when they outlive a bound (velmora::test::endHostPrograms).
class TemporaryHostDir : public QTemporaryDir {
public:
    TemporaryHostDir() = default;
    ~TemporaryHostDir()
    {
        for (const QString &root : std::as_const(m_hostRoots))
            velmora::test::endHostPrograms(root, m_endWaitMs);
    }
    TemporaryHostDir(const TemporaryHostDir &) = delete;
    TemporaryHostDir &operator=(const TemporaryHostDir &) = delete;

    // A new simulated host in this folder: in its subfolder name, or in the folder itself
    // when name is empty.
    vplat::sim::SimHost createHost(const QString &name = QString(), vplat::HostMode mode = vplat::HostMode::Simulated)
    {
        const vplat::sim::SimHost host = vplat::sim::SimHost::create(name.isEmpty() ? path() : filePath(name), mode);
        addHostRoot(host.root());
        return host;
    }

    // A host root in this folder made another way (a host configuration, the host tool),
    // exactly as the process that starts the host's programs names it.
    void addHostRoot(const QString &root)
    {
        if (!root.isEmpty() && !m_hostRoots.contains(root))
            m_hostRoots.append(root);
    }

    // How long the end waits for the hosts' programs before it kills them; for a test of
    // that end, which holds a program far longer.
    void setEndWaitMs(int waitMs) { m_endWaitMs = waitMs; }

private:
    QStringList m_hostRoots;
    int m_endWaitMs = velmora::test::kChildRunBoundMs;
};

// A fresh simulated host in a new temporary folder (its "host" subfolder), installed in this
// process; false when either could not be made.
inline bool installTemporarySimHost(std::unique_ptr<TemporaryHostDir> &dir, vplat::sim::SimHost &host)
{
    dir = std::make_unique<TemporaryHostDir>();
    if (!dir->isValid())
        return false;
    host = dir->createHost(QStringLiteral("host"));
    if (!host.isValid())
        return false;
    host.installInThisProcess();
    return true;
}
