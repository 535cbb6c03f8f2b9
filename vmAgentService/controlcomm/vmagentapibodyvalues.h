#pragma once

#include <QJsonObject>

class AgentModule;

// Values that several virtual-desktop request bodies send in the same form.

// The "localMachineSettings" object: the machine's remote-assistance status by name.
QJsonObject localMachineSettings();

// Whether a template registration carries the Start-menu applications: a multi-user
// template sends them, except one registered with a token, which sends them only when the
// agent was started to update the list.
bool appsListWanted(AgentModule *module);
