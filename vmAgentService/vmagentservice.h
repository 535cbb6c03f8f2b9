#pragma once

#include "agentservice/agentservice.h"

// The application object the executable instantiates: the agent service with the
// virtual-desktop agent module.
class VMAgentService : public AgentService {
    Q_OBJECT

public:
    VMAgentService(const QString &folderName, int &argc, char **argv);
    ~VMAgentService() override;

    bool initialize() override;
};
