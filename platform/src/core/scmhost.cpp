#include "vplat/host.h"
#include "vplat/scm.h"

namespace vplat {

// The service facilities keep no per-root state (they read the host root at each call),
// so they live beside the host rather than in it. Never destroyed: the dispatcher may
// still be returning on its own thread while the process exits.
ServiceControl &Host::services()
{
    static ServiceControl *control = new ServiceControl;
    return *control;
}

ServiceDispatcher &Host::dispatcher()
{
    static ServiceDispatcher *dispatcher = new ServiceDispatcher;
    return *dispatcher;
}

}  // namespace vplat
