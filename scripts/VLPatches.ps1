#!/bin/sh
# Stand-in of the patch script. The Linux build installs no operating-system patches:
# "InstallPatches" reads its input file and reports one status line saying so;
# "GetPatchInfo" writes an empty pending-patch list.
op=""
in=""
out=""
while [ $# -gt 0 ]; do
    case "$1" in
        -Operation) op="$2"; shift 2 ;;
        -InputFile) in="$2"; shift 2 ;;
        -OutputFile) out="$2"; shift 2 ;;
        *) shift ;;
    esac
done
case "$op" in
    InstallPatches)
        if [ -z "$in" ] || [ ! -r "$in" ]; then
            echo "VLPatches: no readable input file" >&2
            exit 1
        fi
        printf '%s\n' '{"operationStatus":"Success","operationDetail":"PATCH_COMMAND_SUCCEEDED","statusInfo":"No patches are installed on this platform"}'
        ;;
    GetPatchInfo)
        if [ -z "$out" ]; then
            echo "VLPatches: no output file" >&2
            exit 1
        fi
        printf '%s\n' '[{"lastPatchAppliedDate":"","patchDetails":[],"rebootRequired":false,"wsusEnabled":false}]' > "$out" || exit 1
        echo "VLPatches: patch information written"
        ;;
    *) echo "VLPatches: unknown operation '$op'" >&2; exit 1 ;;
esac
exit 0
