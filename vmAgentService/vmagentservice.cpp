/*
 * Creates and sets the virtual-desktop module only after the base service has initialized
 * successfully; a failed base start returns false without one.
 */
#include "vmagentservice.h"

#include "vmagentmodule.h"

VMAgentService::VMAgentService(const QString &folderName, int &argc, char **argv)
    : AgentService(folderName, argc, argv)
{
}

VMAgentService::~VMAgentService() = default;

bool VMAgentService::initialize()
{
    const bool initialized = AgentService::initialize();
    if (initialized)
        setModule(new VMAgentModule(this));
    return initialized;
}
