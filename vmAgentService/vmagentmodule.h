#pragma once

#include "baseagentmodule/agentmodule.h"

// The agent module of virtual desktops and multi-user session hosts.
class VMAgentModule : public AgentModule {
    Q_OBJECT

public:
    explicit VMAgentModule(QObject *parent = nullptr);
    ~VMAgentModule() override;

    bool initialize(QMap<QString, QString> &params) override;
    void unInitialize() override;

public Q_SLOTS:
    void onAgentUnregistrationDone() override;
};
