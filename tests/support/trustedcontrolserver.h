#pragma once

#include "devcontrolserver.h"

#include <QString>
#include <QUrl>

#include <memory>

// A local control server whose CA the simulated machine of the installed host trusts
// (LocalMachine\Root), as the agent's HTTPS client needs; null when either step failed.
std::unique_ptr<devcontrol::DevControlServer> startTrustedControlServer();

// "override.ini" beside an installed agent, pointing it at a control server.
bool writeControlOverride(const QString &installDir, const QUrl &baseUrl);
