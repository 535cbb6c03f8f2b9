#!/bin/sh
# Stand-in of the data-collection script. The Linux build has no collectors of its own:
# it writes the object of <host root>/datacollection/<operation>.json when the simulated
# host holds one, else a small object that names itself as the stand-in's.
op=""
out=""
while [ $# -gt 0 ]; do
    case "$1" in
        -Operation) op="$2"; shift 2 ;;
        -OutputFile) out="$2"; shift 2 ;;
        *) shift ;;
    esac
done
case "$op" in
    systemInfo|diskPerfData|processDiskData|monitoringSettings|processData) ;;
    *) echo "VLDataCollection: unknown operation '$op'" >&2; exit 1 ;;
esac
if [ -z "$out" ]; then
    echo "VLDataCollection: no output file for '$op'" >&2
    exit 1
fi
source="${VELMORA_HOST_ROOT:+$VELMORA_HOST_ROOT/datacollection/$op.json}"
if [ -n "$source" ] && [ -f "$source" ]; then
    cat "$source" > "$out" || exit 1
    echo "VLDataCollection: $op from the simulated host"
else
    printf '{"collector":"VLDataCollection stand-in","operation":"%s"}\n' "$op" > "$out" || exit 1
    echo "VLDataCollection: no collector for $op on this platform, stand-in object written"
fi
exit 0
