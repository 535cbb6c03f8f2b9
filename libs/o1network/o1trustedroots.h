#pragma once

// The HTTPS clients of the agent trust the system's certificate authorities and those of
// the machine's LocalMachine\Root store. Makes the process's default TLS configuration
// hold both; certificates added to the store since the last call join it. Returns false
// when the process has no host root, and so no store (the system's authorities stay
// trusted).
bool o1TrustMachineRoots();
