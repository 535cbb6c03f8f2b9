#pragma once

#include "vplat/sim/simhost.h"

#include <QTemporaryDir>

#include <memory>

// A fresh simulated host in a new temporary folder (its "host" subfolder), installed in this
// process; false when either could not be made.
inline bool installTemporarySimHost(std::unique_ptr<QTemporaryDir> &dir, vplat::sim::SimHost &host)
{
    dir = std::make_unique<QTemporaryDir>();
    if (!dir->isValid())
        return false;
    host = vplat::sim::SimHost::create(dir->filePath(QStringLiteral("host")));
    if (!host.isValid())
        return false;
    host.installInThisProcess();
    return true;
}
