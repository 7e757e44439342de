#!/usr/bin/env bash
# Several machines on one: four network namespaces joined by veth pairs to a
# bridge in a fifth, each running its part of one Korvo network from one
# netd.cfg, the content servers serving one network root kept on a GlusterFS
# volume replicated over their two hosts.
#
#   host a  10.77.0.1  general directory, config server, content-server
#                      directory (korvo-netd serve ROOT --host a); publishes
#   host b  10.77.0.2  public content server 1 and content server 1, cell 1,
#                      a GlusterFS brick (--host b)
#   host c  10.77.0.3  public content server 2 and content server 2, cell 2,
#                      the other brick (--host c)
#   host d  10.77.0.4  the clients (korvo; korvo.exe under Wine with
#                      --win32-build)
#
# The volume is mounted through FUSE on a, b and c at the same path, so ROOT
# is one path everywhere; each host keeps its run directory (ports, client
# Korvo.cfg, request log) on its own disk. Cases, one PASS/FAIL/SKIP line
# each, in this order (4 needs B back, so it follows 5):
#   1  korvo self-update, update of a two-depot application, download
#   1w the same update by korvo.exe under Wine (skipped without --win32-build)
#   2  B's korvo-netd killed with SIGKILL mid-update: C finishes it, and the
#      time beyond a clean run stays within the client's timeouts
#   3  B stopped (SIGSTOP): A's health checks mark it down, the directory no
#      longer hands it out, an update never waits on it
#   5  B continued: marked up and handed out again
#   4  a version published on A while B and C serve is installed next
#   6  100 clients updating at once; peak memory and CPU of every korvo-netd
# Exit status 0 when every case passed, 1 when one failed, 77 (skip) when
# not root or no network namespace can be made, 2 on a usage error.
#
# Usage: tests/multihost/multihost.sh [--build DIR] [--win32-build DIR] [--storage gluster|shared]
#   --storage shared keeps ROOT in one plain folder every host sees instead
#   of the volume (also the fallback, with its reason printed, when the
#   volume cannot be made). --cases runs only the cases named, in the order
#   above (4 and 6 need 1; 5 continues what 3 stopped). KORVO_KEEP_WORK=1
#   keeps the work folder.
#
# Everything it makes is named after its process id (namespaces kmh<pid>-*,
# work folder korvo-multihost.<pid>.*) and removed when it ends, whatever
# the end; what a run killed outright left behind is removed by the next
# one, once that pid is gone. Traffic stays inside its own namespaces.
#
# The predicates handed to poll are functions defined where they are used.
# shellcheck disable=SC2317
set -euo pipefail

here=$(cd "$(dirname "$0")/../.." && pwd)
build=$here/build
win32=
storage=gluster
cases="1 1w 2 3 5 4 6"
usage="usage: $0 [--build DIR] [--win32-build DIR] [--storage gluster|shared] [--cases 'LIST']"
while [ $# -gt 0 ]; do
    case $1 in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --win32-build) win32=$(cd "$2" && pwd); shift 2 ;;
    --storage) storage=$2; shift 2 ;;
    --cases) cases=$2; shift 2 ;;
    *) echo "$usage" >&2; exit 2 ;;
    esac
done
case $storage in gluster | shared) ;; *) echo "--storage: gluster or shared" >&2; exit 2 ;; esac
bin=$build/bin
for program in korvo korvo-netd libKorvoAPIUpdater.so; do
    [ -e "$bin/$program" ] || { echo "$bin/$program is missing: build first" >&2; exit 2; }
done
[ "$(id -u)" = 0 ] || { echo "SKIP: needs root (network namespaces, veth pairs, FUSE mounts)"; exit 77; }
missing=
for tool in ip nsenter python3 glusterd gluster mount.glusterfs; do
    command -v "$tool" >/dev/null || missing="$missing $tool"
done
[ -z "$missing" ] || { echo "missing:$missing (tools/setup/deps.sh installs them)" >&2; exit 1; }

prefix=kmh$$
hosts=(a b c d)
declare -A addr=([a]=10.77.0.1 [b]=10.77.0.2 [c]=10.77.0.3 [d]=10.77.0.4)
declare -A holder=() netd=()
clients=()
work=
started=$(date +%s%N)
connect_timeout=3
no_progress_timeout=3
# Health checks in rounds every 500 ms (each wait drawn up to 1.2 times
# that), each check given 1 s; a round, at its longest, is the sum. A server
# goes down after two failed checks and up after one good one, so the
# cases allow one round more than that: "within a few rounds".
health_interval=500
health_timeout=1000
health_failures=2
health_round=$((health_interval * 12 / 10 + health_timeout))

# is_live_run PID: a run of this script is still running as PID.
is_live_run() {
    local command
    command=$(tr '\0' ' ' <"/proc/$1/cmdline" 2>/dev/null) || return 1
    case $command in *multihost.sh*) return 0 ;; *) return 1 ;; esac
}

# process_state PID: its state letter (Z: ended, not yet reaped), read past
# the command name, which may hold blanks.
process_state() { sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d ' ' -f 1; }

# stop_pids SIGNAL PIDS...: sends SIGNAL, then SIGKILL to whatever is still
# there after 5 s; a stopped process is continued so that it can end.
stop_pids() {
    local signal=$1 pid left
    shift
    [ $# -gt 0 ] || return 0
    kill -CONT "$@" 2>/dev/null || true
    kill "-$signal" "$@" 2>/dev/null || true
    for _ in $(seq 1 100); do
        left=
        for pid in "$@"; do [ -d "/proc/$pid" ] && [ "$(process_state "$pid")" != Z ] && left=1; done
        [ -z "$left" ] && return 0
        sleep 0.05
    done
    kill -KILL "$@" 2>/dev/null || true
}

# Namespaces and work folders of earlier runs whose process is gone: every
# process in such a namespace is ended (which drops the mounts made there),
# then the namespace and the folder are deleted.
remove_leftovers() {
    local ns owner dir
    for ns in $(ip netns list | awk '{print $1}' | grep -E '^kmh[0-9]+-' || true); do
        owner=${ns#kmh}
        owner=${owner%%-*}
        [ "$owner" = $$ ] && continue
        is_live_run "$owner" && continue
        # shellcheck disable=SC2046
        stop_pids KILL $(ip netns pids "$ns")
        ip netns del "$ns" 2>/dev/null || true
    done
    for dir in "${TMPDIR:-/tmp}"/korvo-multihost.*.*; do
        [ -d "$dir" ] || continue
        owner=${dir##*/korvo-multihost.}
        owner=${owner%%.*}
        is_live_run "$owner" || rm -rf "$dir"
    done
}

# on HOST COMMAND...: COMMAND in HOST's network and mount namespaces, in the
# current folder, with the current environment.
on() {
    local host=$1
    shift
    nsenter -t "${holder[$host]}" -m -n --wd="$PWD" -- "$@"
}
# spawn HOST OUTPUT COMMAND...: the same in the background, output and
# errors appended to OUTPUT; its process id (COMMAND's own: nsenter execs
# it) in spawned.
spawn() {
    local host=$1 output=$2
    shift 2
    nsenter -t "${holder[$host]}" -m -n --wd="$PWD" -- "$@" >>"$output" 2>&1 &
    spawned=$!
}

# unmount_volume: the volume's FUSE mounts of a, b and c, wherever made.
unmount_volume() {
    local host
    for host in a b c; do
        [ -n "${holder[$host]:-}" ] || continue
        if on "$host" mountpoint -q "$work/shared"; then
            on "$host" umount "$work/shared" || on "$host" umount -l "$work/shared"
        fi
    done
}

cleanup() {
    set +e
    local host pids
    cd /
    # Clients and servers first, so that nothing uses the volume.
    stop_pids TERM "${clients[@]}" "${netd[@]}"
    unmount_volume
    if [ -n "${holder[b]:-}" ] && [ -e "$work/b/run/glusterd.pid" ]; then
        if on b timeout 10 gluster --mode=script volume info korvo >/dev/null 2>&1; then
            on b timeout 20 gluster --mode=script volume stop korvo force >/dev/null
            on b timeout 20 gluster --mode=script volume delete korvo >/dev/null
        fi
    fi
    # glusterd, the bricks, the self-heal and FUSE daemons and the holders:
    # every process left in the namespaces of this run, by its id.
    for host in "${hosts[@]}" sw; do
        pids=$(ip netns pids "$prefix-$host" 2>/dev/null)
        # shellcheck disable=SC2086
        stop_pids TERM $pids
    done
    wait 2>/dev/null
    for host in "${hosts[@]}" sw; do ip netns del "$prefix-$host" 2>/dev/null; done
    if [ -n "$work" ]; then
        if [ -n "${KORVO_KEEP_WORK:-}" ]; then echo "work folder kept: $work"; else rm -rf "$work"; fi
    fi
}
trap cleanup EXIT
trap 'exit 143' INT TERM

remove_leftovers
if ! error=$(ip netns add "$prefix-sw" 2>&1); then
    echo "SKIP: cannot make a network namespace: $error"
    exit 77
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/korvo-multihost.$$.XXXXXX")
# Every command runs from here, where no Korvo.cfg or appdir.txt applies.
cd "$work"
export KORVO_MACHINE_REGISTRY=$work/d/machine/MachineRegistry.blob KORVO_USER_REGISTRY=$work/d/user/UserRegistry.blob

die() { echo "FAIL: setup: $*"; exit 1; }

# poll SECONDS COMMAND...: COMMAND every 50 ms until it succeeds (status 0)
# or SECONDS have passed (status 1).
poll() {
    local deadline=$(($(date +%s%N) + $1 * 1000000000))
    shift
    until "$@"; do
        [ "$(date +%s%N)" -lt "$deadline" ] || return 1
        sleep 0.05
    done
}
ms_since() { echo $((($(date +%s%N) - $1) / 1000000)); }
seconds() {  # milliseconds as seconds
    local ms=$1 sign=
    [ "$ms" -ge 0 ] || { sign=-; ms=$((-ms)); }
    printf '%s%d.%03d' "$sign" $((ms / 1000)) $((ms % 1000))
}

# --- The network: a bridge in its own namespace, one veth pair per host.
ip -n "$prefix-sw" link add br0 type bridge
ip -n "$prefix-sw" link set br0 up
for host in "${hosts[@]}"; do
    ip netns add "$prefix-$host"
    ip link add eth0 netns "$prefix-$host" type veth peer name "to-$host" netns "$prefix-sw"
    ip -n "$prefix-sw" link set dev "to-$host" master br0 up
    ip -n "$prefix-$host" addr add "${addr[$host]}/24" dev eth0
    ip -n "$prefix-$host" link set eth0 up
    ip -n "$prefix-$host" link set lo up
done

# --- One long-lived process per host holds its mount namespace: private
# folders over /run, /var/log/glusterfs and /var/lib/glusterd (each glusterd
# needs its own working directory, sockets and logs), and later the volume's
# FUSE mount. Every command for the host enters it (on HOST ...).
mkdir -p "$work/shared" /var/log/glusterfs /var/lib/glusterd
for host in "${hosts[@]}"; do
    mkdir -p "$work/$host/run" "$work/$host/log" "$work/$host/glusterd" "$work/run-$host"
    # Only what the package ships there (volume option groups, hook
    # scripts): never the state of a glusterd the machine may run itself.
    for shipped in groups hooks; do
        [ -d "/var/lib/glusterd/$shipped" ] && cp -a "/var/lib/glusterd/$shipped" "$work/$host/glusterd/"
    done
    # shellcheck disable=SC2016 # expanded by the inner shell, from its arguments
    ip netns exec "$prefix-$host" bash -c '
        set -e
        mount --bind "$1/run" /run
        mount --bind "$1/log" /var/log/glusterfs
        mount --bind "$1/glusterd" /var/lib/glusterd
        touch "$1/ready"
        exec sleep 1800' holder "$work/$host" </dev/null >"$work/$host/holder.out" 2>&1 &
    holder[$host]=$!
done
for host in "${hosts[@]}"; do
    poll 10 test -f "$work/$host/ready" || die "host $host: $(cat "$work/$host/holder.out")"
done

# --- Shared storage. Prints why it failed on standard output.
gluster_on() {
    local host=$1
    shift
    on "$host" timeout 30 gluster --mode=script "$@"
}
peers_connected() {
    [ "$(gluster_on b peer status 2>/dev/null | grep -c 'Peer in Cluster (Connected)')" = 1 ] &&
        [ "$(gluster_on c peer status 2>/dev/null | grep -c 'Peer in Cluster (Connected)')" = 1 ]
}
bricks_online() {  # both bricks' processes run (status 1 in the XML form, whose paths do not wrap)
    [ "$(gluster_on b --xml volume status korvo 2>/dev/null | tr -d ' \n' | grep -o '<path>/[^<]*</path><peerid>[^<]*</peerid><status>1</status>' | wc -l)" = 2 ]
}
setup_gluster() {
    local host out
    [ -c /dev/fuse ] || { echo "/dev/fuse is missing"; return 1; }
    for host in b c; do
        out=$(on "$host" glusterd -p /run/glusterd.pid 2>&1) || { echo "glusterd on $host: $out"; return 1; }
    done
    poll 20 gluster_on b peer status >/dev/null 2>&1 || { echo "glusterd on b does not answer"; return 1; }
    poll 20 gluster_on c peer status >/dev/null 2>&1 || { echo "glusterd on c does not answer"; return 1; }
    out=$(gluster_on b peer probe "${addr[c]}" 2>&1) || { echo "peer probe: $out"; return 1; }
    poll 20 peers_connected || { echo "peers not connected: $(gluster_on b peer status 2>&1 | tr '\n' ' ')"; return 1; }
    # force: the bricks are folders of the root file system.
    out=$(gluster_on b volume create korvo replica 2 "${addr[b]}:$work/b/brick" "${addr[c]}:$work/c/brick" force 2>&1) ||
        { echo "volume create: $out"; return 1; }
    out=$(gluster_on b volume start korvo 2>&1) || { echo "volume start: $out"; return 1; }
    poll 20 bricks_online || { echo "bricks not online: $(gluster_on b volume status korvo 2>&1 | tr '\n' ' ')"; return 1; }
    for host in a b c; do
        out=$(on "$host" mount -t glusterfs -o backup-volfile-servers="${addr[c]}" "${addr[b]}:/korvo" "$work/shared" 2>&1) ||
            { echo "mount on $host: $out $(tail -n 3 "$work/$host/log/"*shared*.log 2>/dev/null | tr '\n' ' ')"; return 1; }
    done
    # A file written on a is in both bricks.
    on a sh -c "echo replicated >'$work/shared/probe'" || { echo "cannot write on the volume from a"; return 1; }
    if [ "$(cat "$work/b/brick/probe" 2>/dev/null)" != replicated ] || [ "$(cat "$work/c/brick/probe" 2>/dev/null)" != replicated ]; then
        echo "a file written on a is not in both bricks"
        return 1
    fi
    on a rm -f "$work/shared/probe"
}
if [ "$storage" = gluster ]; then
    t0=$(date +%s%N)
    if why=$(setup_gluster); then
        echo "storage: GlusterFS ($(glusterd --version | sed -n 1p)), volume korvo replicated over b and c," \
             "FUSE-mounted on a, b and c ($(seconds "$(ms_since "$t0")") s to set up)"
    else
        echo "storage: GlusterFS failed ($why); using one shared folder instead"
        unmount_volume
        storage=shared-fallback
    fi
fi
[ "$storage" = gluster ] || echo "storage: one plain folder that every host sees"
root=$work/shared/net

# --- The network root, made and published on a.
netd_cfg() {
    cat <<EOF
DirectoryServerPort=27030
ConfigServerPort=27031
ContentServerDirectoryPort=27032
CellId=1
HealthCheckIntervalMs=$health_interval
HealthCheckTimeoutMs=$health_timeout
HealthCheckFailures=$health_failures
PublicContentServer.1 CellId=1 Port=27033
PublicContentServer.2 CellId=2 Port=27033
ContentServer.1 CellId=1 Port=27034
ContentServer.2 CellId=2 Port=27034
Host.a Roles=directory,config,csds ListenAddress=${addr[a]} AnnouncedAddress=${addr[a]}
Host.b Roles=public-content-1,cs-1 ListenAddress=${addr[b]} AnnouncedAddress=${addr[b]}
Host.c Roles=public-content-2,cs-2 ListenAddress=${addr[c]} AnnouncedAddress=${addr[c]}
EOF
}
src=$work/src
mkdir -p "$src/600-1/maps" "$src/601/music" "$src/700" "$src/pkg7/data"
head -c 400000 /dev/urandom >"$src/600-1/game.bin"
printf 'map one\n' >"$src/600-1/maps/one.map"
printf 'version 1\n' >"$src/600-1/readme.txt"
head -c 300000 /dev/urandom >"$src/601/assets.bin"
head -c 100000 /dev/urandom >"$src/601/music/theme.ogg"
cp -r "$src/600-1" "$src/600-2"
head -c 450000 /dev/urandom >"$src/600-2/game.bin"
printf 'map two\n' >"$src/600-2/maps/two.map"
rm "$src/600-2/readme.txt"
# Application 700: big enough that a rate-limited update lasts a few seconds.
for i in 1 2 3 4; do head -c 6000000 /dev/urandom >"$src/700/part$i.bin"; done
printf 'library version 7' >"$src/pkg7/KorvoAPIUpdater.dll"
printf 'readme 7\n' >"$src/pkg7/data/readme.txt"
# What an installed application 600 must hold: depot 600, depot 601 at data/.
for v in 1 2; do
    mkdir -p "$work/expect/600-$v/data"
    cp -r "$src/600-$v/." "$work/expect/600-$v/"
    cp -r "$src/601/." "$work/expect/600-$v/data/"
done

publish() {  # korvo-netd ARGS... on a, output in $work/publish.out
    on a "$bin/korvo-netd" "$@" >"$work/publish.out" 2>&1 || die "korvo-netd $*: $(cat "$work/publish.out")"
}
t0=$(date +%s%N)
on a mkdir -p "$root"
netd_cfg | on a sh -c "cat >'$root/netd.cfg'"
publish keygen "$root"
publish app create "$root" 600 'Multi Host' --install-dir multihost --depot 600 --depot 601:data
publish depot publish "$root" 600 "$src/600-1"
publish depot publish "$root" 601 "$src/601"
publish app create "$root" 700 'Big One'
publish depot publish "$root" 700 "$src/700"
publish pkg publish "$root" KorvoAPIUpdater 7 "$src/pkg7"
echo "published on a: applications 600 (two depots) and 700 (24 MB), package 7 ($(seconds "$(ms_since "$t0")") s)"

# --- korvo-netd on a, b and c.
log_of() { echo "$work/run-$1/requests.log"; }
lines() { if [ -f "$1" ]; then wc -l <"$1"; else echo 0; fi; }
start_netd() {  # host
    local host=$1
    rm -f "$work/run-$host/ports"
    spawn "$host" "$work/run-$host/netd.out" "$bin/korvo-netd" serve "$root" --host "$host" \
        --run-dir "$work/run-$host" --log "$(log_of "$host")" --log-level debug --exit-after 900
    netd[$host]=$spawned
    poll 30 test -f "$work/run-$host/ports"
}
for host in a b c; do
    start_netd "$host" || die "korvo-netd on $host did not start: $(tail -n 5 "$work/run-$host/netd.out")"
done
for host in a b c; do
    [ "$(cat "/proc/${netd[$host]}/comm")" = korvo-netd ] || die "pid ${netd[$host]} on $host is no korvo-netd"
done
echo "serving: $(for host in a b c; do printf '%s: %s; ' "$host" "$(awk '{print $1}' "$work/run-$host/ports" | paste -sd ' ')"; done | sed 's/; $//')"

# --- The clients' settings: the network's Korvo.cfg, short timeouts, a quick
# retry; prefer-b.cfg and prefer-c.cfg also name the content server tried
# first.
mkdir -p "$work/d/machine" "$work/d/user"
cmp -s "$work/run-a/Korvo.cfg" "$work/run-b/Korvo.cfg" || die "hosts a and b wrote different client configurations"
{
    cat "$work/run-a/Korvo.cfg"
    printf 'NetworkConnectTimeoutSeconds=%s\nNetworkNoProgressTimeoutSeconds=%s\nUpdateRetryPauseSeconds=1\n' \
        "$connect_timeout" "$no_progress_timeout"
} >"$work/d/Korvo.cfg"
{ cat "$work/d/Korvo.cfg"; echo 'PreferredContentServerIDs=1'; } >"$work/d/prefer-b.cfg"
{ cat "$work/d/Korvo.cfg"; echo 'PreferredContentServerIDs=2'; } >"$work/d/prefer-c.cfg"
grep -q "${addr[a]}:27030" "$work/d/Korvo.cfg" || die "the client configuration does not name a's directory: $(cat "$work/d/Korvo.cfg")"

# client_env CONFIG NAME: sets client_vars to the environment of a korvo on
# d with the settings $work/d/CONFIG and its registry in $work/d/NAME.reg
# (made here).
client_env() {
    mkdir -p "$work/d/$2.reg"
    client_vars=("KORVO_CLIENT_CONFIG_FILE=$work/d/$1" "KorvoInstallPath=$work/d/$2.reg")
}
# client CONFIG NAME ARGS...: korvo ARGS on d (see client_env), output in
# $work/d/NAME.out.
client() {
    local config=$1 name=$2
    shift 2
    client_env "$config" "$name"
    on d env "${client_vars[@]}" "$bin/korvo" "$@" >"$work/d/$name.out" 2>&1
}
# same_tree EXPECTED DIR: DIR holds exactly EXPECTED (bytes and names), the
# install record aside, and no part or temporary file; else sets why.
same_tree() {
    local differences leftovers
    differences=$(diff -r -q -x InstallRecord.blob "$1" "$2" 2>&1 | head -n 4 | tr '\n' ' ' || true)
    leftovers=$(find "$2" \( -name '*.korvo-part' -o -name '*.tmp' \) 2>/dev/null | head -n 3 | tr '\n' ' ' || true)
    [ -z "$differences$leftovers" ] && return 0
    why="$2 differs from $1: $differences$leftovers"
    return 1
}
output_of() { tail -n 3 "$work/d/$1.out" | tr '\n' ' '; }
# log_after FILE LINE REGEX: a line after line LINE of FILE matches REGEX
# (extended). One reader of the whole file: a pipe into grep -q could end
# its writer with SIGPIPE and turn a match into a failure under pipefail.
log_after() {
    [ -f "$1" ] || return 1
    RE=$3 awk -v from="$2" 'NR > from && $0 ~ ENVIRON["RE"] { found = 1 } END { exit !found }' "$1"
}
# The content servers / public content servers a's directory hands out now.
content_list() { on d python3 "$here/tests/multihost/csds_query.py" "${addr[a]}:27032" content "$1" "$2" 1 | awk '{print $2}' | sort | tr '\n' ' '; }
cells_list() { on d python3 "$here/tests/multihost/csds_query.py" "${addr[a]}:27032" cells | sort | tr '\n' ' '; }
# b_state: the last health state a logged for b's content server (none, up or down).
b_state() {
    local line
    line=$(grep -E "health ${addr[b]//./\\.}:27034 content-server (up|down)" "$(log_of a)" | tail -n 1 || true)
    case $line in *" up"*) echo up ;; *" down"*) echo down ;; *) echo none ;; esac
}
b_not_down() { [ "$(b_state)" != down ]; }

passed=0 failed=0 skipped=0
# run_case NAME TITLE FUNCTION: one PASS, FAIL or SKIP line. FUNCTION
# returns 0 (pass), 1 (fail, reason in why) or 77 (skip, reason in why) and
# may leave a short note for the line in note, and lines to print after it,
# pass or fail, in details.
run_case() {
    local name=$1 title=$2 status=0 t0
    case " $cases " in *" $name "*) ;; *) return 0 ;; esac
    why='' note=''
    details=()
    t0=$(date +%s%N)
    "$3" || status=$?
    local took; took=$(seconds "$(ms_since "$t0")")
    case $status in
    0) passed=$((passed + 1)); echo "PASS case $name: $title (${took} s)${note:+; $note}" ;;
    77) skipped=$((skipped + 1)); echo "SKIP case $name: $title: $why" ;;
    *) failed=$((failed + 1)); echo "FAIL case $name: $title: $why (${took} s)" ;;
    esac
    [ ${#details[@]} = 0 ] || printf '    %s\n' "${details[@]}"
}

# 1: the three client operations against the split network.
case_basic() {
    # The self-update installs into the current folder, its registry there too.
    mkdir -p "$work/d/self"
    (cd "$work/d/self" && KORVO_CLIENT_CONFIG_FILE=$work/d/Korvo.cfg KorvoInstallPath=$work/d/self \
        on d "$bin/korvo" self-update) >"$work/d/self.out" 2>&1 || { why="self-update failed: $(output_of self)"; return 1; }
    local f
    for f in KorvoAPIUpdater.dll data/readme.txt; do
        cmp -s "$src/pkg7/$f" "$work/d/self/$f" || { why="self-update: $f differs from the package"; return 1; }
    done
    client Korvo.cfg game update 600 "$work/d/game" || { why="update failed: $(output_of game)"; return 1; }
    same_tree "$work/expect/600-1" "$work/d/game" || return 1
    client Korvo.cfg download download 600 music/theme.ogg "$work/d/theme.ogg" || { why="download failed: $(output_of download)"; return 1; }
    cmp -s "$src/601/music/theme.ogg" "$work/d/theme.ogg" || { why="download: theme.ogg differs"; return 1; }
    note="self-update, update of 600 and 601, download of music/theme.ogg byte for byte"
}

# 1w: korvo.exe and the DLL of a Windows build under Wine, as a game ships them.
case_wine() {
    [ -n "$win32" ] || { why="no --win32-build given"; return 77; }
    command -v wine >/dev/null || { why="wine is not installed"; return 77; }
    if [ ! -f "$win32/bin/korvo.exe" ] || [ ! -f "$win32/bin/KorvoAPIUpdater.dll" ]; then
        why="$win32/bin has no korvo.exe and DLL"
        return 77
    fi
    mkdir -p "$work/d/wine"
    cp "$win32/bin/korvo.exe" "$win32/bin/KorvoAPIUpdater.dll" "$work/d/wine/"
    client_env Korvo.cfg wine
    on d env "${client_vars[@]}" WINEPREFIX="${WINEPREFIX:-$win32/wineprefix}" WINEDEBUG=-all \
        wine "$work/d/wine/korvo.exe" update 600 "$work/d/wine-game" >"$work/d/wine.out" 2>&1 ||
        { why="wine korvo.exe update failed: $(output_of wine)"; return 1; }
    same_tree "$work/expect/600-1" "$work/d/wine-game"
}

# 2: B dies in the middle of an update that B serves (preferred, and the
# client's rate limit keeps the update going for a few seconds).
rate=8000000
case_kill() {
    local t0 clean killed status=0 from_b from_c pid
    t0=$(date +%s%N)
    client prefer-b.cfg big-clean update 700 "$work/d/big-clean" --limit-rate "$rate" ||
        { why="clean run failed: $(output_of big-clean)"; return 1; }
    clean=$(ms_since "$t0")
    same_tree "$src/700" "$work/d/big-clean" || return 1
    from_b=$(lines "$(log_of b)")
    from_c=$(lines "$(log_of c)")
    t0=$(date +%s%N)
    client_env prefer-b.cfg big
    spawn d "$work/d/big.out" env "${client_vars[@]}" "$bin/korvo" update 700 "$work/d/big" --limit-rate "$rate"
    pid=$spawned
    clients+=("$pid")
    # The kill lands once b has served blocks of this update and half the
    # clean run's time has passed.
    midway() {
        [ "$(ms_since "$t0")" -ge $((clean / 2)) ] &&
            log_after "$(log_of b)" "$from_b" " cs-1 ${addr[d]//./\\.}:[0-9]+ command=7 depot=700 "
    }
    if ! poll 20 midway; then
        wait "$pid"
        why="b never served a block of 700 to d: $(output_of big)"
        return 1
    fi
    [ -d "/proc/$pid" ] || { why="the update ended before b could be killed"; return 1; }
    kill -KILL "${netd[b]}"
    wait "${netd[b]}" 2>/dev/null
    local at; at=$(ms_since "$t0")
    wait "$pid" || status=$?
    killed=$(ms_since "$t0")
    clients=()
    [ "$status" = 0 ] || { why="the update failed after b was killed at $(seconds "$at") s: $(output_of big)"; return 1; }
    same_tree "$src/700" "$work/d/big" || return 1
    log_after "$(log_of c)" "$from_c" " cs-2 ${addr[d]//./\\.}:[0-9]+ command=7 depot=700 " || {
        why="c served no block of 700 after b was killed at $(seconds "$at") s (b had served $(tail -n +"$((from_b + 1))" "$(log_of b)" | grep -c ' command=7 depot=700 ') file-block replies; the client: $(output_of big))"
        return 1
    }
    local extra=$((killed - clean)) bound=$(((connect_timeout + no_progress_timeout) * 1000))
    note="b killed at $(seconds "$at") s; clean run $(seconds "$clean") s, with the kill $(seconds "$killed") s: $(seconds "$extra") s more (bound $(seconds "$bound") s: connect + no-progress timeout)"
    [ "$extra" -le "$bound" ] || { why="$note"; return 1; }
}

# 3: B silent: its korvo-netd stopped, its host and storage still up, so
# connects succeed and nothing answers.
case_silent() {
    local from t0 detected list elapsed
    from=$(lines "$(log_of a)")
    kill -STOP "${netd[b]}"
    t0=$(date +%s%N)
    b_down() { log_after "$(log_of a)" "$from" "health ${addr[b]//./\\.}:27034 content-server down"; }
    poll 15 b_down || { why="no 'health ${addr[b]}:27034 content-server down' in a's log within 15 s"; return 1; }
    detected=$(ms_since "$t0")
    [ "$detected" -le $(((health_failures + 1) * health_round)) ] ||
        { why="down only after $(seconds "$detected") s, more than $((health_failures + 1)) rounds of $(seconds "$health_round") s"; return 1; }
    list=$(content_list 600 1) || { why="csds query failed"; return 1; }
    case " $list" in *" ${addr[b]}:27034 "*) why="the directory still hands out b: $list"; return 1 ;; esac
    case " $list" in *" ${addr[c]}:27034 "*) ;; *) why="the directory does not hand out c: $list"; return 1 ;; esac
    log_after "$(log_of a)" "$from" "health ${addr[b]//./\\.}:27033 public-content down" ||
        { why="no 'health ${addr[b]}:27033 public-content down' in a's log"; return 1; }
    local cells
    cells=$(cells_list) || { why="csds cell query failed"; return 1; }
    case " $cells" in *" ${addr[b]}:27033 "*) why="the directory still hands out b's public content server: $cells"; return 1 ;; esac
    # A fresh client that prefers b: it must neither connect to b nor wait on it.
    t0=$(date +%s%N)
    client prefer-b.cfg silent update 600 "$work/d/silent" || { why="update failed: $(output_of silent)"; return 1; }
    elapsed=$(ms_since "$t0")
    same_tree "$work/expect/600-1" "$work/d/silent" || return 1
    note="down after $(seconds "$detected") s; content servers handed out: $list; update $(seconds "$elapsed") s"
    [ "$elapsed" -lt $((connect_timeout * 1000)) ] || { why="update took $(seconds "$elapsed") s, not within the connect timeout ($connect_timeout s): $note"; return 1; }
}

# 5: B continued.
case_back() {
    local from from_b t0 back list
    from=$(lines "$(log_of a)")
    kill -CONT "${netd[b]}"
    t0=$(date +%s%N)
    b_up() { log_after "$(log_of a)" "$from" "health ${addr[b]//./\\.}:27034 content-server up"; }
    poll 15 b_up || { why="no 'health ${addr[b]}:27034 content-server up' in a's log within 15 s"; return 1; }
    back=$(ms_since "$t0")
    [ "$back" -le $((2 * health_round)) ] ||
        { why="up only after $(seconds "$back") s, more than 2 rounds of $(seconds "$health_round") s"; return 1; }
    list=$(content_list 600 1) || { why="csds query failed"; return 1; }
    case " $list" in *" ${addr[b]}:27034 "*) ;; *) why="the directory does not hand out b again: $list"; return 1 ;; esac
    from_b=$(lines "$(log_of b)")
    client prefer-b.cfg back update 600 "$work/d/back" || { why="update failed: $(output_of back)"; return 1; }
    same_tree "$work/expect/600-1" "$work/d/back" || return 1
    log_after "$(log_of b)" "$from_b" " cs-1 ${addr[d]//./\\.}:[0-9]+ command=7 depot=600 " ||
        { why="b served no block to d after it came back"; return 1; }
    note="up after $(seconds "$back") s; handed out: $list; b served the next update"
}

# 4: version 2 of depot 600 published on a while b and c serve; each of b
# and c serves it through its own mount of the root.
case_publish() {
    local from_b from_c t0
    t0=$(date +%s%N)
    on a "$bin/korvo-netd" depot publish "$root" 600 "$src/600-2" >"$work/publish.out" 2>&1 ||
        { why="publish failed: $(cat "$work/publish.out")"; return 1; }
    local published; published=$(ms_since "$t0")
    if [ "$storage" = gluster ]; then
        local manifest=net/depots/600/2/manifest.bin
        if [ ! -f "$work/b/brick/$manifest" ] || ! cmp -s "$work/b/brick/$manifest" "$work/c/brick/$manifest"; then
            why="the new manifest is not the same in both bricks"
            return 1
        fi
    fi
    from_b=$(lines "$(log_of b)")
    from_c=$(lines "$(log_of c)")
    # Two copies of the installation of case 1, each upgraded by a client
    # of its own that prefers b or c (a client's content tickets keep the
    # server it chose, so the preference needs a fresh registry), then the
    # installation itself by its own client.
    cp -a "$work/d/game" "$work/d/game-b"
    cp -a "$work/d/game" "$work/d/game-c"
    client prefer-b.cfg game-b update 600 "$work/d/game-b" || { why="upgrade through b failed: $(output_of game-b)"; return 1; }
    same_tree "$work/expect/600-2" "$work/d/game-b" || return 1
    client prefer-c.cfg game-c update 600 "$work/d/game-c" || { why="upgrade through c failed: $(output_of game-c)"; return 1; }
    same_tree "$work/expect/600-2" "$work/d/game-c" || return 1
    client Korvo.cfg game update 600 "$work/d/game" || { why="upgrade failed: $(output_of game)"; return 1; }
    same_tree "$work/expect/600-2" "$work/d/game" || return 1
    log_after "$(log_of b)" "$from_b" " cs-1 ${addr[d]//./\\.}:[0-9]+ command=9 depot=600 version=2 result=0 " ||
        { why="b did not serve version 2"; return 1; }
    log_after "$(log_of c)" "$from_c" " cs-2 ${addr[d]//./\\.}:[0-9]+ command=9 depot=600 version=2 result=0 " ||
        { why="c did not serve version 2"; return 1; }
    note="published in $(seconds "$published") s; upgrades through b, through c and of the installation of case 1 hold version 2"
}

# netd_cpu_ticks PID: utime + stime of the process (fields 14 and 15 of
# /proc/PID/stat, counted after the command name, which may hold blanks).
hz=$(getconf CLK_TCK)
netd_cpu_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'; }
cpu_seconds() { awk -v t="$1" -v hz="$hz" 'BEGIN {printf "%.2f", t / hz}'; }

# 6: 100 clients on d updating at once, each with its own installation and
# registry folder.
crowd=100
case_crowd() {
    local i t0 bad=0 first='' host from_b from_c
    declare -A ticks=()
    from_b=$(lines "$(log_of b)")
    from_c=$(lines "$(log_of c)")
    for host in a b c; do ticks[$host]=$(netd_cpu_ticks "${netd[$host]}"); done
    local pids=()
    t0=$(date +%s%N)
    for i in $(seq 1 "$crowd"); do
        client_env Korvo.cfg "crowd$i"
        spawn d "$work/d/crowd$i.out" env "${client_vars[@]}" "$bin/korvo" update 600 "$work/d/crowd$i"
        pids+=("$spawned")
        clients+=("$spawned")
    done
    for i in $(seq 1 "$crowd"); do
        if ! wait "${pids[$((i - 1))]}"; then
            bad=$((bad + 1)); [ -n "$first" ] || first="client $i failed: $(output_of "crowd$i")"
        elif ! same_tree "$work/expect/600-2" "$work/d/crowd$i"; then
            bad=$((bad + 1)); [ -n "$first" ] || first=$why
        fi
    done
    clients=()
    local took; took=$(ms_since "$t0")
    note="$crowd updates in $(seconds "$took") s; file-block replies: $(tail -n +"$((from_b + 1))" "$(log_of b)" | grep -c ' command=7 ') by b, $(tail -n +"$((from_c + 1))" "$(log_of c)" | grep -c ' command=7 ') by c"
    for host in a b c; do
        details+=("korvo-netd on $host (pid ${netd[$host]}): peak memory (VmHWM) $(awk '/^VmHWM/ {print $2, $3}' "/proc/${netd[$host]}/status"), CPU (user + system) $(cpu_seconds "$(netd_cpu_ticks "${netd[$host]}")") s since it started, $(cpu_seconds $(($(netd_cpu_ticks "${netd[$host]}") - ticks[$host]))) s during this case")
    done
    [ "$bad" = 0 ] || { why="$bad of $crowd clients failed; first: $first"; return 1; }
}

run_case 1 "self-update, update and download from d" case_basic
run_case 1w "korvo.exe under Wine updates from d" case_wine
run_case 2 "b killed mid-update, c finishes it" case_kill
# b again, seen up by a before the next case stops it.
if [ ! -d "/proc/${netd[b]}" ] || [ "$(process_state "${netd[b]}")" = Z ]; then
    wait "${netd[b]}" 2>/dev/null || true
    start_netd b || die "korvo-netd on b did not restart"
fi
poll 15 b_not_down || die "a never saw b up again after its restart"
run_case 3 "b silent: marked down, not handed out, not waited on" case_silent
run_case 5 "b back: marked up and handed out again" case_back
run_case 4 "version published on a while b and c serve is installed next" case_publish
run_case 6 "$crowd clients updating at once" case_crowd
echo "multihost: $(seconds "$(ms_since "$started")") s in all"
echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" = 0 ]
