#!/bin/sh
# Stand-in of the Azure AD join script. The simulated host keeps the join as a flag of its
# directory, which its tool sets. A bulk enrolment token comes as the first line of
# standard input ("-BPRT" only says that one comes), never as an argument; only its length
# is ever printed.
operation=
packagePath=
bprtPkgPath=
authType=
retry=
withToken=
while [ $# -gt 0 ]; do
    case "$1" in
        -Operation) operation=$2; shift 2 ;;
        -packagePath) packagePath=$2; shift 2 ;;
        -bprtPkgPath) bprtPkgPath=$2; shift 2 ;;
        -authType) authType=$2; shift 2 ;;
        -AADJoinRetry) retry=$2; shift 2 ;;
        -BPRT) withToken=1; shift ;;
        *) shift ;;
    esac
done
hostctl=${VELMORA_HOSTCTL:-velmora-hostctl}
case "$operation" in
    AADJoin)
        printf 'AADJoin package: %s\n' "$packagePath"
        [ -n "$authType" ] && printf 'AADJoin authType: %s\n' "$authType"
        [ -n "$retry" ] && printf 'AADJoin retry: %s\n' "$retry"
        if [ -n "$withToken" ]; then
            token=
            IFS= read -r token || true
            printf 'AADJoin BPRT length: %s\n' "${#token}"
            token=
        fi
        if ! "$hostctl" directory aad join; then
            echo "AADJoin: the directory could not be joined" >&2
            exit 1
        fi
        exit 0 ;;
    AADJoinStatus)
        printf 'AADJoinStatus package: %s\n' "$packagePath"
        if "$hostctl" directory show | grep -q '"aadJoined": true'; then
            exit 0
        fi
        echo "AADJoinStatus: the machine is not joined to Azure AD" >&2
        exit 1 ;;
    UninstallAADPkg)
        printf 'UninstallAADPkg packagePath: %s\n' "$packagePath"
        printf 'UninstallAADPkg bprtPkgPath: %s\n' "$bprtPkgPath"
        exit 0 ;;
    *)
        printf 'VLAADJoin: unknown operation %s\n' "$operation" >&2
        exit 1 ;;
esac
