#!/bin/sh
# Stand-in of the key-vault script: the simulated host keeps the key vaults, so the
# domain account of the vault that this application id and key open comes from the
# host's tool. The result file is the agent's: a JSON array with one object, "Result" 1
# with "DomainUser" and "DomainPassword", or "Result" 0 with "Error". The application key
# is the first line of standard input, never an argument.
kvName=
appID=
outputfile=
while [ $# -gt 0 ]; do
    case "$1" in
        -kvName) kvName=$2; shift 2 ;;
        -appID) appID=$2; shift 2 ;;
        -outputfile) outputfile=$2; shift 2 ;;
        *) shift ;;
    esac
done
appKey=
IFS= read -r appKey || true
if [ -z "$outputfile" ]; then
    echo "VLKeyVaultCred: no output file given" >&2
    exit 1
fi
# The result holds a password: only the agent's account may read it.
umask 077
hostctl=${VELMORA_HOSTCTL:-velmora-hostctl}
# The key goes to the tool on its standard input, never on a command line.
if ! printf '%s\n' "$appKey" | "$hostctl" directory keyvault get "$kvName" "$appID" > "$outputfile"; then
    printf '%s\n' '[{"Result": 0, "Error": "The key vault could not be reached"}]' > "$outputfile"
fi
exit 0
