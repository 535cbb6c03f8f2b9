#pragma once

#include "devcontrolserver.h"

#include <QString>
#include <QUrl>

#include <memory>

// A local control server whose CA the simulated machine of the installed host trusts
// (LocalMachine\Root), as the agent's HTTPS client needs; null, with the reason in *error,
// when either step failed. A directory, when given, is the folder the server's files come from.
std::unique_ptr<devcontrol::DevControlServer> startTrustedControlServer(const QString &directory = QString(),
                                                                        QString *error = nullptr);

// "override.ini" beside an installed agent, pointing it at a control server.
bool writeControlOverride(const QString &installDir, const QUrl &baseUrl);
