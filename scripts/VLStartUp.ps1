#!/bin/sh
# Stand-in of the start-up script: the Linux build has no start-up steps to run. It
# reports one status line, which the agent relays to the control server, and succeeds.
printf '%s\n' '{"operationStatus":"Success","operationDetail":"STARTUP_SCRIPT_COMPLETED","statusInfo":"No start-up steps on this platform"}'
exit 0
