#!/bin/sh
# Stand-in of the watchdog script: registers, restarts or removes the agent's watchdog.
# The Linux build has no scheduled tasks; it records the operation and succeeds.
op=""
while [ $# -gt 0 ]; do
    case "$1" in
        -Operation) op="$2"; shift 2 ;;
        *) shift ;;
    esac
done
case "$op" in
    RegisterWatchDog|RestartWatchDog|UnRegisterWatchDog) echo "watchdog: $op"; exit 0 ;;
    *) echo "watchdog: unknown operation '$op'" >&2; exit 1 ;;
esac
