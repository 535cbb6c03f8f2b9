#pragma once

#include "testbounds.h"
#include "testprocesses.h"

#include "vplat/sim/simhost.h"

#include <QString>
#include <QTemporaryDir>

#include <memory>

// The temporary folder of a simulated host: the programs started on the host, by the test
// or by the code under test, have ended before the folder goes, killed and failing the
// phase when they outlive a bound (velmora::test::endHostPrograms).
class TemporaryHostDir : public QTemporaryDir {
public:
    TemporaryHostDir() = default;
    ~TemporaryHostDir() { velmora::test::endHostPrograms(m_hostRoot, velmora::test::kChildRunBoundMs); }
    TemporaryHostDir(const TemporaryHostDir &) = delete;
    TemporaryHostDir &operator=(const TemporaryHostDir &) = delete;

    void setHostRoot(const QString &root) { m_hostRoot = root; }

private:
    QString m_hostRoot;
};

// A fresh simulated host in a new temporary folder (its "host" subfolder), installed in this
// process; false when either could not be made.
inline bool installTemporarySimHost(std::unique_ptr<TemporaryHostDir> &dir, vplat::sim::SimHost &host)
{
    dir = std::make_unique<TemporaryHostDir>();
    if (!dir->isValid())
        return false;
    host = vplat::sim::SimHost::create(dir->filePath(QStringLiteral("host")));
    if (!host.isValid())
        return false;
    dir->setHostRoot(host.root());
    host.installInThisProcess();
    return true;
}
